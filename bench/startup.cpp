// Start-up of the shipped program (build/sarvo-desktop) in a real window under Xvfb, signed in
// (a real gnome-keyring holds the session token; the local development service answers), against
// the bare WebKitGTK window (build/sarvo-webkit-reference: GTK 3, WebKitGTK 4.1, 1280x800, one
// small page from a custom scheme):
//
//   - time: from the process start to the page painted, that is, the moment from which the
//     window's pixels, read from the X server, stay as they then are: for the program the
//     dashboard, for the reference its one page after its load.
//   - memory: the proportional memory (Pss) of all processes 2 s after that, by process (the
//     program's own, the web and the network process), each page counted once over the tree,
//     as the tree would have it alone on the machine (probe/webview_probe.h); the kernel's Pss,
//     which moves with every other WebKit window on the machine, beside it.
//
// The two are launched alternately in the same session (program, reference, program, ...) after
// one uncounted launch of each, N times each (the first argument, default 7); the figures are
// medians with their spread, and ratios of program to reference. Also the executables' sizes.
// The reference draws as the program reported that it draws (without accelerated compositing
// where only software GL is available): a bare window that sets up GL compositing for its first
// frame does more than the program, and would flatter it.
//
// A second argument names another build's sarvo-desktop (a copy made before a change): it is
// launched in the same turns, before or after the program by turns, and compared with both.
//
//   bench_startup [runs per side, default 7] [other sarvo-desktop]
// The service listens on 127.0.0.1:9000 (the development build's origin), in a network namespace
// of the bench's own where it may make one, else under the port's lock (support/fixed_port.h).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "probe/webview_probe.h"
#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/keyring_service.h"
#include "support/program_window.h"
#include "support/x_session.h"

using namespace std::chrono_literals;
using namespace sarvo::bench;
using sarvo::testing::ProgramWindow;

