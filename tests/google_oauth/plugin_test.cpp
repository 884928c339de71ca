/*
 * Drives the plugin's commands and its run-event hook and checks the replies, the pending-attempt
 * slot, opened addresses, window calls and log records. A start puts an attempt in the slot, a
 * wait takes that attempt's receiver, and a cancel, an exit or the loss of the main window empties
 * the slot. Tests pick a browser before they start: Stay leaves the attempt pending, Follow
 * carries it to its outcome. Where an attempt must end under a running wait, the wait goes to
 * another thread and the test polls the slot until the receiver is gone, since a wait that comes
 * too late also answers "cancelled".
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "google_oauth/callback_request.h"
#include "google_oauth/sign_in_fixture.h"
#include "google_oauth/url.h"

namespace sarvo::google_oauth {
namespace {

using sarvo::testing::FakeBrowser;
using sarvo::testing::FakeOidcProvider;
using testing::error_of;
using testing::kAttempt;
using testing::kOtherAttempt;
using testing::SignInFixture;

// Expected for a client id that is well formed but belongs to another client; the malformed ids in
// the table below log nothing.
const char* kMismatch = "Google sign-in failed: phase=configuration reason=desktop_client_mismatch";

class GoogleOAuthPlugin : public SignInFixture {
 protected:
  // The loopback port of the first opened authorization address.
  int callback_port() {
    // The start command can reply before the browser is opened, and `at(0)` throws on an empty
    // list, so the opening is awaited first.
    EXPECT_TRUE(browser->wait_for_opened(1, std::chrono::seconds(10)));
    auto url = parse_absolute_url(browser->opened().at(0));
    for (const auto& [name, value] : parse_form_urlencoded(url->query.value_or("")))
      if (name == "redirect_uri") return *parse_absolute_url(value)->port;
    return 0;
  }
  // A completed TCP connect is the whole probe. The socket is closed without sending a byte, so a
  // live listener sees one stray connection per call.
  static bool accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
  }
  // Runs `google_oauth_wait` in the background.
  std::future<app::CommandResult> wait_async(const std::string& attempt = kAttempt) {
    // The async policy forces a thread; a deferred call would not run until `get()`, and nobody
    // would take the receiver meanwhile. The id is copied because the thread can outlive the
    // caller's string. The future's destructor blocks until the wait replies, so a test has to end
    // the attempt before it returns.
    return std::async(std::launch::async, [this, attempt] { return wait(attempt); });
  }
  void run_event(app::RunEvent event) { plugin.on_run_event(fx.app, event); }
  // Waits until a waiter has taken the pending attempt's receiver.
  void wait_until_receiver_taken() {
    // 400 rounds of 5 ms give the waiter about two seconds.
    for (int i = 0; i < 400; ++i) {
      {
        // The inner block drops the lock before the sleep; holding it would keep out the very
        // waiter this loop is looking for.
        auto slot = state->slot.lock();
        if (**slot && !(**slot)->result_receiver) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // This records a failure but does not leave the test, so the cancel that follows still ends
    // the background wait.
    ADD_FAILURE() << "no waiter took the receiver";
  }
  // The listener closes as the cancelled task winds down.
  static bool closes(int port) {
    // Polling is needed because the reply to a wait can arrive before the listener has closed. The
    // limit is about two seconds of sleeping, plus the time the probes take.
    for (int i = 0; i < 400; ++i) {
      if (!accepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(GoogleOAuthPlugin, RegistersItsStateAndOnlyItsThreeCommands) {
  EXPECT_EQ(plugin.name, "google-oauth");
  // The list is compared in order, here alphabetical, so an additional command fails the test too.
  EXPECT_EQ(plugin.commands.names(),
            (std::vector<std::string>{"google_oauth_cancel", "google_oauth_start", "google_oauth_wait"}));
  EXPECT_EQ(error_of(run("google_oauth_status", Json::object())), "unhandled");
  auto slot = state->slot.lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(**slot);
}

struct StartCase {
  // Becomes part of the generated test name, so it must be unique in its table and use only
  // letters, digits and underscores.
  const char* name;
  // Edits a valid set of arguments in place, so a row states just the one thing it breaks.
  std::function<void(Json&)> change;
  bool mismatch_logged;
};
class StartChecks : public GoogleOAuthPlugin, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartChecks, RefuseWithInvalidConfigurationAndChangeNothing) {
  // Stay is installed so that an address opened by mistake would be recorded and caught by the
  // last check.
  use_browser(FakeBrowser::Mode::Stay);
  Json args = start_args();
  GetParam().change(args);
  EXPECT_EQ(error_of(run("google_oauth_start", args)), "invalid_configuration");
  EXPECT_EQ(logs.count(kMismatch), GetParam().mismatch_logged ? 1u : 0u);
  // A refusal other than the client mismatch must leave the log completely empty, not just free of
  // that one warning.
  if (!GetParam().mismatch_logged) {
    EXPECT_TRUE(logs.records().empty());
  }
  auto slot = state->slot.lock();
  EXPECT_FALSE(**slot);
  EXPECT_TRUE(browser->opened().empty());
}

// 27 bytes long, so used alone it is an id with nothing in front of the suffix; 201 letters before
// it make 228 bytes.
const std::string kSuffix = ".apps.googleusercontent.com";
// Rows stay close to valid input so that one rule decides. The shifted hyphens, for example, keep
// the id at 36 characters (9+3+4+4+12 plus four hyphens), so a length check alone would let it
// through. The id of another client passes the format rules and is refused by the comparison,
// which is why that row expects the warning.
INSTANTIATE_TEST_SUITE_P(
    Table, StartChecks,
    ::testing::Values(
        StartCase{"origin_trailing_slash", [](Json& a) { a["apiOrigin"] = "https://sarvo.example/"; }, false},
        StartCase{"origin_upper_case", [](Json& a) { a["apiOrigin"] = "https://SARVO.example"; }, false},
        StartCase{"origin_http", [](Json& a) { a["apiOrigin"] = "http://sarvo.example"; }, false},
        StartCase{"client_id_27_bytes", [](Json& a) { a["clientId"] = kSuffix; }, false},
        StartCase{"client_id_underscore", [](Json& a) { a["clientId"] = "123_abc" + kSuffix; }, false},
        StartCase{"client_id_dot", [](Json& a) { a["clientId"] = "123.abc" + kSuffix; }, false},
        StartCase{"client_id_too_long", [](Json& a) { a["clientId"] = std::string(201, 'a') + kSuffix; }, false},
        StartCase{"client_id_of_another_client", [](Json& a) { a["clientId"] = "999-other" + kSuffix; }, true},
        StartCase{"attempt_hyphens_shifted", [](Json& a) { a["attemptId"] = "0f8fad5bd-9cb-469f-a165-70867728950e"; }, false},
        StartCase{"attempt_without_hyphens", [](Json& a) { a["attemptId"] = "0f8fad5bd9cb469fa16570867728950e"; }, false},
        StartCase{"attempt_not_hex", [](Json& a) { a["attemptId"] = "0f8fad5b-d9cb-469f-a165-70867728950g"; }, false},
        StartCase{"page_locale", [](Json& a) { a["callbackPage"]["locale"] = "de"; }, false},
        StartCase{"page_title_257", [](Json& a) { a["callbackPage"]["title"] = std::string(257, 't'); }, false},
        StartCase{"page_title_blank", [](Json& a) { a["callbackPage"]["title"] = "   "; }, false},
        StartCase{"page_message_1025", [](Json& a) { a["callbackPage"]["message"] = std::string(1025, 'm'); }, false},
        StartCase{"page_message_control", [](Json& a) { a["callbackPage"]["message"] = "a\nb"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleOAuthPlugin, ArgumentErrorsAreTheShellsSentences) {
  Json args = start_args();
  args.erase("attemptId");
  EXPECT_EQ(error_of(run("google_oauth_start", args)),
            "invalid args `attemptId` for command `google_oauth_start`: command google_oauth_start "
            "missing required key attemptId");
  args = start_args();
  args["callbackPage"] = "page";
  EXPECT_EQ(error_of(run("google_oauth_start", args)),
            "invalid args `callbackPage` for command `google_oauth_start`: invalid type: string "
            "\"page\", expected struct CallbackPage");
  // The first bad argument in reading order wins, and nothing else is checked.
  args["apiOrigin"] = 5;
  // `callbackPage` still holds the bad string from the step above, so two arguments are wrong at
  // once and the reply names `apiOrigin`.
  EXPECT_EQ(error_of(run("google_oauth_start", args)),
            "invalid args `apiOrigin` for command `google_oauth_start`: invalid type: integer `5`, "
            "expected a string");
  // With no attempt pending, a well-formed wait would answer "cancelled"; the argument sentence
  // shows that arguments are read before the slot matters.
  EXPECT_EQ(error_of(run("google_oauth_wait", Json::object())),
            "invalid args `attemptId` for command `google_oauth_wait`: command google_oauth_wait "
            "missing required key attemptId");
}

TEST_F(GoogleOAuthPlugin, UpperCaseAttemptIdAndArrayPageAreAccepted) {
  use_browser(FakeBrowser::Mode::Follow);
  Json args = start_args(kOtherAttempt);
  // In array form the page fields go by position: locale, title, message.
  args["callbackPage"] = Json::array({"fr", "Connexion réussie", "Vous pouvez revenir à Sarvo."});
  ASSERT_TRUE(run("google_oauth_start", args).has_value());
  auto result = wait(kOtherAttempt);
  EXPECT_TRUE(result.has_value()) << error_of(result);
}

TEST_F(GoogleOAuthPlugin, BusyWhileRunningThenCancelledWithoutFocus) {
  use_browser(FakeBrowser::Mode::Stay);
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(error_of(start(kOtherAttempt)), "busy");
  // Repeating the running attempt's own id is refused as well; a start does not resume or restart
  // it.
  EXPECT_EQ(error_of(start(kAttempt)), "busy");
  ASSERT_TRUE(browser->wait_for_opened(1, std::chrono::seconds(10)));
  EXPECT_EQ(browser->opened().size(), 1u);  // the running attempt was not disturbed

  EXPECT_TRUE(cancel(kOtherAttempt).has_value());  // unknown id: null, nothing changes
  auto waiting = wait_async();
  // Without this step the cancel could empty the slot first. The wait would then find no attempt
  // and answer "cancelled" too, and the test would pass without ever interrupting a waiter.
  wait_until_receiver_taken();
  EXPECT_TRUE(cancel().has_value());
  EXPECT_EQ(error_of(waiting.get()), "cancelled");
  // A cancelled attempt leaves the window alone, unlike a timeout or a finished sign-in, which
  // bring it forward.
  EXPECT_TRUE(fx.shell.window_calls.empty());
  auto slot = state->slot.lock();
  EXPECT_FALSE(**slot);
}

TEST_F(GoogleOAuthPlugin, WaitsThatFindNoAttemptAreCancelledAtOnce) {
  EXPECT_EQ(error_of(wait()), "cancelled");
  use_browser(FakeBrowser::Mode::Stay);
  ASSERT_TRUE(start().has_value());
  // A wait for a different id leaves the pending attempt intact, as the next waiter still gets its
  // receiver.
  EXPECT_EQ(error_of(wait(kOtherAttempt)), "cancelled");
  auto first = wait_async();
  wait_until_receiver_taken();  // the second waiter finds it taken
  EXPECT_EQ(error_of(wait()), "cancelled");
  // Ends the first wait, which would otherwise hold `first.get()` until the attempt's deadline.
  cancel();
  EXPECT_EQ(error_of(first.get()), "cancelled");
}

TEST_F(GoogleOAuthPlugin, OutcomeProducedBeforeTheWaitIsDeliveredOnce) {
  use_browser(FakeBrowser::Mode::Follow);
  ASSERT_TRUE(start().has_value());
  // Makes sure the outcome is already stored when the wait arrives, so this covers delivery after
  // the fact and not a waiter being woken.
  ASSERT_TRUE(wait_until_finished());
  auto result = wait();
  EXPECT_TRUE(result.has_value()) << error_of(result);
  EXPECT_EQ(error_of(wait()), "cancelled");
}

TEST_F(GoogleOAuthPlugin, AFinishedAttemptIsReplacedByANewStart) {
  use_browser(FakeBrowser::Mode::Follow);
  ASSERT_TRUE(start().has_value());
  ASSERT_TRUE(wait_until_finished());
  // The first outcome has not been collected, yet the start is accepted: "busy" depends on the
  // attempt still running, not on the slot being filled.
  ASSERT_TRUE(start(kOtherAttempt).has_value());
  EXPECT_EQ(error_of(wait(kAttempt)), "cancelled");  // the old outcome is gone
  auto second = wait(kOtherAttempt);
  EXPECT_TRUE(second.has_value()) << error_of(second);
}

TEST_F(GoogleOAuthPlugin, TimeoutBringsTheWindowBack) {
  use_browser(FakeBrowser::Mode::Stay);
  // Stay sends no callback, so the 400 ms deadline is what ends this attempt. It has to be set
  // before the start.
  set_settings([](GoogleProviderSettings& s) { s.attempt_deadline = std::chrono::milliseconds(400); });
  ASSERT_TRUE(start().has_value());
  int port = callback_port();
  EXPECT_EQ(error_of(wait()), "timeout");
  EXPECT_EQ(fx.shell.window_calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(closes(port));
}

struct ShutdownCase {
  const char* name;
  app::RunEvent event;
  // True when the event must end the attempt; otherwise the attempt has to keep both its waiter
  // and its listener.
  bool cancels;
};
class ShutdownEvents : public GoogleOAuthPlugin, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownEvents, CancelOnExitOrWhenMainIsDestroyed) {
  use_browser(FakeBrowser::Mode::Stay);
  ASSERT_TRUE(start().has_value());
  int port = callback_port();
  auto waiting = wait_async();
  wait_until_receiver_taken();
  run_event(GetParam().event);
  if (GetParam().cancels) {
    EXPECT_EQ(error_of(waiting.get()), "cancelled");
    EXPECT_TRUE(closes(port));
    auto slot = state->slot.lock();
    EXPECT_FALSE(**slot);
  } else {
    // Nothing signals that an event was ignored, so 200 ms without a reply stands for it. The
    // explicit cancel afterwards releases the waiter.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_TRUE(accepts(port));
    cancel();
    EXPECT_EQ(error_of(waiting.get()), "cancelled");
  }
  EXPECT_TRUE(fx.shell.window_calls.empty());
}

// The window label "mainx" guards against matching by prefix, and ExitRequested is kept apart from
// Exit: a request to exit does not end the attempt.
INSTANTIATE_TEST_SUITE_P(
    Table, ShutdownEvents,
    ::testing::Values(
        ShutdownCase{"exit", app::RunEvent{app::RunEvent::Kind::Exit, 0, ""}, true},
        ShutdownCase{"main_destroyed", app::RunEvent{app::RunEvent::Kind::WindowDestroyed, std::nullopt, "main"}, true},
        ShutdownCase{"other_window_destroyed", app::RunEvent{app::RunEvent::Kind::WindowDestroyed, std::nullopt, "mainx"}, false},
        ShutdownCase{"exit_requested", app::RunEvent{app::RunEvent::Kind::ExitRequested, std::nullopt, ""}, false},
        ShutdownCase{"ready", app::RunEvent{app::RunEvent::Kind::Ready, std::nullopt, ""}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GoogleOAuthPlugin, PoisonedLockIsNativeUnavailable) {
  state->slot.poison();
  EXPECT_EQ(error_of(start()), "native_unavailable");
  EXPECT_EQ(error_of(wait()), "native_unavailable");
  EXPECT_EQ(error_of(cancel()), "native_unavailable");
  // An event has no reply to carry the error, so the failure shows up as a log record. The count
  // is taken before TearDown makes its own shutdown call on the same poisoned lock.
  run_event(app::RunEvent{app::RunEvent::Kind::Exit, 0, ""});
  EXPECT_EQ(logs.count("Google sign-in shutdown cancellation was unavailable."), 1u);
}

// A shell whose window cannot be shown.
class StubbornShell : public platform::shell::FakeShell {
 public:
  // Records the attempt under its own name before failing, so the test can see that showing was
  // tried.
  std::expected<void, std::string> show_main() override {
    window_calls.push_back("show-refused");
    return std::unexpected(std::string("no"));
  }
};

TEST(GoogleOAuthFocus, AWindowThatCannotBeShownIsLoggedOnly) {
  sarvo::testing::LogCapture logs;
  app::StateRegistry states;
  StubbornShell shell;
  AsyncRuntime runtime{1, 1};
  app::AppHandle app(states, shell, runtime, [] { return std::filesystem::path("/nonexistent"); });
  focus_main_window_after_sign_in(app);
  // There is no "focus" entry: the sequence stops at the step that failed.
  EXPECT_EQ(shell.window_calls, (std::vector<std::string>{"unminimize", "show-refused"}));
  EXPECT_EQ(logs.count("Google sign-in could not focus the application window."), 1u);
  // With the window gone the second call must not reach the shell's window methods, so the list
  // keeps its two entries.
  shell.window_exists = false;
  focus_main_window_after_sign_in(app);
  EXPECT_EQ(shell.window_calls.size(), 2u);
}

}  // namespace
}  // namespace sarvo::google_oauth
