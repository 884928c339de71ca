// A private D-Bus message bus (dbus-daemon --session) in a temporary folder for the length of a
// test. Tests whose backend speaks D-Bus point it at address() instead of the system's bus.
// Use SARVO_REQUIRE_PROGRAM("dbus-daemon") (support/process.h) first.
#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.h"

namespace sarvo::testing {

class PrivateDbus {
 public:
  PrivateDbus();   // throws std::runtime_error when the bus does not come up
  ~PrivateDbus();  // stops it
  PrivateDbus(const PrivateDbus&) = delete;
  PrivateDbus& operator=(const PrivateDbus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

}  // namespace sarvo::testing
