#include "support/package_release.h"

#include <openssl/evp.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/file_lock.h"
#include "support/process.h"

namespace sarvo::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

std::string package_version() {
  std::ifstream in(fs::path(SARVO_SOURCE_DIR) / "VERSION");
  std::string line;
  std::getline(in, line);
  return line;
}

std::string next_patch(const std::string& version, int by) {
  auto dot = version.rfind('.');
  return version.substr(0, dot + 1) + std::to_string(std::stoi(version.substr(dot + 1)) + by);
}

fs::path test_releases_dir() { return fs::path(SARVO_BINARY_DIR) / "package-test"; }

namespace {
fs::path signing_key() {
  auto key = test_releases_dir() / "key" / "sarvo-test.key";
  if (fs::exists(key) && fs::exists(key.string() + ".pub")) return key;
  fs::create_directories(key.parent_path());
  ChildProcess make({"minisign", "-G", "-W", "-f", "-p", key.string() + ".pub", "-s", key.string()}, {},
                    key.parent_path() / "keygen.log");
  auto status = make.wait_for(60s);
  if (!status || *status != 0) throw std::runtime_error("minisign could not make a key: " + make.output());
  return key;
}
}  // namespace

fs::path test_release(const std::string& version) {
  auto out = test_releases_dir() / version;
  auto description = out / "latest.json";
  auto program = fs::path(SARVO_BINARY_DIR) / "sarvo-desktop";
  fs::create_directories(test_releases_dir());
  // One builder at a time: the releases share one build tree (and a test run beside another
  // must not take a release that is half written).
  FileLock building(test_releases_dir() / "build.lock");
  if (fs::exists(description) && fs::exists(program) &&
      fs::last_write_time(description) > fs::last_write_time(program))
    return out;
  // A release written again starts from nothing: no description of an earlier build survives a
  // failed one.
  fs::remove(description);
  auto key = signing_key();
  // Every release in one tree beside the build folder: the compiler cache finds the build's own
  // objects, and a release of another version rebuilds only what names the version (and the
  // embedded interface). The release of the VERSION file's version takes the interface that the
  // build embeds (web/build) when it was built from the same sources and settings.
  auto build_dir = fs::path(std::string(SARVO_BINARY_DIR) + "-package");
  ChildProcess package({"bash", (fs::path(SARVO_SOURCE_DIR) / "scripts/package.sh").string(), "--key", key.string(),
                        "--out", out.string(), "--build-dir", build_dir.string(), "--version", version,
                        "--base-url", "http://127.0.0.1:9000/releases/download", "--reuse-web",
                        (fs::path(SARVO_SOURCE_DIR) / "web/build").string()},
                       {}, test_releases_dir() / ("package-" + version + ".log"));
  auto status = package.wait_for(3000s);
  if (!status || *status != 0) throw std::runtime_error("package.sh failed for " + version + ":\n" + package.output());
  return out;
}

void install_test_release(const XSession& session, const fs::path& release, const std::string& version) {
  auto unpacked = session.home() / ("unpacked-" + version);
  fs::create_directories(unpacked);
  auto name = "sarvo-desktop-" + version + "-linux-x86_64";
  session.run("tar -C " + unpacked.string() + " -xzf " + (release / (name + ".tar.gz")).string() + " && sh " +
              (unpacked / name / "install.sh").string());
}

fs::path installed_program(const XSession& session) { return session.home() / ".local/bin/sarvo-desktop"; }

std::string menu_entry_command(const XSession& session) {
  std::ifstream in(session.home() / ".local/share/applications/app.korvane.desktop.desktop");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Exec=")) return line.substr(5);
  return "";
}

std::string sha256_of_file(const fs::path& path) {
  std::string data = read_all(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::ostringstream hex;
  for (unsigned int i = 0; i < length; ++i) hex << std::hex << (digest[i] >> 4) << (digest[i] & 15);
  return hex.str();
}

}  // namespace sarvo::testing
