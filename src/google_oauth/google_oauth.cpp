/*
 * Runs the one pending sign-in attempt from start to collected outcome. Starting an attempt checks
 * the input, stores a record in the slot and spawns a coroutine; the record keeps the cancel
 * sender and the result receiver, the coroutine their other ends. The coroutine races the sign-in
 * flow against cancellation and a deadline, then sends one outcome. A waiter moves the receiver
 * out under the slot lock, blocks without the lock and afterwards clears the record. The shared
 * finished flag tells a later start whether the record may be replaced.
 */
#include "google_oauth/google_oauth.h"

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "google_oauth/flow.h"
#include "session_credentials/origins.h"
#include "support/log.h"

// g++ 12 reports a false mismatched new/delete on coroutine frames of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sarvo::google_oauth {

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view client_id_suffix = ".apps.googleusercontent.com";
// The length limits in is_google_client_id build on this size: 28 is the suffix plus one
// character, 227 the suffix plus 200.
static_assert(client_id_suffix.size() == 27);

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A deadline that has already passed completes the wait at once.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// Not a variant itself: the awaitable operators flatten a variant on their left.
struct FlowResult {
  GoogleOAuthOutcome outcome;
};

// Turns an exception of the flow into a value. The `||` operator waits for the first branch that
// succeeds, so a throwing flow would leave the race running until the deadline and be reported as
// a timeout. Parameters are taken by value so that they live in the coroutine frame.
asio::awaitable<FlowResult> guarded_flow(app::AppHandle& app, GoogleProviderSettings settings,
                                                 std::string client_id, std::string client_secret,
                                                 CallbackPage page) {
  try {
    auto flow = run_google_sign_in_flow(app, std::move(settings), std::move(client_id),
                                        std::move(client_secret), std::move(page));
    GoogleOAuthOutcome outcome = co_await std::move(flow);
    co_return FlowResult{std::move(outcome)};
  } catch (...) {
    // An abandoned wait (cancel or deadline) unwinds the flow too; that value is never used.
    co_return FlowResult{GoogleOAuthErrorCode::NativeUnavailable};
  }
}

// Owns the attempt until its outcome is sent. The application handle is a plain pointer, so it
// must outlive this coroutine.
asio::awaitable<void> sign_in_attempt_task(app::AppHandle* app, GoogleProviderSettings settings,
                                           std::string client_id, std::string client_secret,
                                           CallbackPage page, CancelReceiver cancel,
                                           ResultSender result,
                                           std::shared_ptr<std::atomic<bool>> finished) {
  GoogleOAuthOutcome outcome = GoogleOAuthErrorCode::NativeUnavailable;
  try {
    // Read before `settings` is moved into the flow below.
    const auto deadline = std::chrono::steady_clock::now() + settings.attempt_deadline;
    // An attempt cancelled before its first step ends here without starting the flow.
    if (cancel.fired()) {
      outcome = GoogleOAuthErrorCode::Cancelled;
    } else {
      // The parentheses keep the result nested: outer index 0 is the cancellation, outer index 1
      // holds the inner race, where 0 is the flow and 1 the deadline. A timeout therefore arrives
      // as outer 1, inner 1.
      auto race = cancel.wait() || (guarded_flow(*app, std::move(settings), std::move(client_id),
                                                 std::move(client_secret), std::move(page)) ||
                                    sleep_until(deadline));
      auto raced = co_await std::move(race);
      // The signal is asked again because it may fire while another branch is completing;
      // cancellation then wins even over a finished flow.
      if (cancel.fired() || raced.index() == 0) {
        outcome = GoogleOAuthErrorCode::Cancelled;
      } else {
        auto& inner = std::get<1>(raced);
        if (inner.index() == 0) outcome = std::move(std::get<0>(inner).outcome);
        else outcome = GoogleOAuthErrorCode::Timeout;
      }
    }
  } catch (...) {
    outcome = cancel.fired() ? GoogleOAuthOutcome(GoogleOAuthErrorCode::Cancelled)
                             : GoogleOAuthOutcome(GoogleOAuthErrorCode::NativeUnavailable);
  }
  // Failures and timeouts bring the window forward just as success does; a cancelled attempt
  // leaves the focus alone.
  bool cancelled = std::holds_alternative<GoogleOAuthErrorCode>(outcome) &&
                   std::get<GoogleOAuthErrorCode>(outcome) == GoogleOAuthErrorCode::Cancelled;
  if (!cancelled) {
    // An exception here must not skip the two steps below, or the slot would stay busy and the
    // outcome would be lost.
    try {
      focus_main_window_after_sign_in(*app);
    } catch (...) {
      log::warn(log_target, "Google sign-in could not focus the application window.");
    }
  }
  // Set before the send, so that whoever receives the outcome already finds the record
  // replaceable. In the other order a new start could still be answered with Busy.
  finished->store(true);
  result.send(std::move(outcome));
}

}  // namespace

