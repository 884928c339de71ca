/*
 * Exercises document export at three levels: the check of a file name and body, the save command
 * from request to file on disk, and the reading of file addresses. The check runs as a table of
 * labelled cases. The command tests send a request through the application's command table, let a
 * lambda stand in for the user's answer to the save dialog, then compare the reply, the recorded
 * dialog options and the contents of one output folder. A test that expects a dialog sets its
 * answer before it saves. Process-wide settings such as the umask and the file size limit are put
 * back before results are checked.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "app/command_table.h"
#include "document_export/document_export.h"
#include "platform/dialog/file_uri.h"
#include "support/app_fixture.h"
#include "support/fs.h"

namespace sarvo::document_export {
namespace {

using app::Bytes;
using testing::AppFixture;

// The marker overwrites the start of a run of 'x', so the length is exactly the size asked for: 10
// gives "%PDF-1.7xx". The std::min keeps a size below 8 from writing past the end and cuts the
// marker short instead.
Bytes pdf_body(std::size_t size = 64) {
  Bytes b(size, 'x');
  const char* head = "%PDF-1.7";
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) b[i] = head[i];
  return b;
}
// Same scheme as pdf_body, with a four-byte marker and zeros after it. Only the leading bytes make
// this pass as a Word document; there is no real content behind them.
Bytes docx_body(std::size_t size = 64) {
  Bytes b(size, 0);
  const uint8_t head[] = {0x50, 0x4B, 0x03, 0x04};
  for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i) b[i] = head[i];
  return b;
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- the checks ----

// Bodies are described, not built, so that listing the cases costs nothing.
struct Body {
  enum Kind { Pdf, Docx, Text } kind;
  // Counts for Pdf and Docx only. For Text the length comes from the string, which is why text()
  // can leave this at 0.
  std::size_t size = 64;
  std::string text;
  Bytes make() const {
    if (kind == Pdf) return pdf_body(size);
    if (kind == Docx) return docx_body(size);
    return text_bytes(text);
  }
};
Body pdf(std::size_t size = 64) { return {Body::Pdf, size, {}}; }
Body docx() { return {Body::Docx, 64, {}}; }
Body text(std::string t) { return {Body::Text, 0, std::move(t)}; }

struct ValidateCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* label;
  std::string name;
  Body body;
  std::string expect;  // "PDF", "Word" or the error message
};

class Validate : public ::testing::TestWithParam<ValidateCase> {};

// The expectation doubles as the switch: "PDF" and "Word" mean success, and any other string is
// the exact error text. A new document kind therefore has to be added to this condition, or its
// label would be taken for an error message.
TEST_P(Validate, RecognisesOrRefuses) {
  const auto& c = GetParam();
  auto result = validate_export_document(c.name, c.body.make());
  if (c.expect == "PDF" || c.expect == "Word") {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->label, c.expect);
    // The extension comes back without its dot, the form in which the dialog filter is expected to
    // get it.
    EXPECT_EQ(result->extension, c.expect == "PDF" ? "pdf" : "docx");
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), c.expect);
  }
}

// The two messages separate two kinds of refusal. This one answers a name that breaks the naming
// rules or a body over the size limit; the other answers a well-formed name whose extension and
// leading bytes do not agree on a supported type.
const std::string kInvalid = "Invalid document export";
const std::string kUnsupported = "Unsupported document export";

// The limits are tested on both sides. "sarvo-" is 6 bytes and ".pdf" is 4, so 90 letters give a
// name of exactly 100 bytes, which passes, and 91 give 101, which does not. A body of
// max_document_bytes passes and one byte more fails. "%PDF-" is enough of a body, while "%PDF"
// without the dash is not. The bare name "sarvo-" satisfies the naming rules and is refused only
// for want of an extension, hence the other message.
INSTANTIATE_TEST_SUITE_P(
    Table, Validate,
    ::testing::Values(
        ValidateCase{"pdf", "sarvo-report.pdf", pdf(), "PDF"},
        ValidateCase{"docx", "sarvo-notes.docx", docx(), "Word"},
        ValidateCase{"minimal_bodies", "sarvo-a.pdf", text("%PDF-"), "PDF"},
        ValidateCase{"prefix_only_name", "sarvo-", pdf(), kUnsupported},
        ValidateCase{"name_100_bytes", "sarvo-" + std::string(90, 'a') + ".pdf", pdf(), "PDF"},
        ValidateCase{"name_101_bytes", "sarvo-" + std::string(91, 'a') + ".pdf", pdf(), kInvalid},
        ValidateCase{"short_pdf_body", "sarvo-report.pdf", text("%PDF"), kUnsupported},
        ValidateCase{"empty_body", "sarvo-report.pdf", text(""), kUnsupported},
        ValidateCase{"upper_case_extension", "sarvo-report.PDF", pdf(), kUnsupported},
        ValidateCase{"pdf_name_word_body", "sarvo-report.pdf", docx(), kUnsupported},
        ValidateCase{"word_name_pdf_body", "sarvo-report.docx", pdf(), kUnsupported},
        ValidateCase{"other_extension", "sarvo-report.txt", pdf(), kUnsupported},
        ValidateCase{"double_dot", "sarvo-a..pdf", pdf(), kInvalid},
        ValidateCase{"space", "sarvo-a b.pdf", pdf(), kInvalid},
        ValidateCase{"capital_prefix", "Sarvo-report.pdf", pdf(), kInvalid},
        ValidateCase{"prefix_elsewhere", "report-sarvo.pdf", pdf(), kInvalid},
        ValidateCase{"slash", "sarvo-../x.pdf", pdf(), kInvalid},
        ValidateCase{"path_separator", "sarvo-a/b.pdf", pdf(), kInvalid},
        ValidateCase{"tab", "sarvo-a\tb.pdf", pdf(), kInvalid},
        ValidateCase{"body_at_limit", "sarvo-big.pdf", pdf(max_document_bytes), "PDF"},
        ValidateCase{"body_over_limit", "sarvo-big.pdf", pdf(max_document_bytes + 1), kInvalid}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- the command ----

class ExportCommand : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in order of declaration, and the output
  // path below is derived from this fixture's directory.
  AppFixture fx;
  app::CommandTable table = app::build_app_command_table();
  std::filesystem::path out = fx.dir.path() / "out";

  void SetUp() override { std::filesystem::create_directories(out); }

  // An absent name leaves the header out altogether, whereas an empty string sends an empty
  // header. The command answers the two differently, so the optional must not be flattened to a
  // string.
  app::CommandResult save(app::Payload payload, std::optional<std::string> name) {
    auto req = fx.request("save_export_document");
    req.payload = std::move(payload);
    if (name) req.headers["x-export-filename"] = *name;
    return testing::call(table, fx.runtime, std::move(req));
  }
  // The path is captured by value because the handler stays installed after this call returns. It
  // answers every later dialog with the same path until a test replaces it.
  void answer_with(std::filesystem::path path) {
    fx.shell.on_save_dialog = [path](const platform::shell::SaveDialogOptions&)
        -> std::expected<std::optional<std::filesystem::path>, std::string> { return path; };
  }
  // Directory iteration has no specified order, so the names are sorted to make comparison with a
  // literal list stable. Leftover temporary files would show up here as extra entries.
  std::vector<std::string> folder_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // An unexpected success is recorded as a failure and yields an empty string, so that error() is
  // not called on a result that holds a value. The test then carries on to its next check.
  static std::string error_of(const app::CommandResult& r) {
    EXPECT_FALSE(r.has_value());
    return r.has_value() ? "" : r.error().get<std::string>();
  }
  // Mirror of error_of: an unexpected error is printed and a default Json returned. A successful
  // reply that holds something other than Json makes std::get throw.
  static Json value_of(const app::CommandResult& r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().dump());
    return r ? std::get<Json>(*r) : Json();
  }
};

TEST_F(ExportCommand, RequestChecksComeBeforeTheDialog) {
  // The rows also fix the order of the checks. With neither a binary payload nor a name, the
  // payload error wins. A name with a byte such as 0x80 or a newline is reported as missing, while
  // a tab or an empty name gets as far as the naming rules and is called invalid.
  struct Case {
    app::Payload payload;
    std::optional<std::string> header;
    std::string error;
  } cases[] = {
      {Json{{"data", "x"}}, "sarvo-report.pdf", "Expected a binary document"},
      {Json::object(), std::nullopt, "Expected a binary document"},
      {pdf_body(), std::nullopt, "Missing document filename"},
      {pdf_body(), std::string("sarvo-r\x80.pdf"), "Missing document filename"},
      {pdf_body(), std::string("sarvo-r\n.pdf"), "Missing document filename"},
      {pdf_body(), std::string("sarvo-r\t.pdf"), "Invalid document export"},
      {pdf_body(), std::string(""), "Invalid document export"},
      {pdf_body(max_document_bytes + 1), std::string("sarvo-report.pdf"), "Invalid document export"},
      {Bytes{}, std::string("sarvo-report.pdf"), "Unsupported document export"},
      {docx_body(), std::string("sarvo-report.pdf"), "Unsupported document export"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(error_of(save(c.payload, c.header)), c.error) << c.error;
  }
  // No row may have opened a dialog: the user should not be asked for a place to save something
  // that will be refused anyway.
  EXPECT_TRUE(fx.shell.save_dialogs.empty());
}

TEST_F(ExportCommand, CancelledDialogRepliesFalseAndWritesNothing) {
  // An empty optional inside a successful result means that the user cancelled. It is not an
  // error, so the command replies false instead of failing.
  fx.shell.on_save_dialog = [](const platform::shell::SaveDialogOptions&)
      -> std::expected<std::optional<std::filesystem::path>, std::string> { return std::nullopt; };
  EXPECT_EQ(value_of(save(docx_body(), "sarvo-notes.docx")), Json(false));
  // Asserted, not just expected, because the next line indexes the list.
  ASSERT_EQ(fx.shell.save_dialogs.size(), 1u);
  const auto& options = fx.shell.save_dialogs[0];
  EXPECT_EQ(options.default_name, "sarvo-notes.docx");
  EXPECT_EQ(options.filter_name, "Word");
  EXPECT_EQ(options.filter_extensions, std::vector<std::string>{"docx"});
  EXPECT_TRUE(options.title.empty());
  EXPECT_TRUE(folder_entries().empty());
}

TEST_F(ExportCommand, WritesExactlyTheBodyAndReplacesAnExistingFile) {
  auto target = out / "chosen.pdf";
  answer_with(target);
  auto first = pdf_body(5000);
  EXPECT_EQ(value_of(save(first, "sarvo-report.pdf")), Json(true));
  EXPECT_EQ(fx.shell.save_dialogs.at(0).filter_name, "PDF");
  EXPECT_EQ(fx.shell.save_dialogs.at(0).filter_extensions, std::vector<std::string>{"pdf"});
  EXPECT_EQ(*fs::read_file(target), first);

  // 0640 differs from the 0600 that a new file gets, so the check further down can tell kept
  // permissions from freshly made ones.
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  // Shorter than the first body on purpose: if the old file were overwritten in place without
  // being cut, bytes 100 to 4999 would remain. The changed last byte tells the content apart from
  // a prefix of the first body.
  auto second = pdf_body(100);
  second.back() = 'z';
  EXPECT_EQ(value_of(save(second, "sarvo-report.pdf")), Json(true));
  EXPECT_EQ(*fs::read_file(target), second);
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"chosen.pdf"});  // no temporary left
}

// A document holds clinical notes: a new one is readable by its owner only, whatever the umask; a
// replaced one keeps the permissions its owner gave it.
TEST_F(ExportCommand, NewDocumentsAreTheOwnersAlone) {
  // A umask can only take permission bits away. The row with umask 0 shows that 0600 is asked for
  // explicitly, and the row with 0640 under 022 shows that an existing mode is carried over, not
  // recomputed.
  struct Case {
    mode_t umask;
    std::optional<unsigned> existing;
    unsigned expected;
  } cases[] = {
      {022, std::nullopt, 0600}, {0, std::nullopt, 0600}, {077, std::nullopt, 0600},
      {022, 0640u, 0640},        {0, 0644u, 0644},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << " existing "
                                    << (c.existing ? static_cast<int>(*c.existing) : -1));
    auto target = out / ("doc" + std::to_string(n++) + ".pdf");
    if (c.existing) {
      { std::ofstream(target) << "old"; }
      // Set explicitly because the mode of the file just created depends on the umask the test
      // process was started with.
      std::filesystem::permissions(target, std::filesystem::perms(*c.existing));
    }
    answer_with(target);
    // The umask belongs to the whole process, so it is changed for the save alone and restored
    // before any check runs.
    mode_t previous = ::umask(c.umask);
    auto reply = save(pdf_body(), "sarvo-report.pdf");
    ::umask(previous);
    EXPECT_EQ(value_of(reply), Json(true));
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(c.expected));
  }
}

TEST_F(ExportCommand, ReplacingThroughALinkReplacesTheLinkedFile) {
  auto real = out / "real.pdf";
  { std::ofstream(real) << "old"; }
  std::filesystem::create_symlink(real, out / "link.pdf");
  answer_with(out / "link.pdf");
  auto body = pdf_body(10);
  EXPECT_EQ(value_of(save(body, "sarvo-report.pdf")), Json(true));
  // Renaming a new file over the link's own path would turn the link into a regular file and leave
  // real.pdf with its old content. Both halves are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(out / "link.pdf"));
  EXPECT_EQ(*fs::read_file(real), body);
}

TEST_F(ExportCommand, UnwritableDestinationsFailWithoutLeftovers) {
  // Two ways for the destination to fail: its parent folder does not exist, and the path is itself
  // a folder. The listing afterwards shows that the missing folder was not created and that no
  // temporary file stayed behind in either place.
  answer_with(out / "missing-folder" / "x.pdf");
  EXPECT_EQ(error_of(save(pdf_body(), "sarvo-report.pdf")), "Could not save document");
  std::filesystem::create_directory(out / "a-folder");
  answer_with(out / "a-folder");
  EXPECT_EQ(error_of(save(pdf_body(), "sarvo-report.pdf")), "Could not save document");
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"a-folder"});
  EXPECT_TRUE(std::filesystem::is_empty(out / "a-folder"));
}

TEST_F(ExportCommand, DialogAnswersThatNameNoLocalFile) {
  // A relative path is refused even though the dialog reported success, since it would depend on
  // the process's working directory.
  answer_with("relative/x.pdf");
  EXPECT_EQ(error_of(save(pdf_body(), "sarvo-report.pdf")), "Invalid destination");
  fx.shell.on_save_dialog = [](const platform::shell::SaveDialogOptions&)
      -> std::expected<std::optional<std::filesystem::path>, std::string> {
    // This one error text from the dialog reaches the caller as a message of its own. Any other,
    // like "no display" below, is replaced by the general save error.
    return std::unexpected(std::string(platform::dialog::invalid_destination_text));
  };
  EXPECT_EQ(error_of(save(pdf_body(), "sarvo-report.pdf")), "Invalid destination");
  fx.shell.on_save_dialog = [](const platform::shell::SaveDialogOptions&)
      -> std::expected<std::optional<std::filesystem::path>, std::string> {
    return std::unexpected(std::string("no display"));
  };
  EXPECT_EQ(error_of(save(pdf_body(), "sarvo-report.pdf")), "Could not save document");
}

// A write that fails part-way (here: the file size limit) must leave the chosen file as it was.
TEST_F(ExportCommand, FailingWriteKeepsTheOldFile) {
  auto target = out / "report.pdf";
  Bytes old = pdf_body(1000);
  // The last byte marks the old content, so it cannot be mistaken for the start of the new body,
  // which is all 'x' after its marker.
  old.back() = 'o';
  ASSERT_TRUE(fs::replace_file(target, out / "seed.tmp", old, false));
  answer_with(target);

  struct rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Crossing the limit raises SIGXFSZ, which ends the process by default. With the signal ignored,
  // the write fails with an error that the command can handle.
  auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again. The 100,000-byte body crosses 4096 bytes part-way through.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto result = save(pdf_body(100'000), "sarvo-report.pdf");
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_EQ(error_of(result), "Could not save document");
  EXPECT_EQ(*fs::read_file(target), old);
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"report.pdf"});
}

TEST_F(ExportCommand, ConcurrentExportsEachGetTheirOwnDialogAndFile) {
  // Atomic because several exports may ask for a path at the same time. Each call takes the next
  // number, giving doc0.pdf to doc5.pdf.
  std::atomic<int> n{0};
  fx.shell.on_save_dialog = [&](const platform::shell::SaveDialogOptions&)
      -> std::expected<std::optional<std::filesystem::path>, std::string> {
    return out / ("doc" + std::to_string(n.fetch_add(1)) + ".pdf");
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] { EXPECT_EQ(value_of(save(pdf_body(), "sarvo-r.pdf")), Json(true)); });
  for (auto& t : threads) t.join();
  // Exactly six entries means that no two exports shared a file and that no temporary was left.
  EXPECT_EQ(folder_entries().size(), 6u);
}

// ---- dialog addresses ----

TEST(FileUri, LocalAddressesOnly) {
  using platform::dialog::local_path_from_file_uri;
  // Scheme and host are matched without regard to case, and the host may be empty, absent or
  // localhost. Percent escapes turn into raw bytes, so %C3%A9 becomes the two bytes C3 A9. Refused
  // are other hosts and schemes, relative paths, an encoded zero byte, cut or non-hex escapes, a
  // query, the bare root and a plain path without a scheme.
  struct Case {
    const char* uri;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///home/u/sarvo-report.pdf", "/home/u/sarvo-report.pdf"},
      {"file://localhost/tmp/a.pdf", "/tmp/a.pdf"},
      {"FILE://LocalHost/tmp/a.pdf", "/tmp/a.pdf"},
      {"file:/tmp/a.pdf", "/tmp/a.pdf"},
      {"file:///tmp/with%20space%C3%A9.pdf", "/tmp/with space\xC3\xA9.pdf"},
      {"file://server/share/a.pdf", std::nullopt},
      {"smb://server/share/a.pdf", std::nullopt},
      {"https://localhost/a.pdf", std::nullopt},
      {"file:relative.pdf", std::nullopt},
      {"file:///tmp/a%00.pdf", std::nullopt},
      {"file:///tmp/a%2", std::nullopt},
      {"file:///tmp/a%zz.pdf", std::nullopt},
      {"file:///tmp/a.pdf?x=1", std::nullopt},
      {"file:///", std::nullopt},
      {"/tmp/a.pdf", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = local_path_from_file_uri(c.uri);
    if (c.path) {
      ASSERT_TRUE(got.has_value()) << c.uri;
      EXPECT_EQ(got->string(), *c.path) << c.uri;
    } else {
      EXPECT_FALSE(got.has_value()) << c.uri << " -> " << (got ? got->string() : "");
    }
  }
}

}  // namespace
}  // namespace sarvo::document_export
