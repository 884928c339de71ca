/*
 * Tests how embedded assets are looked up, typed, hashed and served. MemoryTable builds a small
 * table from texts in memory, and the serving tests send addresses through serve_asset to check
 * path fallback, content type, logging and the page policy. The hashing tests cover the script
 * expressions and the extraction of inline scripts on which that policy rests. The last tests
 * compare the table compiled into the program with the folder it was made from.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "config/asset_hashing.h"
#include "config/asset_table.h"
#include "config/content_security_policy.h"
#include "support/log_capture.h"
#include "web_assets_source.h"

namespace sarvo::config {
namespace {

std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The size variable goes in as the buffer's capacity and comes back as the number of bytes
// written. The final resize matters, since unused bytes would otherwise count as part of the
// stream.
std::vector<uint8_t> compress(std::string_view text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// An asset table over files held in memory, as the build step would make it.
class MemoryTable {
 public:
  // The map hands out its files in path order, so entries and script hashes come out sorted by
  // path, as the embedded table's entries are. With truncate_about set, the stream of /about.html
  // is damaged and the others stay whole.
  explicit MemoryTable(std::map<std::string, std::string> files, bool truncate_about = false)
      : files_(std::move(files)) {
    for (const auto& [path, text] : files_) {
      streams_.push_back(compress(text));
      // Half a stream cannot be decompressed, while the entry still states the full text length.
      if (truncate_about && path == "/about.html") streams_.back().resize(streams_.back().size() / 2);
      entries_.push_back(AssetEntry{path, streams_.back(), text.size()});
      // Script file hashes are kept once for the whole table, whereas inline script hashes belong
      // to their page.
      if (path.ends_with(".js")) hashes_.push_back(script_file_hash(text));
      if (path.ends_with(".html")) {
        // Each page gets a list of owned strings and a parallel list of views into it. Both live
        // in deques, where adding a page leaves earlier elements in place.
        auto& list = page_lists_.emplace_back();
        for (auto s : inline_scripts(text)) list.push_back(script_source_expression(s));
        auto& views = page_views_.emplace_back(list.begin(), list.end());
        pages_.push_back(PageHashes{path, views});
      }
    }
    // The views are taken only after the loop, when hashes_ has stopped growing and can no longer
    // move its strings.
    hash_views_.assign(hashes_.begin(), hashes_.end());
    // Put together last, once the vectors behind it are complete.
    table_ = EmbeddedAssetTable{entries_, hash_views_, pages_};
  }
  const EmbeddedAssetTable& table() const { return table_; }
  // An unlisted path throws, so a misspelt expected file cannot pass as an empty one.
  const std::string& file(const std::string& path) const { return files_.at(path); }

 private:
  std::map<std::string, std::string> files_;
  // A deque, so that a reference to one stream survives the adding of the next.
  std::deque<std::vector<uint8_t>> streams_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string> hashes_;
  std::vector<std::string_view> hash_views_;
  std::deque<std::vector<std::string>> page_lists_;
  std::deque<std::vector<std::string_view>> page_views_;
  std::vector<PageHashes> pages_;
  // Use the table only while this object lives: its hash views point at strings held in hashes_
  // and page_lists_.
  EmbeddedAssetTable table_;
};

// One inline script and one external script; only boot() adds a hash to the page's own list.
const std::string kPage = "<!doctype html><script>boot()</script><script src=/x.js></script>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// The length is given because the text holds zero bytes; built from the bare literal, the string
// would end at the first one.
const std::string kIco = std::string("\0\0\1\0\1\0", 6) + "icon";
const std::string kWoff2 = "wOF2 font data";
const std::string kTtf = std::string("\0\1\0\0\0\x0c", 6) + "glyphs";

// Built on the first call and then shared by the tests, which only read it. /index.html and
// /200.html hold the same bytes on purpose, so that their policies can be compared.
MemoryTable& sample() {
  static MemoryTable table(std::map<std::string, std::string>{
      {"/index.html", kPage},
      {"/200.html", kPage},
      {"/about.html", "<p>about</p>"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/_app/immutable/chunks/a.js", "export const a = 1;"},
      {"/_app/env.js", "export const env = {};"},
      {"/_app/version.json", "{\"version\":\"1\"}"},
      {"/_app/immutable/assets/0.css", "body{}"},
      {"/fonts/jakarta.woff2", kWoff2},
      {"/fonts/button.ttf", kTtf},
      {"/favicon.ico", kIco},
      {"/brand.png", kPng},
      {"/png-named.txt", kPng},
      {"/empty.js", ""},
      {"/LICENSE", "text"},
  });
  return table;
}

struct ServeCase {
  const char* uri;
  const char* served;  // path of the file whose bytes come back
  const char* content_type;
};

std::ostream& operator<<(std::ostream& os, const ServeCase& c) { return os << "uri \"" << c.uri << "\""; }

class ServeAsset : public ::testing::TestWithParam<ServeCase> {};

// The served file is recognised by its bytes. As /index.html and /200.html are equal, the body
// alone does not tell which of these two answered.
TEST_P(ServeAsset, ResolvesPathAndType) {
  const auto& c = GetParam();
  auto& t = sample();
  auto r = serve_asset(t.table(), "script-src 'self'", c.uri);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes_of(t.file(c.served))) << c.uri;
  EXPECT_EQ(r.content_type, c.content_type) << c.uri;
  // A policy accompanies HTML files and nothing else; the test follows the file served, not the
  // address asked for.
  EXPECT_EQ(r.content_security_policy.has_value(), std::string_view(c.served).ends_with(".html"))
      << c.uri;
}

// The query, fragment and trailing slash are dropped, and doubled slashes and single dots
// collapse. The path is then tried as it stands, with .html, with /index.html, and last as the
// root index page: /docs/?tab=2 becomes /docs, /docs.html is absent, so /docs/index.html answers.
// A path with a double dot gets the index page even where it would resolve to a real file.
// Signatures in the content beat the extension, so the PNG named .txt is image/png, and a plain
// file without an extension is application/octet-stream.
INSTANTIATE_TEST_SUITE_P(
    Table, ServeAsset,
    ::testing::Values(
        ServeCase{"sarvo://localhost/", "/index.html", "text/html"},
        ServeCase{"sarvo://localhost", "/index.html", "text/html"},
        ServeCase{"", "/index.html", "text/html"},
        ServeCase{"/", "/index.html", "text/html"},
        ServeCase{"sarvo://localhost/index.html", "/index.html", "text/html"},
        ServeCase{"sarvo://localhost/200.html", "/200.html", "text/html"},
        ServeCase{"sarvo://localhost/auth/login", "/index.html", "text/html"},
        ServeCase{"sarvo://localhost/auth/login/", "/index.html", "text/html"},
        ServeCase{"sarvo://localhost/sessions-v3/7d0b9c3e-4f1e-4c59-9b1f-0c6f1f0a8e11", "/index.html",
                  "text/html"},
        ServeCase{"sarvo://localhost/about", "/about.html", "text/html"},
        ServeCase{"sarvo://localhost/about/", "/about.html", "text/html"},
        ServeCase{"sarvo://localhost/docs", "/docs/index.html", "text/html"},
        ServeCase{"sarvo://localhost/docs/?tab=2", "/docs/index.html", "text/html"},
        ServeCase{"sarvo://localhost/_app/immutable/chunks/a.js", "/_app/immutable/chunks/a.js",
                  "text/javascript"},
        ServeCase{"sarvo://localhost/_app/immutable/chunks/a.js?v=1#top",
                  "/_app/immutable/chunks/a.js", "text/javascript"},
        ServeCase{"sarvo://localhost//_app//immutable/./chunks/a.js", "/_app/immutable/chunks/a.js",
                  "text/javascript"},
        ServeCase{"sarvo://localhost/_app/immutable/chunks/Unknown.js", "/index.html", "text/html"},
        ServeCase{"sarvo://localhost/_app/immutable/../immutable/chunks/a.js", "/index.html",
                  "text/html"},
        ServeCase{"sarvo://localhost/_app/version.json", "/_app/version.json", "application/json"},
        ServeCase{"sarvo://localhost/_app/immutable/assets/0.css", "/_app/immutable/assets/0.css",
                  "text/css"},
        ServeCase{"sarvo://localhost/fonts/jakarta.woff2", "/fonts/jakarta.woff2", "font/woff2"},
        ServeCase{"sarvo://localhost/fonts/button.ttf", "/fonts/button.ttf", "font/ttf"},
        ServeCase{"sarvo://localhost/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
        ServeCase{"sarvo://localhost/brand.png", "/brand.png", "image/png"},
        ServeCase{"sarvo://localhost/png-named.txt", "/png-named.txt", "image/png"},
        ServeCase{"sarvo://localhost/empty.js", "/empty.js", "text/javascript"},
        ServeCase{"sarvo://localhost/LICENSE", "/LICENSE", "application/octet-stream"}));

TEST(ServeAsset, FallbacksAreLoggedAtDebugLevel) {
  // Has to exist before the request, so that the request's messages are captured.
  testing::LogCapture logs;
  auto r = serve_asset(sample().table(), "script-src 'self'", "sarvo://localhost/auth/login/");
  EXPECT_EQ(r.status, 200);
  auto records = logs.records();
  // Asserted, because the three records are read by index below. Their order is the order in which
  // the candidates are tried.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Asset `/auth/login` not found; fallback to /auth/login.html");
  EXPECT_EQ(records[1].message, "Asset `/auth/login` not found; fallback to /auth/login/index.html");
  EXPECT_EQ(records[2].message, "Asset `/auth/login` not found; fallback to index.html");
  for (const auto& rec : records) EXPECT_EQ(rec.level, log::Level::Debug);
}

// With no index page the last fallback fails too. The answer is a plain text error without a
// policy, and its path has lost the query: /missing/page?x is reported as /missing/page.
TEST(ServeAsset, NothingFoundWithoutIndexIsAnError) {
  MemoryTable table(std::map<std::string, std::string>{{"/a.js", "1"}});
  testing::LogCapture logs;
  auto r = serve_asset(table.table(), "script-src 'self'", "sarvo://localhost/missing/page?x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, bytes_of("asset not found: /missing/page"));
  EXPECT_FALSE(r.content_security_policy.has_value());
  EXPECT_EQ(logs.count("asset not found: /missing/page"), 1u);
  auto records = logs.records();
  // The error comes after the records of the fallbacks tried before it.
  EXPECT_EQ(records.back().level, log::Level::Error);
}

// An asset that cannot be decompressed is treated like one that is absent, so the request falls
// through to the index page instead of returning damaged bytes.
TEST(ServeAsset, BrokenStreamCountsAsMissing) {
  MemoryTable table(std::map<std::string, std::string>{{"/index.html", kPage}, {"/about.html", "<p>about</p>"}},
                    true);
  EXPECT_FALSE(table.table().get("/about.html").has_value());
  auto r = serve_asset(table.table(), "script-src 'self'", "sarvo://localhost/about.html");
  EXPECT_EQ(r.body, bytes_of(kPage));
}

// Takes one policy through several pages to show which hashes are added and where they go.
TEST(ServeAsset, PagePolicyHoldsScriptAndInlineHashes) {
  auto& t = sample();
  std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
  auto index = serve_asset(t.table(), policy, "sarvo://localhost/");
  auto fallback = serve_asset(t.table(), policy, "sarvo://localhost/200.html");
  ASSERT_TRUE(index.content_security_policy && fallback.content_security_policy);
  std::string inline_hash = script_source_expression("boot()");
  // The hashes go in right after 'self': first the script files in path order, /_app/env.js,
  // /_app/immutable/chunks/a.js and /empty.js, then the page's inline script. An empty script file
  // is hashed as well, and the style directive stays untouched.
  EXPECT_EQ(*index.content_security_policy,
            "default-src 'self'; script-src 'self' " + script_file_hash("export const env = {};") +
                " " + script_file_hash("export const a = 1;") + " " + script_file_hash("") + " " +
                inline_hash + "; style-src 'self' 'unsafe-inline'");
  // Equal pages have equal inline scripts, so the two policies must match to the character.
  EXPECT_EQ(*index.content_security_policy, *fallback.content_security_policy);
  EXPECT_EQ(index.body, fallback.body);
  // A page without inline scripts gets the script hashes only.
  auto about = serve_asset(t.table(), policy, "sarvo://localhost/about");
  EXPECT_EQ(about.content_security_policy->find(inline_hash), std::string::npos);
  // Three script files give three hashes for every page; the index page adds boot() and reaches
  // four.
  EXPECT_EQ(t.table().hashes_for_page("/about.html").size(), 3u);
  EXPECT_EQ(t.table().hashes_for_page("/index.html").size(), 4u);
}

TEST(ScriptHashes, SourceExpressionAndLineEndings) {
  // The Base64 form of the SHA-256 digest of no bytes at all.
  EXPECT_EQ(script_source_expression(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  // A 32-byte digest takes 44 Base64 characters; the opening quote with sha256- adds 8 and the
  // closing quote 1, which makes 53.
  EXPECT_EQ(script_source_expression("abc").size(), 53u);
  std::string crlf = "class P extends AudioWorkletProcessor {\r\n  process() { return true; }\r\n}\r\n";
  std::string lf = "class P extends AudioWorkletProcessor {\n  process() { return true; }\n}\n";
  // The plain expression hashes the bytes it is given, so line endings change it.
  EXPECT_NE(script_source_expression(crlf), script_source_expression(lf));
  // The file hash turns CR LF into LF before hashing, so both forms of the text share one hash.
  EXPECT_EQ(script_file_hash(crlf), script_source_expression(lf));
  EXPECT_EQ(script_file_hash(lf), script_source_expression(lf));
  // A lone CR is not a line ending of the rule.
  EXPECT_EQ(script_file_hash("a\rb"), script_source_expression("a\rb"));
}

// The name also becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
struct InlineCase {
  const char* name;
  std::string html;
  std::vector<std::string> scripts;
};

std::ostream& operator<<(std::ostream& os, const InlineCase& c) { return os << c.name; }

class InlineScripts : public ::testing::TestWithParam<InlineCase> {};

// The pieces are copied into strings to compare whole lists, which checks count, order and exact
// whitespace at once.
TEST_P(InlineScripts, ExactTextBetweenTheTags) {
  auto found = inline_scripts(GetParam().html);
  std::vector<std::string> texts(found.begin(), found.end());
  EXPECT_EQ(texts, GetParam().scripts);
}

// A src attribute in any letter case makes a script external, but data-src does not. A > inside
// quotes does not end the tag, scripts within comments are skipped, and </scripty> does not close
// a script. An empty script yields one empty text, whereas an unterminated one yields none.
INSTANTIATE_TEST_SUITE_P(
    Table, InlineScripts,
    ::testing::Values(
        InlineCase{"plain", "<script>a()</script>", {"a()"}},
        InlineCase{"whitespace_kept", "<head><script>\n\t\ta();\n\t</script></head>", {"\n\t\ta();\n\t"}},
        InlineCase{"in_order", "<script>1</script><p>x</p><script type=module>2</script>", {"1", "2"}},
        InlineCase{"external_skipped", "<script src=\"/x.js\"></script><script>3</script>", {"3"}},
        InlineCase{"src_case", "<SCRIPT SRC='/x.js'></SCRIPT><Script>4</sCrIpT >", {"4"}},
        InlineCase{"quoted_gt", "<script data-x=\"a>b\" nonce>5</script>", {"5"}},
        InlineCase{"srcset_is_not_src", "<script data-src=\"/y.js\">6</script>", {"6"}},
        InlineCase{"not_a_script_tag", "<scripts>7</scripts><script>8</script>", {"8"}},
        InlineCase{"comment_skipped", "<!-- <script>no</script> --><script>9</script>", {"9"}},
        InlineCase{"end_tag_prefix", "<script>a = '</scripty>';</script>", {"a = '</scripty>';"}},
        InlineCase{"empty", "<script></script>", {""}},
        InlineCase{"unterminated", "<script>never closed", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The table compiled into this program holds exactly the embedded folder, byte for byte, with its
// hashes.
TEST(EmbeddedTable, MatchesTheEmbeddedFolder) {
  namespace fs = std::filesystem;
  const auto& table = embedded_asset_table();
  fs::path root = SARVO_WEB_ASSETS_SOURCE_DIR;
  std::multiset<std::string> script_hashes;  // one per script file; equal files repeat it
  std::map<std::string, std::vector<std::string>> page_hashes;
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    ++files;
    // Table paths start with a slash and use forward slashes; generic_string gives that form on
    // Windows as well.
    std::string path = "/" + fs::relative(item.path(), root).generic_string();
    // Binary mode, since a text mode read on Windows would turn CR LF into LF and break the byte
    // comparison.
    std::ifstream in(item.path(), std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    auto served = table.get(path);
    ASSERT_TRUE(served.has_value()) << path;
    EXPECT_EQ(*served, bytes_of(text)) << path;
    if (path.ends_with(".js")) script_hashes.insert(script_file_hash(text));
    if (path.ends_with(".html"))
      for (auto s : inline_scripts(text)) page_hashes[path].push_back(script_source_expression(s));
  }
  // Every file on disk was found above, so an equal count also rules out stale extra entries.
  EXPECT_EQ(table.entries.size(), files);
  EXPECT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                             [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));
  // Compared without regard to order, because a directory is walked in no fixed sequence.
  EXPECT_EQ(std::multiset<std::string>(table.script_hashes.begin(), table.script_hashes.end()),
            script_hashes);
  // Only pages with at least one inline script have an entry here.
  for (const auto& [page, hashes] : page_hashes) {
    auto listed = table.hashes_for_page(page);
    // A page's list begins with the hashes of all script files, so skipping that many leaves its
    // inline ones. In the sample table, 4 listed less 3 script files leaves 1.
    std::vector<std::string> inline_part(listed.begin() + static_cast<long>(table.script_hashes.size()),
                                         listed.end());
    EXPECT_EQ(inline_part, hashes) << page;
  }

  // The page policy of the two pages lists every script hash and their inline hashes.
  ASSERT_TRUE(table.find("/index.html"));
  std::string policy = "script-src 'self'";
  auto index = serve_asset(table, policy, "sarvo://localhost/");
  ASSERT_TRUE(index.content_security_policy.has_value());
  for (auto h : table.hashes_for_page("/index.html"))
    EXPECT_NE(index.content_security_policy->find(h), std::string::npos) << h;
  // The fallback page is optional; when present it has to be a twin of the index page.
  if (table.find("/200.html")) {
    auto fallback = serve_asset(table, policy, "sarvo://localhost/200.html");
    EXPECT_EQ(fallback.body, index.body);
    EXPECT_EQ(fallback.content_security_policy, index.content_security_policy);
  }
}

// The stored worklet's listed hash is that of its LF text, not of its stored CR LF bytes.
TEST(EmbeddedTable, WorkletHashIsOfItsLfText) {
  const auto& table = embedded_asset_table();
  auto worklet = table.get("/pcm-processor.worklet.js");
  // Without the worklet there is nothing to compare, so the test is skipped, not failed.
  if (!worklet) GTEST_SKIP() << "no worklet in the embedded folder";
  std::string stored(worklet->begin(), worklet->end());
  // With LF endings in the stored file both hashes below would be equal and the test would prove
  // nothing.
  ASSERT_NE(stored.find("\r\n"), std::string::npos) << "the worklet is stored with CR LF";
  std::string lf;
  // Drops a CR only when an LF follows and keeps a lone one, the same rule as script_file_hash.
  // The length check comes first so that a CR at the very end does not read past the text.
  for (std::size_t i = 0; i < stored.size(); ++i)
    if (!(stored[i] == '\r' && i + 1 < stored.size() && stored[i + 1] == '\n')) lf += stored[i];
  std::set<std::string_view> listed(table.script_hashes.begin(), table.script_hashes.end());
  EXPECT_TRUE(listed.contains(script_source_expression(lf)));
  // Listing the hash of the raw bytes would mean that the line endings had not been normalised.
  EXPECT_FALSE(listed.contains(script_source_expression(stored)));
}

}  // namespace
}  // namespace sarvo::config
