// A new practitioner in the real program (build/sarvo-desktop) under Xvfb, against the development
// service and a real gnome-keyring: signing up from the sign-in page, the e-mailed code, then the
// profile set-up that the service's "profile_setup_required" leads to, step by step through the
// legal documents, to the dashboard; all typed and pressed with xdotool as a user does it from the
// keyboard. A second test takes a picture of every step, of the settings pages and of the legal
// review after a document version bump, in both languages and themes.
// Each test takes port 9000 as the sign-in window tests do (support/fixed_port.h).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/window_assertions.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::path(SARVO_BINARY_DIR) / "screenshots" / "profile-setup";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string unique_email(const std::string& who) {
  std::random_device device;
  return who + "-" + std::to_string(device() % 1000000) + "@sarvo.test";
}

// The sign-in form's e-mail field in the 1280x800 window, and the focus order from the password
// field to the "Sign up" link below the form (as the sign-in window tests use them).
constexpr int kEmailFieldX = 896, kEmailFieldY = 399;
constexpr int kTabsFromPasswordToSignUp = 3;
// A point of the page's top edge that holds nothing focusable: a click there leaves the focus on
// the page itself, so that the next Tab reaches the page's first control.
constexpr int kBlankX = 6, kBlankY = 6;

// Points of the signed-in pages in the 1280x800 window, the centres of the controls' boxes as the
// pages lay them out (the side bar 232 px wide, the settings sections in a 14rem column).
struct Point {
  int x, y;
};
constexpr Point kUserMenu{116, 765};          // the side bar's foot: the practitioner's menu
constexpr Point kDashboardEntry{116, 80};     // the side bar's first entry
constexpr Point kSettingsEntry{116, 192};     // its fourth: "Settings"
constexpr Point kPracticeSection{368, 196};   // the settings sections, in their order
constexpr Point kDictationSection{368, 232};
constexpr Point kAppearanceSection{368, 269};
constexpr Point kSecuritySection{368, 323};   // after the separator
constexpr Point kLegalSection{368, 359};
// "Edit profile" heads the overview's first card; "Edit context" heads the second, which the
// longer French texts of the first push down.
constexpr Point kEditProfile{1190, 311};
Point edit_context(const std::string& language) { return language == "fr" ? Point{1142, 529} : Point{1170, 507}; }

class ProfileSetupWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "node"})
      SARVO_REQUIRE_PROGRAM(program);
    if (!std::filesystem::exists(ProgramWindow::executable())) GTEST_SKIP() << "the program is not built";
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
      auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failure.png";
      if (window_->screenshot(screenshot_dir() / name))
        std::cerr << "screenshot of the failure: " << (screenshot_dir() / name) << "\n";
    }
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    session_.reset();
    keyring_.reset();
    service_.reset();
    port_.reset();
  }

  ProgramWindow& launch(const std::string& language, bool dark, const std::string& profile) {
    window_.reset();
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}, {"LANGUAGE", language}};
    if (dark) env["GTK_THEME"] = "Adwaita:dark";
    // One interface storage per language and theme.
    env["XDG_DATA_HOME"] = (session_->home() / ("data-" + profile)).string();
    env["XDG_CACHE_HOME"] = (session_->home() / ("cache-" + profile)).string();
    window_ = std::make_unique<ProgramWindow>(*session_, env, session_->home() / ("program-" + profile + ".log"));
    return *window_;
  }

  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    return shows_settled(*window_, path, timeout, 600ms);
  }

  // A click on `at`, then the page it leads to.
  ::testing::AssertionResult opens(Point at, const std::string& path) {
    window_->click(at.x, at.y);
    return shows(path, 20s);
  }

  // The same, and its picture once it has settled.
  void open_and_shoot(Point at, const std::string& path, const std::string& name) {
    ASSERT_TRUE(opens(at, path));
    shot(name, false);
  }

  // The page has drawn what the last key led to (a step, a reply of the service).
  ::testing::AssertionResult settled() {
    if (!window_->wait_until_still(600ms, 20s)) return ::testing::AssertionFailure() << "the window did not settle";
    return ::testing::AssertionSuccess();
  }

  // The window's pixels differ from `before`, and then stay still.
  ::testing::AssertionResult eventually_changed(std::optional<std::uint64_t> before) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (window_->pixels() == before) {
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "the window did not change";
      std::this_thread::sleep_for(30ms);
    }
    return settled();
  }

  // `key`, then the page has drawn what it led to. The window's pixels must change first: until
  // the page has taken the key they stay as they were, and a still window proves nothing then.
  ::testing::AssertionResult moves_on(const std::string& key) {
    auto before = window_->pixels();
    window_->key(key);
    return eventually_changed(before);
  }

  // The focus back to the page's start, then `tabs` presses of Tab: the tabs-th control in the
  // page's order has the focus.
  void focus_control(int tabs) {
    auto& w = *window_;
    w.focus();
    // Two points in turn: a pointer already where it is sent does not move, and xdotool would
    // wait for that move.
    blank_ = !blank_;
    w.click(kBlankX + (blank_ ? 0 : 4), kBlankY);
    for (int i = 0; i < tabs; ++i) w.key("Tab");
  }

  void shot(const std::string& name, bool settle = true) {
    if (shots_.empty()) return;
    if (settle) {
      ASSERT_TRUE(settled());
    }
    EXPECT_TRUE(window_->screenshot(screenshot_dir() / (name + "-" + shots_ + ".png"))) << name;
  }

  std::string mailed_code(const std::string& email) {
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto mail = service_->get("/__control/web/mail");
      std::string code;
      for (auto& entry : mail)
        if (entry.value("to", "") == email && entry.value("kind", "") == "email_verification") code = entry.value("code", "");
      if (!code.empty()) return code;
      std::this_thread::sleep_for(100ms);
    }
    return "";
  }

  // From the sign-in page: "Sign up", the registration form, the e-mailed code, then the profile
  // set-up to its end. Every control is reached from the keyboard.
  void sign_up_and_set_up(const std::string& email) {
    auto& w = *window_;
    const std::string password = "a-typed-password-1";
    ASSERT_TRUE(shows("/auth/login"));
    w.focus();
    w.click(kEmailFieldX, kEmailFieldY);
    w.type(email);
    w.key("Tab");
    w.type(password);
    for (int i = 0; i < kTabsFromPasswordToSignUp; ++i) w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(shows("/auth/register"));
    // The Google button, then the address, the password and its confirmation.
    focus_control(2);
    w.type(email);
    w.key("Tab");
    w.type(password);
    w.key("Tab");
    w.type(password);
    w.key("Return");
    ASSERT_TRUE(shows("/auth/verify-email"));
    auto code = mailed_code(email);
    ASSERT_FALSE(code.empty()) << "no verification code was sent to " << email;
    focus_control(1);
    w.type(code);
    w.key("Return");
    ASSERT_NO_FATAL_FAILURE(set_up());
  }

  // The profile set-up that the service holds a new account back with, to its end and the
  // dashboard; `shots_` names the pictures of its steps.
  void set_up() {
    auto& w = *window_;
    ASSERT_TRUE(shows("/profile-setup"));
    // Identity: the sign-out button, the first and last names, then "Continue".
    focus_control(2);
    w.type("Alex");
    w.key("Tab");
    w.type("Typed");
    ASSERT_NO_FATAL_FAILURE(shot("01-identity"));
    w.key("Tab");
    ASSERT_TRUE(moves_on("Return"));

    // Places of practice: the country picker searches as one types; France, then "Continue"
    // after "Add a country", the practice language, "Back".
    focus_control(2);
    w.key("Return");
    w.type("France");
    w.key("Return");
    ASSERT_NO_FATAL_FAILURE(shot("02-places"));
    focus_control(6);
    ASSERT_TRUE(moves_on("Return"));

    // Professions: the first toggle is the psychologist; then past the other four and "Back".
    focus_control(2);
    w.key("space");
    ASSERT_NO_FATAL_FAILURE(shot("03-professions"));
    for (int i = 0; i < 6; ++i) w.key("Tab");
    ASSERT_TRUE(moves_on("Return"));

    // The approach (required): CBT, the first of seven, then past the others and "Back".
    focus_control(2);
    w.key("space");
    ASSERT_NO_FATAL_FAILURE(shot("04-approach"));
    for (int i = 0; i < 8; ++i) w.key("Tab");
    ASSERT_TRUE(moves_on("Return"));

    // Specialties are optional: the button reads "Skip" (five items, "Back", then it).
    ASSERT_NO_FATAL_FAILURE(shot("05-specialties"));
    focus_control(8);
    ASSERT_TRUE(moves_on("Return"));

    // The legal documents of France and the common ones: the common block's language, four
    // document links, then the acceptance box; "Back", then "Finish".
    ASSERT_NO_FATAL_FAILURE(shot("06-legal"));
    focus_control(7);
    w.key("space");
    w.key("Tab");
    w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(shows("/dashboard"));
  }

  std::unique_ptr<FixedPort9000> port_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<ProgramWindow> window_;
  std::string shots_;  // empty: no pictures
  bool blank_ = false;
};

