// Signing in in the real program (build/sarvo-desktop) under Xvfb against the local development
// service, with a real gnome-keyring on the program's session bus: the time from the press of
// "Sign in" (Return in the filled form, sent through XTest at a known moment) to the dashboard
// painted in the window, that is, the moment from which the window's pixels, read from the X
// server, stay as they then are. Each run is a fresh launch that starts signed out.
//
// Reference, measured the same way in the same session and alternated with the sign-in: the
// press of Return on the sign-in page's "Sign up" link to the registration page painted, a
// navigation inside the interface that asks the service nothing. The ratio shows what the
// sign-in's requests and native steps (the keyring's store, the workers' configuration) add to
// a page change.
//
//   bench_sign_in [runs, default 10]
// The service listens on 127.0.0.1:9000 (the development build's origin), in a network namespace
// of the bench's own where it may make one, else under the port's lock (support/fixed_port.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "probe/webview_probe.h"
#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/keyring_service.h"
#include "support/program_window.h"
#include "support/x_session.h"

using namespace std::chrono_literals;
using sarvo::testing::ProgramWindow;

namespace {

constexpr const char* kEmail = "practitioner@sarvo.test";
constexpr const char* kPassword = "sarvo-dev-password";

struct Point {
  int x, y;
};
// The sign-in page's e-mail field in the 1280x800 window (as in the sign-in window tests).
constexpr Point kEmailField{896, 399};
// From the password field: "Forgot your password?", "Sign in", then "Sign up".
constexpr int kTabsFromPasswordToSignUp = 3;

void fill_sign_in(ProgramWindow& window) {
  window.focus();
  window.click(kEmailField.x, kEmailField.y);
  window.type(kEmail);
  window.key("Tab");
  window.type(kPassword);
}

}  // namespace

int main(int argc, char** argv) try {
  int runs = argc > 1 ? std::atoi(argv[1]) : 10;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs, default 10]\n", argv[0]);
    return 2;
  }
  if (!std::filesystem::exists(ProgramWindow::executable())) {
    std::fprintf(stderr, "sign_in: %s is not built\n", ProgramWindow::executable().c_str());
    return 1;
  }
  auto services = sarvo::bench::start_signed_in_services("sign_in");
  if (!services) return 1;
  auto& service = services->service;
  auto& keyring = services->keyring;
  sarvo::testing::XSession session;
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring->bus_address()},
                                         {"LANGUAGE", "en"},
                                         {"LANG", "en_US.UTF-8"}};

  std::vector<double> sign_in_ms, reference_ms;
  std::vector<int> sign_in_changes;
  int launch = 0;
  auto start_signed_out = [&]() -> std::unique_ptr<ProgramWindow> {
    // Every run starts signed out: no session at the service, whatever the keyring holds.
    sarvo::testing::http_request("DELETE", service.base_url() + "/__control/web/sessions");
    auto log = session.home() / ("program-" + std::to_string(++launch) + ".log");
    auto window = std::make_unique<ProgramWindow>(session, env, log);
    if (!window->wait_for_page("/auth/login", 60s) || !window->wait_until_still(1000ms, 30s)) {
      std::fprintf(stderr, "sign_in: launch %d did not show a settled sign-in page\n%s\n", launch,
                   window->output().c_str());
      return nullptr;
    }
    return window;
  };

  // One uncounted round of each warms the disk, font and WebKit caches.
  for (int i = -1; i < runs; ++i) {
    {
      auto window = start_signed_out();
      if (!window) return 1;
      fill_sign_in(*window);
      std::this_thread::sleep_for(300ms);
      (void)window->wait_until_still(500ms, 10s);
      auto pressed = window->press_now("Return");
      auto paint = sarvo::bench::until_page_painted(*window, "/dashboard", pressed, 1500ms);
      if (!paint) {
        std::fprintf(stderr, "sign_in: run %d did not reach a painted dashboard\n%s\nrequests: %s\n", i + 1,
                     window->output().c_str(),
                     sarvo::testing::http_request("GET", service.base_url() + "/__control/requests").body.c_str());
        return 1;
      }
      if (i >= 0) {
        sign_in_ms.push_back(paint->ms);
        sign_in_changes.push_back(paint->changes);
      }
      (void)window->quit(30s);
    }
    {
      auto window = start_signed_out();
      if (!window) return 1;
      fill_sign_in(*window);
      for (int t = 0; t < kTabsFromPasswordToSignUp; ++t) window->key("Tab");
      (void)window->wait_until_still(500ms, 10s);
      auto pressed = window->press_now("Return");
      auto paint = sarvo::bench::until_page_painted(*window, "/auth/register", pressed, 1500ms);
      if (!paint) {
        std::fprintf(stderr, "sign_in: reference run %d did not reach a painted registration page\n%s\n", i + 1,
                     window->output().c_str());
        return 1;
      }
      if (i >= 0) reference_ms.push_back(paint->ms);
      (void)window->quit(30s);
    }
  }

  auto s = sarvo::bench::spread(sign_in_ms);
  auto r = sarvo::bench::spread(reference_ms);
  std::printf("sign_in: %d runs each, alternating, after one warm-up run of each, fresh launch per run\n", runs);
  std::printf("sign_in: press of \"Sign in\" to the dashboard painted: median %.0f ms (min %.0f, max %.0f)\n",
              s.median, s.min, s.max);
  std::printf("sign_in:   (pixel changes on the way: median %.0f)\n",
              sarvo::bench::spread(std::vector<double>(sign_in_changes.begin(), sign_in_changes.end())).median);
  std::printf("sign_in: reference, press of \"Sign up\" to the registration page painted: median %.0f ms "
              "(min %.0f, max %.0f)\n",
              r.median, r.min, r.max);
  std::printf("sign_in: ratio sign-in / reference: %.2f\n", s.median / r.median);
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
