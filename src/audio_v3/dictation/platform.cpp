/*
 * Captures the microphone on a dedicated thread and streams mono samples to the page. The starter
 * spawns the thread and waits on a one-shot signal while the thread takes the capture-busy flag,
 * opens the device and starts the stream. From then on audio callbacks fill buffers from a
 * preallocated pool and queue them, and the loop copies them into messages and gives the buffers
 * back. Callbacks report trouble through a shared loss flag, which the loop turns into a failure.
 * Teardown comes before the final messages to the page.
 */
#include "audio_v3/dictation/platform.h"

#include <charconv>
#include <cmath>

#include "audio_v3/capture_busy.h"
#include "support/float_json.h"
#include "audio_v3/input_devices/input_devices.h"
#include "platform/audio_input/audio_input.h"
#include "support/log.h"

namespace sarvo::audio_v3::dictation {

namespace ai = platform::audio_input;

// ---- messages ----

Json float_json(float value) { return float32_json(value); }

float chunk_level(std::span<const float> samples) { return pcm::rms(samples); }

std::expected<Json, std::string> serialize_dictation_event(const DictationCaptureEvent& event) {
  try {
    if (const auto* error = std::get_if<ErrorEvent>(&event))
      return Json{{"type", "error"}, {"code", error->code}};
    return Json{{"type", "stopped"}};
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Outcome dictation_send_pcm(platform::shell::ChannelSender& channel, std::span<float> samples,
                           uint32_t sample_rate) {
  Json message = Json::object();
  try {
    message["type"] = "pcm";
    message["samples"] = nullptr;  // the samples' place among the fields
    message["sampleRate"] = sample_rate;
    // Computed before the loop below rewrites the samples: a NaN sample gives a level of null
    // while the sample itself goes out as 0.
    message["level"] = float_json(chunk_level(samples));
  } catch (const std::exception&) {
    return std::unexpected(Code(code::capture_recipient_closed));
  }
  // The page reads a sample that is not a number as 0, as it read the JSON null of one.
  for (float& x : samples)
    if (!std::isfinite(x)) x = 0.0f;
  if (!channel.send_samples(message, "samples", samples)) return std::unexpected(Code(code::capture_recipient_closed));
  return {};
}

namespace {

// Appends the chunk to `out` and hands its buffer back to the pool (when there is one).
bool take_chunk(ChunkBuffer buffer, std::vector<float>& out, BufferPool* pool) {
  out.insert(out.end(), buffer->begin(), buffer->end());
  if (!pool) return true;
  buffer->clear();  // keeps its capacity
  return pool->try_send(buffer);
}

}  // namespace

// ---- callbacks ----

void dictation_data_callback_f32(CallbackState& state, std::span<const float> samples) {
  dictation_data_callback(state, samples);
}
void dictation_data_callback_i16(CallbackState& state, std::span<const int16_t> samples) {
  dictation_data_callback(state, samples);
}
void dictation_data_callback_u16(CallbackState& state, std::span<const uint16_t> samples) {
  dictation_data_callback(state, samples);
}
// Does no more than set a flag; the loop reads it on its next pass, which with an empty queue is
// about one 20 ms wait away.
void dictation_stream_error(std::atomic<bool>& loss) { loss.store(true); }

// ---- start signal ----

bool StartSignal::send(Outcome result) {
  std::lock_guard lock(mutex_);
  // The first result stands. A failure sent after a successful start is refused here, so the page
  // learns of it through the channel alone.
  if (receiver_gone_ || result_) return false;
  result_ = std::move(result);
  cv_.notify_all();
  return true;
}

void StartSignal::sender_gone() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  cv_.notify_all();
}

std::optional<Outcome> StartSignal::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return result_.has_value() || sender_gone_; });
  // Set under the same lock as the result, so a late sender either got its result in or is told
  // that nobody waits; a start cannot succeed unnoticed after the starter gave up.
  receiver_gone_ = true;
  return std::move(result_);
}

// ---- the loop ----

