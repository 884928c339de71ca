// A development build signs in with Google against the stand-in provider named by its
// environment, and the development service accepts the ID token that sign-in yields; a release
// build ignores the setting.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <future>
#include <map>

#include "bridge/plugin.h"
#include "build_settings.h"
#include "google_oauth/google_oauth.h"
#include "google_oauth/plugin.h"
#include "google_oauth/provider.h"
#include "google_oauth/sign_in_fixture.h"
#include "support/app_fixture.h"
#include "support/devservice.h"
#include "support/fake_browser.h"
#include "support/fake_oidc_provider.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace sarvo::google_oauth {
namespace {

using sarvo::testing::FakeOidcProvider;

// The kind of build, the environment and the base settings are all arguments, so a single test
// binary can check the release and the development behaviour.
TEST(DevelopmentProvider, OnlyADevelopmentBuildWithTheSettingLeavesGoogle) {
  GoogleProviderSettings base = GoogleProviderSettings::production();
  // Values that differ from those in the environments below, so a result shows whether its client
  // came from the build or from a variable.
  base.client_id = "build-client.apps.googleusercontent.com";
  base.client_secret = "build-secret";
  struct Case {
    const char* name;
    bool development;
    std::map<std::string, std::string> env;
    // Whether settings are returned at all. Where this is false the three strings after it are
    // left empty and not compared.
    bool overridden;
    std::string issuer, client_id, client_secret;
  };
  const std::vector<Case> cases = {
      {"release build", false, {{"SARVO_DEV_GOOGLE_PROVIDER", "http://127.0.0.1:4000"}, {"SARVO_DEV_GOOGLE_CLIENT_ID", "x"}}, false},
      {"development build without the setting", true, {{"SARVO_DEV_GOOGLE_CLIENT_ID", "x"}}, false},
      {"empty setting", true, {{"SARVO_DEV_GOOGLE_PROVIDER", ""}}, false},
      {"provider only: the build's client", true, {{"SARVO_DEV_GOOGLE_PROVIDER", "http://127.0.0.1:4000/"}}, true,
       "http://127.0.0.1:4000", base.client_id, base.client_secret},
      {"provider and its client", true,
       {{"SARVO_DEV_GOOGLE_PROVIDER", "http://127.0.0.1:4000"},
        {"SARVO_DEV_GOOGLE_CLIENT_ID", "dev.apps.googleusercontent.com"},
        {"SARVO_DEV_GOOGLE_CLIENT_SECRET", "dev-secret"}},
       true, "http://127.0.0.1:4000", "dev.apps.googleusercontent.com", "dev-secret"},
  };
  for (const auto& c : cases) {
    // Follows the contract of getenv: null for a missing name, otherwise a pointer that stays
    // valid while the case exists. A variable set to an empty string is therefore distinct from a
    // missing one.
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    auto settings = development_provider(c.development, env, base);
    ASSERT_EQ(settings.has_value(), c.overridden) << c.name;
    if (!settings) continue;
    EXPECT_EQ(settings->issuer, c.issuer) << c.name;
    // The three addresses are derived from the issuer, so one variable moves the whole sign-in to
    // the other provider.
    EXPECT_EQ(settings->authorization_endpoint, c.issuer + "/o/oauth2/v2/auth") << c.name;
    EXPECT_EQ(settings->token_endpoint, c.issuer + "/token") << c.name;
    EXPECT_EQ(settings->jwks_uri, c.issuer + "/oauth2/v3/certs") << c.name;
    // The issuer in these cases is plain http on loopback, which this flag has to allow.
    EXPECT_TRUE(settings->allow_loopback_http) << c.name;
    EXPECT_EQ(settings->client_id, c.client_id) << c.name;
    EXPECT_EQ(settings->client_secret, c.client_secret) << c.name;
  }
}

// Sets environment variables for the length of a test.
class ScopedEnv {
 public:
  // The old value is copied before setenv runs, because the pointer from getenv may not survive
  // the change. An empty optional records that the variable did not exist, which is different from
  // an empty value.
  void set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  // Restores in reverse, so a name set twice ends at its first value: with A in place, setting B
  // and then C saves A and B, and undoing puts back B, then A.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
      else unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The provider as its own program, the program's sign-in configured only by the environment, and
// the development service verifying the resulting ID token against that provider.
TEST(DevelopmentProvider, GoogleSignInThroughTheProviderServiceSignsInOnTheDevelopmentService) {
  if (!config::build::development_build) GTEST_SKIP() << "a release build ignores the setting";
  SARVO_REQUIRE_PROGRAM("node");
  sarvo::testing::TempDir dir;
  auto port_file = dir.path() / "oidc-port";
  sarvo::testing::ChildProcess oidc({std::string(SARVO_BINARY_DIR) + "/sarvo-fake-oidc", "--port-file", port_file.string(),
                                     "--email", "new.practitioner@example.org"},
                                    {}, dir.path() / "oidc.log");
  int port = 0;
  // The provider chooses its port and writes it to a file that may not exist or may still be
  // empty, so the file is opened afresh on each try until it yields a positive number. On a
  // timeout the program's output is printed.
  ASSERT_TRUE(sarvo::testing::eventually([&] {
    std::ifstream in(port_file);
    return static_cast<bool>(in >> port) && port > 0;
  }, std::chrono::seconds(15))) << oidc.output();
  std::string issuer = "http://127.0.0.1:" + std::to_string(port);

  // Declared before the service, the app fixture and the plugin, so it is destroyed after them and
  // the variables hold for as long as they live. The variables must be set before the service
  // starts and before plugin.setup runs.
  ScopedEnv env;
  env.set("SARVO_DEV_GOOGLE_PROVIDER", issuer);
  env.set("SARVO_DEV_GOOGLE_CLIENT_ID", FakeOidcProvider::client_id);
  env.set("SARVO_DEV_GOOGLE_CLIENT_SECRET", FakeOidcProvider::client_secret);
  sarvo::testing::DevService service;  // started with this environment

  sarvo::testing::AppFixture fx;
  app::Plugin plugin = google_oauth_plugin_init();
  plugin.setup(fx.app);
  // The lookup works only after setup. Checking the issuer here shows that the environment took
  // effect before an attempt is started.
  auto* state = fx.app.state<GoogleOAuth>();
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->provider().issuer, issuer);
  sarvo::testing::FakeBrowser browser(fx.shell, sarvo::testing::FakeBrowser::Mode::Follow);

