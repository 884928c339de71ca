// The Linux package in use: scripts/package.sh builds two signed releases of the program (the
// VERSION file's and the next patch version) with a minisign key made for the test; the older
// package is installed with its install.sh into the session's home and started by its menu
// entry's command, in a real X session with a real keyring, against the development service on
// 127.0.0.1:9000, which offers the newer release. The user signs in, accepts the update, and the
// program installs it over itself and restarts into it, still signed in. A tampered package and
// an older package passed off as a newer release are refused, and the installed program stays.
//
// The releases are built once per build tree (support/package_release.h).
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/package_release.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Point {
  int x, y;
};
constexpr Point kEmailField{896, 399};
constexpr Point kPatientsLink{50, 113};

class UpdatePackageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "minisign",
                                "node", "tar"})
      SARVO_REQUIRE_PROGRAM(program);
    old_version_ = package_version();
    new_version_ = next_patch(old_version_, 1);
    try {
      old_release_ = test_release(old_version_);
      new_release_ = test_release(new_version_);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    port_ = std::make_unique<FixedPort9000>();
    service_ = std::make_unique<DevService>(9000);
    std::string reason;
    keyring_ = KeyringService::start(KeyringService::Mode::Unlocked, reason);
    if (!keyring_) {
      if (services_required()) FAIL() << "keyring: " << reason;
      GTEST_SKIP() << "keyring: " << reason;
    }
    session_ = std::make_unique<XSession>();
  }

  void TearDown() override {
    if (HasFailure() && window_ && window_->running()) {
      auto shot = test_releases_dir() / "failure.png";
      if (window_->screenshot(shot)) std::cerr << "screenshot of the failure: " << shot << "\n";
    }
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    session_.reset();
    keyring_.reset();
    service_.reset();
    port_.reset();
  }

  // The program as the menu entry starts it.
  ProgramWindow& launch() {
    window_.reset();
    ++launches_;
    auto command = menu_entry_command(*session_);
    window_ = std::make_unique<ProgramWindow>(
        *session_, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}},
        session_->home() / ("program-" + std::to_string(launches_) + ".log"),
        std::vector<std::string>{"/bin/sh", "-c", "exec " + command});
    return *window_;
  }

  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    if (!window_->wait_for_page(path, timeout)) {
      auto p = window_->page();
      return ::testing::AssertionFailure() << "expected " << path << ", the window shows "
                                           << (p ? p->path + " (" + p->title + ")" : std::string("nothing"));
    }
    if (!window_->wait_until_still(700ms, 20s)) return ::testing::AssertionFailure() << path << " did not settle";
    return ::testing::AssertionSuccess();
  }

  // The id of the top-level window titled `title` (a message dialog), once it is mapped.
  std::string dialog(const std::string& title, std::chrono::milliseconds timeout = 60s) {
    std::string id;
    eventually(
        [&] {
          auto out = session_->run("xdotool search --onlyvisible --name \"^" + title + "$\"");
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        timeout, 100ms);
    return id;
  }

  // Answers a message dialog from the keyboard: its buttons are [cancel, OK], focus on the first.
  void answer(const std::string& id, bool ok) {
    session_->run("xdotool windowfocus --sync " + id);
    std::this_thread::sleep_for(300ms);
    session_->run(std::string("xdotool key --window ") + id + (ok ? " Right Return" : " Escape"));
  }

  void offer(const fs::path& dir, const std::string& version, const Json& extra = Json::object()) {
    service_->post("/__control/releases/load", {{"dir", dir.string()}});
    Json body = {{"version", version}};
    body.update(extra);
    service_->post("/__control/releases/recommended", body);
  }

  fs::path installed() const { return installed_program(*session_); }

  std::string old_version_, new_version_;
  fs::path old_release_, new_release_;
  std::unique_ptr<FixedPort9000> port_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<ProgramWindow> window_;
  int launches_ = 0;
};

