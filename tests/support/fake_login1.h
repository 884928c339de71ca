// A small login1 service (org.freedesktop.login1.Manager.Inhibit) on a private bus, for the
// power request's logind backend and for the program under test: it answers each Inhibit with
// one end of a pipe and keeps the other end, so a test can see when every copy was closed.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sarvo::testing {

class FakeLogin1 {
 public:
  struct Call {
    std::string what, who, why, mode;
  };

  explicit FakeLogin1(const std::string& address);  // throws when it cannot take the name
  ~FakeLogin1();
  FakeLogin1(const FakeLogin1&) = delete;
  FakeLogin1& operator=(const FakeLogin1&) = delete;

  void refuse(bool refuse) { refuse_ = refuse; }
  std::vector<Call> calls();
  // The service's end of the n-th inhibitor: it sees a hang-up once every client copy is closed.
  bool released(std::size_t n);

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self_ptr);
  void run(const std::string& address, std::promise<bool>& ready);

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::vector<int> held_ends_;
  std::atomic<bool> refuse_{false};
};

}  // namespace sarvo::testing
