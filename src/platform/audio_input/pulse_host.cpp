#include "platform/audio_input/pulse_host.h"

#include <fmt/format.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/pcm.h"

namespace sarvo::platform::audio_input::pulse {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds every wait on the server: connecting, one query, building or starting a stream.
constexpr auto kServerTimeout = std::chrono::seconds(3);
// Largest block handed to a data callback, in frames.
constexpr uint32_t kMaxBlockFrames = 4096;
// Default delivery period when the caller leaves the buffer size to us. The consumers hand each
// block to a thread of their own through a fixed number of buffers (dictation has 16, the older
// capture 32), so the period is also how long that thread may be held up before audio is lost:
// 16 blocks of 40 ms ride out 640 ms on a starved machine, where 10 ms blocks gave 160 ms.
constexpr uint32_t kDefaultPeriodMs = 40;

std::string errno_text(int error) { return pa_strerror(error); }

// ---- one connection to the server, with its own mainloop thread ----

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open(
      const std::optional<std::string>& server, const char* thread_name) {
    auto c = std::unique_ptr<Connection>(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(std::string("cannot create the audio client's loop"));
    pa_threaded_mainloop_set_name(c->loop_, thread_name);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Sarvo");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "app.korvane.desktop");
    c->context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), "Sarvo", props);
    pa_proplist_free(props);
    if (!c->context_) return std::unexpected(std::string("cannot create the audio client's context"));
    pa_context_set_state_callback(c->context_, &Connection::on_state, c.get());
    if (pa_context_connect(c->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0)
      return std::unexpected(fmt::format("cannot connect to the audio server: {}",
                                         errno_text(pa_context_errno(c->context_))));
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return std::unexpected(std::string("cannot start the audio client's thread"));
    c->running_ = true;

    auto lock = c->lock();
    bool settled = c->wait_until(Clock::now() + kServerTimeout, [&] {
      auto s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
      std::string reason = settled ? errno_text(pa_context_errno(c->context_))
                                   : std::string("the audio server does not answer");
      return std::unexpected(fmt::format("cannot connect to the audio server: {}", reason));
    }
    return c;
  }

  ~Connection() {
    // Stopping joins the loop's thread: no callback of this connection runs afterwards.
    if (running_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  class Lock {
   public:
    explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  Lock lock() { return Lock(loop_); }

  // With the lock held: waits until `done` holds or the deadline passes. True when done.
  template <class Pred>
  bool wait_until(Clock::time_point deadline, Pred done) {
    if (done()) return true;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // A timer wakes the wait at the deadline even when the server stays silent.
    pa_time_event* timer = pa_context_rttime_new(
        context_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
          static_cast<Connection*>(self)->signal();
        },
        this);
    while (!done() && Clock::now() < deadline) pa_threaded_mainloop_wait(loop_);
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // With the lock held: waits for an operation to finish. False on time-out (it is cancelled).
  bool wait_operation(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* self) { static_cast<Connection*>(self)->signal(); }, this);
    bool finished = wait_until(Clock::now() + kServerTimeout,
                               [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return finished;
  }

  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return context_; }
  std::string last_error() const { return errno_text(pa_context_errno(context_)); }

 private:
  Connection() = default;
  static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

// ---- snapshots of the server's endpoints ----

struct Endpoint {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  bool is_source = true;
  bool is_monitor = false;
  bool present = true;  // false: its active port is known to be unplugged
};

template <class Port>
bool port_unplugged(const Port* port) {
  return port && port->available == PA_PORT_AVAILABLE_NO;
}

template <class Info>
Endpoint endpoint_of(const Info* info, bool is_source) {
  Endpoint e;
  e.name = info->name ? info->name : "";
  e.description = info->description ? info->description : "";
  e.spec = info->sample_spec;
  e.is_source = is_source;
  e.present = !port_unplugged(info->active_port);
  return e;
}

struct EndpointList {
  std::vector<Endpoint> items;
  bool done = false;
  bool failed = false;
};

std::expected<std::vector<Endpoint>, std::string> list_sources(Connection& c) {
  EndpointList list;
  auto* op = pa_context_get_source_info_list(
      c.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
        auto* l = static_cast<EndpointList*>(userdata);
        if (eol < 0) l->failed = true;
        if (eol != 0) {
          l->done = true;
        } else if (info) {
          Endpoint e = endpoint_of(info, true);
          e.is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
          l->items.push_back(std::move(e));
        }
      },
      &list);
  if (!c.wait_operation(op) || list.failed || !list.done)
    return std::unexpected(fmt::format("cannot read the audio sources: {}",
                                       op ? c.last_error() : std::string("no answer")));
  return list.items;
}

std::expected<std::vector<Endpoint>, std::string> list_sinks(Connection& c) {
  EndpointList list;
  auto* op = pa_context_get_sink_info_list(
      c.context(),
      [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
        auto* l = static_cast<EndpointList*>(userdata);
        if (eol < 0) l->failed = true;
        if (eol != 0)
          l->done = true;
        else if (info)
          l->items.push_back(endpoint_of(info, false));
      },
      &list);
  if (!c.wait_operation(op) || list.failed || !list.done)
    return std::unexpected(fmt::format("cannot read the audio outputs: {}",
                                       op ? c.last_error() : std::string("no answer")));
  return list.items;
}

std::optional<std::string> default_source_name(Connection& c) {
  std::optional<std::string> name;
  auto* op = pa_context_get_server_info(
      c.context(),
      [](pa_context*, const pa_server_info* info, void* userdata) {
        auto* n = static_cast<std::optional<std::string>*>(userdata);
        if (info && info->default_source_name && *info->default_source_name)
          *n = info->default_source_name;
      },
      &name);
  if (!c.wait_operation(op)) return std::nullopt;
  return name;
}

bool is_capture_device(const Endpoint& e) { return e.is_source && !e.is_monitor && e.present; }

// ---- formats ----

SampleFormat reported_format(pa_sample_format_t format) {
  // The server converts for us. A source of 16-bit samples is offered as such (its samples arrive
  // unchanged); every other source format is offered as floats, which hold 24-bit samples exactly.
  return format == PA_SAMPLE_S16NE ? SampleFormat::I16 : SampleFormat::F32;
}

pa_sample_format_t stream_format(SampleFormat format) {
  // Unsigned 16-bit samples are converted from signed ones on our side: the server has none.
  return format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
}

// ---- streams ----

class PulseInputStream : public InputStream {
 public:
  static std::expected<InputStreamPtr, std::string> build(const std::optional<std::string>& server,
                                                          const std::string& source,
                                                          const StreamConfig& config,
                                                          AnyDataCallback data, ErrorCallback error) {
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX)
      return std::unexpected(fmt::format("unsupported channel count: {}", config.channels));
    if (config.sample_rate_hz == 0 || config.sample_rate_hz > PA_RATE_MAX)
      return std::unexpected(fmt::format("unsupported sample rate: {} Hz", config.sample_rate_hz));
    if (config.buffer_frames && *config.buffer_frames == 0)
      return std::unexpected(std::string("unsupported buffer size: 0 frames"));

    auto stream = std::unique_ptr<PulseInputStream>(
        new PulseInputStream(config, std::move(data), std::move(error)));
    auto connection = Connection::open(server, "audio-capture");
    if (!connection) return std::unexpected(connection.error());
    stream->connection_ = std::move(*connection);
    if (auto built = stream->connect(source); !built) return std::unexpected(built.error());
    return InputStreamPtr(std::move(stream));
  }

  ~PulseInputStream() override {
    if (!connection_) return;
    {
      auto lock = connection_->lock();
      released_ = true;
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    connection_.reset();  // joins the stream thread; the callbacks go with this object
  }

  std::expected<void, std::string> play() override {
    auto lock = connection_->lock();
    if (playing_) return {};
    if (failed_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(fmt::format("the stream is no longer usable: {}", connection_->last_error()));
    struct Result {
      Connection* connection;
      bool success;
    } result{connection_.get(), false};
    auto* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* r = static_cast<Result*>(userdata);
          r->success = success != 0;
          r->connection->signal();
        },
        &result);
    if (!op) return std::unexpected(fmt::format("cannot start the stream: {}", connection_->last_error()));
    if (!connection_->wait_operation(op))
      return std::unexpected(std::string("cannot start the stream: the audio server does not answer"));
    if (!result.success)
      return std::unexpected(fmt::format("cannot start the stream: {}", connection_->last_error()));
    playing_ = true;
    return {};
  }

 private:
  PulseInputStream(const StreamConfig& config, AnyDataCallback data, ErrorCallback error)
      : config_(config), format_(callback_sample_format(data)), data_(std::move(data)),
        error_(std::move(error)) {
    const uint32_t sample_bytes = format_ == SampleFormat::F32 ? 4 : 2;
    frame_bytes_ = sample_bytes * config_.channels;
    period_frames_ = config_.buffer_frames.value_or(
        std::max<uint32_t>(1, config_.sample_rate_hz * kDefaultPeriodMs / 1000));
    // An explicit buffer size also caps the blocks; otherwise a block holds what the server sent,
    // up to the largest block.
    block_frames_ = config_.buffer_frames ? std::min(*config_.buffer_frames, kMaxBlockFrames) : kMaxBlockFrames;
    // Every buffer a callback sees is made here, once.
    block_.resize(static_cast<std::size_t>(block_frames_) * frame_bytes_ / sizeof(float) + 1);
    if (format_ == SampleFormat::U16)
      unsigned_.resize(static_cast<std::size_t>(block_frames_) * config_.channels);
  }

  std::expected<void, std::string> connect(const std::string& source) {
    auto lock = connection_->lock();
    pa_sample_spec spec{stream_format(format_), config_.sample_rate_hz,
                        static_cast<uint8_t>(config_.channels)};
    pa_channel_map map;
    if (!pa_channel_map_init_extend(&map, config_.channels, PA_CHANNEL_MAP_DEFAULT))
      return std::unexpected(fmt::format("unsupported channel count: {}", config_.channels));
    stream_ = pa_stream_new(connection_->context(), "Sarvo capture", &spec, &map);
    if (!stream_)
      return std::unexpected(fmt::format("cannot create the stream: {}", connection_->last_error()));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = period_frames_ * frame_bytes_;
    // The stream stays on the chosen device: when the device goes away the stream fails instead
    // of carrying on silently with another microphone.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return std::unexpected(fmt::format("cannot open the device: {}", connection_->last_error()));
    bool settled = connection_->wait_until(Clock::now() + kServerTimeout, [&] {
      auto s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled)
      return std::unexpected(std::string("cannot open the device: the audio server does not answer"));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return std::unexpected(fmt::format("cannot open the device: {}", connection_->last_error()));
    opened_ = true;
    return {};
  }

  static void on_state(pa_stream* s, void* self_ptr) {
    auto* self = static_cast<PulseInputStream*>(self_ptr);
    self->connection_->signal();
    if (!self->opened_ || self->released_ || self->failed_) return;
    auto state = pa_stream_get_state(s);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    self->failed_ = true;
    int code = pa_context_errno(pa_stream_get_context(s));
    StreamError error;
    if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) {
      error.kind = StreamErrorKind::DeviceLost;
      error.message = "The input device is no longer available.";
    } else {
      error.kind = StreamErrorKind::Backend;
      error.message = fmt::format("The audio stream failed: {}", errno_text(code));
    }
    if (self->error_) self->error_(error);
  }

  static void on_read(pa_stream* s, size_t, void* self_ptr) {
    auto* self = static_cast<PulseInputStream*>(self_ptr);
    // Bounded: one read callback drains at most what the server has queued right now.
    for (int rounds = 0; rounds < 1024; ++rounds) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      self->take(static_cast<const uint8_t*>(data), bytes);
      pa_stream_drop(s);
    }
    // What the server had queued is read: deliver once a period is there. After a stall the
    // queue holds many fragments; delivering each one on its own would hand a consumer with a
    // fixed number of buffers (dictation, the recorder) a burst of small blocks it cannot take.
    self->deliver_if_period();
  }

  void deliver_if_period() {
    const size_t capacity = static_cast<size_t>(block_frames_) * frame_bytes_;
    const size_t deliver_bytes = static_cast<size_t>(period_frames_) * frame_bytes_;
    if (filled_ > 0 && filled_ >= std::min(capacity, deliver_bytes)) deliver();
  }

  // Copies server bytes into the block buffer and delivers whole frames. `data` null is a hole in
  // the stream, delivered as silence so that time keeps its pace.
  void take(const uint8_t* data, size_t bytes) {
    auto* block = reinterpret_cast<uint8_t*>(block_.data());
    const size_t capacity = static_cast<size_t>(block_frames_) * frame_bytes_;
    while (bytes > 0) {
      size_t n = std::min(bytes, capacity - filled_);
      if (data) {
        std::memcpy(block + filled_, data, n);
        data += n;
      } else {
        std::memset(block + filled_, 0, n);
      }
      filled_ += n;
      bytes -= n;
      // Blocks go out per period or larger, not per server fragment: a virtual source can send
      // fragments of a few frames, and after a stall the server sends a lot at once. So: fill up
      // to the block's capacity here, and once the read callback has taken everything queued,
      // deliver what is there when it holds a period (deliver_if_period).
      if (filled_ == capacity) deliver();
    }
  }

  void deliver() {
    const size_t frames = filled_ / frame_bytes_;
    const size_t samples = frames * config_.channels;
    if (playing_ && !released_ && !failed_) {
      switch (format_) {
        case SampleFormat::F32:
          std::get<DataCallback<float>>(data_)(std::span<const float>(block_.data(), samples), frames);
          break;
        case SampleFormat::I16:
          std::get<DataCallback<int16_t>>(data_)(
              std::span<const int16_t>(reinterpret_cast<const int16_t*>(block_.data()), samples), frames);
          break;
        default: {
          const auto* in = reinterpret_cast<const int16_t*>(block_.data());
          for (size_t i = 0; i < samples; ++i)
            unsigned_[i] = pcm::i16_to_u16(in[i]);
          std::get<DataCallback<uint16_t>>(data_)(std::span<const uint16_t>(unsigned_.data(), samples),
                                                  frames);
          break;
        }
      }
    }
    // A partial frame (the server sends whole frames, but this stays safe) moves to the front.
    const size_t used = frames * frame_bytes_;
    auto* block = reinterpret_cast<uint8_t*>(block_.data());
    std::memmove(block, block + used, filled_ - used);
    filled_ -= used;
  }

  const StreamConfig config_;
  const SampleFormat format_;
  AnyDataCallback data_;
  ErrorCallback error_;
  uint32_t frame_bytes_ = 0;
  uint32_t period_frames_ = 0;
  uint32_t block_frames_ = 0;
  std::vector<float> block_;  // float storage keeps the block aligned for every sample type
  std::vector<uint16_t> unsigned_;
  size_t filled_ = 0;

  std::unique_ptr<Connection> connection_;
  pa_stream* stream_ = nullptr;
  // Used on the stream thread, or under the loop's lock.
  bool opened_ = false;
  bool playing_ = false;
  bool released_ = false;
  bool failed_ = false;
};

// ---- devices ----

class PulseDevice : public Device {
 public:
  PulseDevice(std::optional<std::string> server, Endpoint endpoint)
      : server_(std::move(server)), endpoint_(std::move(endpoint)) {}

