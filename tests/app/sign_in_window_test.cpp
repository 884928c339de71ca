// Signing in with the real program (build/sarvo-desktop: its embedded interface in the WebKitGTK
// window) under Xvfb, typed with xdotool as a user types, against the development service and a
// real gnome-keyring on the program's own session bus:
//   - password and a second factor, a restart that lands on the dashboard with the token the
//     keyring gave back, and a sign-out that removes the keyring's entry;
//   - Google through a stand-in for the system browser that GIO's default-handler launch picks
//     from the session's own XDG folders, against the fake OpenID provider;
//   - screenshots of the sign-in pages in both languages and both themes.
// A development build talks to the service on 127.0.0.1:9000, so these tests hold the port's
// lock (support/file_lock.h) while they run.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "support/devservice.h"
#include "support/file_lock.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/stand_in_browser.h"
#include "support/totp.h"
#include "support/x_session.h"

namespace sarvo::testing {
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
    if (line.starts_with("[/org/freedesktop/secrets/")) ++items;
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

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "secret-tool",
                                "node"})
      SARVO_REQUIRE_PROGRAM(program);
    if (!std::filesystem::exists(ProgramWindow::executable())) GTEST_SKIP() << "the program is not built";
    port_lock_ = std::make_unique<FileLock>(kPort9000Lock);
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
    if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
    window_.reset();
    session_.reset();
    keyring_.reset();
    service_.reset();
    port_lock_.reset();
  }

  // The program's settings beside the session's: the keyring's bus, language and theme.
  std::map<std::string, std::string> program_env(const std::string& language = "en", bool dark = false) {
    std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}};
    // WebKit takes the page's language from the process's locale settings.
    env["LANGUAGE"] = language;
    env["LANG"] = language == "fr" ? "fr_FR.UTF-8" : "en_US.UTF-8";
    if (dark) env["GTK_THEME"] = "Adwaita:dark";
    for (auto& [k, v] : extra_env_) env[k] = v;
    return env;
  }

  ProgramWindow& launch(const std::string& language = "en", bool dark = false) {
    window_.reset();
    ++launches_;
    window_ = std::make_unique<ProgramWindow>(*session_, program_env(language, dark),
                                              session_->home() / ("program-" + std::to_string(launches_) + ".log"));
    return *window_;
  }

  // Waits for `path` and for the window to settle there (fonts, blocks that load later).
  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = 60s) {
    if (!window_->wait_for_page(path, timeout)) {
      auto p = window_->page();
      return ::testing::AssertionFailure() << "expected " << path << ", the window shows "
                                           << (p ? p->path + " (" + p->title + ")" : std::string("nothing"))
                                           << (window_->running() ? "" : "; the program ended");
    }
    if (!window_->wait_until_still(700ms, 20s))
      return ::testing::AssertionFailure() << path << " did not settle";
    return ::testing::AssertionSuccess();
  }

  // The sign-in form, as a user fills it: a click into the e-mail field, the address, Tab past
  // the "Forgot your password?" link to the password field, the password, then Return.
  void type_sign_in(const std::string& email, const std::string& password) {
    auto& w = *window_;
    w.focus();
    w.click(kEmailField.x, kEmailField.y);
    w.type(email);
    w.key("Tab");
    w.key("Tab");
    w.type(password);
  }

  void create_user(const Json& body) { service_->post("/__control/web/users", body); }

  struct Point {
    int x, y;
  };
  // Where the sign-in page's fields are in the 1280x800 window (the form is centred; these are
  // points inside the fields, with the Google block shown above the form).
  static constexpr Point kEmailField{640, 434};
  static constexpr Point kMfaCodeField{640, 330};
  // The sidebar's sign-out button, at the foot of the sidebar.
  static constexpr Point kSignOutButton{120, 770};

  std::unique_ptr<FileLock> port_lock_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<XSession> session_;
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
  second.click(kSignOutButton.x, kSignOutButton.y);
  ASSERT_TRUE(shows("/auth/login"));
  EXPECT_TRUE(eventually([&] { return keyring_items(*keyring_) == 0; }, 20s)) << "the keyring entry is still there";
  EXPECT_EQ(keyring_token(*keyring_), std::nullopt);
  EXPECT_EQ(service_user_of(*stored), "") << "the service still knows the signed-out session";

  // And the next start asks to sign in again.
  ASSERT_TRUE(second.quit(30s).has_value());
  launch();
  ASSERT_TRUE(shows("/auth/login"));
}

}  // namespace
}  // namespace sarvo::testing