// Returns a copy made under the lock, so a running attempt keeps its settings when the override
// changes later.
GoogleProviderSettings GoogleOAuth::provider() const {
  std::lock_guard lock(provider_mutex_);
  if (provider_override_) return *provider_override_;
  return GoogleProviderSettings::for_this_build();
}

void GoogleOAuth::set_provider_for_testing(GoogleProviderSettings settings) {
  std::lock_guard lock(provider_mutex_);
  provider_override_ = std::move(settings);
}

bool is_google_client_id(std::string_view client_id) {
  // The bare suffix has 27 bytes and fails here, so the part checked below has at least one
  // character.
  if (client_id.size() < 28 || client_id.size() > 227) return false;
  if (!client_id.ends_with(client_id_suffix)) return false;
  // The prefix may hold no dot: "a.b" before the suffix is refused.
  for (char c : client_id.substr(0, client_id.size() - client_id_suffix.size())) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Expects groups of 8, 4, 4, 4 and 12 hex digits, which puts the hyphens at indexes 8, 13, 18 and
// 23; the version and variant digits are not examined.
bool is_attempt_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

// Returns as soon as the coroutine is spawned; the outcome comes through
// wait_for_google_oauth_attempt. The input checks run before the slot is touched, so a refused
// call leaves an earlier attempt as it was.
std::expected<void, GoogleOAuthErrorCode> start_google_oauth_attempt(
    app::AppHandle& app, GoogleOAuth& state, const std::string& attempt_id,
    const std::string& api_origin, const std::string& client_id, const CallbackPage& page) {
  using enum GoogleOAuthErrorCode;
  if (!session_credentials::is_approved_api_origin(api_origin)) return std::unexpected(InvalidConfiguration);
  if (!is_google_client_id(client_id)) return std::unexpected(InvalidConfiguration);
  if (!is_attempt_id(attempt_id)) return std::unexpected(InvalidConfiguration);
  if (!validate_callback_page(page)) return std::unexpected(InvalidConfiguration);
  GoogleProviderSettings settings = state.provider();
  // A well-formed client id is not enough: it must equal the one in the provider settings. The log
  // line gives the reason without either id.
  if (client_id != settings.client_id) {
    log::warn(log_target,
              "Google sign-in failed: phase=configuration reason=desktop_client_mismatch");
    return std::unexpected(InvalidConfiguration);
  }

  auto [cancel_sender, cancel_receiver] = make_cancel_channel();
  auto [result_sender, result_receiver] = make_result_channel();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    auto slot = state.slot.lock();
    if (!slot) return std::unexpected(NativeUnavailable);
    // A cancelled attempt also counts as busy until its coroutine has unwound and set the flag.
    if (**slot && !(**slot)->finished->load()) return std::unexpected(Busy);
    // Replacing a finished attempt destroys it (its uncollected outcome is lost).
    (*slot)->reset();
    (*slot)->emplace(PendingGoogleOAuthAttempt{std::move(result_receiver), attempt_id, finished,
                                               std::move(cancel_sender)});
  }
  // Copied out first, because function arguments are evaluated in no fixed order and `settings` is
  // moved in the same call.
  std::string client_secret = settings.client_secret;
  // Spawned after the slot lock is released. The strand keeps the branches of the race from
  // running at the same time on several worker threads.
  asio::co_spawn(asio::make_strand(app.runtime().workers()),
                 sign_in_attempt_task(&app, std::move(settings), client_id, std::move(client_secret),
                                      page, std::move(cancel_receiver), std::move(result_sender),
                                      finished),
                 asio::detached);
  return {};
}

