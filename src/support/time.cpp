/*
 * Reads the system clock as epoch milliseconds and writes time points as UTC text, using the
 * reentrant gmtime_r so that concurrent callers share no buffer.
 */
#include "support/time.h"

#include <fmt/format.h>

#include <ctime>

namespace sarvo {

int64_t now_epoch_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

uint64_t epoch_ms_now() {
  int64_t now = now_epoch_ms();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(at.time_since_epoch()).count();
  // Rounds down, so that millis stays within 0 to 999 before 1970: -1 ms gives second -1 and 999
  // ms, printed as 23:59:59.999.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int millis = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string now_rfc3339_utc() { return rfc3339_utc(std::chrono::system_clock::now()); }

}  // namespace sarvo
