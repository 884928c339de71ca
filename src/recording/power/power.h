// The recording power request: while a session recording runs, the interface holds one request
// that keeps the computer from going to sleep, on behalf of the whole process.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/power/power.h"
#include "support/json.h"
#include "support/mutex.h"

namespace sarvo::recording::power {

inline constexpr const char* kPowerReason = "Sarvo critical audio recording";
inline constexpr const char* kPowerWho = "Sarvo";
inline constexpr const char* kPowerPoisoned = "Recording power manager lock is poisoned.";

struct RecordingPowerState {
  uint64_t acquired_at_epoch_ms = 0;
  std::optional<std::string> reason;  // present exactly while a request is held
  platform::power::PowerRequestPtr handle;
  std::optional<std::string> last_error;
  uint64_t failure_count = 0;
};

// Shared state of the module; registered empty at start-up.
struct RecordingPowerManager {
  Mutex<RecordingPowerState> state;
};

struct RecordingPowerStatus {
  bool active = false;
  std::optional<std::string> reason;
  std::optional<uint64_t> acquired_at_epoch_ms;
  uint64_t failure_count = 0;
  std::optional<std::string> last_error;
};

std::expected<RecordingPowerStatus, std::string> power_acquire(RecordingPowerManager& manager);
std::expected<RecordingPowerStatus, std::string> power_release(RecordingPowerManager& manager);
std::expected<RecordingPowerStatus, std::string> power_status(RecordingPowerManager& manager);

// Keys: active, platform, assertion_kind, reason, acquired_at_epoch_ms, failure_count, last_error.
Json serialize_recording_power_status(const RecordingPowerStatus& status);

}  // namespace sarvo::recording::power
