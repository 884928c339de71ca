// The microphone check: records one short clip in memory from a chosen microphone, reports its
// level while it records and hands it back as a WAV file. It ignores the capture-busy flag, so a
// clip can be recorded beside a session recording or a dictation.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_input/audio_input.h"
#include "support/json.h"
#include "support/mutex.h"

namespace sarvo::audio_v3::microphone_check::recorder {

inline constexpr uint32_t clip_seconds = 60;
inline constexpr const char* lock_poisoned_text = "Clip recorder lock poisoned.";
inline constexpr const char* no_clip_text = "No clip recording is active.";

// What the data callback and the commands share.
struct ClipCaptureState {
  // The mono clip so far; room for the whole capacity is reserved at start.
  std::mutex samples_mutex;
  std::vector<int16_t> samples;
  // Root mean square of the last delivered buffer, as the bits of a 32-bit float.
  std::atomic<uint32_t> level_bits{std::bit_cast<uint32_t>(0.0f)};

  float level() const { return std::bit_cast<float>(level_bits.load(std::memory_order_relaxed)); }
  void store_level(float level) {
    level_bits.store(std::bit_cast<uint32_t>(level), std::memory_order_relaxed);
  }
};

// The active clip.
struct ClipRecorderSession {
  platform::audio_input::InputStreamPtr stream;  // releasing it stops capture
  std::shared_ptr<ClipCaptureState> state;
  uint32_t sample_rate = 0;
};

// The reply of start and level: {"active": bool, "level": number|null}.
struct ClipRecorderStatus {
  bool active = false;
  float level = 0.0f;
  Json to_json() const;
};

// The argument `options` of the start: {"device_id": string|null|absent} or [device_id?].
struct V3ClipRecorderStartOptions {
  std::optional<std::string> device_id;
  static std::expected<V3ClipRecorderStartOptions, std::string> from_json(const Json& value);
};

// Shared state of the module; registered empty at start-up.
struct V3ClipRecorderManager {
  Mutex<std::optional<ClipRecorderSession>> session;
};

std::expected<ClipRecorderStatus, std::string> clip_recorder_start(
    V3ClipRecorderManager& manager, const V3ClipRecorderStartOptions& options);
std::expected<ClipRecorderStatus, std::string> clip_recorder_level(V3ClipRecorderManager& manager);
std::expected<std::vector<uint8_t>, std::string> clip_recorder_stop(V3ClipRecorderManager& manager);
std::expected<void, std::string> clip_recorder_discard(V3ClipRecorderManager& manager);

// ---- the capture side ----

// Opens the device at its default configuration and starts capture of at most `seconds` seconds.
std::expected<ClipRecorderSession, std::string> clip_recorder_platform_start(
    const std::optional<std::string>& device_id, uint32_t seconds);

struct PendingClip {
  std::vector<int16_t> samples;
  uint32_t sample_rate = 0;
};
// Releases the stream first (no callback runs afterwards), then takes the samples.
PendingClip clip_recorder_take_pending(ClipRecorderSession session);

// A 44-byte PCM WAV header (mono, 16-bit, the given rate) followed by the samples.
std::vector<uint8_t> clip_wav_encode(std::span<const int16_t> samples, uint32_t sample_rate);

// The callbacks' shared body: level of the whole buffer, then the frames' means appended while
// room is left. Never waits and never allocates.
struct ClipCallbackContext {
  std::shared_ptr<ClipCaptureState> state;
  uint16_t channels = 1;
  std::size_t capacity = 0;
};
void clip_data_callback_f32(const ClipCallbackContext& ctx, std::span<const float> samples);
void clip_data_callback_i16(const ClipCallbackContext& ctx, std::span<const int16_t> samples);
void clip_data_callback_u16(const ClipCallbackContext& ctx, std::span<const uint16_t> samples);
void clip_stream_error(const platform::audio_input::StreamError& error);

// The 16-bit value of a frame's mean: clamped, scaled by 32767, truncated; NaN gives 0.
int16_t clip_sample_from_mean(float mean);

}  // namespace sarvo::audio_v3::microphone_check::recorder
