// The clinical workspace in the real program (build/sarvo-desktop) under Xvfb against the local
// development service, signed in with a real gnome-keyring, with sample patients and sessions:
//
//   - page change: the time from a click on a side-bar entry (Patients and Sessions in turn, the
//     press sent through XTest at a known moment) to the next page painted, that is, the moment
//     from which the window's pixels, read from the X server, stay as they then are. Reference,
//     measured the same way and alternated with it: a click on the account menu at the foot of
//     the side bar (opened, then closed again), a still repaint that loads nothing and moves
//     nothing. Medians of N each (the first argument, default 20), after one uncounted round.
//     Beside them, once, the first visit of a side-bar page after boot (the patients list),
//     before the window has run that page's code.
//   - memory: the proportional memory (Pss) of all the program's processes, by process (its own,
//     the web and the network process), each page counted once over the tree as it would be
//     alone on the machine (probe/webview_probe.h), at boot on the dashboard and after every page of the
//     workspace was visited (dashboard, patients, sessions, a session, its patient's file, the
//     notices and the microphone check), as ratios to the bare WebKitGTK reference window
//     (build/sarvo-webkit-reference; median of 3 launches between the program's, 2 s after its
//     page painted). Then the curve over W more walks through every page (the second argument,
//     default 10), and in a second launch with WebKit's remote inspector the same walks, each
//     followed by a full collection of the page's JavaScript heap (bench/probe/inspector.mjs,
//     which also gives the web process's own figures: JavaScript heap, images, layers): growth
//     that a collection gives back is a lazy collector, growth that stays is kept alive. The same
//     figures at boot before and after a collection, and the web process's resident memory by
//     mapping (anonymous heap, the code of JavaScriptCore and of WebKit that the page ran, ICU's
//     data) beside the reference's: where the web process's extra share goes.
//
// Where the controls are is read once from the window's accessible tree in a first launch
// (support/accessible_page.h); the measured launch runs without the accessibility bridge, as a
// user's program does, and clicks those points.
//
//   bench_workspace [runs, default 20] [walks, default 10]
// The service listens on 127.0.0.1:9000 (the development build's origin), in a network namespace
// of the bench's own where it may make one, else under the port's lock (support/fixed_port.h).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "probe/webview_probe.h"
#include "support/accessible_page.h"
#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/keyring_service.h"
#include "support/private_pulse.h"
#include "support/program_window.h"
#include "support/x_session.h"

using namespace std::chrono_literals;
using sarvo::testing::AccessibilityBus;
using sarvo::testing::AccessibleNode;
using sarvo::testing::ProgramWindow;

namespace {

constexpr const char* kEmail = "practitioner@sarvo.test";
constexpr const char* kPassword = "sarvo-dev-password";

// CPU time (user and system, in clock ticks) of a process and its descendants, by process kind
// as the memory figures name them.
std::map<std::string, long> tree_cpu_ticks(int root) {
  auto pids = sarvo::testing::descendant_pids(root);
  pids.insert(pids.begin(), root);
  std::map<std::string, long> out;
  for (int pid : pids) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat_file, line) || line.rfind(')') == std::string::npos) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) utime = std::atol(field.c_str());
      if (i == 15) stime = std::atol(field.c_str());
    }
    std::ifstream comm_file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    std::string kind = pid == root ? "ui" : comm.starts_with("WebKitWebProc") ? "web" : comm.starts_with("WebKitNetwork") ? "network" : comm;
    out[kind] += utime + stime;
  }
  return out;
}

struct Point {
  int x = 0, y = 0;
};

// The points of the controls on the way through the workspace, read from the accessible tree.
struct Route {
  Point email, dashboard, patients, sessions, account_menu, session_row, patient_details,
      patient_file, notifications, see_all, microphone_section, test_microphone;
};

bool fail(const char* what) {
  std::fprintf(stderr, "workspace: %s\n", what);
  return false;
}

bool wait_page(ProgramWindow& w, const std::string& path) {
  return w.wait_for_page(path, 60s) && w.wait_until_still(700ms, 30s);
}

bool wait_page_prefix(ProgramWindow& w, const std::string& prefix) {
  return w.wait_for_page_prefix(prefix, 60s) && w.wait_until_still(700ms, 30s);
}

