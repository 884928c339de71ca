// What the benches of the real window share: the program (through the shell harness) and the
// bare WebKitGTK reference window, each started and followed to its first page load, and the
// proportional memory (Pss) of a process with all its children (the web and network processes of
// WebKit among them). Shared pages count once over all the processes that map them, where the
// resident sizes would count them in every process.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace sarvo::bench {

// Pss of one process from /proc/<pid>/smaps_rollup in KiB; 0 when the process is gone.
long pss_kib(int pid);

struct TreeMemory {
  long pss_kib = 0;   // summed over the process and every descendant
  int processes = 0;  // how many processes were counted
};
TreeMemory tree_pss(int root);

// The program's start-up with its embedded interface (the shell harness, which prints
// "LOADED <epoch ms>" at every finished page load).
std::vector<std::string> program_command();
// The bare WebKitGTK window, which prints the same line.
std::vector<std::string> reference_command();
std::filesystem::path program_executable();    // the shipped executable, for its size
std::filesystem::path reference_executable();

// A window program launched now, with its output in `log`.
class WindowRun {
 public:
  WindowRun(std::vector<std::string> argv, std::map<std::string, std::string> env,
            std::filesystem::path log);
  ~WindowRun();  // stop()
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  // Milliseconds from the launch to the first "LOADED <epoch ms>" line; none when the program
  // ended or printed none within the timeout.
  std::optional<double> wait_first_load(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  TreeMemory memory() const { return tree_pss(child_.pid()); }
  // SIGTERM (SIGKILL to the process group after 10 s), then waits up to 5 s for the children
  // the program had, so that the next launch starts on a quiet machine.
  void stop();
  int pid() const { return child_.pid(); }
  std::string output() const { return child_.output(); }

 private:
  long long launched_ms_;
  testing::ChildProcess child_;
  bool stopped_ = false;
};

// Launches `argv`, waits for its first load, lets it settle for `settle` and reads the memory of
// its process tree, then stops it.
struct LaunchFigures {
  double first_load_ms = 0;
  TreeMemory memory;
};
std::optional<LaunchFigures> launch_and_measure(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log,
                                                std::chrono::milliseconds settle = std::chrono::seconds(2));

struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> values);  // values must not be empty

}  // namespace sarvo::bench
