// The capture side of dictation: the "dictation-capture" thread, its loop, the stream callbacks
// and the messages of the page's channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio_v3/dictation/dictation.h"
#include "platform/shell/shell_services.h"
#include "support/json.h"
#include "support/pcm.h"
#include "support/spsc_channel.h"

namespace sarvo::audio_v3::dictation {

inline constexpr const char* platform_log_target =
    "sarvo_desktop_lib::audio_v3::dictation::platform";

inline constexpr std::size_t chunk_channel_capacity = 16;
inline constexpr std::size_t pool_buffer_count = 16;
inline constexpr std::size_t max_chunk_frames = 8192;
inline constexpr auto chunk_wait = std::chrono::milliseconds(20);
inline constexpr auto silence_limit = std::chrono::seconds(3);
inline constexpr int64_t max_whole_seconds = 304;  // from 305 whole seconds on: too long

// ---- messages of the channel ----
// {"type":"pcm","samples":<the samples>,"sampleRate":N,"level":x} (see dictation_send_pcm) |
// {"type":"error","code":"..."} | {"type":"stopped"}.
struct ErrorEvent {
  std::string code;
};
struct StoppedEvent {};
using DictationCaptureEvent = std::variant<ErrorEvent, StoppedEvent>;

std::expected<Json, std::string> serialize_dictation_event(const DictationCaptureEvent& event);
// The JSON number of a 32-bit float: its shortest text that reads back to the same value, null
// when not finite.
Json float_json(float value);

// Root mean square in 32-bit float, squares summed in order; 0 for no samples.
float chunk_level(std::span<const float> samples);

// Sends samples as one "pcm" message, the samples as bytes (the page reads them as a
// Float32Array; a sample that is not finite as 0, as the JSON form's null read); the level is
// that of the samples as they came. "capture_recipient_closed" when it cannot go out.
Outcome dictation_send_pcm(platform::shell::ChannelSender& channel, std::span<float> samples,
                           uint32_t sample_rate);

// ---- the hand-off between the stream callback and the capture thread ----
using ChunkBuffer = std::unique_ptr<std::vector<float>>;
using ChunkChannel = SpscChannel<ChunkBuffer, chunk_channel_capacity>;
using BufferPool = SpscChannel<ChunkBuffer, pool_buffer_count>;

// What the data callback holds. Closing the chunk channel when it is released tells the loop that
// no more chunks can come.
struct CallbackState {
  std::shared_ptr<ChunkChannel> chunks;
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<std::atomic<bool>> loss;
  uint16_t channels = 1;
  ~CallbackState() {
    if (chunks) chunks->close();
    if (pool) pool->close();
  }
};

// The data callbacks' shared body: mixes interleaved samples (read by `pcm::to_float`) down to
// mono, unclamped, and hands one chunk on, never waiting and never allocating. Sets the loss flag
// for whatever it has to drop.
template <class S>
void dictation_data_callback(CallbackState& state, std::span<const S> samples) {
  const std::size_t channels = state.channels;
  const std::size_t frames = samples.size() / channels;
  if (frames > max_chunk_frames) {
    state.loss->store(true);
    return;
  }
  auto buffer = state.pool->try_recv();
  if (!buffer || !*buffer) {
    state.loss->store(true);
    return;
  }
  std::vector<float>& out = **buffer;
  for (std::size_t f = 0; f < frames; ++f)
    out.push_back(pcm::frame_mean(&samples[f * channels], channels, [](S x) { return pcm::to_float(x); }));
  if (!state.chunks->try_send(*buffer)) {
    buffer->reset();  // does not go back to the pool
    state.loss->store(true);
  }
}

void dictation_data_callback_f32(CallbackState& state, std::span<const float> samples);
void dictation_data_callback_i16(CallbackState& state, std::span<const int16_t> samples);
void dictation_data_callback_u16(CallbackState& state, std::span<const uint16_t> samples);
void dictation_stream_error(std::atomic<bool>& loss);

// ---- the capture thread ----

// The start signal: capacity one, from the capture thread to the task that started it.
class StartSignal {
 public:
  // False when nobody waits any more (the starter gave up) or a result was sent already.
  bool send(Outcome result);
  // The thread let go of its sending end without a result.
  void sender_gone();
  // Waits up to `timeout`; nullopt on timeout or when the sender left without a result. Either
  // way the receiving end is released: a later send finds nobody.
  std::optional<Outcome> wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Outcome> result_;
  bool receiver_gone_ = false;
  bool sender_gone_ = false;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

Outcome dictation_pump_chunks(platform::shell::ChannelSender& channel, std::atomic<bool>& stop,
                              std::atomic<bool>& loss, ChunkChannel& chunks, BufferPool& pool,
                              uint32_t sample_rate, const SteadyNow& now);

// The thread's body.
void dictation_capture_run(const std::optional<std::string>& device_id,
                           std::shared_ptr<platform::shell::ChannelSender> channel,
                           std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<StartSignal> start_signal, SteadyNow now);

// Spawns the thread and waits for its start signal.
std::expected<DictationSession, Code> dictation_spawn_capture(
    const std::string& capture_id, const std::optional<std::string>& device_id,
    std::shared_ptr<platform::shell::ChannelSender> channel);

}  // namespace sarvo::audio_v3::dictation
