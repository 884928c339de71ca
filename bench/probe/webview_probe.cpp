#include "probe/webview_probe.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace sarvo::bench {
namespace {

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gone, or a zombie that nobody reaps (an orphan below a PID 1 that does not wait).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

long pss_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      long kib = 0;
      rollup >> kib;
      return kib;
    }
    rollup.ignore(1 << 12, '\n');
  }
  return 0;
}

TreeMemory tree_pss(int root) {
  auto pids = testing::descendant_pids(root);
  pids.push_back(root);
  TreeMemory out;
  for (int pid : pids) {
    long kib = pss_kib(pid);
    if (kib <= 0) continue;
    out.pss_kib += kib;
    ++out.processes;
  }
  return out;
}

std::vector<std::string> program_command() {
  return {std::string(SARVO_BINARY_DIR) + "/sarvo-shell-harness", "--embedded"};
}
std::vector<std::string> reference_command() { return {reference_executable().string()}; }
std::filesystem::path program_executable() { return std::string(SARVO_BINARY_DIR) + "/sarvo-desktop"; }
std::filesystem::path reference_executable() { return SARVO_WEBKIT_REFERENCE; }

WindowRun::WindowRun(std::vector<std::string> argv, std::map<std::string, std::string> env,
                     std::filesystem::path log)
    : launched_ms_(epoch_ms()), child_(std::move(argv), std::move(env), std::move(log)) {}

WindowRun::~WindowRun() { stop(); }

std::optional<double> WindowRun::wait_first_load(std::chrono::milliseconds timeout) {
  long long loaded = 0;
  bool ended = false;
  testing::eventually(
      [&] {
        auto out = child_.output();
        auto pos = out.find("LOADED ");
        if (pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
          loaded = std::atoll(out.c_str() + pos + 7);
          return true;
        }
        ended = child_.wait_for(std::chrono::milliseconds(0)).has_value();
        return ended;
      },
      timeout, std::chrono::milliseconds(5));
  if (!loaded) return std::nullopt;
  return static_cast<double>(loaded - launched_ms_);
}

void WindowRun::stop() {
  if (stopped_) return;
  stopped_ = true;
  auto children = testing::descendant_pids(child_.pid());
  child_.kill(SIGTERM);
  if (!child_.wait_for(std::chrono::seconds(10))) {
    ::kill(-child_.pid(), SIGKILL);
    child_.wait_for(std::chrono::seconds(5));
  }
  testing::eventually([&] { return std::all_of(children.begin(), children.end(), process_gone); },
                      std::chrono::seconds(5));
}

std::optional<LaunchFigures> launch_and_measure(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log,
                                                std::chrono::milliseconds settle) {
  WindowRun run(argv, env, log);
  auto loaded = run.wait_first_load();
  if (!loaded) return std::nullopt;
  std::this_thread::sleep_for(settle);
  LaunchFigures figures{*loaded, run.memory()};
  run.stop();
  return figures;
}

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

}  // namespace sarvo::bench
