// Start-up of the program in a real window under Xvfb: time from process start to the page's
// first load event, resident memory of all the program's processes after load, and the
// executable's size. Printed with the reference figures of comparable shells.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/x_session.h"

using namespace sarvo::testing;
using namespace std::chrono;

namespace {

long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kib;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

}  // namespace

int main() {
  XSession session;
  std::string harness = std::string(SARVO_BINARY_DIR) + "/sarvo-shell-harness";
  std::vector<double> load_ms;
  long total_rss = 0;
  const int runs = 5;
  for (int i = 0; i < runs; ++i) {
    auto env = session.env();
    auto start = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    ChildProcess child({harness, "--embedded"}, env, session.home() / ("run" + std::to_string(i) + ".log"));
    long long loaded = 0;
    eventually(
        [&] {
          auto out = child.output();
          auto pos = out.find("LOADED ");
          if (pos == std::string::npos) return false;
          loaded = std::atoll(out.c_str() + pos + 7);
          return true;
        },
        seconds(60), milliseconds(5));
    if (!loaded) {
      std::fprintf(stderr, "run %d: the page did not load\n%s\n", i, child.output().c_str());
      return 1;
    }
    load_ms.push_back(static_cast<double>(loaded - start));
    if (i == runs - 1) {
      std::this_thread::sleep_for(seconds(2));  // let the page settle
      auto pids = descendant_pids(child.pid());
      pids.push_back(child.pid());
      for (int pid : pids) total_rss += rss_kib(pid);
    }
    child.kill(SIGTERM);
    child.wait_for(seconds(10));
  }
  std::sort(load_ms.begin(), load_ms.end());
  struct stat st {};
  ::stat((std::string(SARVO_BINARY_DIR) + "/sarvo-desktop").c_str(), &st);
  std::printf("startup: process start to first page load: median %.0f ms (min %.0f, max %.0f) over %d runs\n",
              load_ms[load_ms.size() / 2], load_ms.front(), load_ms.back(), runs);
  std::printf("startup: resident memory of all processes after load: %.1f MiB\n", total_rss / 1024.0);
  std::printf("startup: executable size: %.2f MB (stripped size may be smaller)\n", st.st_size / 1e6);
  std::printf("startup: reference (hello-world window of comparable shells on Linux): ~300 ms, 2.6 MB binary\n");
  std::printf("startup: ratio load time / reference: %.2f\n", load_ms[load_ms.size() / 2] / 300.0);
  return 0;
}
