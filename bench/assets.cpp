// Serving the embedded interface: lookup + brotli decompression per asset, against two references
// measured in the same run: copying the same bytes already decompressed (the cost floor), and
// reading the same files from disk (what serving the build folder directly would cost).
// Also the page response of "/" with its policy header. Prints figures and ratios.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/asset_table.h"
#include "config/content_security_policy.h"
#include "web_assets_source.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the pass once untimed and then `passes` times, returning the mean in seconds of one timed
// run. `passes` must be at least 1, since it is the divisor.
template <class F>
double seconds_per_pass(F&& pass, int passes) {
  pass();  // warm-up
  auto start = Clock::now();
  for (int i = 0; i < passes; ++i) pass();
  return std::chrono::duration<double>(Clock::now() - start).count() / passes;
}

}  // namespace

int main() {
  using namespace sarvo::config;
  const auto& table = embedded_asset_table();
  std::size_t total = 0, compressed = 0;
  std::vector<std::vector<uint8_t>> plain;
  for (const auto& e : table.entries) {
    total += e.size;
    compressed += e.data.size();
    // Kept decompressed for the whole run, so the copy reference below pays for no decompression.
    plain.push_back(*table.get(e.path));
  }
  // A larger set gets fewer passes to bound the run time; exactly 1,000,000 bytes still gets 2000.
  const int passes = total > 1'000'000 ? 20 : 2000;
  // Volatile, so the compiler must perform each update and cannot discard the sizes that the
  // passes compute.
  volatile std::size_t sink = 0;

  double served = seconds_per_pass(
      [&] {
        for (const auto& e : table.entries) sink = sink + table.get(e.path)->size();
      },
      passes);
  double copied = seconds_per_pass(
      [&] {
        for (const auto& p : plain) {
          std::vector<uint8_t> copy(p.size());
          // An empty vector's data() may be null, which memcpy must not be given even for zero
          // bytes.
          if (!p.empty()) std::memcpy(copy.data(), p.data(), p.size());
          sink = sink + copy.size();
        }
      },
      passes);
  std::filesystem::path root = SARVO_WEB_ASSETS_SOURCE_DIR;
  double disk = seconds_per_pass(
      [&] {
        for (const auto& e : table.entries) {
          // The leading slash is dropped because joining an absolute path would replace the root:
          // "/index.html" becomes root/index.html.
          std::ifstream in(root / std::string(e.path.substr(1)), std::ios::binary);
          std::vector<char> bytes(e.size);
          in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
          sink = sink + static_cast<std::size_t>(in.gcount());
        }
      },
      passes);
  std::string policy = configured_content_security_policy("sarvo.example", "https://sarvo.example", false);
  // One page per pass, so this time is not divided by the number of assets as the others are.
  double page = seconds_per_pass(
      [&] { sink = sink + serve_asset(table, policy, "sarvo://localhost/").body.size(); }, passes);

  const double n = static_cast<double>(table.entries.size());
  std::printf("embedded interface: %zu files, %zu bytes, %zu bytes compressed (%.1f %%)\n",
              table.entries.size(), total, compressed, 100.0 * compressed / std::max<std::size_t>(total, 1));
  // A pass covers the whole table: 0.002 s over 50 assets gives 40 us per asset.
  std::printf("lookup + decompress: %.2f us per asset, %.1f MB/s of output\n", served / n * 1e6,
              total / served / 1e6);
  std::printf("reference copy:      %.2f us per asset\n", copied / n * 1e6);
  std::printf("reference disk read: %.2f us per asset (page cache)\n", disk / n * 1e6);
  // Above 1, decompression is slower than the reference.
  std::printf("ratio decompress/copy: %.1f, decompress/disk read: %.2f\n", served / copied,
              served / disk);
  std::printf("page \"/\" with policy header: %.1f us\n", page * 1e6);
  return 0;
}
