/*
 * Runs one recording session at a time, from opening the input device to closing the recording.
 * Start creates the recording, spawns the writer thread and then opens the stream, whose callback
 * mixes blocks to mono and passes them through a SamplePipe to the writer. The callback and the
 * writer report through atomics in shared objects, which the level command reads without touching
 * the audio path. Stop and cancel take the session out of the manager's slot under its lock and
 * tear it down outside it. Locks are taken in the order slot, then endings; the exit wait holds
 * them the other way round and so may only try the slot.
 */
#include "audio_v3/recording/recorder/recorder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "bridge/app_handle.h"
#include "bridge/command.h"
#include "audio_v3/input_devices/input_devices.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"
#include "support/log.h"
#include "support/pcm.h"

namespace sarvo::audio_v3::recording::recorder {
namespace ai = platform::audio_input;
namespace dw = disk_writer;
namespace st = storage;

namespace {

constexpr const char* poisoned_text = "Session recorder lock poisoned.";

// Runs once for each block the device delivers, with interleaved samples. Level and time are
// stored before any early return, so a dropped block still counts as a sign of life and still
// moves the level. The block is then mixed to mono and added to the held buffer, which is sent
// when it is long enough.
template <class S>
void data_callback(DataCallbackState& state, std::span<const S> samples) {
  V3SessionShared& shared = *state.shared;
  const std::size_t n = samples.size();
  const auto read = [](S x) { return pcm::to_float(x); };
  const float level = pcm::rms(samples, read);
  // An integer atomic carries the float's bits; V3SessionShared::level turns them back. Relaxed
  // order is enough because no other data is published through this value.
  shared.level_bits.store(std::bit_cast<uint32_t>(level), std::memory_order_relaxed);
  shared.last_callback_ms.store(shared.elapsed_ms(), std::memory_order_relaxed);

  // A channel count of 0 is read as 1 so that the division below is defined. Samples that do not
  // fill a whole frame at the end of the block are left out.
  const std::size_t channels = state.channels == 0 ? 1 : state.channels;
  const std::size_t frames = n / channels;
  // A block is never split over two buffers, so one with more than 16,384 frames cannot be stored
  // and is dropped whole, counted once.
  if (frames > dw::pool_buffer_samples) {
    shared.dropped_callbacks.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (frames == 0 || !state.ends) return;
  dw::SamplePipe& pipe = *state.ends;
  // A held buffer without room for the whole block goes on first: with 16,000 samples held and 480
  // arriving, 16,480 exceeds 16,384, so the 16,000 are sent and the block starts a new buffer.
  if (state.held && pipe.buffer(*state.held).length + frames > dw::SampleBuffer::capacity) state.send_held();
  if (!state.held) {
    state.held = pipe.take_from_pool();
    // An empty pool means the writer still has the buffers. The callback must not wait for one, so
    // the block is given up and counted.
    if (!state.held) {
      shared.dropped_callbacks.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    pipe.buffer(*state.held).length = 0;
  }
  dw::SampleBuffer& buffer = pipe.buffer(*state.held);
  float* out = buffer.data.get() + buffer.length;
  // Each frame's channels become one sample: in stereo, frame 3 is read from samples[6] and
  // samples[7]. The room checked above keeps out[f] inside the buffer.
  for (std::size_t f = 0; f < frames; ++f) out[f] = pcm::clamp_unit(pcm::frame_mean(&samples[f * channels], channels, read));
  buffer.length += frames;
  // While the writer keeps up (it has at most one other buffer), a block goes on at once. Once it
  // falls behind, each buffer goes on full: the fixed pool then holds as much audio as it can
  // (2.7 s at 48 kHz) for a writer that the system holds up, instead of eight small blocks.
  const bool writer_keeps_up = pipe.pool_available() + 2 >= dw::pool_buffer_count;
  if (buffer.length >= state.min_send_frames && writer_keeps_up) state.send_held();
}

// What stop and cancel need after the session object is gone, which is why the folder is copied
// out at the start of the teardown.
struct TeardownOutcome {
  std::filesystem::path folder;
  std::optional<std::string> failure;  // the recording did not reach the disk as it should
};

// Stops capture, lets the writer finish and joins it, then records what the callback dropped.
TeardownOutcome v3_session_teardown(std::unique_ptr<V3RecorderSession> session) {
  TeardownOutcome outcome{session->folder, std::nullopt};
  // The stream goes before the channel is closed: releasing it releases the callback state, whose
  // destructor sends the last, partly filled buffer. The writer then drains the closed channel and
  // ends, which is what the join waits for.
  session->stream.reset();
  if (session->pipe) session->pipe->close_work();
  if (session->writer.joinable() && session->writer.join() == ThreadEnd::Abnormal)
    log::error(recorder_log_target, "audio_v3 session writer thread panicked.");

  auto& ws = *session->writer_shared;
  // After the join the writer no longer changes these flags or the manifest. A processor failure
  // is reported first; the manifest is retried only for a writer that finished without finalizing
  // it.
  if (ws.processor_failed.load(std::memory_order_acquire)) {
    outcome.failure = fmt::format("Session recording failed: {}", ws.error());
  } else if (ws.finished.load(std::memory_order_acquire) && !ws.finalized.load(std::memory_order_acquire)) {
    // The writer's last manifest write failed: try once more now.
    auto completed = st::v3_complete_finished_recording(outcome.folder, ws.lost_segments.load(),
                                                        ws.lost_buffers.load());
    if (!completed) {
      log::error(recorder_log_target, "audio_v3 session recording: failed to finalize the manifest: {}",
                 completed.error());
      std::error_code ec;
      // A failed retry counts as a failed recording only if the finished marker is absent too.
      // With the marker present the error is just logged. An error from exists() gives false and
      // so counts as absent.
      if (!std::filesystem::exists(outcome.folder / std::string(st::finished_marker_file_name), ec))
        outcome.failure = fmt::format("Failed to finalize recording: {}", completed.error());
    }
  }

  // Read only after capture has ended, so that drops from the last callbacks and from the final
  // send are in the count.
  uint64_t dropped = session->shared->dropped_callbacks.load();
  if (dropped > 0) {
    log::warn(recorder_log_target,
              "audio_v3 session recording dropped {} audio buffer(s) (disk writer fell behind).", dropped);
    // Comes after the writer's join and the finalizing retry, so this manifest change does not
    // compete with theirs. A failure here is logged and does not fail the recording.
    if (auto r = st::v3_add_lost_buffers(outcome.folder, dropped); !r)
      log::error(recorder_log_target,
                 "audio_v3 session recording: failed to record dropped buffers in the manifest: {}",
                 r.error());
  }
  session->shared.reset();
  // The busy hold is kept until the writer has been joined and the manifest dealt with, not just
  // until the stream is gone.
  session->busy.release();
  session->claim.reset();
  session->recording_id.clear();
  session->writer_shared.reset();
  return outcome;
}

}  // namespace

// ---- shared state ----
void DataCallbackState::send_held() {
  // With nothing held this does nothing, so callers need not check first.
  if (!held) return;
  uint8_t index = *held;
  // The number is given up before it is sent: once in the channel, the buffer belongs to the
  // writer and may already be on its way back to the pool.
  held.reset();
  // A refused send adds one to the count for the whole buffer, however many callback blocks were
  // gathered in it.
  if (!ends->send_work(index)) shared->dropped_callbacks.fetch_add(1, std::memory_order_relaxed);
}

DataCallbackState::~DataCallbackState() {
  // Sends a remainder shorter than min_send_frames, which would otherwise never leave. The
  // destructor body runs before the members are destroyed, so `ends` still has the channel open
  // here.
  if (held && ends && shared) send_held();
}

uint64_t V3SessionShared::elapsed_ms() const {
  auto elapsed = clock() - start;
  // A clock that reads earlier than the start gives 0; the cast to unsigned would otherwise turn a
  // small negative time into a huge one.
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

float V3SessionShared::level() const {
  return std::bit_cast<float>(level_bits.load(std::memory_order_relaxed));
}

void v3_session_data_callback_f32(DataCallbackState& state, std::span<const float> samples) {
  data_callback(state, samples);
}
void v3_session_data_callback_i16(DataCallbackState& state, std::span<const int16_t> samples) {
  data_callback(state, samples);
}
void v3_session_data_callback_u16(DataCallbackState& state, std::span<const uint16_t> samples) {
  data_callback(state, samples);
}

void v3_session_stream_error(V3SessionShared& shared, const std::string& message) {
  // Only raises a flag: the session stays in its slot, and v3_recorder_level reports the error as
  // capture_lost until someone stops or cancels.
  shared.stream_error.store(true, std::memory_order_release);
  log::warn(recorder_log_target, "audio_v3 session stream error: {}", message);
}

// Also runs at the end of a teardown and when a start fails half way. The busy hold and the
// channel may therefore be released a second time here, and the pipe or the writer may not exist
// yet.
V3RecorderSession::~V3RecorderSession() {
  // Destroyed without stop or cancel: the flag goes first, then capture; the writer finishes the
  // recording on its own and is not joined.
  busy.release();
  stream.reset();
  if (pipe) pipe->close_work();
  if (writer.joinable()) writer.detach();
}

// ---- records ----
std::expected<V3RecorderStartOptions, std::string> V3RecorderStartOptions::from_json(const Json& j) {
  constexpr const char* name = "struct V3RecorderStartOptions";
  auto read_device = [](const Json& v) -> std::expected<std::optional<std::string>, std::string> {
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) return std::unexpected(app::type_mismatch_text(v, "a string"));
    return std::optional<std::string>(v.get<std::string>());
  };
  if (j.is_object()) {
    auto id = app::read_field<std::string>(j, "recording_id");
    if (!id) return std::unexpected(id.error());
    std::optional<std::string> device;
    if (auto it = j.find("device_id"); it != j.end()) {
      auto d = read_device(*it);
      if (!d) return std::unexpected(d.error());
      device = std::move(*d);
    }
    return V3RecorderStartOptions{std::move(device), std::move(*id)};
  }
  if (j.is_array()) {
    if (j.size() != 2)
      return std::unexpected(fmt::format("invalid length {}, expected {} with 2 elements", j.size(), name));
    auto device = read_device(j[0]);
    if (!device) return std::unexpected(device.error());
    if (!j[1].is_string()) return std::unexpected(app::type_mismatch_text(j[1], "a string"));
    return V3RecorderStartOptions{std::move(*device), j[1].get<std::string>()};
  }
  return std::unexpected(app::type_mismatch_text(j, name));
}

// Formatting first matters for the level: 0.1f goes out as 0.1, while widening it directly would
// give 0.10000000149011612.
Json V3RecorderStatus::to_json() const {
  Json j = Json::object();
  j["active"] = active;
  // The float's shortest decimal form, not its widened double; JSON has no NaN or infinity.
  if (std::isfinite(level))
    j["level"] = std::stod(fmt::format("{}", level));
  else
    j["level"] = nullptr;
  j["capture_lost"] = capture_lost;
  j["server_invalidated"] = server_invalidated;
  j["storage_failing"] = storage_failing;
  return j;
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of malformed sequences, because a native
// path may hold any bytes while the result has to go into JSON text.
std::string path_text(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t k) {
    // The bounds check here lets a sequence cut off at the end of the path count as malformed
    // instead of being read past the end.
    return k < raw.size() && (static_cast<unsigned char>(raw[k]) & 0xC0) == 0x80;
  };
  while (i < raw.size()) {
    auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = 0;
    // Lead bytes that match no branch, such as 0x80 to 0xC1 and 0xF5 upward, leave the length at 0
    // and are treated as malformed.
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    bool ok = len > 0;
    for (std::size_t k = 1; ok && k < len; ++k) ok = cont(i + k);
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(raw[i + 1]);
      // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one from 0xA0 up
      // would encode a surrogate. UTF-8 allows neither.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(raw[i + 1]);
      // The same for four bytes: 0xF0 with a second byte below 0x90 is overlong, and 0xF4 with
      // 0x90 or more lies above U+10FFFF.
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      // One mark stands for the bad byte and the continuation bytes after it: 61 FF 80 62 becomes
      // "a", one U+FFFD, "b".
      out += "\xEF\xBF\xBD";
      i += 1;
      while (i < raw.size() && cont(i)) ++i;
    }
  }
  return out;
}

// ---- the start sequence ----
std::expected<std::unique_ptr<V3RecorderSession>, std::string> v3_session_recorder_start(
    const app::AppHandle& app, const V3RecorderManager& manager,
    std::optional<std::string_view> device_id, std::string_view recording_id) {
  auto session = std::make_unique<V3RecorderSession>();
  // Taken before the device is touched. The session owns the hold, so each error return below
  // gives it back through the session's destructor.
  session->busy = CaptureBusyHold::take();
  if (!session->busy) return std::unexpected(std::string(capture_busy_code));
  try {
    auto device = input_devices::select_input_device(device_id);
    if (!device) return std::unexpected(device.error());
    auto config = (*device)->default_input_config();
    if (!config) return std::unexpected(fmt::format("Failed to read input config: {}", config.error()));
    if (config->channels == 0) return std::unexpected(std::string("Input device reports zero channels."));
    if (config->sample_rate_hz == 0)
      return std::unexpected(std::string("Input device reports a zero sample rate."));

    // The recording is created only after the device and its config have been accepted, so a
    // refused device leaves no recording behind.
    auto handle = st::v3_create_recording(app, recording_id);
    if (!handle) return std::unexpected(handle.error());
    session->folder = handle->directory;
    // Folder and claim are copied now because the handle itself is moved to the writer below.
    session->claim = handle->claim;
    session->recording_id = std::string(recording_id);

    session->shared = std::make_shared<V3SessionShared>();
    // A manager without a clock of its own uses the steady one. Start time and later readings must
    // come from the same clock, or elapsed_ms means nothing.
    session->shared->clock = manager.clock ? manager.clock : &Clock::now;
    session->shared->start = session->shared->clock();
    session->pipe = std::make_shared<dw::SamplePipe>();
    session->writer_shared = std::make_shared<dw::WriterShared>();

    struct WriterStart {
      st::V3RecordingHandle handle;
      uint32_t rate;
      dw::WriterEnds ends;
      std::shared_ptr<dw::WriterShared> shared;
      dw::ConverterFactory factory;
    };
    // WriterEnds can be moved but not copied; keeping the arguments behind a shared_ptr leaves the
    // thread's closure copyable.
    auto start = std::make_shared<WriterStart>(WriterStart{std::move(*handle), config->sample_rate_hz,
                                                           dw::WriterEnds(session->pipe),
                                                           session->writer_shared, manager.converter_factory});
    auto writer = Thread::spawn(dw::writer_thread_name, [start]() mutable {
      // The writer owns what it was given; nothing of it stays with this closure.
      WriterStart taken = std::move(*start);
      start.reset();
      dw::v3_session_writer_run(std::move(taken.handle), taken.rate, std::move(taken.ends),
                                std::move(taken.shared), taken.factory);
    });
    if (!writer) return std::unexpected(fmt::format("Failed to spawn disk writer thread: {}", writer.error()));
    session->writer = std::move(*writer);

    // From here a failure leaves the writer to finish on its own: closing the work channel makes it
    // finalize an empty recording ("stopped", no segments).
    auto leave_writer = [&] {
      session->pipe->close_work();
      session->writer.detach();
    };

    // The last argument is the smallest buffer worth sending, 10 ms of audio: 48,000 / 100 = 480
    // frames. The max keeps it at 1 for rates below 100.
    auto state = std::make_shared<DataCallbackState>(
        dw::CallbackEnds(session->pipe), session->shared, config->channels,
        std::max<std::size_t>(1, config->sample_rate_hz / 100));
    ai::AnyDataCallback data;
    switch (config->sample_format) {
      case ai::SampleFormat::F32:
        data = ai::DataCallback<float>([state](std::span<const float> s, std::size_t) {
          v3_session_data_callback_f32(*state, s);
        });
        break;
      case ai::SampleFormat::I16:
        data = ai::DataCallback<int16_t>([state](std::span<const int16_t> s, std::size_t) {
          v3_session_data_callback_i16(*state, s);
        });
        break;
      case ai::SampleFormat::U16:
        data = ai::DataCallback<uint16_t>([state](std::span<const uint16_t> s, std::size_t) {
          v3_session_data_callback_u16(*state, s);
        });
        break;
      default:
        state.reset();
        leave_writer();
        return std::unexpected(fmt::format("Unsupported sample format: {}",
                                           ai::sample_format_text(config->sample_format)));
    }
    state.reset();  // the callback holds it now
    // Captures the shared state and not the session, so a late error report does not depend on the
    // session object still existing.
    ai::ErrorCallback on_error = [shared = session->shared](const ai::StreamError& e) {
      v3_session_stream_error(*shared, e.message);
    };
    ai::StreamConfig stream_config{config->channels, config->sample_rate_hz, std::nullopt};
    auto stream = (*device)->build_input_stream(stream_config, std::move(data), std::move(on_error));
    if (!stream) {
      leave_writer();
      return std::unexpected(fmt::format("Failed to build input stream: {}", stream.error()));
    }
    if (auto played = (*stream)->play(); !played) {
      // The stream is released before the channel is closed, as in the teardown, so the callback's
      // own end is gone before the writer is left alone.
      stream->reset();
      leave_writer();
      return std::unexpected(fmt::format("Failed to start input stream: {}", played.error()));
    }
    session->stream = std::move(*stream);
    return session;
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to start session recording: {}", e.what()));
  } catch (...) {
    return std::unexpected(std::string("Failed to start session recording: unexpected fault"));
  }
}

// ---- command bodies ----
std::expected<V3RecorderStatus, std::string> v3_recorder_start(const app::AppHandle& app,
                                                               V3RecorderManager& manager,
                                                               const V3RecorderStartOptions& options) {
  // The slot stays locked through the whole start, so two starts cannot both find it empty, and
  // level or stop wait until the outcome is known. The session enters the slot only after it has
  // fully started.
  auto slot = manager.slot.lock();
  if (!slot) return std::unexpected(std::string(poisoned_text));
  if (**slot) return std::unexpected(std::string("A session recording is already active."));
  std::optional<std::string_view> device;
  if (options.device_id) device = *options.device_id;
  auto session = v3_session_recorder_start(app, manager, device, options.recording_id);
  if (!session) return std::unexpected(session.error());
  V3RecorderStatus status;
  status.active = true;
  status.level = (*session)->shared->level();
  **slot = std::move(*session);
  return status;
}

std::expected<V3RecorderStatus, std::string> v3_recorder_level(
    V3RecorderManager& manager, const server_disavowal::ServerDisavowal& disavowal) {
  auto slot = manager.slot.lock();
  if (!slot) return std::unexpected(std::string(poisoned_text));
  V3RecorderStatus status;
  const auto& session = **slot;
  // No session is not an error for a poll: the default status is returned.
  if (!session) return status;
  const V3SessionShared& shared = *session->shared;
  status.active = true;
  status.level = shared.level();
  bool writer_broken = session->writer_shared->processor_failed.load(std::memory_order_acquire);
  // Capture counts as lost for three reasons: the stream reported an error, the writer's processor
  // failed, or callbacks have stopped coming for too long. The last catches a device that goes
  // quiet without reporting anything.
  status.capture_lost = shared.stream_error.load(std::memory_order_acquire) || writer_broken ||
                        v3_callbacks_overdue(shared.elapsed_ms(), shared.last_callback_ms.load());
  status.server_invalidated = server_disavowal::server_disavowal_matches(disavowal, session->recording_id);
  // Looks at failures in a row, not at the total, against the threshold storage_failing_after.
  status.storage_failing = session->writer_shared->consecutive_write_failures.load() >= storage_failing_after;
  return status;
}

namespace {

// Counts one ending session from the moment it leaves the slot (taken under the slot's lock, so
// that an exit never sees neither the session nor its ending) until its teardown is done.
class EndingScope {
 public:
  // Must be constructed while the caller holds the slot's lock. The shared_ptr keeps the counter
  // and its condition variable alive for as long as this ending needs them.
  explicit EndingScope(std::shared_ptr<V3EndingSessions> endings) : endings_(std::move(endings)) {
    std::lock_guard lock(endings_->mutex);
    ++endings_->running;
  }
  ~EndingScope() {
    {
      // The count falls under the mutex so that a waiter between its check and its wait cannot
      // miss the change. The notification follows after unlocking, so the woken thread can take
      // the mutex at once.
      std::lock_guard lock(endings_->mutex);
      --endings_->running;
    }
    endings_->ended.notify_all();
  }
  EndingScope(const EndingScope&) = delete;
  EndingScope& operator=(const EndingScope&) = delete;

