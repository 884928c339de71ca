// A new practitioner in the real program (build/sarvo-desktop) under Xvfb, against the development
// service and a real gnome-keyring: signing up from the sign-in page, the e-mailed code, then the
// profile set-up that the service's "profile_setup_required" leads to, step by step through the
// legal documents, to the dashboard; all typed and pressed with xdotool as a user does it from the
// keyboard. The picture runs (by hand: --gtest_also_run_disabled_tests, one look each) take a
// picture of every step, of the settings pages the set-up fills and of the legal review after a
// document version bump, in one language and theme.
// Each test takes port 9000 as the sign-in window tests do (support/fixed_port.h).
#include <gtest/gtest.h>

#include <random>
#include <optional>
#include <regex>
#include <thread>

#include "support/accessible_page.h"
#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/x_session.h"

namespace sarvo::testing::profile_setup_window {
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

// The focus order from the sign-in form's password field to the "Sign up" link below the form.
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
                                           << (window_->running() ? " (" + window_->describe_state() + ")"
                                                                  : std::string("; the program ended"));
    }
    return settled();
  }

  // The page has drawn what the last key led to (a step, a reply of the service).
  ::testing::AssertionResult settled() {
    if (!window_->wait_until_still(600ms, 20s)) return ::testing::AssertionFailure() << "the window did not settle";
    return ::testing::AssertionSuccess();
  }

  // The control with the keyboard focus: the deepest focused node, as the window and the document
  // around the control have the focus too.
  std::optional<AccessibleNode> focused_control() {
    std::optional<AccessibleNode> focused;
    for (const auto& n : a11y_->tree())
      if (n.focused && (!focused || n.depth > focused->depth)) focused = n;
    return focused;
  }

  // Chooses `country` in the places step's first country picker: its button opened with Return,
  // the name typed into its search once the focus is there (keys sent before it would go to the
  // button), Return on the first match; again while the button does not name the country.
  ::testing::AssertionResult choose_country(const std::string& country) {
    auto& w = *window_;
    static const std::regex picker(".*([Cc]ountry|[Pp]ays).*");
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto at = focus_control(2, ".*", ".*([Cc]ountry|pays).*"); !at) return at;
      auto button = focused_control();
      w.key("Return");
      bool in_search = eventually(
          [&] {
            auto focused = focused_control();
            return focused && button && focused->name != button->name;
          },
          15s, 200ms);
      if (!in_search) continue;
      w.type(country);
      w.key("Return");
      if (eventually(
              [&] {
                for (const auto& n : a11y_->tree())
                  if (n.showing && std::regex_match(n.name, picker) && n.name.ends_with(country)) return true;
                return false;
              },
              15s, 200ms))
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the country picker never named " << country;
  }

  // The focus back to the page's start, then `tabs` presses of Tab: the tabs-th control in the
  // page's order has the focus, and it must be the `role` control named `name`. While a step is
  // still being replaced (its list or its next step not drawn yet on a busy machine) the same count
  // lands elsewhere, on the sign-out button that opens every step, say; so the keys are pressed
  // again from the page's start until the count reaches that control, and none is typed before.
  ::testing::AssertionResult focus_control(int tabs, const std::string& role, const std::string& name) {
    auto& w = *window_;
    std::regex role_pattern(role), name_pattern(name);
    std::string seen = "nothing";
    for (auto until = std::chrono::steady_clock::now() + 30s;;) {
      w.focus();
      // Two points in turn: a pointer already where it is sent does not move, and xdotool would
      // wait for that move.
      blank_ = !blank_;
      w.click(kBlankX + (blank_ ? 0 : 4), kBlankY);
      for (int i = 0; i < tabs; ++i) w.key("Tab");
      auto focused = focused_control();
      if (focused && std::regex_match(focused->role, role_pattern) && std::regex_match(focused->name, name_pattern))
        return ::testing::AssertionSuccess();
      if (focused) seen = focused->role + " '" + focused->name + "'";
      std::cerr << tabs << " Tabs reached " << seen << ", not " << role << " '" << name << "'; again\n";
      if (std::chrono::steady_clock::now() > until)
        return ::testing::AssertionFailure() << tabs << " Tabs from the page's start reach " << seen << ", not "
                                             << role << " '" << name << "' (page "
                                             << (w.page() ? w.page()->path : std::string("none")) << ")";
      std::this_thread::sleep_for(300ms);
    }
  }

  // The first showing control whose role and whole name match these patterns, read from the
  // window's accessible tree.
  ::testing::AssertionResult find(const std::string& role, const std::string& name, AccessibleNode& out,
                                  std::chrono::milliseconds timeout = 20s) {
    std::regex role_pattern(role), name_pattern(name);
    auto node = a11y_->wait_for(
        [&](const AccessibleNode& n) { return std::regex_match(n.role, role_pattern) && std::regex_match(n.name, name_pattern); },
        timeout);
    if (!node) return ::testing::AssertionFailure() << "no " << role << " '" << name << "' is showing in the window (" << a11y_->last_wait() << "):\n" << a11y_->describe();
    out = *node;
    return ::testing::AssertionSuccess();
  }

  // Clicks the middle of that control.
  ::testing::AssertionResult click_on(const std::string& role, const std::string& name) {
    AccessibleNode node;
    auto found = find(role, name, node);
    if (found) window_->click(node.centre_x(), node.centre_y());
    return found;
  }

  // A click on that control, then the page it leads to, settled.
  ::testing::AssertionResult opens(const std::string& role, const std::string& name, const std::string& path) {
    auto clicked = click_on(role, name);
    if (!clicked) return clicked;
    return shows(path, 30s);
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
  // set-up to its end. Every control is reached from the keyboard.
  void sign_up_and_set_up(const std::string& email) {
    auto& w = *window_;
    const std::string password = "a-typed-password-1";
    ASSERT_TRUE(shows("/auth/login"));
    w.focus();
    ASSERT_TRUE(click_on("entry", "Email"));
    w.type(email);
    w.key("Tab");
    w.type(password);
    for (int i = 0; i < kTabsFromPasswordToSignUp; ++i) w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(shows("/auth/register"));
    // The Google button, then the address, the password and its confirmation.
    ASSERT_TRUE(focus_control(2, "entry", "Email.*"));
    w.type(email);
    w.key("Tab");
    w.type(password);
    w.key("Tab");
    w.type(password);
    w.key("Return");
    ASSERT_TRUE(shows("/auth/verify-email"));
    auto code = mailed_code(email);
    ASSERT_FALSE(code.empty()) << "no verification code was sent to " << email;
    ASSERT_TRUE(focus_control(1, "entry", "Code.*"));
    w.type(code);
    w.key("Return");
    ASSERT_NO_FATAL_FAILURE(set_up());
  }

  // The profile set-up that the service holds a new account back with, to its end and the
  // dashboard; `shots_` names the pictures of its steps.
  void set_up() {
    auto& w = *window_;
    ASSERT_TRUE(shows("/profile-setup"));
    // The steps come once the page has read the set-up's lists from the service; until then it
    // shows a spinner and its only control is the sign-out button (focus_control waits past it).
    // Identity: the sign-out button, the first and last names, then "Continue".
    ASSERT_TRUE(focus_control(2, "entry", "(First name|Prénom).*"));
    w.type("Alex");
    w.key("Tab");
    w.type("Typed");
    ASSERT_NO_FATAL_FAILURE(shot("01-identity"));
    w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(settled());

    // Places of practice: the country picker searches as one types; France, then "Continue"
    // after "Add a country", the practice language, "Back".
    ASSERT_TRUE(choose_country("France"));
    ASSERT_NO_FATAL_FAILURE(shot("02-places"));
    ASSERT_TRUE(focus_control(6, "push button", "Continue|Continuer"));
    w.key("Return");
    ASSERT_TRUE(settled());

    // Professions: the first toggle is the psychologist; then past the other four and "Back".
    ASSERT_TRUE(focus_control(2, ".*", "Psychologist|Psychologue"));
    w.key("space");
    ASSERT_NO_FATAL_FAILURE(shot("03-professions"));
    for (int i = 0; i < 6; ++i) w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(settled());

    // The approach (required): CBT, the first of seven, then past the others and "Back".
    ASSERT_TRUE(focus_control(2, ".*", "CBT|TCC"));
    w.key("space");
    ASSERT_NO_FATAL_FAILURE(shot("04-approach"));
    for (int i = 0; i < 8; ++i) w.key("Tab");
    w.key("Return");
    ASSERT_TRUE(settled());

    // Specialties are optional: the button reads "Skip" (five items, "Back", then it).
    ASSERT_NO_FATAL_FAILURE(shot("05-specialties"));
    ASSERT_TRUE(focus_control(8, "push button", "Skip|Passer"));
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
    ASSERT_NO_FATAL_FAILURE(shot("06-legal"));
    ASSERT_TRUE(focus_control(7, "check box", "I accept the applicable.*|J’accepte.*"));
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

// Pictures of every step of the set-up, of the settings pages it fills and of the legal review,
// in one language and theme, in build/screenshots/profile-setup/ (looked at by a person; the run
// checks each page was reached). An account the service holds back for its set-up signs in (the
// sign-up itself is the test above's), goes through the set-up, the settings pages and the
// review, and signs out through the side bar's menu. The controls on the way are found in the
// accessible tree by their names in that language.
struct Look {
  const char* language;
  bool dark;
  const char* settings;        // the side bar's entry
  const char* edit_profile;    // the overview's link to the practice profile
  const char* legal_documents; // the settings section
  const char* dashboard;       // the side bar's first entry
  const char* account_menu;    // the side bar's foot
  const char* sign_out;        // the menu's last item
};

void PrintTo(const Look& look, std::ostream* out) { *out << look.language << (look.dark ? " dark" : " light"); }

class ProfileSetupPictures : public ProfileSetupWindow, public ::testing::WithParamInterface<Look> {};

TEST_P(ProfileSetupPictures, EveryStepTheSettingsItFillsAndTheLegalReview) {
  const Look& look = GetParam();
  shots_ = std::string(look.language) + (look.dark ? "-dark" : "-light");
  // The documents at their first versions.
  service_->post("/__control/account/reset", Json::object());
  const std::string email = unique_email("pictured-" + std::string(look.language));
  const std::string password = "pictured-password-1";
  service_->post("/__control/web/users", {{"email", email}, {"password", password}, {"language", look.language},
                                          {"profile_setup_required", true}});
  auto& w = launch(look.language, look.dark, shots_);
  ASSERT_TRUE(shows("/auth/login"));
  w.focus();
  ASSERT_TRUE(click_on("entry", "Email"));
  w.type(email);
  w.key("Tab");
  w.type(password);
  w.key("Return");
  ASSERT_NO_FATAL_FAILURE(set_up());

  ASSERT_TRUE(opens("link", look.settings, "/settings"));
  ASSERT_NO_FATAL_FAILURE(shot("07-settings"));
  ASSERT_TRUE(opens("link", look.edit_profile, "/settings/practice-profile"));
  ASSERT_NO_FATAL_FAILURE(shot("08-practice-profile"));
  ASSERT_TRUE(opens("link", look.legal_documents, "/settings/legal-documents"));
  ASSERT_NO_FATAL_FAILURE(shot("09-legal-documents"));

  // A new version of the terms in force: the dashboard's first request leads to the review.
  service_->post("/__control/account/legal/bump", {{"code", "terms"}});
  ASSERT_TRUE(opens("link", look.dashboard, "/legal-review"));
  ASSERT_NO_FATAL_FAILURE(shot("10-legal-review"));

  // Signed out through the practitioner's menu at the side bar's foot.
  ASSERT_TRUE(click_on("push button|combo box|toggle button", look.account_menu));
  ASSERT_TRUE(click_on("menu item", look.sign_out));
  ASSERT_TRUE(shows("/auth/login"));
  std::cerr << "screenshots in " << screenshot_dir() << "\n";
}

constexpr Look kEnglish{"en", false, "Settings", "Edit profile", "Legal documents", "Dashboard",
                        "Account menu.*", "Logout"};
constexpr Look kFrench{"fr", false, "Paramètres", "Modifier le profil", "Documents juridiques",
                       "Tableau de bord", "Menu du compte.*", "Déconnexion"};
constexpr Look dark(Look look) {
  look.dark = true;
  return look;
}

// Each look costs the machine a minute and more: they run by name, by hand, e.g.
//   tests_app --gtest_also_run_disabled_tests --gtest_filter='DISABLED_Looks/ProfileSetupPictures.*/enDark'
INSTANTIATE_TEST_SUITE_P(DISABLED_Looks, ProfileSetupPictures,
                         ::testing::Values(kEnglish, dark(kEnglish), kFrench, dark(kFrench)),
                         [](const ::testing::TestParamInfo<Look>& info) {
                           return std::string(info.param.language) + (info.param.dark ? "Dark" : "Light");
                         });

}  // namespace
}  // namespace sarvo::testing::profile_setup_window
