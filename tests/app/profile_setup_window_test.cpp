// A new practitioner in the real program (build/sarvo-desktop) under Xvfb, against the development
// service and a real gnome-keyring: signing up from the sign-in page, the e-mailed code, then the
// profile set-up that the service's "profile_setup_required" leads to, step by step through the
// legal documents, to the dashboard; all typed and pressed with xdotool as a user does it from the
// keyboard. A second test (run by hand: --gtest_also_run_disabled_tests) takes a picture of every
// step and of the legal review after a document version bump, in both languages and themes.
// Each test takes port 9000 as the sign-in window tests do (support/fixed_port.h).
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "support/accessible_page.h"
#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/process.h"
#include "support/program_window.h"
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
    a11y_ = std::make_unique<AccessibilityBus>(*session_, keyring_->bus_address());
  }

  void TearDown() override {
    if (HasFailure() && window_ && window_->running()) {
      auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failure.png";
      if (window_->screenshot(screenshot_dir() / name))
        std::cerr << "screenshot of the failure: " << (screenshot_dir() / name) << "\n";
    }
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    a11y_.reset();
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
    window_ = std::make_unique<ProgramWindow>(*session_, env, session_->home() / ("program-" + profile + ".log"),
                                              AccessibilityBus::program_command());
    return *window_;
  }

  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    if (!window_->wait_for_page(path, timeout)) {
      auto p = window_->page();
      return ::testing::AssertionFailure() << "expected " << path << ", the window shows "
                                           << (p ? p->path + " (" + p->title + ")" : std::string("nothing"))
                                           << (window_->running() ? "" : "; the program ended");
    }
    return settled();
  }

  // The page has drawn what the last key led to (a step, a reply of the service).
  ::testing::AssertionResult settled() {
    if (!window_->wait_until_still(600ms, 20s)) return ::testing::AssertionFailure() << "the window did not settle";
    return ::testing::AssertionSuccess();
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

  void shot(const std::string& name) {
    if (shots_.empty()) return;
    ASSERT_TRUE(settled());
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
  // set-up to its end. Every control is reached from the keyboard; `shots_` names the pictures.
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

    // The service holds the new account back: the set-up opens.
    ASSERT_TRUE(shows("/profile-setup"));
    // Identity: the sign-out button, the first and last names, then "Continue".
    focus_control(2);
    w.type("Alex");
    w.key("Tab");
    w.type("Typed");
    ASSERT_NO_FATAL_FAILURE(shot("1-identity"));
    w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(settled());

    // Places of practice: the country picker searches as one types; France, then "Continue"
    // after "Add a country", the practice language, "Back".
    focus_control(2);
    w.key("Return");
    w.type("France");
    w.key("Return");
    ASSERT_NO_FATAL_FAILURE(shot("2-places"));
    focus_control(6);
    w.key("Return");
    ASSERT_TRUE(settled());

    // Professions: the first toggle is the psychologist; then past the other four and "Back".
    focus_control(2);
    w.key("space");
    ASSERT_NO_FATAL_FAILURE(shot("3-professions"));
    for (int i = 0; i < 6; ++i) w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(settled());

    // The approach (required): CBT, the first of seven, then past the others and "Back".
    focus_control(2);
    w.key("space");
    ASSERT_NO_FATAL_FAILURE(shot("4-approach"));
    for (int i = 0; i < 8; ++i) w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(settled());

    // Specialties are optional: the button reads "Skip" (five items, "Back", then it).
    ASSERT_NO_FATAL_FAILURE(shot("5-specialties"));
    focus_control(8);
    w.key("Return");
    ASSERT_TRUE(settled());

    // The legal documents of France and the common ones: the common block's language, four
    // document links, then the acceptance box; "Back", then "Finish".
    // The step reads its documents from the service first: the keys wait until the acceptance
    // box is on the screen (on a busy machine a still window can still be waiting for them).
    // (It lies below the fold, so it is looked for in the whole tree, not only on the screen.)
    auto acceptance_box = [&] {
      for (const auto& n : a11y_->tree())
        if (n.role == "check box" && (n.name.rfind("I accept the applicable", 0) == 0 || n.name.rfind("J’accepte", 0) == 0))
          return true;
      return false;
    };
    bool ready = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < until;) {
      ready = acceptance_box();
      if (!ready) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(ready) << a11y_->describe();
    ASSERT_TRUE(settled());
    ASSERT_NO_FATAL_FAILURE(shot("6-legal"));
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
  std::unique_ptr<AccessibilityBus> a11y_;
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

// Pictures of every step of the set-up and of the legal review, in both languages and themes,
// in build/screenshots/profile-setup/ (looked at by a person; this test only checks each was
// reached). The French account's language comes from a sign-in of a French account, which the
// interface keeps for the sign-up that follows.
TEST_F(ProfileSetupWindow, DISABLED_ScreenshotsOfEveryStepInBothLanguagesAndThemes) {
  const std::string speaker = "francophone@sarvo.test";
  const std::string speaker_password = "francophone-password-1";
  service_->post("/__control/web/users", {{"email", speaker}, {"password", speaker_password}, {"language", "fr"},
                                          {"first_name", "Fanny"}, {"last_name", "Français"}, {"email_verified", true}});
  for (std::string language : {"en", "fr"}) {
    for (bool dark : {false, true}) {
      shots_ = language + (dark ? "-dark" : "-light");
      SCOPED_TRACE(shots_);
      service_->end_sessions();
      // The documents at their first versions again (the last round made a new version).
      service_->post("/__control/account/reset", Json::object());
      auto& w = launch(language, dark, shots_);
      if (language == "fr") {
        ASSERT_TRUE(shows("/auth/login"));
        w.focus();
        w.click(kEmailFieldX, kEmailFieldY);
        w.type(speaker);
        w.key("Tab");
        w.type(speaker_password);
        w.key("Return");
        ASSERT_TRUE(shows("/dashboard"));
        // The side bar's sign-out button.
        w.click(120, 770);
      }
      const std::string email = unique_email("pictured");
      ASSERT_NO_FATAL_FAILURE(sign_up_and_set_up(email));
      // A new version of the terms in force: at the next start the dashboard's first request
      // leads to the review.
      service_->post("/__control/account/legal/bump", {{"code", "terms"}});
      ASSERT_TRUE(w.quit(30s).has_value());
      launch(language, dark, shots_);
      ASSERT_TRUE(shows("/legal-review"));
      shot("7-legal-review");
      ASSERT_TRUE(window_->quit(30s).has_value());
    }
  }
  std::cerr << "screenshots in " << screenshot_dir() << "\n";
}

}  // namespace
}  // namespace sarvo::testing