  std::expected<DeviceId, std::string> id() const override { return DeviceId{"pulse", endpoint_.name}; }

  std::expected<std::string, std::string> name() const override {
    return endpoint_.description.empty() ? endpoint_.name : endpoint_.description;
  }

  std::expected<InputConfig, std::string> default_input_config() const override {
    if (!endpoint_.is_source) return std::unexpected(std::string("The device does not capture audio."));
    return InputConfig{endpoint_.spec.channels, endpoint_.spec.rate, reported_format(endpoint_.spec.format)};
  }

  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs() const override {
    if (!endpoint_.is_source) return std::vector<InputConfigRange>{};
    const uint16_t channels = endpoint_.spec.channels;
    const uint32_t rate = endpoint_.spec.rate;
    // The device's own format first, then the other capture formats; each at the device's own
    // channel count and, for several channels, mono as well.
    std::vector<SampleFormat> formats{reported_format(endpoint_.spec.format)};
    for (auto f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16})
      if (f != formats.front()) formats.push_back(f);
    std::vector<InputConfigRange> ranges;
    for (auto f : formats) {
      ranges.push_back({channels, rate, rate, f});
      if (channels > 1) ranges.push_back({1, rate, rate, f});
    }
    return ranges;
  }

  std::expected<InputStreamPtr, std::string> build_input_stream(const StreamConfig& config,
                                                                AnyDataCallback data,
                                                                ErrorCallback error) override {
    if (!endpoint_.is_source) return std::unexpected(std::string("The device does not capture audio."));
    return PulseInputStream::build(server_, endpoint_.name, config, std::move(data), std::move(error));
  }

