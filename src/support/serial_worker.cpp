#include "support/serial_worker.h"

namespace sarvo {

SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool SerialWorker::threaded() const {
  std::lock_guard lock(mutex_);
  return thread_.joinable();
}

void SerialWorker::post(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (!spawn_tried_) {
    spawn_tried_ = true;
    auto spawned = Thread::spawn(thread_name_, [this] { run(); });
    if (spawned) thread_ = std::move(*spawned);
  }
  if (!thread_.joinable()) {
    // No thread of its own: the task runs here, in its turn (nothing else is ever queued).
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  lock.unlock();
  wake_.notify_one();
}

void SerialWorker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, and everything handed over has run
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();  // a packaged task: what it throws goes to its future
    job = nullptr;
    lock.lock();
  }
}

}  // namespace sarvo
