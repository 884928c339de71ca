// What the Windows tests share: child processes of the test executable itself, a temporary folder,
// and the settings that scripts/test-windows.sh hands over in the environment.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sarvo::testing::win {

// The value of an environment variable (UTF-8); nullopt when unset.
std::optional<std::string> env(const char* name);

// True when SARVO_REQUIRE_SERVICES=1: a missing service then fails the test instead of skipping.
bool services_required();

// This test executable's own path.
std::filesystem::path self_path();

struct ChildResult {
  DWORD exit_code = 0;
  bool finished = false;  // false: killed at the time limit, or never started
  // Set when CreateProcess failed: the child never ran and `exit_code` means nothing. (Under wine,
  // ERROR_INTERNAL_ERROR here is a new process that ended before its start-up was done.)
  std::optional<DWORD> start_error;
};

// Runs this executable again with `args` (each quoted as the C runtime reads them) in
// `working_directory` (none: the current one), waits up to `timeout_ms`.
ChildResult run_self(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& working_directory,
                     DWORD timeout_ms = 30000);

// Starts a program of the machine that runs wine (a Linux program, e.g. "/usr/bin/pactl") with
// `args`. Wine starts it without reporting its end or its exit code: callers wait for its effect.
void run_host_program(const std::string& unix_path, const std::vector<std::string>& args);

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The command line of a child's arguments, quoted as CommandLineToArgvW reads them.
std::wstring quote_argument(const std::wstring& arg);

}  // namespace sarvo::testing::win