TEST_F(ProfileSetupWindow, AFreshAccountSignsUpAndCompletesTheSetUpToTheDashboard) {
  const std::string email = unique_email("newcomer");
  launch("en", false, "en-light");
  ASSERT_NO_FATAL_FAILURE(sign_up_and_set_up(email));

  auto account = service_->get("/__control/account");
  Json user;
  for (auto& entry : account["users"])
    if (entry.value("email", "") == email) user = entry;
  ASSERT_TRUE(user.is_object()) << account.dump();
  EXPECT_TRUE(user.value("profile_setup_done", false));
  EXPECT_EQ(user.value("first_name", ""), "Alex");
  // The service's own field order.
  EXPECT_EQ(user["practice_context"].dump(),
            R"({"practice_language":"fr","practice_jurisdictions":[{"country_code":"FR","subdivision_codes":[]}]})");
  EXPECT_EQ(user["practice_profile"].dump(),
            R"({"profession_types":["psychologue"],"primary_profession_type":"","facet_selections":[{"type":"courant","slug":"tcc","custom_text":""}]})");
  for (const char* code : {"terms", "data_processing", "fr_health_data"})
    EXPECT_TRUE(user["legal_acceptances"].contains(code)) << code << " was not accepted: " << user.dump();
  // The workspace is open to the account now.
  auto token = service_->sign_in("", email);
  auto summary = http_request("GET", service_->base_url() + "/api/v3/sessions/dashboard-summary/", "",
                              "application/json", {"X-Session-Token: " + token});
  EXPECT_EQ(summary.status, 200) << summary.body;
}

// Pictures of every step of the set-up, of the settings pages and of the legal review in
// build/screenshots/profile-setup/ (looked at by a person; this test checks each page was
// reached): a new English account in the light theme, then, signed out through the side bar's
// menu, a new French account in the dark theme. The sign-up itself is the test above's.
TEST_F(ProfileSetupWindow, ScreenshotsOfEveryStepInBothLanguagesAndThemes) {
  auto& first = launch("en", false, "en-light");
  for (auto [language, dark] : {std::pair{std::string("en"), false}, std::pair{std::string("fr"), true}}) {
    shots_ = language + (dark ? "-dark" : "-light");
    SCOPED_TRACE(shots_);
    // The documents at their first versions again (the last round made a new version).
    service_->post("/__control/account/reset", Json::object());
    const std::string email = unique_email("pictured-" + language);
    const std::string password = "pictured-password-1";
    service_->post("/__control/web/users", {{"email", email}, {"password", password}, {"language", language},
                                            {"profile_setup_required", true}});
    if (dark) {
      // The theme follows the system's (GTK's) until one is chosen: a new start in the dark one.
      ASSERT_TRUE(first.quit(30s).has_value());
      launch(language, dark, "later");
    }
    auto& w = *window_;
    ASSERT_TRUE(shows("/auth/login"));
    w.focus();
    w.click(kEmailFieldX, kEmailFieldY);
    w.type(email);
    w.key("Tab");
    w.type(password);
    w.key("Return");
    ASSERT_NO_FATAL_FAILURE(set_up());

    // The settings pages, from the side bar and the sections' list.
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(kSettingsEntry, "/settings", "07-settings"));
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(kEditProfile, "/settings/practice-profile", "08-practice-profile"));
    ASSERT_TRUE(opens(kPracticeSection, "/settings"));
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(edit_context(language), "/settings/practice-context", "09-practice-context"));
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(kDictationSection, "/settings/dictation", "10-dictation"));
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(kAppearanceSection, "/settings/appearance", "11-appearance"));
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(kSecuritySection, "/settings/security", "12-security"));
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(kLegalSection, "/settings/legal-documents", "13-legal-documents"));

    // A new version of the terms in force: the dashboard's first request leads to the review.
    service_->post("/__control/account/legal/bump", {{"code", "terms"}});
    ASSERT_NO_FATAL_FAILURE(open_and_shoot(kDashboardEntry, "/legal-review", "14-legal-review"));

    // Signed out through the menu at the side bar's foot: it opens on its first entry, the
    // sign-out is its last.
    auto before = w.pixels();
    w.click(kUserMenu.x, kUserMenu.y);
    ASSERT_TRUE(eventually_changed(before));
    w.key("End");
    w.key("Return");
    ASSERT_TRUE(shows("/auth/login"));
  }
  std::cerr << "screenshots in " << screenshot_dir() << "\n";
}

}  // namespace
}  // namespace sarvo::testing