Outcome dictation_pump_chunks(platform::shell::ChannelSender& channel, std::atomic<bool>& stop,
                              std::atomic<bool>& loss, ChunkChannel& chunks, BufferPool& pool,
                              uint32_t sample_rate, const SteadyNow& now) {
  const auto started = now();
  auto last_chunk = started;
  std::vector<float> pending;
  pending.reserve(max_chunk_frames);
  for (;;) {
    // A stop wins over the time limit and the silence check, but not over a loss. Chunks still
    // queued are left for dictation_capture_run to send once the stream is gone.
    if (stop.load()) {
      if (loss.load()) return std::unexpected(Code(code::capture_lost));
      return {};
    }
    if (loss.load()) return std::unexpected(Code(code::capture_lost));
    const auto at = now();
    // The cast drops the fraction: at 304.9 s the count is 304 and the capture goes on, at 305.0 s
    // it ends.
    if (std::chrono::duration_cast<std::chrono::seconds>(at - started).count() > max_whole_seconds)
      return std::unexpected(Code(code::capture_duration_exceeded));

    std::optional<ChunkBuffer> chunk;
    switch (chunks.recv_for(chunk_wait, chunk)) {
      case ChunkChannel::RecvStatus::Timeout:
        // Silence is judged only when nothing is waiting: a loop that was held up (a busy
        // machine) first takes the chunks that arrived meanwhile.
        if (now() - last_chunk > silence_limit) return std::unexpected(Code(code::capture_lost));
        continue;
      case ChunkChannel::RecvStatus::Closed:
        return std::unexpected(Code(code::capture_lost));
      case ChunkChannel::RecvStatus::Item:
        break;
    }
    last_chunk = now();
    // The chunks that are waiting already go out with this one, as one message: a page or a
    // machine that fell behind gets fewer, larger messages, and none waits for company.
    pending.clear();
    // Three waiting chunks of 480 frames leave as one message of 1440 samples. Each buffer returns
    // to the pool as soon as it is copied, so the callback can refill it while the rest are
    // gathered.
    for (;;) {
      if (!*chunk || !take_chunk(std::move(*chunk), pending, &pool))
        return std::unexpected(Code(code::capture_buffer_overflow));
      chunk = chunks.try_recv();
      if (!chunk) break;
    }
    if (auto sent = dictation_send_pcm(channel, pending, sample_rate); !sent) return sent;
  }
}

// ---- the thread ----

