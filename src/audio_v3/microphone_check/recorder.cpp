/*
 * Keeps at most one clip recording in a mutex-guarded slot and moves it through its life: start
 * fills the slot, level reads it, and stop or discard empties it. Stop takes the session out, has
 * the capture side release the stream and hand over the samples, and encodes them as a WAV file in
 * memory. A poisoned lock is returned as an error text by each of the four operations.
 */
#include "audio_v3/microphone_check/recorder.h"

#include <cmath>
#include <limits>

#include "bridge/command.h"
#include "support/float_json.h"

namespace sarvo::audio_v3::microphone_check::recorder {

Json ClipRecorderStatus::to_json() const {
  Json j = Json::object();
  j["active"] = active;
  j["level"] = float32_json(level);
  return j;
}

std::expected<V3ClipRecorderStartOptions, std::string> V3ClipRecorderStartOptions::from_json(
    const Json& value) {
  constexpr const char* record = "struct V3ClipRecorderStartOptions";
  V3ClipRecorderStartOptions options;
  // In the array form, [] and [null] both mean no chosen device, ["abc"] chooses "abc", and a
  // second element is an error.
  if (value.is_array()) {
    if (value.size() > 1)
      return std::unexpected(
          fmt::format("invalid length {}, expected {} with 1 element", value.size(), record));
    if (value.empty() || value[0].is_null()) return options;
    auto id = app::read_json<std::string>(value[0]);
    if (!id) return std::unexpected(id.error());
    options.device_id = std::move(*id);
    return options;
  }
  if (!value.is_object()) return std::unexpected(app::type_mismatch_text(value, record));
  auto id = app::read_optional_field<std::string>(value, "device_id");
  if (!id) return std::unexpected(id.error());
  options.device_id = std::move(*id);
  return options;
}

std::expected<ClipRecorderStatus, std::string> clip_recorder_start(
    V3ClipRecorderManager& manager, const V3ClipRecorderStartOptions& options) {
  auto guard = manager.session.lock();
  if (!guard) return std::unexpected(std::string(lock_poisoned_text));
  auto& slot = **guard;
  // A start while a clip is active succeeds and reports the running clip; the new options, device
  // included, are ignored.
  if (slot) return ClipRecorderStatus{true, slot->state->level()};
  // The device is opened with the lock held, so two starts at once cannot both find the slot empty
  // and open a stream each. On failure the slot stays empty and a later start can try again.
  auto session = clip_recorder_platform_start(options.device_id, clip_seconds);
  if (!session) return std::unexpected(session.error());
  float level = session->state->level();
  slot.emplace(std::move(*session));
  return ClipRecorderStatus{true, level};
}

std::expected<ClipRecorderStatus, std::string> clip_recorder_level(V3ClipRecorderManager& manager) {
  auto guard = manager.session.lock();
  if (!guard) return std::unexpected(std::string(lock_poisoned_text));
  auto& slot = **guard;
  if (slot) return ClipRecorderStatus{true, slot->state->level()};
  return ClipRecorderStatus{false, 0.0f};
}

std::expected<std::vector<uint8_t>, std::string> clip_recorder_stop(V3ClipRecorderManager& manager) {
  std::optional<ClipRecorderSession> session;
  {
    auto guard = manager.session.lock();
    if (!guard) return std::unexpected(std::string(lock_poisoned_text));
    // Moving out of an optional leaves it engaged, so the slot must also be reset or the next
    // start would take the moved-from session for an active clip. Closing the stream and encoding
    // then happen after the lock is released.
    session = std::move(**guard);
    (*guard)->reset();
  }
  if (!session) return std::unexpected(std::string(no_clip_text));
  PendingClip clip = clip_recorder_take_pending(std::move(*session));
  return clip_wav_encode(clip.samples, clip.sample_rate);
}

std::expected<void, std::string> clip_recorder_discard(V3ClipRecorderManager& manager) {
  auto guard = manager.session.lock();
  if (!guard) return std::unexpected(std::string(lock_poisoned_text));
  (*guard)->reset();  // releases the stream while the lock is held
  return {};
}

std::vector<uint8_t> clip_wav_encode(std::span<const int16_t> samples, uint32_t sample_rate) {
  const uint32_t data_size = static_cast<uint32_t>(samples.size() * 2);
  // The sum is made in 64 bits so that adding 36 cannot wrap; a larger result is held at the
  // 32-bit maximum. Three samples give a data size of 6, a RIFF size of 42 and a file of 50 bytes.
  const uint64_t riff = static_cast<uint64_t>(data_size) + 36;
  const uint32_t riff_size =
      riff > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(riff);
  std::vector<uint8_t> out(44 + samples.size() * 2);
  std::size_t at = 0;
  auto tag = [&](const char (&text)[5]) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(text[i]);
  };
  // Writes the low byte first, as WAV requires, whatever the machine's byte order: 48000 becomes
  // 80 BB 00 00 in hexadecimal.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto u16 = [&](uint16_t v) {
    out[at++] = static_cast<uint8_t>(v);
    out[at++] = static_cast<uint8_t>(v >> 8);
  };
  tag("RIFF");
  u32(riff_size);
  tag("WAVE");
  tag("fmt ");
  // The format chunk has a body of 16 bytes: PCM as format 1, one channel, the rate, bytes per
  // second, 2 bytes per frame and 16 bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(sample_rate);
  u32(sample_rate * 2u);  // 32-bit arithmetic, as the header field is
  u16(2);
  u16(16);
  tag("data");
  u32(data_size);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return out;
}

}  // namespace sarvo::audio_v3::microphone_check::recorder