namespace {

constexpr const char* kEmail = "practitioner@sarvo.test";
constexpr const char* kPassword = "sarvo-dev-password";
// The sign-in page's e-mail field in the 1280x800 window (as in the sign-in window tests).
constexpr int kEmailX = 896, kEmailY = 399;

struct Side {
  explicit Side(const char* name) : name(name) {}
  const char* name;
  std::vector<double> painted_ms, pss_mib, machine_pss_mib;
  std::map<std::string, std::vector<double>> kinds_mib;
  int processes = 0;
  void add(double ms, const TreeMemory& memory) {
    painted_ms.push_back(ms);
    pss_mib.push_back(memory.pss_kib / 1024.0);
    machine_pss_mib.push_back(memory.machine_pss_kib / 1024.0);
    for (const auto& [kind, kib] : memory.kinds_kib) kinds_mib[kind].push_back(kib / 1024.0);
    processes = std::max(processes, memory.processes);
  }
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

void print_ratio(const char* what, const std::vector<double>& program, const std::vector<double>& reference,
                 const char* goal, const char* names = "program / reference") {
  std::vector<double> pairs;
  for (size_t i = 0; i < program.size(); ++i) pairs.push_back(program[i] / reference[i]);
  auto p = spread(pairs);
  std::printf("startup: ratio %s %s: %.2f (per pair: median %.2f, min %.2f, max %.2f)%s\n", what, names,
              spread(program).median / spread(reference).median, p.median, p.min, p.max, goal);
}

// Signs in once through the form: the keyring keeps the token for every later launch.
bool sign_in(const sarvo::testing::XSession& session, const std::map<std::string, std::string>& env) {
  ProgramWindow w(session, env, session.home() / "program-sign-in.log");
  if (!w.wait_for_page("/auth/login", 60s) || !w.wait_until_still(700ms, 30s)) return false;
  w.focus();
  w.click(kEmailX, kEmailY);
  w.type(kEmail);
  w.key("Tab");
  w.type(kPassword);
  w.key("Return");
  bool signed_in = w.wait_for_page("/dashboard", 60s) && w.wait_until_still(700ms, 30s);
  if (!signed_in) std::fprintf(stderr, "startup: the sign-in did not reach the dashboard\n%s\n", w.output().c_str());
  quit_and_wait(w);
  return signed_in;
}

// One signed-in launch of `command` (the program when empty) to the dashboard painted, then its
// memory. False after a line on standard error when it painted no dashboard.
bool launch_program(const sarvo::testing::XSession& session, const std::map<std::string, std::string>& env,
                    const std::vector<std::string>& command, const std::string& name, int run, Side* side,
                    std::string* output) {
  auto launched = std::chrono::steady_clock::now();
  ProgramWindow w(session, env, session.home() / (name + "-" + std::to_string(run + 1) + ".log"), command);
  auto paint = until_page_painted(w, "/dashboard", launched);
  if (!paint) {
    std::fprintf(stderr, "startup: %s run %d did not paint the dashboard\n%s\n", name.c_str(), run + 1,
                 w.output().c_str());
    return false;
  }
  std::this_thread::sleep_for(2s);
  auto memory = tree_pss(w.pid());
  *output = w.output();
  quit_and_wait(w);
  // A WebKit window has at least its web and network processes: fewer means the tree
  // was not read, and the memory figure would be the main process alone.
  if (memory.processes < 3) {
    std::fprintf(stderr, "startup: %s run %d: %d processes counted\n", name.c_str(), run + 1, memory.processes);
    return false;
  }
  if (run >= 0) side->add(paint->ms, memory);  // the first launch warms the caches
  return true;
}

}  // namespace

int main(int argc, char** argv) try {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string other = argc > 2 ? argv[2] : "";
  if (runs < 1 || argc > 3 || (!other.empty() && !std::filesystem::exists(other))) {
    std::fprintf(stderr, "usage: %s [runs per side, default 7] [other sarvo-desktop]\n", argv[0]);
    return 2;
  }
  if (!std::filesystem::exists(ProgramWindow::executable())) {
    std::fprintf(stderr, "startup: %s is not built\n", ProgramWindow::executable().c_str());
    return 1;
  }
  auto services = sarvo::bench::start_signed_in_services("startup");
  if (!services) return 1;
  auto& keyring = services->keyring;
  sarvo::testing::XSession session;
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring->bus_address()},
                                         {"LANGUAGE", "en"},
                                         {"LANG", "en_US.UTF-8"}};
  if (!sign_in(session, env)) return 1;

  Side program{"program"};
  Side before{"other"};
  Side reference{"reference"};
  std::vector<std::string> drawing;
  for (int i = -1; i < runs; ++i) {
    std::string output;
    // The other build goes first in every other turn, so that neither always follows the reference.
    bool other_first = !other.empty() && i % 2 != 0;
    if (other_first && !launch_program(session, env, {other}, "other", i, &before, &output)) return 1;
    if (!launch_program(session, env, {}, "program", i, &program, &output)) return 1;
    if (i < 0) {
      auto args = reference_drawing_args(output);
      if (!args) {
        std::fprintf(stderr, "startup: the program did not say how it draws\n");
        return 1;
      }
      drawing = *args;
    }
    if (!other.empty() && !other_first && !launch_program(session, env, {other}, "other", i, &before, &output))
      return 1;
    auto figures = launch_reference(session, session.env(), session.home() / ("reference-" + std::to_string(i + 1) + ".log"),
                                    2s, drawing);
    if (!figures || figures->memory.processes < 3) {
      std::fprintf(stderr, "startup: reference run %d did not paint its page\n", i + 1);
      return 1;
    }
    if (i >= 0) reference.add(figures->painted_ms, figures->memory);
  }
  std::vector<const Side*> sides{&program};
  if (!other.empty()) sides.push_back(&before);
  sides.push_back(&reference);
  std::printf("startup: %d launches each, alternating program and reference, after one warm-up launch of each\n",
              runs);
  std::printf("startup: program signed in, to the dashboard painted; reference to its page painted, drawing %s\n",
              drawing.empty() ? "with accelerated compositing" : "without accelerated compositing");
  if (!other.empty()) std::printf("startup: other: %s\n", other.c_str());
  for (const Side* side : sides)
    print_figure("process start to the page painted", "ms", "%.0f", *side, side->painted_ms);
  print_ratio("start-up", program.painted_ms, reference.painted_ms, " (goal 1.1)");
  if (!other.empty()) {
    print_ratio("start-up", before.painted_ms, reference.painted_ms, "", "other / reference");
    print_ratio("start-up", program.painted_ms, before.painted_ms, "", "program / other");
  }
  for (const Side* side : sides) {
    print_figure("Pss of all processes 2 s after, each page once", "MiB", "%.1f", *side, side->pss_mib);
    print_figure("  the kernel's Pss (pages shared machine-wide)", "MiB", "%.1f", *side, side->machine_pss_mib);
    std::map<std::string, long> medians;
    for (const auto& [kind, values] : side->kinds_mib) medians[kind] = static_cast<long>(spread(values).median * 1024);
    std::printf("startup:   (%s: %d processes; medians %s)\n", side->name, side->processes,
                describe_kinds(medians).c_str());
  }
  print_ratio("Pss", program.pss_mib, reference.pss_mib, " (goal at boot 1.3)");
  if (!other.empty()) print_ratio("Pss", before.pss_mib, reference.pss_mib, "", "other / reference");
  std::printf("startup: executable size: program %.2f MB, reference %.3f MB (unstripped)\n",
              file_mb(program_executable()), file_mb(reference_executable()));
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
