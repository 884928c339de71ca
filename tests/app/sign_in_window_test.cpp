// Signing in with the real program (build/sarvo-desktop: its embedded interface in the WebKitGTK
// window) under Xvfb, typed with xdotool as a user types, against the development service and a
// real gnome-keyring on the program's own session bus:
//   - password and a second factor, a restart that lands on the dashboard with the token the
//     keyring gave back, and a sign-out that removes the keyring's entry;
//   - Google through a stand-in for the system browser that GIO's default-handler launch picks
//     from the session's own XDG folders, against the fake OpenID provider;
//   - screenshots of the sign-in pages in both languages and both themes.
// A development build talks to the service on 127.0.0.1:9000: each test takes that port in a
// network namespace of its own where it may, else under the port's lock (support/fixed_port.h).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <random>
#include <sstream>

#include "support/accessible_page.h"
#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/window_assertions.h"
#include "support/stand_in_browser.h"
#include "support/totp.h"
#include "support/x_session.h"

namespace sarvo::testing::sign_in_window {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOrigin = "http://127.0.0.1:9000";
// The keyring item of the origin's session token: the credential's target name.
const std::string kTarget = std::string(kOrigin) + ".app.korvane.desktop.session.v1";

std::filesystem::path screenshot_dir() {
  auto dir = std::filesystem::path(SARVO_BINARY_DIR) / "screenshots" / "sign-in";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string random_base32(std::size_t length) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[device() % 32];
  return out;
}

std::string unique_email(const std::string& who) {
  std::random_device device;
  return who + "-" + std::to_string(device() % 1000000) + "@sarvo.test";
}

// The session token the keyring holds for the origin: the credential blob is the token in
// UTF-16 little-endian code units. nullopt when there is no entry.
std::optional<std::string> keyring_token(const KeyringService& keyring) {
  TempDir dir;
  auto env = keyring.environment();
  ChildProcess lookup({"secret-tool", "lookup", "target", kTarget}, env, dir.path() / "lookup.out");
  auto status = lookup.wait_for(30s);
  if (!status || *status != 0) return std::nullopt;
  std::ifstream in(dir.path() / "lookup.out", std::ios::binary);
  std::string blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (blob.empty()) return std::nullopt;
  std::string token;
  for (std::size_t i = 0; i + 1 < blob.size(); i += 2) {
    if (blob[i + 1] != 0) return "<not an ASCII UTF-16 text>";
    token += blob[i];
  }
  return token;
}

// Every item of the keyring that names the origin's credential, as secret-tool lists them.
int keyring_items(const KeyringService& keyring) {
  TempDir dir;
  ChildProcess search({"secret-tool", "search", "--all", "target", kTarget}, keyring.environment(),
                      dir.path() / "search.out");
  if (!search.wait_for(30s)) return -1;
  std::ifstream in(dir.path() / "search.out");
  std::string line;
  int items = 0;
  while (std::getline(in, line))
    if (line.starts_with("[/") && line.ends_with("]")) ++items;  // "[/1]": the item's path in its collection
  return items;
}

// The user the service says a session token belongs to ("" when it names no signed-in user).
std::string service_user_of(const std::string& token) {
  auto r = http_request("GET", std::string(kOrigin) + "/_allauth/app/v1/auth/session", "", "application/json",
                        {"X-Session-Token: " + token});
  auto body = parse_json(r.body);
  if (r.status != 200 || !body) return "";
  return body->value("/data/user/email"_json_pointer, std::string());
}

// Points inside the controls a user clicks, in the 1280x800 window: the sign-in pages centre
// their form to the right of the layout's side panel (the Google block shown above the form).
struct Point {
  int x, y;
};
constexpr Point kEmailField{896, 399};
constexpr Point kGoogleButton{896, 285};
constexpr Point kMfaCodeField{896, 400};
// "Download codes (.txt)" on the authenticator set-up's recovery codes view.
constexpr Point kDownloadCodesButton{896, 584};
// The sign-in form's focus order after the password field: "Forgot your password?", "Sign in",
// then the "Sign up" link below the form.
constexpr int kTabsFromPasswordToSignUp = 3;
// The practitioner's menu at the foot of the sidebar, and its "Logout" entry above it.
constexpr Point kUserMenuButton{120, 765};
constexpr Point kLogoutEntry{72, 715};

// Opens the practitioner's menu and presses "Logout" once the open menu has been drawn.
void sign_out_from_menu(ProgramWindow& window) {
  auto before = window.pixels();
  window.click(kUserMenuButton.x, kUserMenuButton.y);
  eventually([&] { return window.pixels() != before; }, 10s);
  window.wait_until_still(300ms, 10s);
  window.click(kLogoutEntry.x, kLogoutEntry.y);
}

// The processes of a process group (the started command's), read from /proc.
std::vector<std::string> group_members(int group) {
  std::vector<std::string> out;
  for (auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") out.push_back(name + " " + line.substr(0, close + 1));
  }
  return out;
}

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "secret-tool",
                                "node"})
      SARVO_REQUIRE_PROGRAM(program);
    if (!std::filesystem::exists(ProgramWindow::executable())) GTEST_SKIP() << "the program is not built";
    port_ = std::make_unique<FixedPort9000>();
    start_provider();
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
    // On a failure the window as it was, and the program's output, for the report.
    if (HasFailure() && window_ && window_->running()) {
      auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failure.png";
      if (window_->screenshot(screenshot_dir() / name))
        std::cerr << "screenshot of the failure: " << (screenshot_dir() / name) << "\n";
    }
    if (HasFailure() && window_ && window_->running() && a11y_) std::cerr << "accessible tree:\n" << a11y_->describe() << "\n";
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    a11y_.reset();
    session_.reset();
    keyring_.reset();
    service_.reset();
    provider_.reset();
    for (auto& [name, value] : provider_env_) unsetenv(name.c_str());
    port_.reset();
  }

  // The fake OpenID provider as a service (build/sarvo-fake-oidc), signing in kGoogleEmail; the
  // service (started after it, with the test's environment) and the program both point at it.
  void start_provider() {
    auto binary = std::filesystem::path(SARVO_BINARY_DIR) / "sarvo-fake-oidc";
    if (!std::filesystem::exists(binary)) return;  // the Google test says so
    auto port_file = provider_dir_.path() / "port";
    provider_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{binary.string(), "--port-file", port_file.string(), "--email", kGoogleEmail,
                                 "--subject", kGoogleSubject},
        std::map<std::string, std::string>{}, provider_dir_.path() / "provider.log");
    int port = 0;
    ASSERT_TRUE(eventually(
        [&] {
          std::ifstream in(port_file);
          return static_cast<bool>(in >> port) && port > 0;
        },
        30s))
        << provider_->output();
    provider_url_ = "http://127.0.0.1:" + std::to_string(port);
    provider_env_ = {{"SARVO_DEV_GOOGLE_PROVIDER", provider_url_},
                     {"SARVO_DEV_GOOGLE_CLIENT_ID", kGoogleClientId},
                     {"SARVO_DEV_GOOGLE_CLIENT_SECRET", kGoogleClientSecret}};
    for (auto& [name, value] : provider_env_) setenv(name.c_str(), value.c_str(), 1);
  }

  // The program's settings beside the session's: the keyring's bus, language and theme.
  std::map<std::string, std::string> program_env(const std::string& language = "en", bool dark = false) {
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}};
    // WebKit takes the page's language from the process's language settings (a first start
    // follows it; later ones keep what the interface stored), the theme from GTK's.
    env["LANGUAGE"] = language;
    if (dark) env["GTK_THEME"] = "Adwaita:dark";
    for (auto& [k, v] : provider_env_) env[k] = v;
    for (auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }

  // `command`: started some other way (AccessibilityBus::program_command(), for a test that reads
  // the window's accessible tree).
  ProgramWindow& launch(const std::string& language = "en", bool dark = false, std::vector<std::string> command = {}) {
    window_.reset();
    ++launches_;
    window_ = std::make_unique<ProgramWindow>(*session_, program_env(language, dark),
                                              session_->home() / ("program-" + std::to_string(launches_) + ".log"),
                                              std::move(command));
    return *window_;
  }

  // Waits for `path` and for the window to settle there (fonts, blocks that load later).
  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    return shows_settled(*window_, path, timeout);
  }

  // The sign-in form, as a user fills it: a click into the e-mail field, the address, Tab to the
  // password field, the password (the caller presses Return or moves on).
  void type_sign_in(const std::string& email, const std::string& password) {
    auto& w = *window_;
    w.focus();
    w.click(kEmailField.x, kEmailField.y);
    w.type(email);
    w.key("Tab");
    w.type(password);
  }

  void create_user(const Json& body) { service_->post("/__control/web/users", body); }


  static constexpr const char* kGoogleEmail = "google.user@sarvo.test";
  static constexpr const char* kGoogleSubject = "104857600000000000001";
  // The fake provider's own desktop client (support/fake_oidc_provider.h).
  static constexpr const char* kGoogleClientId =
      "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
  static constexpr const char* kGoogleClientSecret = "stand-in-provider-secret-not-a-credential";

  std::unique_ptr<FixedPort9000> port_;
  TempDir provider_dir_;
  std::unique_ptr<ChildProcess> provider_;
  std::string provider_url_;
  std::map<std::string, std::string> provider_env_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<AccessibilityBus> a11y_;  // for the tests that read the window's accessible tree
  std::unique_ptr<ProgramWindow> window_;
  std::map<std::string, std::string> extra_env_;
  int launches_ = 0;
};