// Hands the receiver out once: a second waiter, an unknown id and an empty slot all get Cancelled.
std::expected<ResultReceiver, GoogleOAuthErrorCode> take_attempt_receiver(
    GoogleOAuth& state, const std::string& attempt_id) {
  auto slot = state.slot.lock();
  if (!slot) return std::unexpected(GoogleOAuthErrorCode::NativeUnavailable);
  auto& pending = **slot;
  if (!pending || pending->attempt_id != attempt_id || !pending->result_receiver)
    return std::unexpected(GoogleOAuthErrorCode::Cancelled);
  ResultReceiver receiver = std::move(*pending->result_receiver);
  // A moved-from optional still holds a value, so it is reset to let the check above see that the
  // receiver is gone.
  pending->result_receiver.reset();
  return receiver;
}

// Matches by id, so a waiter that comes late cannot remove a newer attempt. Finding nothing to
// clear is a success.
std::expected<void, GoogleOAuthErrorCode> clear_finished_attempt(GoogleOAuth& state,
                                                                 const std::string& attempt_id) {
  auto slot = state.slot.lock();
  if (!slot) return std::unexpected(GoogleOAuthErrorCode::NativeUnavailable);
  auto& pending = **slot;
  if (pending && pending->attempt_id == attempt_id) pending.reset();
  return {};
}

// Only signals; the record stays, and the waiter receives Cancelled from the coroutine. An unknown
// id or a repeated call does nothing and still succeeds.
std::expected<void, GoogleOAuthErrorCode> cancel_google_oauth_attempt(
    GoogleOAuth& state, const std::string& attempt_id) {
  auto slot = state.slot.lock();
  if (!slot) return std::unexpected(GoogleOAuthErrorCode::NativeUnavailable);
  auto& pending = **slot;
  if (pending && pending->attempt_id == attempt_id && pending->cancel_signal) {
    CancelSender signal = std::move(*pending->cancel_signal);
    pending->cancel_signal.reset();
    signal.send();
  }
  return {};
}

GoogleOAuthOutcome wait_for_google_oauth_attempt(GoogleOAuth& state, const std::string& attempt_id) {
  auto receiver = take_attempt_receiver(state, attempt_id);
  if (!receiver) return receiver.error();
  // Blocks the calling thread without the slot lock, which leaves the lock free for a cancel call.
  std::optional<GoogleOAuthOutcome> outcome = receiver->wait();
  if (!clear_finished_attempt(state, attempt_id)) return GoogleOAuthErrorCode::NativeUnavailable;
  if (!outcome) return GoogleOAuthErrorCode::NativeUnavailable;
  return std::move(*outcome);
}

// The steps stop at the first failure: if unminimizing fails, show and focus are not tried. A
// missing window is no failure.
void focus_main_window_after_sign_in(app::AppHandle& app) {
  auto& shell = app.shell();
  if (!shell.main_window_exists()) return;
  if (!shell.unminimize_main() || !shell.show_main() || !shell.focus_main())
    log::warn(log_target, "Google sign-in could not focus the application window.");
}

// Does not wait for the coroutine to unwind. A waiter that already took its receiver keeps it,
// since the receiver was moved out of the record.
void cancel_pending_attempt_on_shutdown(GoogleOAuth& state) {
  auto slot = state.slot.lock();
  if (!slot) {
    log::warn(log_target, "Google sign-in shutdown cancellation was unavailable.");
    return;
  }
  (*slot)->reset();
}

}  // namespace sarvo::google_oauth
