// Start-up of the program in a real window under Xvfb against a bare WebKitGTK window (GTK 3,
// WebKitGTK 4.1, 1280x800, one small page from a custom scheme): the time from process start to
// the first page load and the proportional memory (Pss) of all processes 2 s after that load,
// as ratios of program to reference. The two are launched alternately in the same session
// (program, reference, program, ...) after one uncounted launch of each, N times each (the first
// argument, default 7); the figures are medians with their spread. Also the executables' sizes.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "probe/webview_probe.h"
#include "support/x_session.h"

using namespace sarvo::bench;

namespace {

struct Side {
  Side(const char* name, std::vector<std::string> command) : name(name), command(std::move(command)) {}
  const char* name;
  std::vector<std::string> command;
  std::vector<double> load_ms, pss_mib;
  int processes = 0;
};

double file_mb(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size / 1e6 : 0;
}

void print_figure(const char* what, const char* unit, const char* format, const Side& side,
                  const std::vector<double>& values) {
  auto s = spread(values);
  std::string line = std::string("startup: %s, %-9s: median ") + format + " %s (min " + format +
                     ", max " + format + ")\n";
  std::printf(line.c_str(), what, side.name, s.median, unit, s.min, s.max);
}

void print_ratio(const char* what, const std::vector<double>& program, const std::vector<double>& reference) {
  std::vector<double> pairs;
  for (size_t i = 0; i < program.size(); ++i) pairs.push_back(program[i] / reference[i]);
  auto p = spread(pairs);
  std::printf("startup: ratio %s program / reference: %.2f (per pair: median %.2f, min %.2f, max %.2f)\n", what,
              spread(program).median / spread(reference).median, p.median, p.min, p.max);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs per side, default 7]\n", argv[0]);
    return 2;
  }
  sarvo::testing::XSession session;
  auto env = session.env();
  Side program{"program", program_command()};
  Side reference{"reference", reference_command()};
  for (int i = -1; i < runs; ++i) {
    for (Side* side : {&program, &reference}) {
      auto log = session.home() / (std::string(side->name) + std::to_string(i + 1) + ".log");
      auto figures = launch_and_measure(side->command, env, log);
      if (!figures) {
        std::fprintf(stderr, "%s run %d: the page did not load\n", side->name, i + 1);
        return 1;
      }
      // A WebKit window has at least its web and network processes: fewer means the tree
      // was not read, and the memory figure would be the main process alone.
      if (figures->memory.processes < 3) {
        std::fprintf(stderr, "%s run %d: %d processes counted, expected the web and network processes too\n",
                     side->name, i + 1, figures->memory.processes);
        return 1;
      }
      if (i < 0) continue;  // warms the disk, font and WebKit caches for every counted launch
      side->load_ms.push_back(figures->first_load_ms);
      side->pss_mib.push_back(figures->memory.pss_kib / 1024.0);
      side->processes = std::max(side->processes, figures->memory.processes);
    }
  }
  std::printf("startup: %d launches each, alternating program and reference, after one warm-up launch of each\n",
              runs);
  for (const Side* side : {&program, &reference})
    print_figure("process start to first page load", "ms", "%.0f", *side, side->load_ms);
  print_ratio("load time", program.load_ms, reference.load_ms);
  for (const Side* side : {&program, &reference}) {
    print_figure("Pss of all processes 2 s after load", "MiB", "%.1f", *side, side->pss_mib);
    std::printf("startup:   (%s: %d processes)\n", side->name, side->processes);
  }
  print_ratio("Pss", program.pss_mib, reference.pss_mib);
  std::printf("startup: executable size: program %.2f MB, reference %.3f MB (unstripped)\n",
              file_mb(program_executable()), file_mb(reference_executable()));
  return 0;
}
