// The save dialog and the URL opener of the Windows build, headless. What needs a display is
// skipped and says so: showing the save dialog (its answer comes from a user). The opener is run
// for real against a handler of this test's own, registered for "http" in the test's wine prefix.
#include <windows.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/dialog/save_dialog_win.h"
#include "platform/shell/url_opener_win.h"
#include "support/win_text_win.h"
#include "windows/win_test_support_win.h"

namespace sarvo::platform {
namespace {

using namespace std::chrono_literals;
namespace tw = testing::win;

constexpr const char* kRecordFlag = "--sarvo-record-url";

TEST(WindowsSaveDialog, FilterAndPresetName) {
  struct Case {
    std::vector<std::string> extensions;
    std::string name;
    std::wstring want_name, want_patterns;
  };
  const std::vector<Case> cases = {
      {{"pdf"}, "PDF document", L"PDF document", L"*.pdf"},
      {{"docx", "doc"}, "Word document", L"Word document", L"*.docx;*.doc"},
      {{}, "", L"*.*", L"*.*"},
  };
  for (const auto& c : cases) {
    shell::SaveDialogOptions options{"Export", "report.pdf", c.name, c.extensions};
    auto filter = dialog::file_type_filter(options);
    EXPECT_EQ(filter.name, c.want_name);
    EXPECT_EQ(filter.patterns, c.want_patterns);
  }
}

TEST(WindowsSaveDialog, DialogIsSetUpWithTheNameTypeAndOptions) {
  shell::SaveDialogOptions options{"Export", "Séance du 3 mai.pdf", "PDF document", {"pdf"}};
  auto prepared = dialog::prepare_save_dialog(options);
  // Wine creates the common item dialog only with a display (it builds the dialog's window at
  // creation); the tests run headless.
  const auto display = tw::env("DISPLAY");
  if (!prepared && tw::env("WINEPREFIX") && (!display || display->empty()))
    GTEST_SKIP() << "skipped: without a display wine cannot create the save dialog (" << prepared.error() << ")";
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->file_name, L"S\u00e9ance du 3 mai.pdf");
  EXPECT_EQ(prepared->file_type_index, 1u);
  for (auto flag : {FOS_OVERWRITEPROMPT, FOS_FORCEFILESYSTEM, FOS_PATHMUSTEXIST, FOS_NOREADONLYRETURN})
    EXPECT_TRUE(prepared->options & flag) << std::hex << flag;
}

TEST(WindowsSaveDialog, Showing) {
  GTEST_SKIP() << "skipped: showing the dialog needs a display and a user's answer; the tests run headless";
}

TEST(WindowsUrlOpener, OnlyWebMailAndPhoneAddressesAreHandedOver) {
  for (const char* ok : {"https://accounts.example.com/o/oauth2/auth?x=1", "http://127.0.0.1:9000/", "HTTPS://A.B/",
                         "mailto:ana@example.com", "tel:+33123456789"})
    EXPECT_TRUE(shell::check_openable_url(ok)) << ok;
  for (const char* refused : {"", "file:///C:/Windows/System32/calc.exe", "C:\\Windows\\System32\\calc.exe",
                              "calc.exe", "javascript:alert(1)", "ms-settings:privacy", "https:example.com",
                              "http://a b/", "https://example.com/\r\nx", "\"https://a/\" & calc", "://x"}) {
    auto checked = shell::check_openable_url(refused);
    EXPECT_FALSE(checked) << refused;
    EXPECT_FALSE(shell::open_url_windows(refused)) << refused;
  }
}

// Registers this executable as the "http" handler of the test's wine prefix (user classes take
// precedence over the machine's); restores nothing, the prefix is the test's own.
bool register_http_handler(const std::filesystem::path& record) {
  std::wstring command = tw::quote_argument(tw::self_path().wstring()) + L" " + sarvo::win::to_wide(kRecordFlag) +
                         L" " + tw::quote_argument(record.wstring()) + L" \"%1\"";
  bool ok = true;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, L"Software\\Classes\\http\\shell\\open\\command", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
      ok = false;
      continue;
    }
    ok &= RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                         static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    RegCloseKey(key);
  }
  return ok;
}

TEST(WindowsUrlOpener, AddressReachesTheDefaultHandlerUnchanged) {
  if (!tw::env("WINEPREFIX"))
    GTEST_SKIP() << "skipped: outside the test's wine prefix the default handler is the user's own browser";
  tw::TempFolder folder;
  auto record = folder.path() / "opened.txt";
  ASSERT_TRUE(register_http_handler(record));
  const std::string url = "http://127.0.0.1:9/sarvo-opener?state=a%20b&x=1";
  auto opened = shell::open_url_windows(url);
  ASSERT_TRUE(opened) << opened.error();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(record)) << "the handler was not started";
  std::this_thread::sleep_for(100ms);
  std::ifstream in(record, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, url);
}

}  // namespace
}  // namespace sarvo::platform

// Started by the shell as the "http" handler: writes the address it was given to the record file.
int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == sarvo::platform::kRecordFlag) {
    std::filesystem::path record(sarvo::win::to_wide(argv[2]));
    auto temp = record;
    temp += ".partial";
    {
      std::ofstream out(temp, std::ios::binary);
      out << argv[3];
    }
    std::filesystem::rename(temp, record);
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