  // Runs one command and blocks until its result arrives. The promise is shared because it cannot
  // be copied itself, and sharing keeps it alive for a callback that runs late.
  auto run = [&](const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    app::dispatch_command(plugin.commands, fx.runtime, fx.request(name, std::move(args)),
                          [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // After 30 seconds without a result the attempt is cancelled, so that the command can end
      // and its error be reported by the caller's assertion. The wait that follows has no limit
      // and relies on that cancellation.
      cancel_pending_attempt_on_shutdown(*state);
      future.wait();
    }
    return future.get();
  };
  // Signing in takes two commands joined by the attempt id: start opens the attempt, and wait
  // returns its outcome with the ID token. The client id given here is the one set in the
  // environment above.
  auto started = run("google_oauth_start",
                     Json{{"attemptId", testing::kAttempt},
                          {"apiOrigin", "https://sarvo.example"},
                          {"clientId", FakeOidcProvider::client_id},
                          {"callbackPage", {{"locale", "en"}, {"title", "Signed in"}, {"message", "You can return to Sarvo."}}}});
  ASSERT_TRUE(started.has_value()) << testing::error_of(started);
  auto result = run("google_oauth_wait", Json{{"attemptId", testing::kAttempt}});
  ASSERT_TRUE(result.has_value()) << testing::error_of(result);
  std::string id_token = std::get<Json>(*result).at("idToken").get<std::string>();

  // Does not judge the status itself, since both answers expected below are error codes.
  auto post = [&](const std::string& path, const Json& body) {
    return sarvo::testing::http_request("POST", service.base_url() + "/_allauth/app/v1" + path, body.dump());
  };
  // A new account: the service asks for the provider sign-up, with the provider's address.
  auto first = post("/auth/provider/token", Json{{"provider", "google"},
                                                 {"process", "login"},
                                                 {"token", {{"client_id", FakeOidcProvider::client_id}, {"id_token", id_token}}}});
  // 401 is the expected answer here, not a failure: the token was accepted, but the address has no
  // account yet, so nobody is signed in.
  ASSERT_EQ(first.status, 401) << first.body;
  Json pending = Json::parse(first.body);
  // The answer may list several flows in any order, so the list is searched. A flow without
  // "is_pending" counts as not pending.
  bool signup_pending = false;
  for (const auto& flow : pending["data"]["flows"])
    if (flow["id"] == "provider_signup" && flow.value("is_pending", false)) signup_pending = true;
  EXPECT_TRUE(signup_pending) << first.body;
  EXPECT_EQ(pending["meta"]["is_authenticated"], false);
  // A session token is handed out although nobody is authenticated yet.
  ASSERT_TRUE(pending["meta"]["session_token"].is_string());

  // The same token with another audience is refused.
  auto other = post("/auth/provider/token", Json{{"provider", "google"},
                                                 {"process", "login"},
                                                 {"token", {{"client_id", "other.apps.googleusercontent.com"}, {"id_token", id_token}}}});
  // The ID token is the one used in the first request and only the client id differs, so the
  // change from 401 to 400 comes from that mismatch.
  EXPECT_EQ(other.status, 400) << other.body;
  // Exit status 0 means that the program handled the signal and ended by itself; a process killed
  // by SIGTERM would not exit normally.
  oidc.kill(SIGTERM);
  EXPECT_EQ(oidc.wait_for(std::chrono::seconds(10)), 0) << oidc.output();
}

}  // namespace
}  // namespace sarvo::google_oauth