 private:
  std::optional<std::string> server_;
  Endpoint endpoint_;
};

}  // namespace

PulseHost::PulseHost(std::optional<std::string> server) : server_(std::move(server)) {}

std::expected<std::vector<DevicePtr>, std::string> PulseHost::input_devices() {
  auto connection = Connection::open(server_, "audio-query");
  if (!connection) return std::unexpected(connection.error());
  std::expected<std::vector<Endpoint>, std::string> sources;
  {
    auto lock = (*connection)->lock();
    sources = list_sources(**connection);
  }
  if (!sources) return std::unexpected(sources.error());
  std::vector<DevicePtr> out;
  for (auto& e : *sources)
    if (is_capture_device(e)) out.push_back(std::make_shared<PulseDevice>(server_, std::move(e)));
  return out;
}

std::expected<std::vector<DevicePtr>, std::string> PulseHost::devices() {
  auto connection = Connection::open(server_, "audio-query");
  if (!connection) return std::unexpected(connection.error());
  std::expected<std::vector<Endpoint>, std::string> sources, sinks;
  {
    auto lock = (*connection)->lock();
    sources = list_sources(**connection);
    if (sources) sinks = list_sinks(**connection);
  }
  if (!sources) return std::unexpected(sources.error());
  if (!sinks) return std::unexpected(sinks.error());
  std::vector<DevicePtr> out;
  for (auto& e : *sources)
    if (e.present) out.push_back(std::make_shared<PulseDevice>(server_, std::move(e)));
  for (auto& e : *sinks)
    if (e.present) out.push_back(std::make_shared<PulseDevice>(server_, std::move(e)));
  return out;
}

DevicePtr PulseHost::default_input_device() {
  auto connection = Connection::open(server_, "audio-query");
  if (!connection) return nullptr;
  std::optional<std::string> name;
  std::expected<std::vector<Endpoint>, std::string> sources;
  {
    auto lock = (*connection)->lock();
    name = default_source_name(**connection);
    if (name) sources = list_sources(**connection);
  }
  if (!name || !sources) return nullptr;
  for (auto& e : *sources)
    if (e.name == *name && is_capture_device(e)) return std::make_shared<PulseDevice>(server_, std::move(e));
  // The default source is an output's monitor or unplugged: no microphone is the default.
  return nullptr;
}

}  // namespace sarvo::platform::audio_input::pulse

namespace sarvo::platform::audio_input {

std::shared_ptr<Host> make_system_host() { return std::make_shared<pulse::PulseHost>(); }

std::string_view platform_name() { return "linux"; }

}  // namespace sarvo::platform::audio_input