TEST(TotpCodes, MatchThePublishedVectors) {
  // RFC 6238's SHA-1 vectors (the key "12345678901234567890"), cut to six digits.
  const std::string key = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  struct Case {
    long long seconds;
    const char* code;
  };
  for (auto c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1234567890, "005924"},
                 Case{2000000000, "279037"}}) {
    auto at = std::chrono::system_clock::time_point(std::chrono::seconds(c.seconds));
    EXPECT_EQ(totp_code(key, at), std::optional<std::string>(c.code)) << c.seconds;
  }
  EXPECT_EQ(totp_code("not base32!"), std::nullopt);
}

TEST_F(SignInWindow, PasswordAndSecondFactorSurviveARestartAndSignOutRemovesTheStoredToken) {
  const std::string email = unique_email("typed");
  const std::string password = "typed-in-password-1";
  const std::string secret = random_base32(32);
  create_user({{"email", email}, {"password", password}, {"first_name", "Typed"}, {"last_name", "User"},
               {"totp_secret", secret}, {"email_verified", true}});
  ASSERT_EQ(keyring_items(*keyring_), 0);

  auto& first = launch();
  ASSERT_TRUE(shows("/auth/login"));
  type_sign_in(email, password);
  first.key("Return");
  ASSERT_TRUE(shows("/auth/mfa"));
  // The session token of the pending sign-in is stored at once, before the second factor.
  EXPECT_TRUE(eventually([&] { return keyring_token(*keyring_).has_value(); }, 20s));

  // A code with a few seconds left in its step, so the service still takes it when it arrives.
  if (totp_time_left() < 5s) std::this_thread::sleep_for(totp_time_left() + 200ms);
  auto code = totp_code(secret);
  ASSERT_TRUE(code.has_value());
  first.click(kMfaCodeField.x, kMfaCodeField.y);
  first.type(*code);
  first.key("Return");
  ASSERT_TRUE(shows("/dashboard"));

  auto stored = keyring_token(*keyring_);
  ASSERT_TRUE(stored.has_value()) << "no keyring entry after signing in";
  EXPECT_EQ(keyring_items(*keyring_), 1);
  EXPECT_EQ(service_user_of(*stored), email) << "the stored token is not the signed-in session";

  // Quit as the system asks a program to, then start again: the dashboard comes without the
  // sign-in page, with the token the keyring gave back.
  auto status = first.quit(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not quit";
  EXPECT_EQ(*status, 0);
  auto& second = launch();
  ASSERT_TRUE(shows("/dashboard"));
  for (auto& page : second.pages()) EXPECT_NE(page.path, "/auth/login") << "the restart showed the sign-in page";
  EXPECT_EQ(keyring_token(*keyring_), stored) << "the restart changed the stored token";

  // Sign out from the sidebar: the service ends the session and the keyring entry is gone.
  second.focus();
  sign_out_from_menu(second);
  ASSERT_TRUE(shows("/auth/login"));
  EXPECT_TRUE(eventually([&] { return keyring_items(*keyring_) == 0; }, 20s)) << "the keyring entry is still there";
  EXPECT_EQ(keyring_token(*keyring_), std::nullopt);
  EXPECT_EQ(service_user_of(*stored), "") << "the service still knows the signed-out session";

  // And the next start asks to sign in again.
  ASSERT_TRUE(second.quit(30s).has_value());
  launch();
  ASSERT_TRUE(shows("/auth/login"));
}


TEST_F(SignInWindow, GoogleSignsInThroughTheSystemBrowserAndTheLoopbackCallback) {
  if (!provider_) {
    if (services_required()) FAIL() << "build/sarvo-fake-oidc is not built";
    GTEST_SKIP() << "build/sarvo-fake-oidc is not built";
  }
  // A practitioner whose account is linked to the provider's account.
  create_user({{"email", kGoogleEmail}, {"password", "google-user-password"}, {"first_name", "Gail"},
               {"last_name", "Google"}, {"email_verified", true},
               {"google", {{"sub", kGoogleSubject}, {"email", kGoogleEmail}}}});
  auto env = session_->env();
  StandInBrowser browser(env.at("XDG_CONFIG_HOME"), env.at("XDG_DATA_HOME"));

  auto& w = launch();
  ASSERT_TRUE(shows("/auth/login"));
  w.focus();
  w.click(kGoogleButton.x, kGoogleButton.y);

  // The program handed the authorization address to the default handler, which followed it to
  // the provider and came back to the program's loopback listener.
  ASSERT_TRUE(browser.wait_for("callback", 1, 60s) || browser.wait_for("error", 1, 0ms)) << browser.log_text();
  auto opened = browser.opened();
  ASSERT_EQ(opened.size(), 1u) << browser.log_text();
  EXPECT_TRUE(opened[0].starts_with(provider_url_ + "/o/oauth2/v2/auth?")) << opened[0];
  for (const char* parameter : {"code_challenge=", "code_challenge_method=S256", "state=", "nonce=",
                                "redirect_uri=http%3A%2F%2F127.0.0.1%3A"})
    EXPECT_NE(opened[0].find(parameter), std::string::npos) << parameter << " in " << opened[0];
  Json callback;
  for (auto& step : browser.steps())
    if (step.value("step", "") == "callback") callback = step;
  ASSERT_TRUE(callback.is_object()) << browser.log_text();
  EXPECT_EQ(callback.value("status", 0), 200) << browser.log_text();
  // The acknowledgement page in the interface's language.
  EXPECT_NE(callback.value("body", "").find("Return to Sarvo"), std::string::npos) << callback.dump();

  ASSERT_TRUE(shows("/dashboard"));
  auto stored = keyring_token(*keyring_);
  ASSERT_TRUE(stored.has_value()) << "no keyring entry after the Google sign-in";
  EXPECT_EQ(service_user_of(*stored), kGoogleEmail);
  // The browser came once; nothing opened it again.
  EXPECT_EQ(browser.opened().size(), 1u) << browser.log_text();
}

// The sign-in, second-factor and registration pages as the real window shows them, in both
// languages and both themes. The pictures land in build/screenshots/sign-in/ to be looked at;
// the test checks that each page was reached and gave a picture. It launches the program ten
// times for pictures a person looks at, so it runs by hand: --gtest_also_run_disabled_tests.
TEST_F(SignInWindow, DISABLED_ScreenshotsOfTheSignInPagesInBothLanguagesAndThemes) {
  const std::string email = unique_email("pictured");
  const std::string password = "pictured-password-1";
  create_user({{"email", email}, {"password", password}, {"totp_secret", random_base32(32)},
               {"email_verified", true}});
  const std::string speaker = unique_email("francophone");
  const std::string speaker_password = "francophone-password-1";
  create_user({{"email", speaker}, {"password", speaker_password}, {"language", "fr"}, {"first_name", "Fanny"},
               {"last_name", "Français"}, {"email_verified", true}});
  auto dir = screenshot_dir();
  for (std::string language : {"en", "fr"}) {
    for (bool dark : {false, true}) {
      std::string suffix = language + (dark ? "-dark" : "-light");
      SCOPED_TRACE(suffix);
      // A first start in each language: the interface keeps the language it started with.
      extra_env_ = {{"XDG_DATA_HOME", (session_->home() / ("data-" + suffix)).string()},
                    {"XDG_CACHE_HOME", (session_->home() / ("cache-" + suffix)).string()}};
      service_->end_sessions();
      if (language != "en") {
        // The language of a signed-out window is the one the interface last kept: it takes the
        // account's at a sign-in. (The process's language would need that locale installed.)
        auto& w = launch(language, dark);
        ASSERT_TRUE(shows("/auth/login"));
        type_sign_in(speaker, speaker_password);
        w.key("Return");
        ASSERT_TRUE(shows("/dashboard"));
        w.focus();
        sign_out_from_menu(w);
        ASSERT_TRUE(shows("/auth/login"));
        ASSERT_TRUE(w.quit(30s).has_value());
      }

      auto& w = launch(language, dark);
      ASSERT_TRUE(shows("/auth/login"));
      EXPECT_TRUE(w.screenshot(dir / ("login-" + suffix + ".png")));
      type_sign_in(email, password);
      w.key("Return");
      ASSERT_TRUE(shows("/auth/mfa"));
      EXPECT_TRUE(w.screenshot(dir / ("mfa-" + suffix + ".png")));
      ASSERT_TRUE(w.quit(30s).has_value());

      // The registration page through the sign-in page's "Sign up" link.
      service_->end_sessions();
      auto& again = launch(language, dark);
      ASSERT_TRUE(shows("/auth/login"));
      type_sign_in(email, password);
      for (int i = 0; i < kTabsFromPasswordToSignUp; ++i) again.key("Tab");
      again.key("Return");
      ASSERT_TRUE(shows("/auth/register"));
      EXPECT_TRUE(again.screenshot(dir / ("register-" + suffix + ".png")));
      ASSERT_TRUE(again.quit(30s).has_value());
    }
  }
  std::cerr << "screenshots in " << dir << "\n";
}

// Setting up an authenticator to its end in the window: the QR image read off the screen gives
// the key, its code activates it, and "Download codes (.txt)" saves the recovery codes where
// the user says in the save dialog.
TEST_F(SignInWindow, RecoveryCodesAreSavedThroughTheSaveDialog) {
  for (const char* program : {"convert", "zbarimg", "gdbus"}) SARVO_REQUIRE_PROGRAM(program);
  if (!std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
    if (services_required()) FAIL() << "at-spi2-core is not installed";
    GTEST_SKIP() << "at-spi2-core is not installed";
  }
  const std::string email = unique_email("enrolling");
  const std::string password = "enrolling-password-1";
  create_user({{"email", email}, {"password", password}, {"email_verified", true}});
  // The service asks this practitioner to set up a second factor first.
  service_->inject({{"method", "GET"}, {"pathPrefix", "/api/accounts/me/"}, {"status", 403},
                    {"body", {{"code", "mfa_setup_required"}, {"message", "Set up two-factor authentication."}}}});

  // The save dialog is answered where its own accessible tree puts its name field.
  a11y_ = std::make_unique<AccessibilityBus>(*session_, keyring_->bus_address());
  auto& w = launch("en", false, AccessibilityBus::program_command());
  ASSERT_TRUE(shows("/auth/login"));
  type_sign_in(email, password);
  w.key("Return");
  ASSERT_TRUE(shows("/auth/mfa-setup"));
  // The page draws the QR image once it has made it from the key the service sent, which a loaded
  // machine may finish after the rest of the page has stood still: read the screen until it shows.
  auto screen = session_->home() / "setup.png";
  std::string scanned;
  std::size_t at = std::string::npos;
  ASSERT_TRUE(eventually([&] {
    if (!w.screenshot(screen)) return false;
    // Twice the size, as a phone's camera sees more pixels per module than the screen has.
    if (std::system(("convert " + screen.string() + " -filter point -resize 200% " + screen.string()).c_str()) != 0) return false;
    scanned = session_->run("zbarimg -q --raw " + screen.string());
    at = scanned.find("secret=");
    return at != std::string::npos;
  }, 20s)) << "the QR image does not scan: " << scanned;
  std::string secret = scanned.substr(at + 7, scanned.find_first_of("&\n", at + 7) - at - 7);

  // The sign-out button, then the code field.
  if (totp_time_left() < 5s) std::this_thread::sleep_for(totp_time_left() + 200ms);
  w.key("Tab");
  w.key("Tab");
  w.type(*totp_code(secret));
  // The codes come on the same page (same address and title): they show once the page has had
  // them from the service and has drawn something other than the form, and then stood still.
  auto codes_served = [&] {
    for (const auto& r : service_->get("/__control/requests"))
      if (r.value("method", std::string()) == "GET" && r.value("status", 0) == 200 &&
          r.value("path", std::string()).ends_with("/account/authenticators/recovery-codes"))
        return true;
    return false;
  };
  w.wait_until_still(300ms, 5s);
  auto form = w.pixels();
  w.key("Return");
  ASSERT_TRUE(eventually(codes_served, 30s)) << "the page never asked for the recovery codes";
  ASSERT_TRUE(eventually([&] { return w.pixels() != form; }, 20s));
  ASSERT_TRUE(shows("/auth/mfa-setup"));
  ASSERT_TRUE(w.screenshot(screenshot_dir() / "recovery-codes-en-light.png"));

  auto saved = session_->home() / "kept" / "my-codes.txt";
  std::filesystem::create_directories(saved.parent_path());
  w.click(kDownloadCodesButton.x, kDownloadCodesButton.y);
  ASSERT_TRUE(a11y_->answer_save_dialog(w, saved, 30s)) << "no save dialog with a name field appeared";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(saved) && std::filesystem::file_size(saved) > 0; }, 20s))
      << "nothing was saved";
  std::this_thread::sleep_for(300ms);
  std::ifstream in(saved);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "Sarvo — Recovery Codes");
  EXPECT_TRUE(lines[1].starts_with("Generated: ")) << lines[1];
  EXPECT_EQ(lines[3], "Each code can only be used once.");
  // The codes are the account's unused recovery codes, one per line.
  auto token = keyring_token(*keyring_);
  ASSERT_TRUE(token.has_value());
  auto reply = http_request("GET", std::string(kOrigin) + "/_allauth/app/v1/account/authenticators/recovery-codes", "",
                            "application/json", {"X-Session-Token: " + *token});
  auto body = parse_json(reply.body);
  ASSERT_TRUE(body && reply.status == 200) << reply.status << " " << reply.body;
  std::vector<std::string> codes(lines.begin() + 5, lines.end());
  EXPECT_EQ(codes, body->at("/data/unused_codes"_json_pointer).get<std::vector<std::string>>());
  // The window still shows the interface (the download never replaced the page).
  EXPECT_EQ(w.page()->path, "/auth/mfa-setup");
}