// Signs in through the form (the keyring keeps the token), then walks every page once, noting
// where each control was.
bool scout(const AccessibilityBus& a11y, ProgramWindow& w, Route& route, const std::string& session_uuid,
           const std::string& patient_uuid) {
  auto at = [&](const std::string& role, const std::string& name, Point& point) {
    std::regex r(role), n(name);
    auto node = a11y.wait_for(
        [&](const AccessibleNode& a) { return std::regex_match(a.role, r) && std::regex_match(a.name, n); }, 30s);
    if (!node) {
      std::fprintf(stderr, "workspace: no %s '%s' in the window:\n%s\n", role.c_str(), name.c_str(),
                   a11y.describe().c_str());
      return false;
    }
    point = {node->centre_x(), node->centre_y()};
    return true;
  };
  auto click = [&](const Point& p) { w.click(p.x, p.y); };
  if (!wait_page(w, "/auth/login")) return fail("no sign-in page");
  w.focus();
  if (!at("entry", "Email", route.email)) return false;
  click(route.email);
  w.type(kEmail);
  w.key("Tab");
  w.type(kPassword);
  w.key("Return");
  if (!wait_page(w, "/dashboard")) return fail("no dashboard after the sign-in");
  if (!at("link", "Dashboard", route.dashboard) || !at("link", "Patients", route.patients) ||
      !at("link", "Sessions", route.sessions) ||
      !at("combo box|push button", "Account menu.*", route.account_menu))
    return false;
  click(route.sessions);
  if (!wait_page(w, "/sessions") || !at("link", ".*Camille Durand.*", route.session_row)) return false;
  click(route.session_row);
  if (!wait_page(w, "/sessions-v3/" + session_uuid) || !at("push button", ".* details", route.patient_details) ||
      !at(".*", "Microphone.*", route.microphone_section))
    return false;
  click(route.microphone_section);
  if (!at("link|push button", "Test my microphone", route.test_microphone)) return false;
  // The patient's file is linked from the sheet that the session's patient card opens.
  click(route.patient_details);
  if (!at("link", "Open .* file", route.patient_file)) return false;
  click(route.patient_file);
  if (!wait_page(w, "/patients/" + patient_uuid) || !at("combo box", "Notifications", route.notifications))
    return false;
  click(route.notifications);
  if (!at("link|menu item|push button", "See all", route.see_all)) return false;
  click(route.see_all);
  return wait_page(w, "/notices") || fail("no notices page");
}

// The same walk by the noted points, in a launch without the accessibility bridge.
bool visit_every_page(ProgramWindow& w, const Route& route, const std::string& session_uuid,
                      const std::string& patient_uuid) {
  auto click = [&](const Point& p) { w.click(p.x, p.y); };
  w.focus();
  click(route.patients);
  if (!wait_page(w, "/patients")) return fail("no patients list");
  click(route.sessions);
  if (!wait_page(w, "/sessions")) return fail("no sessions list");
  click(route.session_row);
  if (!wait_page(w, "/sessions-v3/" + session_uuid)) return fail("no session page");
  click(route.patient_details);
  std::this_thread::sleep_for(700ms);
  click(route.patient_file);
  if (!wait_page(w, "/patients/" + patient_uuid)) return fail("no patient file");
  click(route.notifications);
  std::this_thread::sleep_for(700ms);
  click(route.see_all);
  if (!wait_page(w, "/notices")) return fail("no notices page");
  click(route.sessions);
  if (!wait_page(w, "/sessions")) return fail("no sessions list");
  click(route.session_row);
  if (!wait_page(w, "/sessions-v3/" + session_uuid)) return fail("no session page");
  click(route.microphone_section);
  std::this_thread::sleep_for(700ms);
  click(route.test_microphone);
  if (!wait_page_prefix(w, "/microphone-check")) return fail("no microphone check");
  click(route.dashboard);
  return wait_page(w, "/dashboard") || fail("no dashboard");
}

