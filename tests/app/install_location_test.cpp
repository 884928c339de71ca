/*
 * Checks how an executable's path becomes an install location status: a list of reason codes for
 * folders such as downloads, desktop, temporary or trash, and support that holds when the list is
 * empty. Most tests pass the path and a made-up environment straight to
 * install_location_status_for, so their results don't depend on the machine. User folders take a
 * longer path: user_dirs_path finds the user-dirs file, parse_user_dirs reads its text, and
 * read_user_folders gives the folders passed as the third argument. A development build is marked
 * afterwards, as a separate step on a finished status. The last test runs the registered command
 * and compares its reply with the process's own executable.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "app/command_table.h"
#include "app/install_location.h"
#include "build_settings.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"

namespace sarvo::app::install_location {
namespace {

using Env = std::map<std::string, std::string>;

// Stands in for the process environment. The map is captured by value, so the returned function
// stays valid when the argument was a temporary, as in lookup({{"HOME", h}}). A name that isn't in
// the map gives nullopt, which is not the same as a variable set to an empty text.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct LocationCase {
  // Also becomes the last part of the generated test's name, so it must be unique in the table and
  // hold only letters, digits and underscores.
  const char* name;
  std::string exe;
  Env env;
  // The expected codes in their exact order, since whole vectors are compared: downloads comes
  // before temp and before recycle bin. Empty means the location is supported.
  std::vector<std::string> codes;
};

// GoogleTest uses this to print the parameter; a failure then shows the case name rather than the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const LocationCase& c) { return os << c.name; }

class InstallLocationRules : public ::testing::TestWithParam<LocationCase> {};

// The status comes from the rules alone: is_debug_build stays false even when the tests themselves
// are a development build, because only mark_development_build sets it.
TEST_P(InstallLocationRules, ReasonCodes) {
  const auto& c = GetParam();
  auto status = install_location_status_for(c.exe, lookup(c.env));
  EXPECT_EQ(status.reason_codes, c.codes);
  EXPECT_EQ(status.is_supported, c.codes.empty());
  EXPECT_FALSE(status.is_debug_build);
  EXPECT_EQ(status.platform, "linux");
}

// HOME is left out on purpose: the cases with this environment find the user's folder through
// USERPROFILE, the fallback.
const Env kAna = {{"USERPROFILE", "C:\\Users\\ana"},
                  {"TEMP", "C:\\Users\\ana\\AppData\\Local\\Temp"},
                  {"TMP", "C:\\Users\\ana\\AppData\\Local\\Temp"}};
// Has no TMPDIR, TEMP or TMP, so the /tmp and /var/tmp cases below show that those two folders
// count without any variable naming them.
const Env kLinux = {{"HOME", "/home/ana"}};

INSTANTIATE_TEST_SUITE_P(
    Table, InstallLocationRules,
    ::testing::Values(
        // the pure text rules, on paths written the Windows way
        LocationCase{"program_files", "C:\\Program Files\\Sarvo\\Sarvo.exe", kAna, {}},
        LocationCase{"downloads_by_userprofile", "C:\\Users\\ana\\Downloads\\setup\\Sarvo.exe", kAna,
                     {"windows_downloads"}},
        LocationCase{"desktop_uses_home_first", "C:\\Users\\ana\\Desktop\\Sarvo.exe",
                     {{"HOME", "D:\\elsewhere"}, {"USERPROFILE", "C:\\Users\\ana"}}, {}},
        LocationCase{"downloads_without_home", "D:\\Backup\\downloads\\Sarvo.exe", {},
                     {"windows_downloads"}},
        LocationCase{"appdata_temp_without_variables", "C:\\Users\\ana\\AppData\\Local\\Temp\\x\\Sarvo.exe",
                     {{"USERPROFILE", "C:\\Users\\ana"}}, {"windows_temp"}},
        LocationCase{"directly_in_temp", "C:\\Work\\Sarvo.exe", {{"TEMP", "C:\\Work"}},
                     {"windows_temp"}},
        LocationCase{"equal_to_temp", "C:\\Work\\Sarvo.exe", {{"TMP", "C:\\Work\\Sarvo.exe"}},
                     {"windows_temp"}},
        LocationCase{"temp_with_trailing_separator", "C:\\Work\\Sarvo.exe",
                     {{"TEMP", "C:\\Work\\"}, {"HOME", "C:\\Users\\ana"}}, {}},
        LocationCase{"windows_temp_folder", "C:\\Windows\\Temp\\Sarvo.exe", {}, {"windows_temp"}},
        LocationCase{"recycle_bin_and_downloads", "C:\\$Recycle.Bin\\downloads\\Sarvo.exe", {},
                     {"windows_downloads", "windows_recycle_bin"}},
        LocationCase{"case_never_matters", "C:\\USERS\\ANA\\DOWNLOADS\\Sarvo.exe",
                     {{"USERPROFILE", "c:\\users\\ana"}, {"TEMP", "C:\\USERS\\ANA\\downloads"}},
                     {"windows_downloads", "windows_temp"}},
        // the same rules on this system's own places
        LocationCase{"opt", "/opt/sarvo/sarvo-desktop", kLinux, {}},
        LocationCase{"usr_bin", "/usr/bin/sarvo-desktop", kLinux, {}},
        LocationCase{"local_bin", "/home/ana/.local/bin/sarvo-desktop", kLinux, {}},
        LocationCase{"home_downloads", "/home/ana/Downloads/sarvo-desktop", kLinux,
                     {"windows_downloads"}},
        LocationCase{"home_desktop", "/home/ana/Desktop/sarvo/sarvo-desktop", kLinux,
                     {"windows_desktop"}},
        LocationCase{"other_users_downloads", "/home/bob/Downloads/sarvo-desktop", kLinux, {}},
        LocationCase{"downloads_folder_prefix", "/home/ana/Downloads-old/sarvo-desktop", kLinux, {}},
        LocationCase{"tmp", "/tmp/.mount_Sarvo/sarvo-desktop", kLinux, {"windows_temp"}},
        LocationCase{"var_tmp", "/var/tmp/sarvo-desktop", kLinux, {"windows_temp"}},
        LocationCase{"tmpdir", "/home/ana/scratch/sarvo-desktop",
                     {{"HOME", "/home/ana"}, {"TMPDIR", "/home/ana/scratch"}}, {"windows_temp"}},
        LocationCase{"tmp_named_folder", "/opt/tmp/sarvo-desktop", kLinux, {}},
        LocationCase{"trash", "/home/ana/.local/share/Trash/files/sarvo/sarvo-desktop", kLinux,
                     {"windows_recycle_bin"}},
        LocationCase{"medium_trash", "/media/usb/.Trash-1000/files/sarvo-desktop", kLinux,
                     {"windows_recycle_bin"}},
        // environment values that are not valid UTF-8 count as unset
        LocationCase{"invalid_home_uses_userprofile", "/home/ana/Downloads/x",
                     {{"HOME", "/home/\xff"}, {"USERPROFILE", "/home/ana"}}, {"windows_downloads"}},
        LocationCase{"invalid_home_and_profile", "/srv/downloads/x",
                     {{"HOME", "/home/\xff"}, {"USERPROFILE", "\xc3"}}, {"windows_downloads"}},
        LocationCase{"invalid_temp", "/srv/work/x", {{"TEMP", "/srv/\xffwork"}, {"HOME", "/home/ana"}}, {}},
        // Unicode lower case, not ASCII only
        LocationCase{"unicode_case", "/home/\xC3\x89lodie/DOWNLOADS/x",
                     {{"HOME", "/HOME/\xC3\xA9LODIE"}}, {"windows_downloads"}},
        // the French default folder names count like the English ones
        LocationCase{"french_downloads", "/home/ana/Téléchargements/sarvo-desktop", kLinux,
                     {"windows_downloads"}},
        LocationCase{"french_downloads_upper_case", "/home/ana/TÉLÉCHARGEMENTS/sarvo/x", kLinux,
                     {"windows_downloads"}},
        LocationCase{"french_desktop", "/home/ana/Bureau/sarvo-desktop", kLinux, {"windows_desktop"}},
        LocationCase{"french_downloads_without_home", "/srv/t\xC3\xA9l\xC3\xA9" "chargements/x", {},
                     {"windows_downloads"}},
        LocationCase{"french_name_as_prefix_only", "/home/ana/Bureautique/sarvo-desktop", kLinux, {}},
        LocationCase{"other_users_bureau", "/home/bob/Bureau/sarvo-desktop", kLinux, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's own folders as the user-dirs file names them, beside the default names.
TEST(InstallLocation, UserFoldersCount) {
  struct Row {
    const char* name;
    std::string exe;
    // Initialised as downloads first, then desktop; nullopt means the user-dirs file named no such
    // folder.
    UserFolders folders;
    std::vector<std::string> codes;
  };
  // A folder matches only what lies inside it, in any letter case: /home/ana/Incoming covers
  // /home/ana/INCOMING/x, but neither Incoming-old nor a file whose path is the folder itself.
  // Unlike the temporary folder variables, a trailing separator makes no difference. A folder of
  // "/" is ignored; otherwise each absolute path would count as both downloads and desktop.
  const Row rows[] = {
      {"renamed_downloads", "/home/ana/Incoming/sarvo-desktop", {"/home/ana/Incoming", std::nullopt},
       {"windows_downloads"}},
      {"renamed_desktop", "/home/ana/Schreibtisch/x", {std::nullopt, "/home/ana/Schreibtisch"},
       {"windows_desktop"}},
      {"folder_outside_home", "/data/dl/sarvo/x", {"/data/dl", std::nullopt}, {"windows_downloads"}},
      {"case_insensitive", "/home/ana/INCOMING/x", {"/home/ana/Incoming", std::nullopt},
       {"windows_downloads"}},
      {"sibling_with_same_prefix", "/home/ana/Incoming-old/x", {"/home/ana/Incoming", std::nullopt}, {}},
      {"the_folder_itself_is_no_inside", "/home/ana/Incoming", {"/home/ana/Incoming", std::nullopt}, {}},
      {"trailing_separator", "/home/ana/Incoming/x", {"/home/ana/Incoming/", std::nullopt},
       {"windows_downloads"}},
      {"default_names_still_count", "/home/ana/Downloads/x", {"/home/ana/Incoming", "/home/ana/Desk"},
       {"windows_downloads"}},
      {"root_names_nothing", "/opt/sarvo/x", {"/", "/"}, {}},
      {"invalid_utf8_ignored", "/home/ana/In\xff" "coming/x", {"/home/ana/In\xff" "coming", std::nullopt}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto status = install_location_status_for(row.exe, lookup(kLinux), row.folders);
    EXPECT_EQ(status.reason_codes, row.codes);
  }
}

// The parser works on text and a given home, with no file access, so odd lines can be tried
// directly.
TEST(InstallLocation, ParsesTheUserDirsFile) {
  const std::optional<std::string> home = "/home/ana";
  struct Row {
    const char* name;
    std::string text;
    // What each variable should resolve to; nullopt when no line gives it a usable value.
    std::optional<std::string> download, desktop;
  };
  // A line counts only if its value is in double quotes, with nothing but blanks after the closing
  // quote, and starts with "/" or "$HOME/". So "$HOMEX/x" and "${HOME}/x" are dropped rather than
  // expanded, and a value that is just the home folder leaves the entry unset. Backslash escapes
  // are undone: a\"b\\c in the file reads as a"b\c. Some literals are split after \xA9 because a
  // hex escape takes in every hex digit that follows, and the c of "chargements" is one.
  const Row rows[] = {
      {"written_by_xdg_user_dirs_update",
       "# This file is written by xdg-user-dirs-update\n"
       "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\nXDG_DOWNLOAD_DIR=\"$HOME/T\xC3\xA9l\xC3\xA9" "chargements\"\n"
       "XDG_MUSIC_DIR=\"$HOME/Musique\"\n",
       "/home/ana/T\xC3\xA9l\xC3\xA9" "chargements", "/home/ana/Bureau"},
      {"absolute_and_spaces", "  XDG_DOWNLOAD_DIR = \"/data/My Downloads\"  \r\n", "/data/My Downloads",
       std::nullopt},
      {"escapes", "XDG_DOWNLOAD_DIR=\"$HOME/a\\\"b\\\\c\"\n", "/home/ana/a\"b\\c", std::nullopt},
      {"home_itself_turns_it_off", "XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_DESKTOP_DIR=\"$HOME\"\n", std::nullopt,
       std::nullopt},
      {"last_line_wins", "XDG_DOWNLOAD_DIR=\"$HOME/A\"\nXDG_DOWNLOAD_DIR=\"$HOME/B\"", "/home/ana/B",
       std::nullopt},
      {"relative_unquoted_and_other_variables_ignored",
       "XDG_DOWNLOAD_DIR=\"Downloads\"\nXDG_DESKTOP_DIR=$HOME/Desk\nXDG_DOWNLOAD_DIR=\"${HOME}/x\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOMEX/x\"\nXDG_DESKTOP_DIR=\"/d\" trailing\nXDG_DESKTOP_DIR=\"/unterminated\n",
       std::nullopt, std::nullopt},
      {"commented_out", "#XDG_DOWNLOAD_DIR=\"$HOME/x\"\n", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto folders = parse_user_dirs(row.text, home);
    EXPECT_EQ(folders.download, row.download);
    EXPECT_EQ(folders.desktop, row.desktop);
  }
  // Without a home folder a "$HOME" value names nothing; an absolute one still does.
  auto homeless = parse_user_dirs("XDG_DOWNLOAD_DIR=\"$HOME/x\"\nXDG_DESKTOP_DIR=\"/d\"\n", std::nullopt);
  EXPECT_EQ(homeless.download, std::nullopt);
  EXPECT_EQ(homeless.desktop, "/d");
}

// An executable at exactly .local/bin/sarvo-desktop below HOME is supported, even when that home
// lies in a folder that would otherwise give a code.
TEST(InstallLocation, PerUserInstallIsSupported) {
  struct Row {
    const char* name;
    std::string exe;
    Env env;
    std::vector<std::string> codes;
  };
  // With HOME=/tmp/t1/home/ the path /tmp/t1/home/.local/bin/sarvo-desktop gives no code, though
  // it is below /tmp; the trailing slash does no harm. Change one part and the temporary folder
  // rule applies again: another file name, another user's home, or a HOME that isn't absolute.
  const Row rows[] = {
      {"installed", "/home/ana/.local/bin/sarvo-desktop", kLinux, {}},
      // A home below a temporary folder (a test's, a live system's) still holds a real install.
      {"installed_in_a_temporary_home", "/tmp/t1/home/.local/bin/sarvo-desktop", {{"HOME", "/tmp/t1/home/"}}, {}},
      {"other_name_in_the_folder", "/tmp/t1/home/.local/bin/sarvo-desktop.old", {{"HOME", "/tmp/t1/home"}},
       {"windows_temp"}},
      {"another_home", "/tmp/t1/home/.local/bin/sarvo-desktop", {{"HOME", "/tmp/t2/home"}}, {"windows_temp"}},
      {"relative_home", "/tmp/home/.local/bin/sarvo-desktop", {{"HOME", "tmp/home"}}, {"windows_temp"}},
      {"the_unpacked_package", "/home/ana/Downloads/sarvo-desktop-0.5.2-linux-x86_64/sarvo-desktop", kLinux,
       {"windows_downloads"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto status = install_location_status_for(row.exe, lookup(row.env));
    EXPECT_EQ(status.reason_codes, row.codes);
    EXPECT_EQ(status.is_supported, row.codes.empty());
  }
  auto status = install_location_status_for("/home/ana/.local/bin/sarvo-desktop", lookup(kLinux));
  EXPECT_EQ(status.app_path, "/home/ana/.local/bin");
}

// XDG_CONFIG_HOME decides where the file is if it is absolute, and its trailing slash isn't
// doubled; a relative value is passed over for HOME/.config. With neither variable there is no
// path at all.
TEST(InstallLocation, ReadsTheUserDirsFileOfThisUser) {
  EXPECT_EQ(user_dirs_path(lookup({{"HOME", "/home/ana"}})), "/home/ana/.config/user-dirs.dirs");
  EXPECT_EQ(user_dirs_path(lookup({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg/"}})),
            "/cfg/user-dirs.dirs");
  EXPECT_EQ(user_dirs_path(lookup({{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "relative"}})),
            "/home/ana/.config/user-dirs.dirs");
  EXPECT_EQ(user_dirs_path(lookup({})), std::nullopt);

  testing::TempDir home;
  const std::string h = home.path().string();
  EXPECT_EQ(read_user_folders(lookup({{"HOME", h}})).download, std::nullopt);  // no file
  std::filesystem::create_directories(home.path() / ".config");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before read_user_folders opens it.
  std::ofstream(home.path() / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n";
  auto folders = read_user_folders(lookup({{"HOME", h}}));
  EXPECT_EQ(folders.download, h + "/Incoming");
  auto status = install_location_status_for(h + "/Incoming/sarvo-desktop", lookup({{"HOME", h}}), folders);
  // Must stop the test here when the list is empty, since front() on an empty vector is undefined.
  ASSERT_FALSE(status.reason_codes.empty());
  // Only the first code is compared: the test's home may itself lie in a temporary folder, which
  // would add windows_temp after this one.
  EXPECT_EQ(status.reason_codes.front(), "windows_downloads");
}

TEST(InstallLocation, DevelopmentBuildCountsAsSupported) {
  auto status = install_location_status_for("/tmp/checkout/build/sarvo-desktop", lookup(kLinux));
  // Makes sure there is something to override: /tmp gives a reason code, so the supported result
  // below can only come from the marking.
  ASSERT_FALSE(status.is_supported);
  mark_development_build(status);
  // Marking empties the reason codes as well as setting both flags, and leaves the paths alone.
  // Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(status.to_json().dump(),
            R"({"isSupported":true,"isDebugBuild":true,"platform":"linux",)"
            R"("currentExe":"/tmp/checkout/build/sarvo-desktop","appPath":"/tmp/checkout/build",)"
            R"("reasonCodes":[]})");
}

TEST(InstallLocation, PathTexts) {
  struct Row {
    std::string exe;
    std::string current;
    std::optional<std::string> app;
  };
  // Backslashes become slashes and an invalid byte becomes U+FFFD, but the path is not otherwise
  // tidied: /opt//sarvo/./x keeps its double slash. Its folder comes out as /opt//sarvo, without
  // the "." part. "/" has no parent, so it has no app path.
  const Row rows[] = {
      {"/opt/sarvo/sarvo-desktop", "/opt/sarvo/sarvo-desktop", "/opt/sarvo"},
      {"/opt/Sarvo App/Sarvo", "/opt/Sarvo App/Sarvo", "/opt/Sarvo App"},
      {"/sarvo-desktop", "/sarvo-desktop", "/"},
      {"/", "/", std::nullopt},
      {"/opt//sarvo/./x", "/opt//sarvo/./x", "/opt//sarvo"},
      {"/opt/a\\b/x", "/opt/a/b/x", "/opt/a/b"},
      {"/opt/sar\xffvo/x", "/opt/sar\xEF\xBF\xBDvo/x", "/opt/sar\xEF\xBF\xBDvo"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exe);
    auto status = install_location_status_for(row.exe, lookup({}));
    EXPECT_EQ(status.current_exe, row.current);
    EXPECT_EQ(status.app_path, row.app);
  }
}

TEST(InstallLocation, InvalidUtf8BecomesReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Row {
    std::string in, out;
  };
  // Each broken piece gives one replacement character, where a piece is the longest start of a
  // valid sequence. F0 9F 98 could still have become a character, so its three bytes give one;
  // after E0 the byte 80 is never allowed, so the two bytes give two.
  const Row rows[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xC3", "a" + r},                    // truncated sequence
      {"\xE0\x80z", r + r + "z"},            // overlong: the lead byte alone, then the trail byte
      {"\xF0\x9F\x98z", r + "z"},            // truncated four-byte sequence: one replacement
      {"\xED\xA0\x80", r + r + r},           // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", r + r},
  };
  for (const auto& row : rows) EXPECT_EQ(normalize_path_separators(row.in), row.out);
  // Lower case reaches past ASCII: C3 89 becomes C3 A9 and C3 84 becomes C3 A4.
  EXPECT_EQ(lowercase_text("\xC3\x89LODIE \xC3\x84"), "\xC3\xA9lodie \xC3\xA4");
}

TEST(InstallLocation, ReplyRecord) {
  auto status = install_location_status_for("/home/ana/Downloads/sarvo-desktop", lookup(kLinux));
  EXPECT_EQ(status.to_json().dump(),
            R"({"isSupported":false,"isDebugBuild":false,"platform":"linux",)"
            R"("currentExe":"/home/ana/Downloads/sarvo-desktop","appPath":"/home/ana/Downloads",)"
            R"("reasonCodes":["windows_downloads"]})");
  // A missing app path must appear in the reply as null, and an empty code list as an array.
  auto root = install_location_status_for("/", lookup({}));
  EXPECT_TRUE(root.to_json()["appPath"].is_null());
  EXPECT_TRUE(root.to_json()["reasonCodes"].is_array());
}

TEST(InstallLocation, CommandReportsTheRunningExecutable) {
  testing::AppFixture fx;
  auto table = build_app_command_table();
  auto reply = testing::call(table, fx.runtime, fx.request("get_install_location_status"));
  // The reply is dereferenced next, so the test has to stop here if the command failed.
  ASSERT_TRUE(reply.has_value());
  const Json& j = std::get<Json>(*reply);
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  // On failure readlink returns -1, which the cast below would turn into a huge length.
  ASSERT_GT(n, 0);
  // readlink writes no terminating zero, so the text is built from the returned length.
  EXPECT_EQ(j["currentExe"], std::string(exe, static_cast<std::size_t>(n)));
  EXPECT_EQ(j["platform"], "linux");
  // The tests are a build of their own kind: a development build is supported wherever it runs.
  const bool development = config::build::development_build;
  EXPECT_EQ(j["isDebugBuild"].get<bool>(), development);
  // In other builds the answer depends on where the test program lies, so only the rule below,
  // supported exactly when there are no codes, can be checked.
  if (development) {
    EXPECT_TRUE(j["isSupported"].get<bool>());
  }
  EXPECT_EQ(j["isSupported"].get<bool>(), j["reasonCodes"].empty());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"isSupported", "isDebugBuild", "platform", "currentExe",
                                            "appPath", "reasonCodes"}));
}

}  // namespace
}  // namespace sarvo::app::install_location
