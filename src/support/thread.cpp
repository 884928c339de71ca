/*
 * Runs callables on POSIX threads and tracks how they end through a State shared by the Thread
 * object and the running thread. spawn() passes a reference to that State through a heap holder to
 * entry(), which runs the body and records its end. A null state_ marks a Thread that has nothing
 * left to join, as after join(), detach() or being moved from.
 */
#include "support/thread.h"

#include <cstring>
#include <utility>

namespace sarvo {

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), state_(std::move(other.state_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (state_) detach();
    handle_ = other.handle_;
    // The move empties other.state_, so only one Thread can still join or detach the handle.
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() {
  if (state_) detach();
}

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

void* Thread::entry(void* arg) {
  auto* holder = static_cast<std::shared_ptr<State>*>(arg);
  // The running thread takes its own reference, so State outlives a Thread object that is detached
  // or destroyed early.
  std::shared_ptr<State> state = std::move(*holder);
  delete holder;
  try {
    state->body();
  } catch (...) {
    state->abnormal.store(true);
  }
  // Destroys the body's captures before finished is published, so they are gone once is_finished()
  // returns true.
  state->body = nullptr;
  state->finished.store(true, std::memory_order_release);
  return nullptr;
}

std::expected<Thread, std::string> Thread::spawn(std::string name, std::function<void()> body,
                                                 std::size_t stack_size) {
  auto state = std::make_shared<State>();
  state->body = [name = std::move(name), body = std::move(body)] {
    set_current_thread_name(name);
    body();
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return std::unexpected(std::string(std::strerror(rc)));
  }
  Thread thread;
  auto* holder = new std::shared_ptr<State>(state);
  rc = pthread_create(&thread.handle_, &attr, &Thread::entry, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // entry() never ran, so the holder is still owned here.
    delete holder;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  thread.state_ = std::move(state);
  return thread;
}

bool Thread::is_finished() const {
  return state_ && state_->finished.load(std::memory_order_acquire);
}

ThreadEnd Thread::join() {
  if (!state_) return ThreadEnd::Normal;
  pthread_join(handle_, nullptr);
  bool abnormal = state_->abnormal.load();
  state_.reset();
  return abnormal ? ThreadEnd::Abnormal : ThreadEnd::Normal;
}

void Thread::detach() {
  if (!state_) return;
  pthread_detach(handle_);
  state_.reset();
}

}  // namespace sarvo
