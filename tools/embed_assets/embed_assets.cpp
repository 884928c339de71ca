// Build step: embeds the built interface into the program.
//
//   embed_assets <input folder> <output .cpp> <output .bin>
//
// Every regular file below the input folder is compressed with brotli (quality 11) into one blob
// (<output .bin>), which the generated source pulls in with ".incbin". The generated source holds
// the entry index sorted by path, the hash of every ".js" file and the hashes of the inline scripts
// of every ".html" page (see src/config/asset_table.h). The folder must hold "/index.html".
#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/asset_hashing.h"

namespace fs = std::filesystem;

namespace {

struct File {
  std::string path;  // "/_app/env.js"
  fs::path source;
  std::string bytes;
  std::string compressed;
  std::string script_hash;                 // .js only
  std::vector<std::string> inline_hashes;  // .html only
  bool failed = false;
};

bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  out = buffer.str();
  return static_cast<bool>(in) || in.eof();
}

bool write_all(const fs::path& path, const std::string& data) {
  fs::path temp = path;
  temp += ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  return !ec;
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool textual(const std::string& path) {
  for (auto ext : {".html", ".js", ".css", ".json", ".svg", ".txt", ".map", ".webmanifest"})
    if (ends_with(path, ext)) return true;
  return false;
}

void process(File& file) {
  if (!read_all(file.source, file.bytes)) {
    file.failed = true;
    return;
  }
  std::size_t capacity = BrotliEncoderMaxCompressedSize(file.bytes.size());
  if (capacity == 0) capacity = file.bytes.size() + 1024;
  file.compressed.resize(capacity);
  std::size_t size = capacity;
  BrotliEncoderMode mode = textual(file.path) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, file.bytes.size(),
                             reinterpret_cast<const uint8_t*>(file.bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(file.compressed.data()))) {
    file.failed = true;
    return;
  }
  file.compressed.resize(size);
  if (ends_with(file.path, ".js")) file.script_hash = sarvo::config::script_file_hash(file.bytes);
  if (ends_with(file.path, ".html"))
    for (auto script : sarvo::config::inline_scripts(file.bytes))
      file.inline_hashes.push_back(sarvo::config::script_source_expression(script));
}

// A C++ string literal; octal escapes keep any byte exact.
std::string literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}


}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: embed_assets <input folder> <output .cpp> <output .bin>\n";
    return 2;
  }
  fs::path input = argv[1];
  fs::path output_cpp = argv[2];
  fs::path output_bin = fs::absolute(argv[3]);

  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(input, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.source = it->path();
    f.path = "/" + fs::relative(it->path(), input).generic_string();
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "embed_assets: cannot read " << input << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; })) {
    std::cerr << "embed_assets: " << input << " holds no index.html\n";
    return 1;
  }

  std::atomic<std::size_t> next{0};
  unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < files.size();) process(files[i]);
    });
  for (auto& t : pool) t.join();
  for (const auto& f : files) {
    if (f.failed) {
      std::cerr << "embed_assets: cannot read or compress " << f.source << "\n";
      return 1;
    }
  }

  std::string blob;
  std::vector<std::size_t> offsets;
  for (const auto& f : files) {
    offsets.push_back(blob.size());
    blob += f.compressed;
  }

  if (output_bin.string().find_first_of("\"\\\n") != std::string::npos) {
    std::cerr << "embed_assets: the output folder's path holds a quote, backslash or newline\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by tools/embed_assets from the built interface. Do not edit.\n"
         "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
         "#include \"config/asset_table.h\"\n\n";
  out << "__asm__(\n"
         "    \".section .rodata\\n\"\n"
         "    \".balign 16\\n\"\n"
         "    \".globl sarvo_web_assets_blob\\n\"\n"
         "    \".hidden sarvo_web_assets_blob\\n\"\n"
         "    \".type sarvo_web_assets_blob, @object\\n\"\n"
         "    \"sarvo_web_assets_blob:\\n\"\n"
         "    \".incbin \\\"" << output_bin.string() << "\\\"\\n\"\n"
         "    \".byte 0\\n\"\n"
         "    \".size sarvo_web_assets_blob, " << blob.size() + 1 << "\\n\"\n"
         "    \".previous\\n\");\n\n";
  out << "extern \"C\" __attribute__((visibility(\"hidden\"))) const uint8_t sarvo_web_assets_blob[];\n\n"
         "namespace sarvo::config {\nnamespace {\n\n"
         "using namespace std::string_view_literals;\n"
         "constexpr const uint8_t* blob = sarvo_web_assets_blob;\n\n";

  std::size_t scripts = 0;
  out << "constexpr std::string_view script_hashes[] = {\n";
  for (const auto& f : files)
    if (!f.script_hash.empty()) {
      out << "    " << literal(f.script_hash) << "sv,\n";
      ++scripts;
    }
  if (scripts == 0) out << "    \"\"sv,\n";
  out << "};\n\n";

  std::size_t pages = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].inline_hashes.empty()) continue;
    out << "constexpr std::string_view page_" << i << "[] = {\n";
    for (const auto& h : files[i].inline_hashes) out << "    " << literal(h) << "sv,\n";
    out << "};\n";
    ++pages;
  }
  out << "\nconstexpr PageHashes page_hashes[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!files[i].inline_hashes.empty())
      out << "    {" << literal(files[i].path) << "sv, page_" << i << "},\n";
  if (pages == 0) out << "    {\"\"sv, {}},\n";
  out << "};\n\n";

  out << "const AssetEntry entries[] = {\n";
  std::size_t original = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {" << literal(files[i].path) << "sv, {blob + " << offsets[i] << ", "
        << files[i].compressed.size() << "}, " << files[i].bytes.size() << "},\n";
    original += files[i].bytes.size();
  }
  out << "};\n\n}  // namespace\n\n";
  out << "// " << files.size() << " files, " << original << " bytes, " << blob.size()
      << " bytes compressed.\n";
  out << "const EmbeddedAssetTable& embedded_asset_table() {\n"
         "  static const EmbeddedAssetTable table{\n"
         "      std::span<const AssetEntry>(entries),\n"
         "      std::span<const std::string_view>(script_hashes, "
      << scripts << "),\n"
         "      std::span<const PageHashes>(page_hashes, "
      << pages << ")};\n"
         "  return table;\n}\n\n}  // namespace sarvo::config\n";

  if (!write_all(output_bin, blob) || !write_all(output_cpp, out.str())) {
    std::cerr << "embed_assets: cannot write the outputs\n";
    return 1;
  }
  std::cout << "embed_assets: " << files.size() << " files, " << original << " bytes -> "
            << blob.size() << " bytes compressed, " << scripts << " script hashes, " << pages
            << " pages with inline scripts\n";
  return 0;
}
