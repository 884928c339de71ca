// One thread beside its owner that runs the tasks handed to it one at a time, in the order they
// were handed over: work that must not hold the owner up (a file read ahead of its use, a delete
// that waits for the disk) and whose results the owner collects later through a future.
//
// Thread rules: `submit` from any thread; it never waits for a task. The thread starts at the
// first `submit`, so an owner that hands nothing over costs no thread; when it cannot be started,
// `submit` runs each task on the calling thread before it returns. The destructor runs every task
// still queued, then ends the thread and waits for it: a task must not outlive what it uses, so
// the worker is declared after the things its tasks use. A task that throws hands its exception
// to its future; the worker goes on with the next.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "support/thread.h"

namespace sarvo {

class SerialWorker {
 public:
  explicit SerialWorker(std::string thread_name) : thread_name_(std::move(thread_name)) {}
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;
  ~SerialWorker();

  template <class F>
  auto submit(F&& task) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto job = std::make_shared<std::packaged_task<R()>>(std::forward<F>(task));
    std::future<R> result = job->get_future();
    post([job] { (*job)(); });
    return result;
  }

  // True once a thread of its own runs the tasks.
  bool threaded() const;

 private:
  void post(std::function<void()> job);
  void run();

  const std::string thread_name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  bool spawn_tried_ = false;
  Thread thread_;
};

}  // namespace sarvo
