// The async runtime: a small pool of workers for asynchronous tasks (timers, sockets) and a
// larger blocking pool for work that waits (devices, dialogs, the credential store).
#pragma once

// The pool and post only: the whole of asio (sockets, timers, coroutines) is a quarter of the
// preprocessed text of every file that includes this header, and costs each about a second more.
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <future>
#include <type_traits>

namespace sarvo {

class AsyncRuntime {
 public:
  AsyncRuntime(std::size_t workers = 2, std::size_t blocking_threads = 8)
      : workers_(workers), blocking_(blocking_threads) {}
  ~AsyncRuntime() {
    workers_.stop();
    blocking_.stop();
    workers_.join();
    blocking_.join();
  }

  asio::thread_pool& workers() { return workers_; }
  asio::thread_pool& blocking() { return blocking_; }

  void spawn(std::function<void()> task) { asio::post(workers_, std::move(task)); }

  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    asio::post(blocking_, [task] { (*task)(); });
    return future;
  }

 private:
  asio::thread_pool workers_;
  asio::thread_pool blocking_;
};

}  // namespace sarvo
