// Port 9000 for a test or bench: the fixed port of the development service that a development
// build of the program talks to. Where the process may make one (root), it moves into a network
// namespace of its own with only a loopback interface, so that its port 9000 is nobody else's
// and nothing waits; otherwise it takes the machine's port under its lock
// (support/file_lock.h), which every other user of the port takes too.
//
// The namespace is the calling thread's and goes to every process started from it afterwards
// (Xvfb, the buses, the service, the program): create this first, on the thread that starts them.
#pragma once

#include <memory>
#include <string>

#include "support/file_lock.h"

namespace sarvo::testing {

class FixedPort9000 {
 public:
  FixedPort9000();  // throws when neither works
  ~FixedPort9000();
  FixedPort9000(const FixedPort9000&) = delete;
  FixedPort9000& operator=(const FixedPort9000&) = delete;

  // True when the port is this process's own (a private network namespace).
  bool private_network() const { return !lock_; }

 private:
  std::unique_ptr<FileLock> lock_;
};

// Moves the calling thread into a new network namespace with its loopback interface up. False
// (and why) when that is not allowed; true at once when this thread did it before.
bool enter_private_network(std::string& reason);

}  // namespace sarvo::testing