// Where a side-bar page change's time goes, in the inspected launch (SARVO_BENCH_PAGE_CHANGE_TRACE
// set): for a few clicks, the moments from the press of the page's requests and script loads, of
// the address change, of the first change of the page and of the frame after it, and of the
// window's pixels at rest (bench/probe/page_change_probe.js).
void trace_page_changes(ProgramWindow& w, const Route& route, int port, const std::filesystem::path& log) {
  if (!sarvo::bench::inspector_eval(port, sarvo::bench::probe_script("page_change_probe.js"), log)) return (void)fail("the page change probe did not install");
  w.focus();
  for (int i = 0; i < 8; ++i) {
    bool to_patients = i % 2 == 0;
    const Point& entry = to_patients ? route.patients : route.sessions;
    std::string path = to_patients ? "/patients" : "/sessions";
    (void)w.wait_until_still(500ms, 10s);
    (void)sarvo::bench::inspector_eval(port, "window.__benchPageChange.start()", log);
    auto wall = std::chrono::system_clock::now();
    auto moved = std::chrono::steady_clock::now();
    auto pressed = w.click_now(entry.x, entry.y);
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(pressed - moved);
    auto paint = sarvo::bench::until_page_painted(w, path, pressed);
    auto taken = sarvo::bench::inspector_eval(port, "window.__benchPageChange.take()", log);
    if (!paint || !taken || !taken->is_object()) return (void)fail("a traced page change was not painted");
    double press = std::chrono::duration<double, std::milli>(wall.time_since_epoch()).count();
    auto at = [&](const char* k) { return (*taken)[k].is_number() ? (*taken)[k].get<double>() - press : -1.0; };
    std::string loads;
    for (const auto& l : (*taken)["loads"])
      loads += " " + l[0].get<std::string>() + " " + std::to_string(static_cast<int>(l[1].get<double>() - press)) + "-" +
               std::to_string(static_cast<int>(l[2].get<double>() - press));
    std::string changes;
    for (double ms : paint->change_ms) changes += " " + std::to_string(static_cast<int>(ms));
    std::printf("workspace: trace %s (ms from the press): page's press %.0f, address %.0f, page changed %.0f, frame %.0f,"
                " pixels changed%s, painted %.0f; loads:%s\n",
                path.c_str(), at("press"), at("pushed"), at("mutated"), at("frame"), changes.c_str(), paint->ms,
                loads.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) try {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  int cycles = argc > 2 ? std::atoi(argv[2]) : 10;
  if (runs < 1 || cycles < 2) {
    std::fprintf(stderr, "usage: %s [runs, default 20] [walks, default 10]\n", argv[0]);
    return 2;
  }
  if (!std::filesystem::exists(ProgramWindow::executable())) {
    std::fprintf(stderr, "workspace: %s is not built\n", ProgramWindow::executable().c_str());
    return 1;
  }
  auto services = sarvo::bench::start_signed_in_services("workspace");
  if (!services) return 1;
  auto& service = services->service;
  auto& keyring = services->keyring;
  // The microphone check lists the private server's microphones, as on a machine with sound.
  sarvo::testing::PrivatePulse pulse(sarvo::testing::PrivatePulseOptions{"float32le", 48000, 2});
  sarvo::testing::XSession session;
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring->bus_address()},
                                         {"PULSE_SERVER", pulse.server()},
                                         {"LANGUAGE", "en"},
                                         {"LANG", "en_US.UTF-8"}};

  // Sample data: a few patients with two sessions each, and one session with notes and a report.
  auto token = service.sign_in("", kEmail);
  auto api = [&](const std::string& method, const std::string& path, const sarvo::Json& body) {
    auto r = sarvo::testing::http_request(method, service.base_url() + path, body.dump(), "application/json",
                                          {"X-Session-Token: " + token});
    auto parsed = sarvo::parse_json(r.body.empty() ? "null" : r.body);
    return parsed ? *parsed : sarvo::Json();
  };
  service.post("/__control/workspace/options", {{"report_mode", "instant"}});
  service.post("/__control/workspace/seed", {{"email", kEmail}, {"patients", 3}, {"sessions_per_patient", 2}});
  auto patient = api("POST", "/api/patients/", {{"first_name", "Camille"}, {"last_name", "Durand"}});
  std::string patient_uuid = patient.value("uuid", "");
  std::string session_uuid =
      api("POST", "/api/v3/sessions/", {{"patient_uuid", patient_uuid}}).value("uuid", "");
  api("PATCH", "/api/v3/sessions/" + session_uuid + "/notes/",
      {{"content", "Talked about the new job. Sleep is still short.\n\n- Walks in the morning\n- Less coffee"}});
  api("POST", "/api/v3/sessions/" + session_uuid + "/generate-report/", sarvo::Json::object());
  if (patient_uuid.empty() || session_uuid.empty()) {
    std::fprintf(stderr, "workspace: the sample data was not made\n");
    return 1;
  }

  Route route;
  // The reference draws as the program says it draws (without accelerated compositing where only
  // software GL is available), as in the start-up bench.
  std::vector<std::string> drawing;
  {
    AccessibilityBus a11y(session, keyring->bus_address());
    ProgramWindow w(session, env, session.home() / "program-scout.log", AccessibilityBus::program_command());
    if (!scout(a11y, w, route, session_uuid, patient_uuid)) {
      std::fprintf(stderr, "%s\n", w.output().c_str());
      return 1;
    }
    auto args = sarvo::bench::reference_drawing_args(w.output());
    if (!args) {
      std::fprintf(stderr, "workspace: the program did not say how it draws\n");
      return 1;
    }
    drawing = *args;
    sarvo::bench::quit_and_wait(w);
  }

  // The bare window's memory, launched between the program's launches.
  std::vector<double> reference_pss;
  std::vector<std::map<std::string, long>> reference_kinds;
  std::vector<std::map<std::string, long>> reference_web_resident;
  std::vector<double> reference_machine;
  int reference_processes = 0;
  auto reference = [&]() {
    auto figures = sarvo::bench::launch_reference(
        session, session.env(), session.home() / ("reference-" + std::to_string(reference_pss.size()) + ".log"), 2s,
        drawing);
    if (!figures) return fail("the reference window did not paint its page");
    reference_pss.push_back(figures->memory.pss_kib / 1024.0);
    reference_kinds.push_back(figures->memory.kinds_kib);
    reference_web_resident.push_back(figures->memory.web_resident_kib);
    reference_machine.push_back(figures->memory.machine_pss_kib / 1024.0);
    reference_processes = std::max(reference_processes, figures->memory.processes);
    return true;
  };
  auto settled_memory = [&](ProgramWindow& w) {
    std::this_thread::sleep_for(2s);
    return sarvo::bench::tree_pss(w.pid());
  };
  auto mib = [](const sarvo::bench::TreeMemory& m) { return m.pss_kib / 1024.0; };
  if (!reference()) return 1;

  // The first launch: memory at boot and after every page, the page changes, then the walks
  // without any forced collection.
  sarvo::bench::TreeMemory boot_memory, walked_memory;
  std::vector<double> change_ms, still_ms, change_steps;
  double first_visit_ms = 0;
  std::vector<sarvo::bench::TreeMemory> walks;
  std::map<std::string, double> idle_share;  // % of a core by process kind
  {
    ProgramWindow w(session, env, session.home() / "program.log");
    if (!wait_page(w, "/dashboard")) {
      std::fprintf(stderr, "workspace: the signed-in start did not reach the dashboard\n%s\n", w.output().c_str());
      return 1;
    }
    boot_memory = settled_memory(w);
    // The first visit of a side-bar page after boot, whose code the window has not run yet.
    w.focus();
    (void)w.wait_until_still(500ms, 10s);
    auto first_pressed = w.click_now(route.patients.x, route.patients.y);
    auto first_paint = sarvo::bench::until_page_painted(w, "/patients", first_pressed);
    if (!first_paint) {
      std::fprintf(stderr, "workspace: the first visit of the patients list was not painted\n%s\n", w.output().c_str());
      return 1;
    }
    first_visit_ms = first_paint->ms;
    if (!visit_every_page(w, route, session_uuid, patient_uuid)) {
      std::fprintf(stderr, "%s\n", w.output().c_str());
      return 1;
    }
    walked_memory = settled_memory(w);

    // Page changes by the side bar, alternated with the reference: the account menu at the
    // foot of the side bar opened and closed again, a still repaint that loads nothing.
    w.focus();
    w.click(route.sessions.x, route.sessions.y);
    if (!wait_page(w, "/sessions")) return fail("no sessions list"), 1;
    for (int i = -1; i < runs; ++i) {
      bool to_patients = i % 2 != 0;
      const Point& entry = to_patients ? route.patients : route.sessions;
      std::string path = to_patients ? "/patients" : "/sessions";
      (void)w.wait_until_still(500ms, 10s);
      auto pressed = w.click_now(entry.x, entry.y);
      auto paint = sarvo::bench::until_page_painted(w, path, pressed);
      if (!paint) {
        std::fprintf(stderr, "workspace: round %d: %s was not painted\n%s\n", i + 1, path.c_str(), w.output().c_str());
        return 1;
      }
      for (int k = 0; k < 2; ++k) {  // opened, then closed
        (void)w.wait_until_still(500ms, 10s);
        auto clicked = w.click_now(route.account_menu.x, route.account_menu.y);
        auto repaint = sarvo::bench::until_page_painted(w, path, clicked);
        if (!repaint) {
          std::fprintf(stderr, "workspace: round %d: the account menu was not painted\n", i + 1);
          return 1;
        }
        if (i >= 0) still_ms.push_back(repaint->ms);
      }
      if (i >= 0) {
        change_ms.push_back(paint->ms);
        change_steps.push_back(paint->changes);
      }
    }
    for (int c = 0; c < cycles; ++c) {
      if (!visit_every_page(w, route, session_uuid, patient_uuid)) {
        std::fprintf(stderr, "%s\n", w.output().c_str());
        return 1;
      }
      walks.push_back(settled_memory(w));
    }
    // What the page costs while the user reads it: 30 s on the dashboard without input, the
    // web process's memory looks included.
    auto idle_before = tree_cpu_ticks(w.pid());
    auto idle_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    auto idle_after = tree_cpu_ticks(w.pid());
    double idle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_start).count();
    for (const char* kind : {"ui", "web", "network"})
      idle_share[kind] = 100.0 * (idle_after[kind] - idle_before[kind]) / ::sysconf(_SC_CLK_TCK) / idle_s;
    sarvo::bench::quit_and_wait(w);
  }
  if (!reference()) return 1;

  // The second launch, with WebKit's inspector open: the same walks, each followed by a full
  // collection of the page's JavaScript heap, with the web process's own figures.
  struct Collected {
    double before = 0, after = 0;
    sarvo::bench::TreeMemory collected;
    std::map<std::string, double> page;
  };
  std::vector<Collected> collected;
  std::map<std::string, double> objects_first, objects_last;
  sarvo::bench::TreeMemory inspected_boot;
  std::map<std::string, double> boot_page, boot_page_collected;
  sarvo::bench::TreeMemory boot_collected;
  {
    int inspector_port = sarvo::bench::free_loopback_port();
    auto inspected_env = env;
    for (auto& [k, v] : sarvo::bench::inspector_env(inspector_port)) inspected_env[k] = v;
    ProgramWindow w(session, inspected_env, session.home() / "program-inspected.log");
    if (!wait_page(w, "/dashboard")) {
      std::fprintf(stderr, "workspace: the second launch did not reach the dashboard\n%s\n", w.output().c_str());
      return 1;
    }
    inspected_boot = settled_memory(w);
    auto log = session.home() / "inspector.log";
    // The page's own figures at boot, before and after a full collection.
    boot_page = sarvo::bench::inspector_memory(inspector_port, log);
    if (!sarvo::bench::collect_garbage(inspector_port, log)) return fail("the inspector did not collect"), 1;
    boot_collected = settled_memory(w);
    boot_page_collected = sarvo::bench::inspector_memory(inspector_port, log);
    if (std::getenv("SARVO_BENCH_PAGE_CHANGE_TRACE")) trace_page_changes(w, route, inspector_port, log);
    for (int c = 0; c <= cycles; ++c) {
      if (!visit_every_page(w, route, session_uuid, patient_uuid)) {
        std::fprintf(stderr, "%s\n", w.output().c_str());
        return 1;
      }
      Collected round;
      round.before = mib(settled_memory(w));
      if (!sarvo::bench::collect_garbage(inspector_port, log)) return fail("the inspector did not collect"), 1;
      round.collected = settled_memory(w);
      round.after = mib(round.collected);
      round.page = sarvo::bench::inspector_memory(inspector_port, log);
      if (c == 1) objects_first = sarvo::bench::inspector_objects(inspector_port, log);
      if (c == cycles) objects_last = sarvo::bench::inspector_objects(inspector_port, log);
      collected.push_back(round);
    }
    sarvo::bench::quit_and_wait(w);
  }
  if (!reference()) return 1;

  auto c = sarvo::bench::spread(change_ms);
  auto t = sarvo::bench::spread(still_ms);
  auto r = sarvo::bench::spread(reference_pss);
  std::map<std::string, long> reference_kind_medians;
  for (const char* kind : {"ui", "web", "network"}) {
    std::vector<double> values;
    for (auto& k : reference_kinds) values.push_back(k.count(kind) ? k.at(kind) : 0);
    reference_kind_medians[kind] = static_cast<long>(sarvo::bench::spread(values).median);
  }
  std::printf("workspace: %d side-bar clicks (Patients and Sessions in turn), after one uncounted round\n", runs);
  std::printf("workspace: click to the next page painted: median %.0f ms (min %.0f, max %.0f; goal 100 ms)\n",
              c.median, c.min, c.max);
  std::printf("workspace:   (pixel changes on the way: median %.0f)\n", sarvo::bench::spread(change_steps).median);
  std::printf("workspace: reference, click on the account menu (opened, closed) to the still repaint: median %.0f ms "
              "(min %.0f, max %.0f)\n",
              t.median, t.min, t.max);
  std::printf("workspace: ratio page change / still repaint: %.2f (goal 1.0)\n", c.median / t.median);
  std::printf("workspace: first visit after boot, click on the side bar's patients entry to the list painted: %.0f ms "
              "(%.2f of the still repaint's median)\n",
              first_visit_ms, first_visit_ms / t.median);
  std::printf("workspace: Pss of the bare WebKitGTK window 2 s after its page painted, drawing %s: median %.1f MiB "
              "(min %.1f, max %.1f; %d processes; %s)\n",
              drawing.empty() ? "with accelerated compositing" : "without accelerated compositing", r.median, r.min,
              r.max, reference_processes, sarvo::bench::describe_kinds(reference_kind_medians).c_str());
  std::printf("workspace:   (the kernel's Pss, with pages shared machine-wide: reference median %.1f MiB, program "
              "at boot %.1f MiB, after every page %.1f MiB)\n",
              sarvo::bench::spread(reference_machine).median, boot_memory.machine_pss_kib / 1024.0,
              walked_memory.machine_pss_kib / 1024.0);
  std::printf("workspace: Pss at boot (signed in, the dashboard): program %.1f MiB (%s)\n", mib(boot_memory),
              sarvo::bench::describe_kinds(boot_memory.kinds_kib).c_str());
  std::printf("workspace: ratio Pss at boot program / reference: %.2f (goal 1.3)\n", mib(boot_memory) / r.median);
  std::printf("workspace: Pss after every workspace page: program %.1f MiB (%d processes; %s)\n", mib(walked_memory),
              walked_memory.processes, sarvo::bench::describe_kinds(walked_memory.kinds_kib).c_str());
  std::printf("workspace: ratio Pss after every page program / reference: %.2f (goal 1.5)\n",
              mib(walked_memory) / r.median);
  std::map<std::string, long> reference_web_medians;
  for (const char* group : {"heap", "javascriptcore", "webkit", "icu", "files"}) {
    std::vector<double> values;
    for (auto& k : reference_web_resident) values.push_back(k.count(group) ? k.at(group) : 0);
    reference_web_medians[group] = static_cast<long>(sarvo::bench::spread(values).median);
  }
  std::printf("workspace: the web process's resident memory by mapping: reference %s; program at boot %s; after every "
              "page %s\n",
              sarvo::bench::describe_web_resident(reference_web_medians).c_str(),
              sarvo::bench::describe_web_resident(boot_memory.web_resident_kib).c_str(),
              sarvo::bench::describe_web_resident(walked_memory.web_resident_kib).c_str());
  // The curve over the walks, in all and by process: growth in the web process alone is the
  // page's, growth in the program's own process is the shell's.
  auto curve = [](const std::vector<sarvo::bench::TreeMemory>& rounds, const char* kind) {
    std::string out;
    for (const auto& m : rounds) {
      long kib = kind ? (m.kinds_kib.count(kind) ? m.kinds_kib.at(kind) : 0) : m.pss_kib;
      out += (out.empty() ? "" : " ") + std::to_string(static_cast<int>(kib / 1024.0 + 0.5));
    }
    return out;
  };
  auto growth = [](const std::vector<sarvo::bench::TreeMemory>& rounds, const char* kind) {
    auto at = [&](const sarvo::bench::TreeMemory& m) {
      return (kind ? (m.kinds_kib.count(kind) ? m.kinds_kib.at(kind) : 0) : m.pss_kib) / 1024.0;
    };
    return at(rounds.back()) - at(rounds.front());
  };
  std::printf("workspace: Pss after each of %d more walks through every page, no forced collection (MiB): %s\n",
              cycles, curve(walks, nullptr).c_str());
  for (const char* kind : {"ui", "web", "network"})
    std::printf("workspace:   %-7s %s (%+.1f MiB)\n", kind, curve(walks, kind).c_str(), growth(walks, kind));
  std::printf("workspace:   (growth from the first to the last walk: %+.1f MiB)\n", growth(walks, nullptr));
  std::printf("workspace: idle on the dashboard after the walks, 30 s: ui %.2f %%, web %.2f %%, network %.2f %% of a core\n",
              idle_share["ui"], idle_share["web"], idle_share["network"]);
  std::printf("workspace: second launch, WebKit's inspector open: Pss at boot %.1f MiB; after each walk, before and "
              "after a full collection of the page's JavaScript heap, and the page's own figures after it:\n",
              mib(inspected_boot));
  auto boot_figure = [](const std::map<std::string, double>& page, const char* k) {
    return page.count(k) ? page.at(k) / (1024.0 * 1024.0) : 0.0;
  };
  std::printf("workspace:   at boot: %.1f -> %.1f MiB (javascript %.1f -> %.1f, other %.1f -> %.1f MiB); web process "
              "resident after it: %s\n",
              mib(inspected_boot), mib(boot_collected), boot_figure(boot_page, "javascript"),
              boot_figure(boot_page_collected, "javascript"), boot_figure(boot_page, "other"),
              boot_figure(boot_page_collected, "other"),
              sarvo::bench::describe_web_resident(boot_collected.web_resident_kib).c_str());
  for (size_t i = 0; i < collected.size(); ++i) {
    const auto& round = collected[i];
    auto page = [&](const char* k) { return round.page.count(k) ? round.page.at(k) / (1024.0 * 1024.0) : 0.0; };
    std::printf("workspace:   walk %2zu: %.1f -> %.1f MiB (javascript %.1f, jit %.1f, images %.1f, layers %.1f, page "
                "%.1f, other %.1f MiB)\n",
                i + 1, round.before, round.after, page("javascript"), page("jit"), page("images"), page("layers"),
                page("page"), page("other"));
  }
  std::vector<sarvo::bench::TreeMemory> after_collection;
  for (size_t i = 1; i < collected.size(); ++i) after_collection.push_back(collected[i].collected);
  for (const char* kind : {"ui", "web", "network"})
    std::printf("workspace:   after a collection, %-7s %s (%+.1f MiB)\n", kind, curve(after_collection, kind).c_str(),
                growth(after_collection, kind));
  std::printf("workspace:   (growth after a collection from walk 2 to walk %zu: %+.1f MiB)\n", collected.size(),
              collected.back().after - collected[1].after);
  // What stays alive from walk to walk: the classes whose live objects grew most.
  std::vector<std::pair<double, std::string>> grown;
  for (const auto& [name, count] : objects_last) {
    double before = objects_first.count(name) ? objects_first.at(name) : 0;
    if (count > before) grown.emplace_back(count - before, name);
  }
  std::sort(grown.rbegin(), grown.rend());
  std::string classes;
  for (size_t i = 0; i < grown.size() && i < 12; ++i)
    classes += (i ? ", " : "") + grown[i].second + " +" + std::to_string(static_cast<long>(grown[i].first));
  auto total = [](const std::map<std::string, double>& counts) {
    double n = 0;
    for (const auto& [name, count] : counts) n += count;
    return n;
  };
  if (objects_first.empty() || objects_last.empty())
    std::printf("workspace: live JavaScript objects after a collection: not counted, a heap snapshot was not read\n");
  else
    std::printf("workspace: live JavaScript objects after a collection, walk 2 to walk %zu: %.0f -> %.0f; grown most: "
                "%s\n",
                collected.size(), total(objects_first), total(objects_last), classes.empty() ? "none" : classes.c_str());
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
