// The capture side of the clip recorder: device, stream and callbacks.
#include <cmath>

#include "audio_v3/input_devices/input_devices.h"
#include "audio_v3/microphone_check/recorder.h"
#include "support/log.h"
#include "support/pcm.h"

namespace sarvo::audio_v3::microphone_check::recorder {
namespace {

namespace ai = platform::audio_input;
constexpr const char* log_target = "sarvo_desktop_lib::audio_v3::microphone_check::recorder::platform";

// Shared body for the three sample formats; read converts each sample to float, so the level and
// the mixing to mono work the same way for all of them.
template <class S>
void clip_callback(const ClipCallbackContext& ctx, std::span<const S> samples) {
  ClipCaptureState& state = *ctx.state;
  const auto read = [](S x) { return pcm::to_float(x); };
  // The level is stored before the lock is tried, so the meter keeps moving even when the buffer's
  // samples are not kept.
  state.store_level(pcm::rms(samples, read));

  // The audio thread must not wait: if the mutex is taken, this buffer is left out of the clip.
  std::unique_lock lock(state.samples_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::size_t channels = ctx.channels;
  // The division drops an incomplete last frame: 5 samples of stereo give 2 frames. It relies on
  // the start having refused zero channels.
  const std::size_t frames = samples.size() / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    const float mean = pcm::frame_mean(&samples[f * channels], channels, read);
    // The capacity equals the room reserved at start, so push_back does not reallocate here. Once
    // the clip is full, further frames are discarded while the stream and the level go on.
    if (state.samples.size() < ctx.capacity) state.samples.push_back(clip_sample_from_mean(mean));
  }
}

}  // namespace

int16_t clip_sample_from_mean(float mean) { return pcm::to_i16_symmetric(mean); }

void clip_data_callback_f32(const ClipCallbackContext& ctx, std::span<const float> samples) {
  clip_callback(ctx, samples);
}
void clip_data_callback_i16(const ClipCallbackContext& ctx, std::span<const int16_t> samples) {
  clip_callback(ctx, samples);
}
void clip_data_callback_u16(const ClipCallbackContext& ctx, std::span<const uint16_t> samples) {
  clip_callback(ctx, samples);
}

void clip_stream_error(const ai::StreamError& error) {
  // A stream error is only logged; the session stays in its slot until stop or discard.
  log::warn(log_target, "audio_v3 clip recorder stream error: {}", error.message);
}

std::expected<ClipRecorderSession, std::string> clip_recorder_platform_start(
    const std::optional<std::string>& device_id, uint32_t seconds) {
  auto device = input_devices::select_input_device(
      device_id ? std::optional<std::string_view>(*device_id) : std::nullopt);
  if (!device) return std::unexpected(device.error());
  auto config = (*device)->default_input_config();
  if (!config) return std::unexpected(fmt::format("Failed to read input config: {}", config.error()));
  if (config->channels == 0) return std::unexpected(std::string("Input device reports zero channels."));

  auto state = std::make_shared<ClipCaptureState>();
  // Counts frames, not samples, because each frame is stored as one mono value: 60 seconds at
  // 48000 Hz reserve 2,880,000 entries whatever the channel count. The cast comes first so that
  // the product is made in std::size_t.
  const std::size_t capacity = static_cast<std::size_t>(seconds) * config->sample_rate_hz;
  state->samples.reserve(capacity);
  // Each callback holds a copy of this context, and with it a share of the state, so the state
  // lives as long as the stream can call back.
  ClipCallbackContext ctx{state, config->channels, capacity};

  ai::AnyDataCallback data;
  // The callback's sample type has to match the format the device reports, since the stream is
  // opened in that format without conversion. Another format is refused before any stream is
  // built.
  switch (config->sample_format) {
    case ai::SampleFormat::F32:
      data = ai::DataCallback<float>(
          [ctx](std::span<const float> s, std::size_t) { clip_data_callback_f32(ctx, s); });
      break;
    case ai::SampleFormat::I16:
      data = ai::DataCallback<int16_t>(
          [ctx](std::span<const int16_t> s, std::size_t) { clip_data_callback_i16(ctx, s); });
      break;
    case ai::SampleFormat::U16:
      data = ai::DataCallback<uint16_t>(
          [ctx](std::span<const uint16_t> s, std::size_t) { clip_data_callback_u16(ctx, s); });
      break;
    default:
      return std::unexpected(
          fmt::format("Unsupported sample format: {}", ai::sample_format_text(config->sample_format)));
  }
  ai::StreamConfig stream_config{config->channels, config->sample_rate_hz, std::nullopt};
  auto stream = (*device)->build_input_stream(stream_config, std::move(data), &clip_stream_error);
  if (!stream) return std::unexpected(fmt::format("Failed to build input stream: {}", stream.error()));
  if (auto played = (*stream)->play(); !played) {
    // A stream that was built but does not play is released at once, so a failed start leaves no
    // device open.
    stream->reset();
    return std::unexpected(fmt::format("Failed to start input stream: {}", played.error()));
  }
  return ClipRecorderSession{std::move(*stream), std::move(state), config->sample_rate_hz};
}

PendingClip clip_recorder_take_pending(ClipRecorderSession session) {
  // The order matters: with the stream gone no callback can append, so the samples taken below are
  // the complete clip.
  session.stream.reset();
  PendingClip clip;
  clip.sample_rate = session.sample_rate;
  std::lock_guard lock(session.state->samples_mutex);
  clip.samples = std::move(session.state->samples);
  session.state->samples = {};
  return clip;
}

}  // namespace sarvo::audio_v3::microphone_check::recorder
