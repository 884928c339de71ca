#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace sarvo {

// Milliseconds since the Unix epoch, from the system clock.
int64_t now_epoch_ms();
// The same as an unsigned count: 0 when the clock reads earlier than the epoch.
uint64_t epoch_ms_now();

// RFC 3339 UTC text with millisecond precision ("2026-12-15T19:34:26.123Z").
std::string rfc3339_utc(std::chrono::system_clock::time_point at);
std::string now_rfc3339_utc();

}  // namespace sarvo