// The run command on a machine without a session bus: it gives the program a bus and an
// unlocked keyring of its own, so that the sign-in works and its token is kept for the next run.
TEST(RunCommandWindow, SignsInWithoutASessionBusAndKeepsTheTokenForTheNextRun) {
  for (const char* program : {"Xvfb", "dbus-run-session", "gnome-keyring-daemon", "xdotool", "node"})
    SARVO_REQUIRE_PROGRAM(program);
  if (!std::filesystem::exists(ProgramWindow::executable())) GTEST_SKIP() << "the program is not built";
  FixedPort9000 port;
  XSession session;
  // No session bus: an empty address, and none in the runtime folder.
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", ""}};
  std::vector<std::string> command{"bash", std::string(SARVO_SOURCE_DIR) + "/scripts/run-program.sh"};
  auto keyring_home = session.home() / ".local/share/sarvo-dev-keyring";
  {
    ProgramWindow first(session, env, session.home() / "run-1.log", command);
    int group = first.pid();
    ASSERT_TRUE(first.wait_for_page("/auth/login", 90s)) << first.output();
    ASSERT_TRUE(first.wait_until_still(700ms, 20s));
    first.focus();
    first.click(kEmailField.x, kEmailField.y);
    first.type("practitioner@sarvo.test");
    first.key("Tab");
    first.type("sarvo-dev-password");
    first.key("Return");
    ASSERT_TRUE(first.wait_for_page("/dashboard", 60s)) << first.output();
    auto status = first.quit(30s);
    ASSERT_TRUE(status.has_value()) << first.output();
    EXPECT_EQ(*status, 0) << first.output();
    // Nothing of the run is left behind: its keyring, bus and service ended with it.
    EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }, 10s))
        << ::testing::PrintToString(group_members(group));
  }
  ASSERT_TRUE(std::filesystem::exists(keyring_home / "password"));
  auto perms = std::filesystem::status(keyring_home / "password").permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  EXPECT_TRUE(std::filesystem::exists(keyring_home / "keyrings")) << "the keyring kept no files";
  // The token is in the keyring's files: a keyring started on them with the kept password has it.
  {
    std::string script =
        "gnome-keyring-daemon --foreground --unlock --components=secrets <\"$KEYRING/password\" >/dev/null 2>&1 & "
        "k=$!; gdbus wait --session --timeout 10 org.freedesktop.secrets && secret-tool lookup target '" +
        kTarget + "' | tr -d '\\000'; echo; kill $k; wait $k";
    auto check_env = session.env();
    check_env["KEYRING"] = keyring_home.string();
    check_env["XDG_DATA_HOME"] = keyring_home.string();
    TempDir out;
    ChildProcess check({"dbus-run-session", "--", "sh", "-c", script}, check_env, out.path() / "check.log");
    ASSERT_TRUE(check.wait_for(60s).has_value());
    auto text = check.output();
    // The last line: the token as the program stored it (its UTF-16 zeros taken out).
    auto token = text.substr(0, text.find_last_not_of('\n') + 1);
    token = token.substr(token.find_last_of('\n') + 1);
    EXPECT_GE(token.size(), 16u) << "no token in the kept keyring: " << text;
  }
  // The next run reads the keyring without a failure. The development service keeps its sessions
  // in memory only, so after its own restart it no longer knows the token and the program asks
  // to sign in again (within one run of the service, a restart of the program stays signed in:
  // SignInWindow.PasswordAndSecondFactorSurviveARestartAndSignOutRemovesTheStoredToken).
  {
    ProgramWindow second(session, env, session.home() / "run-2.log", command);
    int group = second.pid();
    ASSERT_TRUE(second.wait_for_page("/auth/login", 90s)) << second.output();
    auto status = second.quit(30s);
    ASSERT_TRUE(status.has_value()) << second.output();
    EXPECT_EQ(*status, 0) << second.output();
    EXPECT_TRUE(eventually([&] { return group_members(group).empty(); }, 10s))
        << ::testing::PrintToString(group_members(group));
  }
}

}  // namespace
}  // namespace sarvo::testing::sign_in_window
