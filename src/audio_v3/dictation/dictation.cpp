/*
 * Keeps at most one dictation in a mutex-guarded slot and runs its start and stop. A start holds
 * the lock while the capture thread is spawned and reports back, then stores the session; a stop
 * holds it while the matching session is taken out and its thread joined. A stop that arrives
 * during a start therefore waits for its outcome.
 */
#include "audio_v3/dictation/dictation.h"

#include <mutex>

#include "audio_v3/dictation/platform.h"
#include "support/log.h"

namespace sarvo::audio_v3::dictation {
namespace {
constexpr const char* log_target = "sarvo_desktop_lib::audio_v3::dictation";

std::mutex timing_mutex;
DictationTiming& timing_slot() {
  static DictationTiming timing;
  return timing;
}
}  // namespace

DictationTiming dictation_timing() {
  std::lock_guard lock(timing_mutex);
  return timing_slot();
}

void set_dictation_timing(DictationTiming timing) {
  std::lock_guard lock(timing_mutex);
  timing_slot() = std::move(timing);
}

DictationSession::DictationSession(std::string capture_id,
                                   std::shared_ptr<std::atomic<bool>> stop_flag, Thread thread)
    : capture_id_(std::move(capture_id)), stop_flag_(std::move(stop_flag)),
      thread_(std::move(thread)) {}

DictationSession::~DictationSession() {
  if (!thread_) return;  // stopped already (or moved from)
  auto result = dictation_session_stop(*this);
  if (!result) log::error(log_target, "dictation native teardown: {}", result.error());
}

bool DictationSession::finished() const { return !thread_ || thread_->is_finished(); }

Outcome dictation_session_stop(DictationSession& session) {
  // Moving an optional leaves its source engaged, so a moved-from session can get here with an
  // emptied stop_flag_.
  if (session.stop_flag_) session.stop_flag_->store(true);
  // Taken out before the join so that a second call, such as the destructor's, finds no thread and
  // succeeds.
  std::optional<Thread> thread = std::move(session.thread_);
  session.thread_.reset();
  if (!thread || !thread->joinable()) return {};
  if (thread->join() == ThreadEnd::Abnormal) return std::unexpected(Code(code::capture_worker_failed));
  return {};
}

Outcome dictation_start_blocking(DictationSlot& slot, const std::string& capture_id,
                                 const std::optional<std::string>& device_id,
                                 std::shared_ptr<platform::shell::ChannelSender> channel) {
  auto guard = slot.lock();
  if (!guard) return std::unexpected(Code(code::capture_lock_failed));
  // A capture that ended by itself still counts as busy until a stop empties the slot.
  if ((*guard)->has_value()) return std::unexpected(Code(code::capture_busy));
  auto session = dictation_spawn_capture(capture_id, device_id, std::move(channel));
  if (!session) return std::unexpected(session.error());
  (*guard)->emplace(std::move(*session));
  return {};
}

Outcome dictation_stop_blocking(DictationSlot& slot, const std::string& capture_id) {
  auto guard = slot.lock();
  if (!guard) return std::unexpected(Code(code::capture_lock_failed));
  auto& active = **guard;
  if (!active) return {};
  if (active->capture_id() != capture_id)
    return std::unexpected(Code(code::capture_identity_mismatch));
  // The slot is emptied before the join, so it is free for the next start even when the join
  // reports a failure.
  DictationSession session = std::move(*active);
  active.reset();
  return dictation_session_stop(session);
}

}  // namespace sarvo::audio_v3::dictation
