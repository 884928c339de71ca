// The install-location status of the Windows build: the table of locations, the running
// executable's own status, and the data folder.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>

#include "app/install_location.h"
#include "support/paths.h"
#include "support/win_text_win.h"
#include "windows/win_test_support_win.h"

namespace sarvo::app {
namespace {

using Env = std::map<std::string, std::string>;

// The lambda holds its own copy of the map, so the lookup stays valid when it is made from a
// temporary, as in lookup({}). A name that is not in the map gives nullopt, as an unset variable
// would.
EnvLookup lookup(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// One row of the table. The codes are compared as a vector, so their order counts too.
struct Case {
  const char* what;
  const char* exe;
  Env env;
  std::vector<std::string> codes;
};

TEST(WindowsInstallLocation, ReasonCodesOfTheLocations) {
  // HOME is left out on purpose: the home folder then comes from USERPROFILE.
  const Env ana{{"USERPROFILE", "C:\\Users\\ana"},
                {"TEMP", "C:\\Users\\ana\\AppData\\Local\\Temp"},
                {"TMP", "C:\\Users\\ana\\AppData\\Local\\Temp"}};
  // HOME wins over USERPROFILE when both are valid: with HOME at D:\home, a desktop under
  // C:\Users\ana gives no code. With no home at all, a "downloads" folder anywhere in the path is
  // enough. TMP given as e:/SCRATCH matches E:\scratch, so case and separators are levelled before
  // comparing. A path can earn several codes, downloads before recycle bin.
  const std::vector<Case> cases = {
      {"program files", "C:\\Program Files\\Sarvo\\sarvo.exe", ana, {}},
      {"downloads", "C:\\Users\\ana\\Downloads\\setup\\sarvo.exe", ana, {"windows_downloads"}},
      {"desktop under another HOME", "C:\\Users\\ana\\Desktop\\sarvo.exe",
       Env{{"HOME", "D:\\home"}, {"USERPROFILE", "C:\\Users\\ana"}}, {}},
      {"desktop", "C:\\Users\\ana\\Desktop\\sarvo.exe", ana, {"windows_desktop"}},
      {"no home: contains downloads", "D:\\Backup\\downloads\\sarvo.exe", {}, {"windows_downloads"}},
      {"temp by contains", "C:\\Users\\ana\\AppData\\Local\\Temp\\x\\sarvo.exe", Env{{"USERPROFILE", "C:\\Users\\ana"}},
       {"windows_temp"}},
      {"directly in TEMP", "C:\\T\\sarvo.exe", Env{{"TEMP", "C:\\T"}}, {"windows_temp"}},
      {"TEMP is the path", "C:\\T", Env{{"TEMP", "C:\\T"}}, {"windows_temp"}},
      {"TEMP with a trailing separator", "C:\\T\\sarvo.exe", Env{{"TEMP", "C:\\T\\"}}, {}},
      {"TMP", "E:\\scratch\\sarvo.exe", Env{{"TMP", "e:/SCRATCH"}}, {"windows_temp"}},
      {"windows temp", "C:\\Windows\\Temp\\sarvo.exe", {}, {"windows_temp"}},
      {"recycle bin and downloads", "C:\\$Recycle.Bin\\downloads\\sarvo.exe", {}, {"windows_downloads", "windows_recycle_bin"}},
      {"case never matters", "c:\\USERS\\ANA\\DOWNLOADS\\Sarvo.exe", Env{{"USERPROFILE", "C:\\Users\\Ana"}},
       {"windows_downloads"}},
      {"Unicode lower case", "C:\\Users\\\xC3\x89LISE\\Desktop\\sarvo.exe", Env{{"USERPROFILE", "C:\\Users\\\xC3\xA9lise"}},
       {"windows_desktop"}},
      {"HOME not valid text falls back to USERPROFILE", "C:\\Users\\ana\\Downloads\\sarvo.exe",
       Env{{"HOME", "\xFF"}, {"USERPROFILE", "C:\\Users\\ana"}}, {"windows_downloads"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Path and environment are both passed in, so the rows do not depend on the machine running
    // the test.
    auto status = install_location_status_for(c.exe, lookup(c.env));
    EXPECT_EQ(status.reason_codes, c.codes);
    // A location is supported exactly when it has no reason code.
    EXPECT_EQ(status.is_supported, c.codes.empty());
    EXPECT_EQ(status.platform, "windows");
    EXPECT_FALSE(status.is_debug_build);
  }
}

TEST(WindowsInstallLocation, ReplyRecordKeepsTheCaseAndUsesForwardSlashes) {
  auto status = install_location_status_for("C:\\Program Files\\Sarvo\\Sarvo.exe", lookup({}));
  // Compares the serialised text, so the key names and their order are part of the check.
  EXPECT_EQ(status.to_json().dump(),
            R"({"isSupported":true,"isDebugBuild":false,"platform":"windows","currentExe":"C:/Program Files/Sarvo/Sarvo.exe","appPath":"C:/Program Files/Sarvo","reasonCodes":[]})");
  // Nothing else is normalised: repeated separators and dot parts stay.
  EXPECT_EQ(normalize_path_separators("C:\\a\\\\.\\..\\b\\"), "C:/a//./../b/");
  // The invalid byte FF becomes U+FFFD, which is EF BF BD in UTF-8. The literals are split before
  // "b" because a hex escape would otherwise take the letter in as another digit.
  EXPECT_EQ(normalize_path_separators("C:\\a\xFF" "b"), "C:/a\xEF\xBF\xBD" "b");
}

TEST(WindowsInstallLocation, RunningExecutable) {
  auto status = install_location_status();
  ASSERT_TRUE(status) << status.error();
  Json j = status->to_json();
  EXPECT_EQ(j["platform"], "windows");
  std::string exe = j["currentExe"];
  EXPECT_EQ(exe.find('\\'), std::string::npos) << exe;
  // The name is that of this test's own executable, so renaming the build target means changing it
  // here too.
  EXPECT_TRUE(exe.ends_with("/windows_install_location_test.exe")) << exe;
  ASSERT_TRUE(j["appPath"].is_string());
  // appPath must be a leading part of currentExe, whatever folder the test runs from.
  EXPECT_EQ(exe.substr(0, j["appPath"].get<std::string>().size()), j["appPath"].get<std::string>());
}

TEST(WindowsDataFolder, RoamingApplicationDataJoinedWithTheIdentifier) {
  auto dir = default_app_data_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(dir->filename(), "app.korvane.desktop");
  auto appdata = testing::win::env("APPDATA");
  ASSERT_TRUE(appdata);
  // Compares the folders themselves and not their text, so a different spelling of the same path
  // still passes.
  EXPECT_TRUE(std::filesystem::equivalent(dir->parent_path(), std::filesystem::path(win::to_wide(*appdata))))
      << dir->string();
  // The recording store appends its relative root as one piece: both separators in one path.
  auto root = dir->wstring() + L"/recording-audio/v3";
  // Creates the folders for real, to show that Windows accepts a path with backslashes and forward
  // slashes mixed.
  std::filesystem::create_directories(root);
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // Removes the whole data folder and not just the recording root created above, so anything
  // already in it goes too.
  std::filesystem::remove_all(*dir);
}

}  // namespace
}  // namespace sarvo::app
