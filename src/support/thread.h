// Named threads with an explicit stack size. The thread's body runs inside a catch-all: an
// exception ends the thread "abnormally", which join() reports instead of ending the process.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace sarvo {

enum class ThreadEnd { Normal, Abnormal };

class Thread {
 public:
  static constexpr std::size_t default_stack_size = 2 * 1024 * 1024;

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // A thread still joinable at destruction is detached: it ends on its own.
  ~Thread();

  // Starts `body` on a new thread named `name` (cut to the platform's 15-byte limit). The error is
  // the operating system's reason.
  static std::expected<Thread, std::string> spawn(std::string name, std::function<void()> body,
                                                  std::size_t stack_size = default_stack_size);

  bool joinable() const { return state_ != nullptr; }
  // True once the body has returned or thrown.
  bool is_finished() const;
  // Waits for the end; Abnormal when the body threw.
  ThreadEnd join();
  void detach();

 private:
  struct State {
    std::function<void()> body;
    std::atomic<bool> finished{false};
    std::atomic<bool> abnormal{false};
  };
  static void* entry(void* arg);
  pthread_t handle_{};
  std::shared_ptr<State> state_;
};

// Sets the calling thread's name (cut to 15 bytes).
void set_current_thread_name(const std::string& name);

}  // namespace sarvo
