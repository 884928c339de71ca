/*
 * Gives the Windows tests their environment settings, child processes and temporary folders. Both
 * ways of starting a program quote each argument, join them into one command line and go through
 * the same helper, which waits up to a time limit and closes the handles. Strings are UTF-8 at the
 * interface and converted to UTF-16 for the Windows calls.
 */
#include "windows/win_test_support_win.h"

#include <atomic>
#include <chrono>

#include "support/win_text_win.h"

namespace sarvo::testing::win {

std::optional<std::string> env(const char* name) {
  std::wstring wide = sarvo::win::to_wide(name);
  DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  // The first call counts the terminating null, the second does not: for "abc" size is 4 and n is
  // 3, so the resize drops the null. A variable set to nothing gives size 1 and thus an empty
  // string, not nullopt.
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(n);
  return sarvo::win::to_utf8(value);
}

bool services_required() { return env("SARVO_REQUIRE_SERVICES") == std::optional<std::string>("1"); }

std::filesystem::path self_path() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

// Backslashes are held back until the next character is known, since they are special only before
// a quote. One backslash and a quote become three backslashes and a quote; in C:\a b the backslash
// stays single.
std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Doubled so that trailing backslashes do not escape the closing quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

namespace {

// The command line is taken by value because CreateProcessW may write into its buffer. Returns
// nullopt only when the process could not be created; a timeout still gives a result, with
// finished false.
std::optional<ChildResult> run(const std::wstring& application, std::wstring command_line,
                               const std::optional<std::filesystem::path>& working_directory, DWORD timeout_ms) {
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring cwd = working_directory ? working_directory->wstring() : std::wstring();
  if (!CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(), nullptr, nullptr,
                      FALSE, 0, nullptr, working_directory ? cwd.c_str() : nullptr, &startup, &info))
    return std::nullopt;
  ChildResult result;
  result.finished = WaitForSingleObject(info.hProcess, timeout_ms) == WAIT_OBJECT_0;
  if (!result.finished) TerminateProcess(info.hProcess, 99);
  GetExitCodeProcess(info.hProcess, &result.exit_code);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return result;
}

}  // namespace

ChildResult run_self(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& working_directory,
                     DWORD timeout_ms) {
  std::wstring self = self_path().wstring();
  std::wstring command_line = quote_argument(self);
  for (const auto& a : args) command_line += L" " + quote_argument(sarvo::win::to_wide(a));
  auto result = run(self, command_line, working_directory, timeout_ms);
  if (!result) {
    ChildResult failed;
    failed.start_error = GetLastError();
    return failed;
  }
  return *result;
}

void run_host_program(const std::string& unix_path, const std::vector<std::string>& args) {
  // A path on drive Z: is the host's file system; wine hands a host program to the host.
  std::wstring path = L"Z:" + sarvo::win::to_wide(unix_path);
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  std::wstring command_line = quote_argument(path);
  for (const auto& a : args) command_line += L" " + quote_argument(sarvo::win::to_wide(a));
  // The result is dropped, so a failed start goes unnoticed here too.
  run(path, command_line, std::nullopt, 10000);
}

TempFolder::TempFolder() {
  static std::atomic<int> counter{0};
  auto base = std::filesystem::temp_directory_path();
  // The process id separates concurrent test processes, the counter separates folders within one
  // process.
  path_ = base / ("sarvo-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(GetTickCount64()));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error code overload keeps a failed removal, such as a file still open, from throwing out
  // of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace sarvo::testing::win
