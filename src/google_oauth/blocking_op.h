// Runs blocking work on the runtime's blocking pool as an awaitable that can be abandoned: on
// cancellation the awaiting coroutine resumes at once with `on_cancel`, the work is told through
// its abort flag and its late result is dropped.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace sarvo::google_oauth {

template <class R, class F>
asio::awaitable<R> run_blocking_cancellable(asio::thread_pool& pool, F work, R on_cancel) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  auto initiation = [&pool, abort, work = std::move(work),
                     on_cancel = std::move(on_cancel)](auto handler) mutable {
    using Handler = decltype(handler);
    struct Op {
      explicit Op(Handler h) : handler(std::move(h)) {}
      std::optional<Handler> handler;
      bool done = false;
      asio::cancellation_slot slot;
    };
    auto executor = asio::get_associated_executor(handler);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>(std::move(handler));
    // Runs on the handler's executor only.
    auto finish = [op](R result) {
      if (op->done) return;
      op->done = true;
      if (op->slot.is_connected()) op->slot.clear();
      Handler h = std::move(*op->handler);
      op->handler.reset();
      std::move(h)(std::move(result));
    };
    if (slot.is_connected()) {
      op->slot = slot;
      slot.assign([executor, abort, finish, on_cancel](asio::cancellation_type) {
        abort->store(true);
        asio::post(executor, [finish, on_cancel]() mutable { finish(std::move(on_cancel)); });
      });
    }
    asio::post(pool, [executor, abort, finish, work = std::move(work)]() mutable {
      R result = work(*abort);
      asio::post(executor, [finish, result = std::move(result)]() mutable { finish(std::move(result)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace sarvo::google_oauth
