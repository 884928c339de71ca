// The session recorder: at most one v3 session recording per process. It owns the input stream
// and its callbacks, the buffer pool and channels to the writer thread, and the health flags that
// the interface polls (level, capture lost, server invalidated, storage failing).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "audio_v3/capture_busy.h"
#include "audio_v3/recording/disk_writer/disk_writer.h"
#include "audio_v3/recording/storage/storage.h"
#include "platform/audio_input/audio_input.h"
#include "support/json.h"
#include "support/mutex.h"
#include "support/thread.h"

namespace sarvo::app {
class AppHandle;
}
namespace sarvo::audio_v3::recording::server_disavowal {
struct ServerDisavowal;
}

namespace sarvo::audio_v3::recording::recorder {

inline constexpr const char* recorder_log_target =
    "sarvo_desktop_lib::audio_v3::recording::recorder::platform";
inline constexpr uint64_t capture_lost_after_ms = 5'001;
inline constexpr uint64_t storage_failing_after = 3;

using Clock = std::chrono::steady_clock;
using ClockFn = Clock::time_point (*)();

// What the callbacks write and the level reads; atomics only.
struct V3SessionShared {
  Clock::time_point start;
  ClockFn clock = &Clock::now;
  std::atomic<uint64_t> dropped_callbacks{0};
  std::atomic<uint64_t> last_callback_ms{0};
  std::atomic<uint32_t> level_bits{0};
  std::atomic<bool> stream_error{false};

  uint64_t elapsed_ms() const;
  float level() const;
};

// What the data callback holds: the callback's ends of the pipe, the shared state and the
// stream's channel count.
//
// Small blocks are gathered: the callback keeps filling the buffer it holds until it holds at
// least `min_send_frames` (10 ms of audio), and once the writer is behind (it has more than one
// other buffer) it fills each buffer up to its capacity before it sends it, and gives up on a
// block only when no buffer is left. A burst of deliveries after a stall then costs the pool as
// little as it can. What it holds is sent when the state is released with the stream, before the
// work channel closes.
struct DataCallbackState {
  disk_writer::CallbackEnds ends;
  std::shared_ptr<V3SessionShared> shared;
  uint16_t channels = 1;
  std::size_t min_send_frames = 1;
  std::optional<uint8_t> held;  // the buffer being filled

  DataCallbackState() = default;
  DataCallbackState(disk_writer::CallbackEnds e, std::shared_ptr<V3SessionShared> s, uint16_t c,
                    std::size_t min_frames = 1)
      : ends(std::move(e)), shared(std::move(s)), channels(c), min_send_frames(min_frames) {}
  DataCallbackState(const DataCallbackState&) = delete;
  DataCallbackState& operator=(const DataCallbackState&) = delete;
  ~DataCallbackState();
  // Hands the held buffer to the writer (counted as dropped when the writer is gone).
  void send_held();
};

// The data callbacks, one per sample format. They never allocate, lock or wait.
void v3_session_data_callback_f32(DataCallbackState& state, std::span<const float> samples);
void v3_session_data_callback_i16(DataCallbackState& state, std::span<const int16_t> samples);
void v3_session_data_callback_u16(DataCallbackState& state, std::span<const uint16_t> samples);
void v3_session_stream_error(V3SessionShared& shared, const std::string& message);

// The active session. Destroying it without stop or cancel releases the capture-busy flag, stops
// the stream and lets the writer finish on its own.
struct V3RecorderSession {
  platform::audio_input::InputStreamPtr stream;
  Thread writer;
  std::shared_ptr<V3SessionShared> shared;
  std::shared_ptr<disk_writer::WriterShared> writer_shared;
  std::shared_ptr<disk_writer::SamplePipe> pipe;
  std::filesystem::path folder;
  std::string recording_id;
  std::shared_ptr<storage::RecordingClaim> claim;
  CaptureBusyHold busy;

  V3RecorderSession() = default;
  V3RecorderSession(const V3RecorderSession&) = delete;
  V3RecorderSession& operator=(const V3RecorderSession&) = delete;
  ~V3RecorderSession();
};

// Stops and cancels whose teardown (outside the slot's lock) is still running; the program's
// exit waits for them.
struct V3EndingSessions {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
};

// Shared state: a lock around the optional active session.
struct V3RecorderManager {
  Mutex<std::unique_ptr<V3RecorderSession>> slot;
  std::shared_ptr<V3EndingSessions> endings = std::make_shared<V3EndingSessions>();
  // The converter the writer builds; tests replace it to drive converter faults.
  disk_writer::ConverterFactory converter_factory = disk_writer::default_converter_factory();
  // The clock of new sessions (monotonic); tests replace it to step time exactly.
  ClockFn clock = &Clock::now;
  // When the last stop or cancel of a session was asked for (the steady clock's epoch: never).
  std::atomic<std::chrono::steady_clock::time_point> last_ending_asked_at{};
};

struct V3RecorderStartOptions {
  std::optional<std::string> device_id;
  std::string recording_id;
  // An object {recording_id, device_id?} or an array [device_id, recording_id].
  static std::expected<V3RecorderStartOptions, std::string> from_json(const Json& j);
};

struct V3RecorderStatus {
  bool active = false;
  float level = 0.0f;
  bool capture_lost = false;
  bool server_invalidated = false;
  bool storage_failing = false;
  Json to_json() const;
};

// True once more than 5,000 ms passed since the last data callback.
inline bool v3_callbacks_overdue(uint64_t now_ms, uint64_t last_callback_ms) {
  uint64_t since = now_ms > last_callback_ms ? now_ms - last_callback_ms : 0;
  return since >= capture_lost_after_ms;
}

// ---- command bodies ----
std::expected<V3RecorderStatus, std::string> v3_recorder_start(const app::AppHandle& app,
                                                               V3RecorderManager& manager,
                                                               const V3RecorderStartOptions& options);
std::expected<V3RecorderStatus, std::string> v3_recorder_level(
    V3RecorderManager& manager, const server_disavowal::ServerDisavowal& disavowal);
std::expected<std::string, std::string> v3_recorder_stop(V3RecorderManager& manager);
std::expected<std::string, std::string> v3_recorder_cancel(V3RecorderManager& manager);

// At the program's exit, once its window is gone: a session still recording is stopped (its
// segments and manifest finished on disk, for delivery at the next start), and stops or cancels
// already under way are waited for, all within `limit`. False when something was still running
// at the limit.
bool v3_recorder_finish_before_exit(V3RecorderManager& manager, std::chrono::milliseconds limit);

// ---- session operations ----
std::expected<std::unique_ptr<V3RecorderSession>, std::string> v3_session_recorder_start(
    const app::AppHandle& app, const V3RecorderManager& manager,
    std::optional<std::string_view> device_id, std::string_view recording_id);

// The folder path as text, with anything that is not UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace sarvo::audio_v3::recording::recorder
