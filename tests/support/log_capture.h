// Installs a log sink for the lifetime of the object and keeps every record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/log.h"

namespace sarvo::testing {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<log::Record> records() const;
  // Records whose message contains `text` (any level and target).
  std::size_t count(const std::string& text) const;
  // True when any record's message contains `secret` (assert false for tokens and codes).
  bool leaked(const std::string& secret) const { return count(secret) > 0; }

 private:
  mutable std::mutex mutex_;
  std::vector<log::Record> records_;
};

}  // namespace sarvo::testing
