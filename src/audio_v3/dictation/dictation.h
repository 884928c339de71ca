// Dictation capture: one dictation at a time streams the microphone's mono samples to the page
// through the channel that the page passed to `dictation_start`.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell/shell_services.h"
#include "support/mutex.h"
#include "support/thread.h"

namespace sarvo::audio_v3::dictation {

// Failure codes (the error replies of the two commands and the "error" messages of the channel).
namespace code {
inline constexpr const char* invalid_capture_id = "invalid_capture_id";
inline constexpr const char* capture_lock_failed = "capture_lock_failed";
inline constexpr const char* capture_busy = "capture_busy";
inline constexpr const char* capture_worker_failed = "capture_worker_failed";
inline constexpr const char* capture_start_timeout = "capture_start_timeout";
inline constexpr const char* microphone_unavailable = "microphone_unavailable";
inline constexpr const char* capture_invalid_format = "capture_invalid_format";
inline constexpr const char* capture_cancelled = "capture_cancelled";
inline constexpr const char* capture_lost = "capture_lost";
inline constexpr const char* capture_duration_exceeded = "capture_duration_exceeded";
inline constexpr const char* capture_recipient_closed = "capture_recipient_closed";
inline constexpr const char* capture_buffer_overflow = "capture_buffer_overflow";
inline constexpr const char* capture_identity_mismatch = "capture_identity_mismatch";
}  // namespace code

using Code = std::string;
using Outcome = std::expected<void, Code>;

inline constexpr std::size_t max_capture_id_bytes = 128;

// One started dictation.
class DictationSession {
 public:
  DictationSession(std::string capture_id, std::shared_ptr<std::atomic<bool>> stop_flag,
                   Thread thread);
  DictationSession(DictationSession&&) noexcept = default;
  DictationSession& operator=(DictationSession&&) noexcept = default;
  // Stops once more; a failure is only logged ("dictation native teardown: {}").
  ~DictationSession();

  const std::string& capture_id() const { return capture_id_; }
  // True once the capture thread has ended (a capture that ended by itself stays in the slot).
  bool finished() const;

  // Sets the stop flag and joins the capture thread, once. "capture_worker_failed" when the
  // thread's body ended abnormally.
  friend Outcome dictation_session_stop(DictationSession& session);

 private:
  std::string capture_id_;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::optional<Thread> thread_;
};

Outcome dictation_session_stop(DictationSession& session);

using DictationSlot = Mutex<std::optional<DictationSession>>;

// The shared state: the active capture slot and the dictation-active flag that the page sets
// while a dictation runs (read by the exit guard; capture itself never touches it).
struct DictationCaptureManager {
  std::shared_ptr<DictationSlot> active = std::make_shared<DictationSlot>();
  std::atomic<bool> dictation_active{false};
};

// Locks the slot for the whole start (spawn and the wait for the start signal).
Outcome dictation_start_blocking(DictationSlot& slot, const std::string& capture_id,
                                 const std::optional<std::string>& device_id,
                                 std::shared_ptr<platform::shell::ChannelSender> channel);
// Locks the slot for the whole stop (including the join).
Outcome dictation_stop_blocking(DictationSlot& slot, const std::string& capture_id);

// Timing of captures started from now on. The defaults are the product's; tests shorten the
// start timeout and drive the loop's clock.
struct DictationTiming {
  std::chrono::milliseconds start_timeout{5000};
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};
DictationTiming dictation_timing();
void set_dictation_timing(DictationTiming timing);

}  // namespace sarvo::audio_v3::dictation
