// How a platform interface's process-wide backend is chosen, the same way for every interface:
// the program uses the system's backend (made on first use); a test installs a fake in its place
// for as long as a `ScopedInstall` lives, and the one installed before comes back after.
//
//   // the interface's header
//   std::shared_ptr<Host> default_host();                            // installed, else the system's
//   std::shared_ptr<Host> install_host(std::shared_ptr<Host> host);  // returns the previous one
//   using ScopedHost = ScopedInstall<std::shared_ptr<Host>, &install_host>;
//
//   // a test
//   ScopedHost installed(fake);
//
// Thread rules: every call may come from any thread; none waits for more than the slot's own
// short lock, so a backend must not be fetched from an audio callback.
#pragma once

#include <mutex>
#include <utility>

namespace sarvo {

// `V` is a handle that tests false when empty (a shared_ptr or a std::function).
template <class V>
class InstallSlot {
 public:
  // The installed value, else the system's, which `make_system()` makes on the first call.
  template <class MakeSystem>
  V get(MakeSystem&& make_system) {
    std::lock_guard lock(mutex_);
    if (installed_) return installed_;
    if (!system_) system_ = make_system();
    return system_;
  }
  // Installs `value` (an empty one: back to the system's) and returns what was installed before.
  V install(V value) {
    std::lock_guard lock(mutex_);
    return std::exchange(installed_, std::move(value));
  }

 private:
  std::mutex mutex_;
  V installed_{};
  V system_{};
};

// Installs a value for the lifetime of the object and puts the previous one back (tests).
template <class V, V (*Install)(V)>
class ScopedInstall {
 public:
  explicit ScopedInstall(V value) : previous_(Install(std::move(value))) {}
  ~ScopedInstall() { Install(std::move(previous_)); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  V previous_;
};

}  // namespace sarvo