 private:
  std::shared_ptr<V3EndingSessions> endings_;
};

}  // namespace

std::expected<std::string, std::string> v3_recorder_stop(V3RecorderManager& manager) {
  std::unique_ptr<V3RecorderSession> session;
  std::optional<EndingScope> ending;
  {
    auto slot = manager.slot.lock();
    if (!slot) return std::unexpected(std::string(poisoned_text));
    session = std::move(**slot);
    // Counted before the slot is unlocked. The scope lasts until the function returns, so it
    // covers the teardown below.
    if (session) ending.emplace(manager.endings);
  }
  if (!session) return std::unexpected(std::string("No session recording is active."));
  manager.last_ending_asked_at.store(std::chrono::steady_clock::now());
  // Runs without the slot's lock, so joining a slow writer does not hold up level polls.
  auto outcome = v3_session_teardown(std::move(session));
  if (outcome.failure) return std::unexpected(*outcome.failure);
  return path_text(outcome.folder);
}

std::expected<std::string, std::string> v3_recorder_cancel(V3RecorderManager& manager) {
  std::unique_ptr<V3RecorderSession> session;
  std::optional<EndingScope> ending;
  {
    auto slot = manager.slot.lock();
    if (!slot) return std::unexpected(std::string(poisoned_text));
    if (!**slot) return std::unexpected(std::string("No session recording is active."));
    // Mark the recording cancelled before capture ends: nobody ever sees it "stopped", and the
    // writer's later manifest writes keep the mark. If the mark fails the session goes on.
    if (auto marked = st::v3_mark_recording_cancelled((**slot)->folder); !marked) {
      log::error(recorder_log_target, "audio_v3 session recording cancel: failed to mark manifest cancelled: {}",
                 marked.error());
      return std::unexpected(fmt::format("Failed to cancel recording: {}", marked.error()));
    }
    // Reached only once the mark is on disk; until then the session stays in the slot and keeps
    // recording.
    session = std::move(**slot);
    ending.emplace(manager.endings);
  }
  manager.last_ending_asked_at.store(std::chrono::steady_clock::now());
  auto outcome = v3_session_teardown(std::move(session));
  // Deleted after the teardown, because only a joined writer can add no further segments. A failed
  // deletion is logged and the folder is still returned.
  auto deleted = st::v3_delete_all_segments(outcome.folder);
  if (!deleted)
    log::error(recorder_log_target, "audio_v3 session recording cancel: failed to delete segment files: {}",
               deleted.error());
  else if (*deleted > 0)
    log::info(recorder_log_target, "audio_v3 session recording cancel: {} segment file(s) deleted.", *deleted);
  return path_text(outcome.folder);
}

// Returns true once the slot is empty and no ending is running, and false if that has not happened
// within the limit. It also waits for a stop or cancel that another thread began earlier.
bool v3_recorder_finish_before_exit(V3RecorderManager& manager, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool active = false;
  {
    auto slot = manager.slot.lock();
    active = slot && **slot;
  }
  if (active) {
    log::warn(recorder_log_target, "audio_v3 session recording still active at exit: stopping it.");
    // The stop runs on its own thread so that the limit also holds for a teardown that hangs.
    std::thread([&manager] {
      if (auto stopped = v3_recorder_stop(manager); !stopped)
        log::error(recorder_log_target, "audio_v3 session recording stop at exit failed: {}", stopped.error());
    }).detach();
  }
  std::unique_lock lock(manager.endings->mutex);
  // A stop started just above has taken its place among the endings before the session left the
  // slot; wait for the slot to be empty and every ending done.
  auto done = [&] {
    // The count is checked before the slot: while an ending runs, an empty slot does not mean the
    // recording is finished.
    if (manager.endings->running > 0) return false;
    // A poisoned slot cannot show whether it holds a session, so waiting on it would only use up
    // the limit.
    if (manager.slot.is_poisoned()) return true;
    // Only a try, since the endings mutex is held here: stop and cancel lock the slot first and
    // then that mutex, and a blocking lock could deadlock with them. A busy slot counts as not
    // done.
    auto slot = manager.slot.try_lock();
    return slot && !**slot;
  };
  while (!done()) {
    // Wakes at least every 20 ms because an ending's notification does not cover each change, such
    // as the slot's lock becoming free. With a 50 ms limit the timeouts fall at about 20, 40 and
    // 50 ms.
    if (manager.endings->ended.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      // One last look at the deadline, so that an ending completed during the final wait is not
      // reported as a failure.
      if (done()) break;
      log::error(recorder_log_target, "audio_v3 session recording had not ended at exit after {} ms.", limit.count());
      return false;
    }
  }
  return true;
}

}  // namespace sarvo::audio_v3::recording::recorder
