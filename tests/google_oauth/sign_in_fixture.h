// A running application with the `google-oauth` plugin set up and pointed at a fake provider.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "bridge/plugin.h"
#include "google_oauth/google_oauth.h"
#include "google_oauth/plugin.h"
#include "support/app_fixture.h"
#include "support/fake_browser.h"
#include "support/fake_oidc_provider.h"
#include "support/log_capture.h"

namespace sarvo::google_oauth::testing {

inline constexpr const char* kAttempt = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Upper case on purpose of the checks that use it: ids in this spelling must be accepted by start
// and found again by wait.
inline constexpr const char* kOtherAttempt = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";

class SignInFixture : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the capture, declared first, outlives the provider,
  // the application and the browser.
  sarvo::testing::LogCapture logs;
  sarvo::testing::FakeOidcProvider provider;
  sarvo::testing::AppFixture fx;
  app::Plugin plugin = google_oauth_plugin_init();
  // Not owned: it points at the state registered with `fx.app` and is null until SetUp has run.
  GoogleOAuth* state = nullptr;
  std::unique_ptr<sarvo::testing::FakeBrowser> browser;

  void SetUp() override {
    // Setup registers the state, so the lookup below has to come after it. The provider settings
    // are then replaced before a test can start an attempt.
    plugin.setup(fx.app);
    state = fx.app.state<GoogleOAuth>();
    ASSERT_NE(state, nullptr);
    state->set_provider_for_testing(provider.settings());
  }
  void TearDown() override {
    // Nothing may outlive the test: end whatever attempt is left.
    cancel_pending_attempt_on_shutdown(*state);
    // Goes after the attempt is cancelled and while `fx.shell`, which it was built on, still
    // exists.
    browser.reset();
  }

  void use_browser(sarvo::testing::FakeBrowser::Mode mode) {
    browser = std::make_unique<sarvo::testing::FakeBrowser>(fx.shell, mode);
  }
  void set_settings(const std::function<void(GoogleProviderSettings&)>& change) {
    // Begins from the provider's own settings on every call, so changes from an earlier call are
    // not kept.
    auto settings = provider.settings();
    change(settings);
    state->set_provider_for_testing(settings);
  }

  static Json start_args(const std::string& attempt = kAttempt) {
    return Json{{"attemptId", attempt},
                {"apiOrigin", "https://sarvo.example"},
                {"clientId", sarvo::testing::FakeOidcProvider::client_id},
                {"callbackPage",
                 {{"locale", "en"}, {"title", "Signed in"}, {"message", "You can return to Sarvo."}}}};
  }

  // Runs a command of the plugin and waits (bounded) for its reply.
  app::CommandResult run(const std::string& name, Json args,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A promise can only be moved; sharing it keeps the reply callback copyable and the promise
    // alive for as long as the callback is held.
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto future = promise->get_future();
    bool handled = app::dispatch_command(plugin.commands, fx.runtime, fx.request(name, std::move(args)),
                                         [promise](app::CommandResult r) { promise->set_value(std::move(r)); });
    // No reply will come for an unknown command, so waiting on the future would only run into the
    // timeout.
    if (!handled) return app::reply_error("unhandled");
    if (future.wait_for(timeout) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not reply in time";
      // Ending the attempt makes a stuck wait command reply, so the unbounded wait below can
      // finish and the test fails instead of hanging.
      cancel_pending_attempt_on_shutdown(*state);
      future.wait();
    }
    return future.get();
  }
  app::CommandResult start(const std::string& attempt = kAttempt) {
    return run("google_oauth_start", start_args(attempt));
  }
  app::CommandResult wait(const std::string& attempt = kAttempt) {
    return run("google_oauth_wait", Json{{"attemptId", attempt}});
  }
  app::CommandResult cancel(const std::string& attempt = kAttempt) {
    return run("google_oauth_cancel", Json{{"attemptId", attempt}});
  }

  // Waits until the pending attempt has finished (its outcome not yet collected).
  bool wait_until_finished(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        auto slot = state->slot.lock();
        // A poisoned lock or an empty slot counts as not finished. Looking at the flag leaves the
        // receiver in place for a later wait, and the inner block frees the lock before the sleep.
        if (slot && **slot && (**slot)->finished->load()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

};

// A success becomes a text that no expected error equals, so a mismatch prints readably. Errors
// that are not strings are shown as JSON.
inline std::string error_of(const app::CommandResult& result) {
  if (result) return "<success>";
  return result.error().is_string() ? result.error().get<std::string>() : result.error().dump();
}

}  // namespace sarvo::google_oauth::testing
