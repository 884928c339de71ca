// The clinical workspace in the real program (build/sarvo-desktop) under Xvfb against the local
// development service, signed in with a real gnome-keyring, with sample patients and sessions:
//
//   - page change: the time from a click on a side-bar entry (Patients and Sessions in turn, the
//     press sent through XTest at a known moment) to the next page painted, that is, the moment
//     from which the window's pixels, read from the X server, stay as they then are. Reference,
//     measured the same way and alternated with it: a click on the header's sidebar toggle, a
//     change of the layout that loads nothing. Medians of N each (the first argument, default 20),
//     after one uncounted round.
//   - memory: the proportional memory (Pss) of all the program's processes (its web and network
//     processes among them) after every page of the workspace was visited (dashboard, patients,
//     sessions, a session, its patient's file, the notices and the microphone check), as a ratio
//     to the bare WebKitGTK reference window (build/sarvo-webkit-reference) measured in the same
//     run (median of 3 launches, 2 s after its load).
//
// Where the controls are is read once from the window's accessible tree in a first launch
// (support/accessible_page.h); the measured launch runs without the accessibility bridge, as a
// user's program does, and clicks those points.
//
//   bench_workspace [runs, default 20]
// The service listens on 127.0.0.1:9000 (the development build's origin), in a network namespace
// of the bench's own where it may make one, else under the port's lock (support/fixed_port.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

struct Paint {
  double ms = 0;    // press to the last change of the pixels
  int changes = 0;  // how often the pixels changed on the way
};

// After `pressed`: reads the pixels until the window shows `path` and they have stayed the same
// for `quiet`; the time of their last change.
std::optional<Paint> until_painted(ProgramWindow& window, const std::string& path,
                                   std::chrono::steady_clock::time_point pressed,
                                   std::chrono::milliseconds quiet = 1000ms) {
  auto deadline = pressed + 60s;
  std::optional<std::uint64_t> last = window.pixels();
  auto last_change = pressed;
  Paint paint;
  bool arrived = false;
  while (std::chrono::steady_clock::now() < deadline && window.running()) {
    auto now_pixels = window.pixels();
    auto now = std::chrono::steady_clock::now();
    if (now_pixels != last) {
      last = now_pixels;
      last_change = now;
      ++paint.changes;
    }
    if (!arrived) {
      auto page = window.page();
      arrived = page && page->path == path && !page->title.empty();
    }
    if (arrived && paint.changes > 0 && now - last_change >= quiet) {
      paint.ms = std::chrono::duration<double, std::milli>(last_change - pressed).count();
      return paint;
    }
  }
  return std::nullopt;
}

struct Point {
  int x = 0, y = 0;
};

