/*
 * Implements two one-shot channels, each a pair of ends that share one mutex-guarded state.
 * Cancelling sets a flag and wakes a waiting coroutine by posting to its executor; the outcome
 * reaches a blocked thread through a condition variable. Destroying a sender also signals its
 * receiver, so a waiter is not left hanging when the sender goes away.
 */
#include "google_oauth/channels.h"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

// g++ 12 reports a false mismatched new/delete on coroutine frames of asio awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace sarvo::google_oauth {

// The waiter is moved out under the lock and called after its release, so the callback does not
// run with the mutex held.
void detail::CancelState::fire() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex);
    if (fired) return;
    fired = true;
    notify = std::move(waiter);
    waiter = nullptr;
  }
  if (notify) notify();
}

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
  if (this != &other) {
    send();
    state_ = std::move(other.state_);
  }
  return *this;
}

CancelSender::~CancelSender() { send(); }

void CancelSender::send() {
  // Moving the pointer out makes a second send, or the destructor after a send, do nothing.
  if (auto state = std::move(state_)) state->fire();
}

bool CancelReceiver::fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

asio::awaitable<void> CancelReceiver::wait() const {
  auto executor = co_await asio::this_coro::executor;
  // The timer is not meant to expire; it gives the coroutine something to wait on that can be
  // cancelled.
  auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    // Checked under the same lock that stores the waiter, so a signal comes either before this
    // check or after the waiter is in place. The state holds one waiter: a second wait would
    // replace it.
    if (state_->fired) co_return;
    state_->waiter = [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); };
  }
  co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  std::lock_guard lock(state_->mutex);
  state_->waiter = nullptr;
}

std::pair<CancelSender, CancelReceiver> make_cancel_channel() {
  auto state = std::make_shared<detail::CancelState>();
  return {CancelSender(state), CancelReceiver(state)};
}

ResultSender::~ResultSender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->sender_open = false;
  state_->changed.notify_all();
}

void ResultSender::send(GoogleOAuthOutcome outcome) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_open || state_->value || !state_->sender_open) return;
  state_->value = std::move(outcome);
  state_->sender_open = false;
  state_->changed.notify_all();
}

ResultReceiver& ResultReceiver::operator=(ResultReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

ResultReceiver::~ResultReceiver() { close(); }

void ResultReceiver::close() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_open = false;
  state_->value.reset();
}

std::optional<GoogleOAuthOutcome> ResultReceiver::wait() {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex);
  // After a received outcome, a second wait returns nullopt at once, since sending also cleared
  // sender_open.
  state_->changed.wait(lock, [&] { return state_->value.has_value() || !state_->sender_open; });
  std::optional<GoogleOAuthOutcome> outcome = std::move(state_->value);
  state_->value.reset();
  return outcome;
}

std::pair<ResultSender, ResultReceiver> make_result_channel() {
  auto state = std::make_shared<detail::ResultState>();
  return {ResultSender(state), ResultReceiver(state)};
}

}  // namespace sarvo::google_oauth