TEST_F(UpdatePackageWindow, InstallsASignedUpdateOverItselfAndRefusesTamperedAndOlderPackages) {
  // Install the older package into the session's home, as a user does.
  install_test_release(*session_, old_release_, old_version_);
  ASSERT_TRUE(fs::exists(installed()));
  EXPECT_EQ(sha256_of_file(installed()), sha256_of_file(old_release_ / "sarvo-desktop"));
  for (auto size : {"32x32", "128x128", "256x256"})
    EXPECT_TRUE(fs::exists(session_->home() / ".local/share/icons/hicolor" / size / "apps/app.korvane.desktop.png")) << size;
  EXPECT_EQ(menu_entry_command(*session_), "\"" + installed().string() + "\"");

  // Sign in; the installed place counts as supported (no install-location guard).
  auto& first = launch();
  ASSERT_TRUE(shows("/auth/login"));
  first.focus();
  first.click(kEmailField.x, kEmailField.y);
  first.type("practitioner@sarvo.test");
  first.key("Tab");
  first.type("sarvo-dev-password");
  first.key("Return");
  ASSERT_TRUE(shows("/dashboard"));
  EXPECT_EQ(first.output().find("Unsupported Sarvo install location"), std::string::npos);
  ASSERT_TRUE(first.quit(30s).has_value());

  // A tampered download: the signature does not verify, nothing is installed, and the user is
  // told the update failed (the download page offered).
  offer(new_release_, new_version_);
  service_->post("/__control/releases/broken", {{"mode", "corrupt"}});
  auto& tampered = launch();
  ASSERT_TRUE(shows("/dashboard"));
  auto asked = dialog("Update available");
  ASSERT_FALSE(asked.empty()) << "the update was not offered";
  answer(asked, true);
  auto failed = dialog("Update failed");
  ASSERT_FALSE(failed.empty()) << "the refused update was not reported";
  EXPECT_TRUE(tampered.wait_for_output("Recommended update install failed:", 10s));
  EXPECT_EQ(service_->get("/__control/releases/state")["downloads"].back()["mode"], "corrupt");
  EXPECT_EQ(sha256_of_file(installed()), sha256_of_file(old_release_ / "sarvo-desktop"));
  answer(failed, true);
  ASSERT_TRUE(tampered.quit(30s).has_value());

  // The signed update: accepted, installed over the program and started.
  service_->post("/__control/releases/broken", {{"mode", nullptr}});
  auto& updating = launch();
  ASSERT_TRUE(shows("/dashboard"));
  asked = dialog("Update available");
  ASSERT_FALSE(asked.empty()) << "the update was not offered";
  answer(asked, true);
  // The restart replaces the process: the page boots a second time, on the dashboard.
  ASSERT_TRUE(eventually(
      [&] {
        auto out = updating.output();
        std::size_t count = 0;
        for (auto at = out.find("[boot] ready"); at != std::string::npos; at = out.find("[boot] ready", at + 1)) ++count;
        return count >= 2;
      },
      120s))
      << "the program did not start again after the update";
  EXPECT_TRUE(updating.running());
  updating.forget_window();
  EXPECT_EQ(sha256_of_file(installed()), sha256_of_file(new_release_ / "sarvo-desktop"));
  ASSERT_TRUE(eventually([&] { return updating.pages().back().path == "/dashboard"; }, 60s));
  ASSERT_TRUE(updating.wait_until_still(700ms, 20s));
  // Still signed in: the new version's requests carry the stored token.
  auto state = service_->get("/__control/web/state");
  bool signed_in_request = false;
  for (auto& [request, headers] : state["last_headers"].items())
    if (request.starts_with("GET /api/") && headers.value("x-desktop-version", Json()) == new_version_ &&
        headers.value("x-session-token", "") == "present")
      signed_in_request = true;
  EXPECT_TRUE(signed_in_request) << state["last_headers"].dump();
  for (auto& page : updating.pages()) EXPECT_NE(page.path, "/auth/login") << "the update signed the user out";
  updating.screenshot(test_releases_dir() / "updated-dashboard.png");

  // The new version in the interface: raise the service's floor above it, and the next page
  // (the sidebar's "Patients") is the upgrade page, which names both versions.
  service_->post("/__control/web/policy", {{"min_supported_version", next_patch(old_version_, 2)}});
  updating.focus();
  updating.click(kPatientsLink.x, kPatientsLink.y);
  ASSERT_TRUE(shows("/desktop-upgrade", 90s)) << service_->get("/__control/requests").dump();
  updating.screenshot(test_releases_dir() / "updated-version.png");
  service_->post("/__control/web/policy", nullptr);
  ASSERT_TRUE(updating.quit(30s).has_value());

  // An older signed package passed off as a newer release: refused, the new version stays.
  offer(old_release_, old_version_, {{"as", next_patch(old_version_, 2)}});
  auto& replayed = launch();
  ASSERT_TRUE(shows("/dashboard"));
  asked = dialog("Update available");
  ASSERT_FALSE(asked.empty());
  answer(asked, true);
  failed = dialog("Update failed");
  ASSERT_FALSE(failed.empty()) << "the older package was not refused";
  EXPECT_TRUE(replayed.wait_for_output("Recommended update install failed:", 10s));
  EXPECT_EQ(sha256_of_file(installed()), sha256_of_file(new_release_ / "sarvo-desktop"));
  answer(failed, false);
  ASSERT_TRUE(replayed.quit(30s).has_value());
}

}  // namespace
}  // namespace sarvo::testing
