/*
 * Gathers log records in a vector, with one mutex guarding it between the sink callback and the
 * readers.
 */
#include "support/log_capture.h"

namespace sarvo::testing {

LogCapture::LogCapture() {
  log::set_sink([this](const log::Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

// The sink captures this, so it is replaced before the members die.
LogCapture::~LogCapture() { log::set_sink(nullptr); }

std::vector<log::Record> LogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t LogCapture::count(const std::string& text) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : records_)
    if (r.message.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace sarvo::testing
