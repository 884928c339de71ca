// The two one-shot channels of a sign-in attempt: the cancel signal (no value; sending on it or
// dropping the sender tells the task to stop) and the outcome (at most one message; the closing
// of either end is observable by the other).
#pragma once

#include <asio/awaitable.hpp>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "google_oauth/outcome.h"

namespace sarvo::google_oauth {

namespace detail {
struct CancelState {
  std::mutex mutex;
  bool fired = false;
  std::function<void()> waiter;
  void fire();
};
struct ResultState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<GoogleOAuthOutcome> value;
  bool sender_open = true;
  bool receiver_open = true;
};
}  // namespace detail

class CancelSender {
 public:
  CancelSender() = default;
  explicit CancelSender(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  CancelSender(CancelSender&&) noexcept = default;
  CancelSender& operator=(CancelSender&& other) noexcept;
  ~CancelSender();
  void send();

 private:
  std::shared_ptr<detail::CancelState> state_;
};

class CancelReceiver {
 public:
  explicit CancelReceiver(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  bool fired() const;
  // Completes when the signal is sent or the sender dropped (or when the awaiting group cancels
  // it).
  asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<CancelSender, CancelReceiver> make_cancel_channel();

class ResultSender {
 public:
  explicit ResultSender(std::shared_ptr<detail::ResultState> state) : state_(std::move(state)) {}
  ResultSender(ResultSender&&) noexcept = default;
  ResultSender& operator=(ResultSender&&) = delete;
  ~ResultSender();
  // Dropped without a word when the receiver is gone.
  void send(GoogleOAuthOutcome outcome);

 private:
  std::shared_ptr<detail::ResultState> state_;
};

class ResultReceiver {
 public:
  explicit ResultReceiver(std::shared_ptr<detail::ResultState> state) : state_(std::move(state)) {}
  ResultReceiver(ResultReceiver&&) noexcept = default;
  ResultReceiver& operator=(ResultReceiver&& other) noexcept;
  ~ResultReceiver();
  // Blocks until the outcome arrives; nullopt when the sender closed without one.
  std::optional<GoogleOAuthOutcome> wait();

 private:
  void close();
  std::shared_ptr<detail::ResultState> state_;
};

std::pair<ResultSender, ResultReceiver> make_result_channel();

}  // namespace sarvo::google_oauth