// The points of the controls on the way through the workspace, read from the accessible tree.
struct Route {
  Point email, dashboard, patients, sessions, toggle_sidebar, toggle_folded, session_row, patient_details, patient_file, notifications, see_all,
      microphone_section, test_microphone;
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
      !at("link", "Sessions", route.sessions) || !at("push button", "Toggle Sidebar", route.toggle_sidebar))
    return false;
  // The toggle moves with the folded side bar.
  click(route.toggle_sidebar);
  if (!w.wait_until_still(700ms, 30s)) return fail("the side bar did not fold");
  Point before = route.toggle_sidebar;
  bool moved = a11y.wait_for(
                   [&](const AccessibleNode& a) {
                     return a.role == "push button" && a.name == "Toggle Sidebar" &&
                            (a.centre_x() != before.x || a.centre_y() != before.y);
                   },
                   10s)
                   .has_value();
  if (!moved || !at("push button", "Toggle Sidebar", route.toggle_folded)) return fail("the side bar did not fold");
  click(route.toggle_folded);
  if (!w.wait_until_still(700ms, 30s)) return fail("the side bar did not unfold");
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

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs, default 20]\n", argv[0]);
    return 2;
  }
  if (!std::filesystem::exists(ProgramWindow::executable())) {
    std::fprintf(stderr, "workspace: %s is not built\n", ProgramWindow::executable().c_str());
    return 1;
  }
  sarvo::testing::FixedPort9000 port;
  sarvo::testing::DevService service(9000);
  std::string reason;
  auto keyring = sarvo::testing::KeyringService::start(sarvo::testing::KeyringService::Mode::Unlocked, reason);
  if (!keyring) {
    std::fprintf(stderr, "workspace: keyring: %s\n", reason.c_str());
    return 1;
  }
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
  {
    AccessibilityBus a11y(session, keyring->bus_address());
    ProgramWindow w(session, env, session.home() / "program-scout.log", AccessibilityBus::program_command());
    if (!scout(a11y, w, route, session_uuid, patient_uuid)) {
      std::fprintf(stderr, "%s\n", w.output().c_str());
      return 1;
    }
    (void)w.quit(30s);
  }

  ProgramWindow w(session, env, session.home() / "program.log");
  if (!wait_page(w, "/dashboard")) {
    std::fprintf(stderr, "workspace: the signed-in start did not reach the dashboard\n%s\n", w.output().c_str());
    return 1;
  }
  if (!visit_every_page(w, route, session_uuid, patient_uuid)) {
    std::fprintf(stderr, "%s\n", w.output().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  auto program_memory = sarvo::bench::tree_pss(w.pid());

  // Page changes by the side bar, alternated with the reference (the sidebar toggle, twice:
  // folded, then back).
  std::vector<double> change_ms, toggle_ms;
  std::vector<double> change_steps;
  w.focus();
  w.click(route.sessions.x, route.sessions.y);
  if (!wait_page(w, "/sessions")) {
    fail("no sessions list");
    return 1;
  }
  for (int i = -1; i < runs; ++i) {
    bool to_patients = i % 2 != 0;
    const Point& entry = to_patients ? route.patients : route.sessions;
    std::string path = to_patients ? "/patients" : "/sessions";
    (void)w.wait_until_still(500ms, 10s);
    auto pressed = w.click_now(entry.x, entry.y);
    auto paint = until_painted(w, path, pressed);
    if (!paint) {
      std::fprintf(stderr, "workspace: round %d: %s was not painted\n%s\n", i + 1, path.c_str(), w.output().c_str());
      return 1;
    }
    for (const Point* toggle : {&route.toggle_sidebar, &route.toggle_folded}) {
      (void)w.wait_until_still(500ms, 10s);
      auto toggled = w.click_now(toggle->x, toggle->y);
      auto repaint = until_painted(w, path, toggled);
      if (!repaint) {
        std::fprintf(stderr, "workspace: round %d: the sidebar toggle was not painted\n", i + 1);
        return 1;
      }
      if (i >= 0) toggle_ms.push_back(repaint->ms);
    }
    if (i >= 0) {
      change_ms.push_back(paint->ms);
      change_steps.push_back(paint->changes);
    }
  }
  (void)w.quit(30s);

  std::vector<double> reference_pss;
  int reference_processes = 0;
  for (int i = 0; i < 3; ++i) {
    auto figures = sarvo::bench::launch_and_measure(sarvo::bench::reference_command(), session.env(),
                                                    session.home() / ("reference-" + std::to_string(i) + ".log"));
    if (!figures) {
      std::fprintf(stderr, "workspace: the reference window did not load\n");
      return 1;
    }
    reference_pss.push_back(figures->memory.pss_kib / 1024.0);
    reference_processes = std::max(reference_processes, figures->memory.processes);
  }

  auto c = sarvo::bench::spread(change_ms);
  auto t = sarvo::bench::spread(toggle_ms);
  auto r = sarvo::bench::spread(reference_pss);
  double program_mib = program_memory.pss_kib / 1024.0;
  std::printf("workspace: %d side-bar clicks (Patients and Sessions in turn), after one uncounted round\n", runs);
  std::printf("workspace: click to the next page painted: median %.0f ms (min %.0f, max %.0f; goal 100 ms)\n",
              c.median, c.min, c.max);
  std::printf("workspace:   (pixel changes on the way: median %.0f)\n", sarvo::bench::spread(change_steps).median);
  std::printf("workspace: reference, click on the sidebar toggle to the layout painted: median %.0f ms "
              "(min %.0f, max %.0f)\n",
              t.median, t.min, t.max);
  std::printf("workspace: ratio page change / sidebar toggle: %.2f\n", c.median / t.median);
  std::printf("workspace: Pss of all processes after every workspace page: program %.1f MiB (%d processes)\n",
              program_mib, program_memory.processes);
  std::printf("workspace: Pss of the bare WebKitGTK window 2 s after its load: median %.1f MiB (min %.1f, max %.1f; "
              "%d processes)\n",
              r.median, r.min, r.max, reference_processes);
  std::printf("workspace: ratio Pss program / reference: %.2f (goal 1.5)\n", program_mib / r.median);
  return 0;
}
