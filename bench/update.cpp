// The Linux package and its update in the real program under Xvfb, against the development service
// on 127.0.0.1:9000 with a real gnome-keyring on the program's session bus:
//   - sizes: the package a user installs (.tar.gz), the update (the program alone) and the ratio
//     of the two;
//   - the time from the press of "Install" in the update question (Return on its OK button, sent
//     through XTest at a known moment) to the new version's window painted (its page booted and
//     the window's pixels, read from the X server, then still), for a signed-in user.
// Reference, measured the same way in the same session: the installed program started by its
// menu entry's command to its dashboard painted (a signed-in cold start). The ratio shows what the
// download, the signature checks, the install over the running program and the restart add.
//
//   bench_update [runs, default 3]
// The releases are the tests' (support/package_release.h): built by scripts/package.sh on a
// first run.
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
#include "support/package_release.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/x_session.h"

using namespace std::chrono_literals;
using sarvo::testing::ProgramWindow;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int boots(const std::string& output) {
  int count = 0;
  for (auto at = output.find("[boot] ready"); at != std::string::npos; at = output.find("[boot] ready", at + 1)) ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) try {
  int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  if (runs < 1) {
    std::fprintf(stderr, "usage: %s [runs, default 3]\n", argv[0]);
    return 2;
  }
  const auto old_version = sarvo::testing::package_version();
  const auto new_version = sarvo::testing::next_patch(old_version, 1);
  fs::path old_release, new_release;
  try {
    old_release = sarvo::testing::test_release(old_version);
    new_release = sarvo::testing::test_release(new_version);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "update: %s\n", e.what());
    return 1;
  }
  auto package = old_release / ("sarvo-desktop-" + old_version + "-linux-x86_64.tar.gz");
  auto package_bytes = fs::file_size(package);
  auto update_bytes = fs::file_size(new_release / "sarvo-desktop");
  std::printf("package %s: %ju bytes; update (the program): %ju bytes; package / update = %.3f\n",
              package.filename().c_str(), static_cast<uintmax_t>(package_bytes), static_cast<uintmax_t>(update_bytes),
              static_cast<double>(package_bytes) / static_cast<double>(update_bytes));

  auto services = sarvo::bench::start_signed_in_services("update");
  if (!services) return 1;
  auto& service = services->service;
  auto& keyring = services->keyring;
  sarvo::testing::XSession session;
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring->bus_address()}};
  int launch = 0;
  auto start = [&]() {
    auto command = sarvo::testing::menu_entry_command(session);
    return std::make_unique<ProgramWindow>(session, env, session.home() / ("program-" + std::to_string(++launch) + ".log"),
                                           std::vector<std::string>{"/bin/sh", "-c", "exec " + command});
  };
  auto dialog = [&](const std::string& title) {
    std::string id;
    sarvo::testing::eventually(
        [&] {
          auto out = session.run("xdotool search --onlyvisible --name \"^" + title + "$\"");
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        60s, 50ms);
    return id;
  };

  // Signed in once; the keyring keeps the session for every later launch.
  sarvo::testing::install_test_release(session, old_release, old_version);
  {
    auto window = start();
    if (!window->wait_for_page("/auth/login", 60s) || !window->wait_until_still(700ms, 20s)) {
      std::fprintf(stderr, "update: no sign-in page\n%s\n", window->output().c_str());
      return 1;
    }
    window->focus();
    window->click(896, 399);
    window->type("practitioner@sarvo.test");
    window->key("Tab");
    window->type("sarvo-dev-password");
    window->key("Return");
    if (!window->wait_for_page("/dashboard", 60s)) {
      std::fprintf(stderr, "update: the sign-in did not reach the dashboard\n%s\n", window->output().c_str());
      return 1;
    }
    (void)window->quit(30s);
  }
  service.post("/__control/releases/load", {{"dir", new_release.string()}});

  std::vector<double> update_ms, reference_ms;
  for (int i = -1; i < runs; ++i) {
    // The older version installed again, nothing offered: the reference cold start.
    sarvo::testing::install_test_release(session, old_release, old_version);
    sarvo::testing::http_request("POST", service.base_url() + "/__control/releases/reset", "{}");
    service.post("/__control/releases/load", {{"dir", new_release.string()}});
    {
      auto launched = std::chrono::steady_clock::now();
      auto window = start();
      if (!window->wait_for_page("/dashboard", 60s) || !window->wait_until_still(700ms, 20s)) {
        std::fprintf(stderr, "update: run %d: no dashboard\n%s\n", i, window->output().c_str());
        return 1;
      }
      // The still period itself is not part of the time.
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - launched).count() - 700;
      if (i >= 0) reference_ms.push_back(ms);
      (void)window->quit(30s);
    }
    // The update offered at start: "Install" pressed, then the new version painted.
    service.post("/__control/releases/recommended", {{"version", new_version}});
    auto window = start();
    if (!window->wait_for_page("/dashboard", 60s)) return 1;
    auto asked = dialog("Update available");
    if (asked.empty()) {
      std::fprintf(stderr, "update: run %d: no update question\n%s\n", i, window->output().c_str());
      return 1;
    }
    session.run("xdotool windowfocus --sync " + asked + " && xdotool key --window " + asked + " Right");
    std::this_thread::sleep_for(300ms);
    auto pressed = window->press_now("Return");
    bool restarted = sarvo::testing::eventually([&] { return boots(window->output()) >= 2; }, 120s, 5ms);
    window->forget_window();
    if (!restarted || !sarvo::testing::eventually([&] { return window->page() && window->page()->path == "/dashboard" && !window->page()->title.empty(); }, 60s, 5ms) ||
        !window->wait_until_still(700ms, 30s)) {
      std::fprintf(stderr, "update: run %d: the new version did not show\n%s\n", i, window->output().c_str());
      return 1;
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pressed).count() - 700;
    if (i >= 0) update_ms.push_back(ms);
    if (sarvo::testing::sha256_of_file(sarvo::testing::installed_program(session)) !=
        sarvo::testing::sha256_of_file(new_release / "sarvo-desktop")) {
      std::fprintf(stderr, "update: run %d: the installed program is not the new version\n", i);
      return 1;
    }
    (void)window->quit(30s);
    std::printf("run %d: install to painted %.0f ms, cold start %.0f ms\n", i, ms, i >= 0 ? reference_ms.back() : 0.0);
  }
  double update = median(update_ms), reference = median(reference_ms);
  std::printf("median over %d runs: \"Install\" to the new version painted %.0f ms; cold start (reference) %.0f ms; ratio %.2f\n",
              runs, update, reference, reference > 0 ? update / reference : 0.0);
  return 0;
} catch (const std::exception& e) {
  // Caught, so that the stack unwinds and the X server, bus, keyring and service started above end too.
  std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
  return 1;
}
