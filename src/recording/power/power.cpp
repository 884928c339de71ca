/*
 * Holds at most one power request for the process and reports on it. Each command keeps the
 * manager locked for its whole run, so an acquire and a release cannot interleave. `reason` marks
 * a held request: it is set only once the platform has granted one and reset only once clearing
 * has succeeded.
 */
#include "recording/power/power.h"

#include "support/time.h"

namespace sarvo::recording::power {
namespace {

RecordingPowerStatus status_of(const RecordingPowerState& s) {
  RecordingPowerStatus out;
  out.active = s.reason.has_value();
  out.reason = s.reason;
  // The stored time outlives a release, so it is shown only while a request is held.
  if (out.active) out.acquired_at_epoch_ms = s.acquired_at_epoch_ms;
  out.failure_count = s.failure_count;
  out.last_error = s.last_error;
  return out;
}

}  // namespace

std::expected<RecordingPowerStatus, std::string> power_acquire(RecordingPowerManager& manager) {
  auto guard = manager.state.lock();
  if (!guard) return std::unexpected(std::string(kPowerPoisoned));
  auto& s = **guard;
  // Acquires are not counted: a repeated one keeps the first request and its time, and a single
  // release ends it.
  if (s.reason) return status_of(s);
  auto made = platform::power::default_power_service()->create_system_required_request(kPowerWho, kPowerReason);
  if (!made) {
    ++s.failure_count;
    s.last_error = made.error().text();
    return std::unexpected(*s.last_error);
  }
  s.acquired_at_epoch_ms = epoch_ms_now();
  s.reason = kPowerReason;
  s.handle = std::move(*made);
  s.last_error.reset();
  return status_of(s);
}

std::expected<RecordingPowerStatus, std::string> power_release(RecordingPowerManager& manager) {
  auto guard = manager.state.lock();
  if (!guard) return std::unexpected(std::string(kPowerPoisoned));
  auto& s = **guard;
  if (s.reason && s.handle) {
    // If clearing fails, reason and handle stay, so the status remains active and a later release
    // tries again.
    auto cleared = s.handle->clear();
    if (!cleared) {
      ++s.failure_count;
      s.last_error = cleared.error().text();
      return std::unexpected(*s.last_error);
    }
    s.handle.reset();
  }
  // A release with nothing held also succeeds and wipes the last error, but failure_count keeps
  // its total.
  s.reason.reset();
  s.last_error.reset();
  return status_of(s);
}

std::expected<RecordingPowerStatus, std::string> power_status(RecordingPowerManager& manager) {
  auto guard = manager.state.lock();
  if (!guard) return std::unexpected(std::string(kPowerPoisoned));
  return status_of(**guard);
}

Json serialize_recording_power_status(const RecordingPowerStatus& s) {
  Json j = Json::object();
  j["active"] = s.active;
  j["platform"] = std::string(platform::power::platform_name());
  j["assertion_kind"] = "system_required";
  j["reason"] = s.reason ? Json(*s.reason) : Json(nullptr);
  j["acquired_at_epoch_ms"] = s.acquired_at_epoch_ms ? Json(*s.acquired_at_epoch_ms) : Json(nullptr);
  j["failure_count"] = s.failure_count;
  j["last_error"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  return j;
}

}  // namespace sarvo::recording::power