namespace {

// Lets go of the start signal's sending end however the thread's body ends.
struct StartSenderRelease {
  std::shared_ptr<StartSignal> signal;
  ~StartSenderRelease() {
    if (signal) signal->sender_gone();
  }
};

SteadyNow steady_or(SteadyNow now) {
  if (now) return now;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

void dictation_capture_run(const std::optional<std::string>& device_id,
                           std::shared_ptr<platform::shell::ChannelSender> channel,
                           std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<StartSignal> start_signal, SteadyNow now_fn) {
  // Declared first and so destroyed last: if the body throws, the starter is woken only after the
  // stream, the device and the busy flag have been let go.
  StartSenderRelease release_start{start_signal};
  const SteadyNow now = steady_or(std::move(now_fn));

  // Owned for the whole capture; released in reverse order on every path.
  CaptureBusyHold busy;
  ai::DevicePtr device;
  std::shared_ptr<ChunkChannel> chunks;
  std::shared_ptr<BufferPool> pool;
  std::shared_ptr<std::atomic<bool>> loss;
  ai::InputStreamPtr stream;

  auto run = [&]() -> Outcome {
    // A failed take leaves busy empty, so the release at the end does not clear a flag that
    // another capture holds.
    busy = CaptureBusyHold::take();
    if (!busy) return std::unexpected(Code(code::capture_busy));

    auto selected = input_devices::select_input_device(
        device_id ? std::optional<std::string_view>(*device_id) : std::nullopt);
    if (!selected) return std::unexpected(Code(code::microphone_unavailable));
    device = std::move(*selected);

    auto config = device->default_input_config();
    if (!config) return std::unexpected(Code(code::microphone_unavailable));
    // The callback divides the sample count by the channel count, so zero must be refused before
    // the stream exists.
    if (config->sample_rate_hz == 0 || config->channels == 0)
      return std::unexpected(Code(code::capture_invalid_format));

    try {
      chunks = std::make_shared<ChunkChannel>();
      pool = std::make_shared<BufferPool>();
      // The buffers are made up front at the callback's limit of 8192 frames, so its push_back
      // calls never reallocate. Together they hold 16 x 8192 floats of 4 bytes, 512 KiB.
      for (std::size_t i = 0; i < pool_buffer_count; ++i) {
        auto buffer = std::make_unique<std::vector<float>>();
        buffer->reserve(max_chunk_frames);
        if (!pool->try_send(buffer)) return std::unexpected(Code(code::capture_worker_failed));
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(Code(code::capture_worker_failed));
    }
    loss = std::make_shared<std::atomic<bool>>(false);

    auto state = std::make_shared<CallbackState>();
    state->chunks = chunks;
    state->pool = pool;
    state->loss = loss;
    state->channels = config->channels;
    ai::AnyDataCallback data;
    switch (config->sample_format) {
      case ai::SampleFormat::F32:
        data = ai::DataCallback<float>([state](std::span<const float> s, std::size_t) {
          dictation_data_callback_f32(*state, s);
        });
        break;
      case ai::SampleFormat::I16:
        data = ai::DataCallback<int16_t>([state](std::span<const int16_t> s, std::size_t) {
          dictation_data_callback_i16(*state, s);
        });
        break;
      case ai::SampleFormat::U16:
        data = ai::DataCallback<uint16_t>([state](std::span<const uint16_t> s, std::size_t) {
          dictation_data_callback_u16(*state, s);
        });
        break;
      default:
        return std::unexpected(Code(code::capture_invalid_format));
    }
    // A reference kept here would hold CallbackState alive through the loop, and its destructor
    // could not close the channels when the stream drops the callback.
    state.reset();  // the callback holds it now
    ai::StreamConfig stream_config{config->channels, config->sample_rate_hz, std::nullopt};
    auto built = device->build_input_stream(
        stream_config, std::move(data),
        [loss](const ai::StreamError&) { dictation_stream_error(*loss); });
    if (!built) return std::unexpected(Code(code::microphone_unavailable));
    stream = std::move(*built);
    if (auto played = stream->play(); !played) {
      stream.reset();
      return std::unexpected(Code(code::microphone_unavailable));
    }

    // Success is reported only once the stream plays. When the starter has already timed out, no
    // session would own this capture, so it ends here.
    if (!start_signal->send(Outcome{})) {
      stream.reset();
      return std::unexpected(Code(code::capture_cancelled));
    }

    Outcome looped =
        dictation_pump_chunks(*channel, *stop, *loss, *chunks, *pool, config->sample_rate_hz, now);
    stream.reset();  // from here on no callback runs
    if (!looped) return looped;
    // A callback may have dropped samples after the loop's last look at the flag, so it is read
    // again now that the callbacks are over.
    if (loss->load()) return std::unexpected(Code(code::capture_lost));
    std::vector<float> rest;
    bool any = false;
    while (auto chunk = chunks->try_recv()) {
      if (!*chunk) continue;
      take_chunk(std::move(*chunk), rest, nullptr);
      any = true;
    }
    if (any) return dictation_send_pcm(*channel, rest, config->sample_rate_hz);
    return {};
  };

  Outcome result = run();
  // These steps come before any report, so whoever hears of the failure and starts again does not
  // run into this capture's device or busy flag.
  stream.reset();
  chunks.reset();
  pool.reset();
  loss.reset();
  device.reset();
  busy.release();

  if (!result) {
    const Code& failure = result.error();
    start_signal->send(std::unexpected(failure));
    log::warn(platform_log_target, "dictation native capture failed: {}", failure);
    auto message = serialize_dictation_event(ErrorEvent{failure});
    if (!message || !channel->send(*message))
      log::debug(platform_log_target, "dictation capture error recipient has left");
  }
  // Sent after an error too, so this is the capture's last message either way.
  auto stopped = serialize_dictation_event(StoppedEvent{});
  if (!stopped || !channel->send(*stopped))
    log::debug(platform_log_target, "dictation capture terminal recipient has left");
}

std::expected<DictationSession, Code> dictation_spawn_capture(
    const std::string& capture_id, const std::optional<std::string>& device_id,
    std::shared_ptr<platform::shell::ChannelSender> channel) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto signal = std::make_shared<StartSignal>();
  DictationTiming timing = dictation_timing();
  auto thread = Thread::spawn(
      "dictation-capture",
      [device_id, channel = std::move(channel), stop, signal, now = timing.now]() mutable {
        dictation_capture_run(device_id, std::move(channel), std::move(stop), std::move(signal),
                              std::move(now));
      });
  if (!thread) return std::unexpected(Code(code::capture_worker_failed));
  auto started = signal->wait(timing.start_timeout);
  if (started && *started) return DictationSession(capture_id, stop, std::move(*thread));
  // After a timeout the thread is left behind rather than joined, since opening a device may take
  // long and dictation_start_blocking holds the slot's lock. It keeps its own references to the
  // shared objects, and its late send is refused, which ends it with capture_cancelled.
  stop->store(true);
  thread->detach();
  if (started) return std::unexpected(started->error());
  return std::unexpected(Code(code::capture_start_timeout));
}

}  // namespace sarvo::audio_v3::dictation
