/*
 * Simulates an audio host in memory: a test pushes blocks and failures, and the callbacks of the
 * code under test run on the test's own thread. The host turns its entries into device handles; a
 * handle builds a stream whose FakeStream is shared between the host's list and the
 * FakeInputStream that the code under test owns. Data flows from push through deliver into the
 * callback, but only between start and release, failure or stall. Locks are taken in a fixed
 * order, a stream's callback mutex before its state mutex and the host's mutex before a stream's
 * state mutex, and no host or state lock is held while a callback runs.
 */
#include "platform/audio_input/fake_audio.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "support/pcm.h"

namespace sarvo::platform::audio_input::fake {

// ---- the stream object that the code under test owns ----

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeStream> stream, std::optional<std::string> play_error)
      : stream_(std::move(stream)), play_error_(std::move(play_error)) {}
  // Blocks while a callback runs on another thread, which is how the stream keeps the promise that
  // no callback follows destruction. Destroying the stream from its own callback would lock the
  // same mutex twice.
  ~FakeInputStream() override { stream_->release(); }
  std::expected<void, std::string> play() override { return stream_->start(play_error_); }

 private:
  std::shared_ptr<FakeStream> stream_;
  std::optional<std::string> play_error_;
};

// ---- FakeStream ----

FakeStream::FakeStream(std::string endpoint, StreamConfig config, AnyDataCallback data,
                       ErrorCallback error)
    : endpoint_(std::move(endpoint)),
      config_(config),
      format_(callback_sample_format(data)),
      data_(std::move(data)),
      error_(std::move(error)) {}

bool FakeStream::playing() const {
  std::lock_guard lock(state_mutex_);
  // All three flags count, because a failure leaves playing_ set.
  return playing_ && !released_ && !failed_;
}

bool FakeStream::released() const {
  std::lock_guard lock(state_mutex_);
  return released_;
}

bool FakeStream::failed() const {
  std::lock_guard lock(state_mutex_);
  return failed_;
}

std::size_t FakeStream::delivered_blocks() const {
  std::lock_guard lock(state_mutex_);
  return delivered_;
}

template <class S>
bool FakeStream::deliver(std::span<const S> samples) {
  // Held across the check and the callback, so release and the failure paths cannot slip in
  // between. The mutex is not recursive: a callback must not push to or fail its own stream.
  std::lock_guard callback_lock(callback_mutex_);
  {
    // Dropped again before the callback runs, so the callback may query the stream's state.
    std::lock_guard lock(state_mutex_);
    if (!playing_ || released_ || failed_ || stalled_) return false;
  }
  // Null when the pushed sample type is not the one the stream was built with; such a push is
  // refused and not counted.
  auto* callback = std::get_if<DataCallback<S>>(&data_);
  if (!callback || !*callback) return false;
  // Integer division drops a trailing partial frame from the count: 961 samples on 2 channels give
  // 480 frames, while the span still holds all 961.
  std::size_t channels = std::max<std::size_t>(config_.channels, 1);
  (*callback)(samples, samples.size() / channels);
  {
    std::lock_guard lock(state_mutex_);
    // Counted after the callback returns, so a callback that reads delivered_blocks sees the
    // number before its own block.
    ++delivered_;
  }
  changed_.notify_all();
  return true;
}

bool FakeStream::push_f32(std::span<const float> samples) { return deliver(samples); }
bool FakeStream::push_i16(std::span<const int16_t> samples) { return deliver(samples); }
bool FakeStream::push_u16(std::span<const uint16_t> samples) { return deliver(samples); }

bool FakeStream::push(std::span<const float> samples) {
  auto to_i16 = [](float x) {
    float c = std::clamp(x, -1.0f, 1.0f);
    // The scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767, so -32768 is never produced.
    // Halves round away from zero: 0.5 becomes 16383.5 and then 16384.
    return static_cast<int16_t>(std::lround(c * 32767.0f));
  };
  switch (format_) {
    case SampleFormat::F32: return push_f32(samples);
    case SampleFormat::I16: {
      std::vector<int16_t> converted(samples.size());
      std::transform(samples.begin(), samples.end(), converted.begin(), to_i16);
      return push_i16(converted);
    }
    default: {
      std::vector<uint16_t> converted(samples.size());
      std::transform(samples.begin(), samples.end(), converted.begin(),
                     [&](float x) { return pcm::i16_to_u16(to_i16(x)); });
      return push_u16(converted);
    }
  }
}

void FakeStream::stall(bool stalled) {
  std::lock_guard lock(state_mutex_);
  // No waiter is woken, since neither wait looks at this flag; a stalled stream still reports that
  // it is playing.
  stalled_ = stalled;
}

// Also works on a stream that has not started. The first failure wins: a later fail or lose_device
// returns without a second error callback.
void FakeStream::fail(const std::string& message) {
  std::lock_guard callback_lock(callback_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (released_ || failed_) return;
    // Set before the error callback, so code running in it already sees the stream as failed.
    failed_ = true;
  }
  if (error_) error_(StreamError{StreamErrorKind::Backend, message});
  changed_.notify_all();
}

// Takes the same steps as fail but reports DeviceLost; remove_device calls it once the host's lock
// is dropped.
void FakeStream::lose_device() {
  std::lock_guard callback_lock(callback_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (released_ || failed_) return;
    failed_ = true;
  }
  if (error_) error_(StreamError{StreamErrorKind::DeviceLost, std::string(kFakeDeviceLost)});
  changed_.notify_all();
}

void FakeStream::release() {
  // Declared before the locks so that the captured objects are destroyed after both are unlocked;
  // their destructors may then call into this stream. A thread in wait_released can wake before
  // that destruction has finished.
  AnyDataCallback data;
  ErrorCallback error;
  {
    // Waits for a callback that is running; none starts afterwards.
    std::lock_guard callback_lock(callback_mutex_);
    std::lock_guard lock(state_mutex_);
    released_ = true;
    playing_ = false;
    // The replacement is an empty float callback whatever the stream's format was; sample_format
    // still answers correctly because format_ was stored at construction.
    data = std::exchange(data_, DataCallback<float>{});
    error = std::exchange(error_, ErrorCallback{});
  }
  changed_.notify_all();
  // The callbacks (and what they hold) are released here, outside the locks.
}

std::expected<void, std::string> FakeStream::start(const std::optional<std::string>& play_error) {
  // A configured start error leaves the state untouched, so the stream stays stopped and pushes to
  // it are refused.
  if (play_error) return std::unexpected(*play_error);
  {
    std::lock_guard lock(state_mutex_);
    // Failure is permanent: nothing resets failed_, and restarting needs a new stream.
    if (failed_) return std::unexpected(std::string(kFakeDeviceGone));
    playing_ = true;
  }
  changed_.notify_all();
  return {};
}

bool FakeStream::wait_playing(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  // The predicate is tested before waiting, so a zero timeout just reads the current state. A
  // failed or released stream can't play again, and the wait then lasts the full timeout.
  return changed_.wait_for(lock, timeout, [&] { return playing_ && !released_ && !failed_; });
}

bool FakeStream::wait_released(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_mutex_);
  return changed_.wait_for(lock, timeout, [&] { return released_; });
}

// ---- FakeDevice: a handle on one entry of the host ----

class FakeDevice : public Device {
 public:
  // The handle keeps the host alive and a copy of the spec. Id and name come from that copy and
  // still answer after removal, while configuration queries and building read the host's current
  // entry.
  FakeDevice(std::shared_ptr<FakeHost> host, FakeDeviceSpec spec, uint64_t generation)
      : host_(std::move(host)), spec_(std::move(spec)), generation_(generation) {}

  std::expected<DeviceId, std::string> id() const override {
    if (spec_.id_error) return std::unexpected(*spec_.id_error);
    return DeviceId{std::string(host_->name()), spec_.endpoint};
  }
  std::expected<std::string, std::string> name() const override {
    if (spec_.name_error) return std::unexpected(*spec_.name_error);
    return spec_.name;
  }
  std::expected<InputConfig, std::string> default_input_config() const override {
    // Removal is reported ahead of any configured error, and a configured error ahead of the
    // complaint about an output endpoint.
    auto current = present();
    if (!current) return std::unexpected(current.error());
    if (current->default_config_error) return std::unexpected(*current->default_config_error);
    if (!current->captures)
      return std::unexpected(std::string("The device does not capture audio."));
    return current->default_config;
  }
  std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs()
      const override {
    auto current = present();
    if (!current) return std::unexpected(current.error());
    if (current->supported_configs_error) return std::unexpected(*current->supported_configs_error);
    // An output endpoint yields an empty list here, not an error as in default_input_config.
    if (!current->captures) return std::vector<InputConfigRange>{};
    if (!current->supported_configs.empty()) return current->supported_configs;
    std::vector<InputConfigRange> ranges;
    const auto& d = current->default_config;
    // With the spec's defaults this gives three mono ranges, each from 48000 to 48000 Hz.
    for (auto format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16})
      ranges.push_back({d.channels, d.sample_rate_hz, d.sample_rate_hz, format});
    return ranges;
  }
  std::expected<InputStreamPtr, std::string> build_input_stream(const StreamConfig& config,
                                                                AnyDataCallback data,
                                                                ErrorCallback error) override {
    return host_->build(spec_.endpoint, generation_, config, std::move(data), std::move(error));
  }

 private:
  std::expected<FakeDeviceSpec, std::string> present() const {
    auto entry = host_->entry(spec_.endpoint);
    // An endpoint removed and added again has a new generation: a handle from generation 1 fails
    // against the entry with generation 2, even though the endpoint text matches.
    if (!entry || entry->generation != generation_)
      return std::unexpected(std::string(kFakeDeviceGone));
    return entry->spec;
  }

  std::shared_ptr<FakeHost> host_;
  FakeDeviceSpec spec_;
  uint64_t generation_;
};

// ---- FakeHost ----

FakeHost::FakeHost(std::string host_name) : host_name_(std::move(host_name)) {}

void FakeHost::add_device(FakeDeviceSpec spec) {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) {
    if (entry.spec.endpoint == spec.endpoint) {
      // Replacing keeps the generation, so existing handles stay valid and see the new
      // configuration and errors.
      entry.spec = std::move(spec);
      return;
    }
  }
  entries_.push_back({std::move(spec), next_generation_++});
}

bool FakeHost::remove_device(const std::string& endpoint) {
  // Streams are collected under the lock and failed after it, because their error callbacks may
  // call back into this host. They remain in streams_, so tests can still inspect them.
  std::vector<std::shared_ptr<FakeStream>> affected;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.spec.endpoint == endpoint; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    for (auto& s : streams_)
      if (s->endpoint() == endpoint) affected.push_back(s);
  }
  for (auto& s : affected) s->lose_device();
  return true;
}

void FakeHost::set_default(std::optional<std::string> endpoint) {
  std::lock_guard lock(mutex_);
  default_endpoint_ = std::move(endpoint);
}

void FakeHost::set_enumeration_error(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(text);
}

// Returns a copy, so callers can use the entry after the lock is gone.
std::optional<FakeHost::Entry> FakeHost::entry(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.spec.endpoint == endpoint) return e;
  return std::nullopt;
}

DevicePtr FakeHost::handle(const Entry& entry) {
  // shared_from_this needs a host that is owned by a shared_ptr; on any other host it throws.
  return std::make_shared<FakeDevice>(shared_from_this(), entry.spec, entry.generation);
}

std::expected<std::vector<DevicePtr>, std::string> FakeHost::input_devices() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    if (enumeration_error_) return std::unexpected(*enumeration_error_);
    entries = entries_;
  }
  std::vector<DevicePtr> out;
  for (const auto& e : entries)
    if (e.spec.captures) out.push_back(handle(e));
  return out;
}

std::expected<std::vector<DevicePtr>, std::string> FakeHost::devices() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    if (enumeration_error_) return std::unexpected(*enumeration_error_);
    entries = entries_;
  }
  std::vector<DevicePtr> out;
  for (const auto& e : entries) out.push_back(handle(e));
  return out;
}

DevicePtr FakeHost::default_input_device() {
  std::optional<Entry> found;
  {
    std::lock_guard lock(mutex_);
    if (!default_endpoint_) return nullptr;
    // Looked up afresh on each call: a default that is absent or does not capture gives nullptr.
    // The enumeration error is not consulted here.
    for (const auto& e : entries_)
      if (e.spec.endpoint == *default_endpoint_ && e.spec.captures) found = e;
  }
  return found ? handle(*found) : nullptr;
}

std::expected<InputStreamPtr, std::string> FakeHost::build(const std::string& endpoint,
                                                           uint64_t generation,
                                                           const StreamConfig& config,
                                                           AnyDataCallback data,
                                                           ErrorCallback error) {
  auto current = entry(endpoint);
  if (!current || current->generation != generation)
    return std::unexpected(std::string(kFakeDeviceGone));
  if (current->spec.build_error) return std::unexpected(*current->spec.build_error);
  if (!current->spec.captures)
    return std::unexpected(std::string("The device does not capture audio."));
  if (config.channels == 0) return std::unexpected(std::string("Invalid channel count: 0"));
  if (config.sample_rate_hz == 0) return std::unexpected(std::string("Invalid sample rate: 0"));
  // The constructor is private and open to this class as a friend; make_shared could not reach it.
  auto stream = std::shared_ptr<FakeStream>(
      new FakeStream(endpoint, config, std::move(data), std::move(error)));
  {
    std::lock_guard lock(mutex_);
    // Entries are never erased, so a released stream stays reachable through stream() and keeps
    // counting in streams_built.
    streams_.push_back(stream);
  }
  changed_.notify_all();
  // The start error is copied now; changing the device's spec later does not affect this stream.
  return std::make_unique<FakeInputStream>(stream, current->spec.play_error);
}

std::shared_ptr<FakeStream> FakeHost::stream(const std::string& endpoint) const {
  std::lock_guard lock(mutex_);
  // Searched from the back, since the newest stream is appended last.
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
    if ((*it)->endpoint() == endpoint) return *it;
  return nullptr;
}

std::shared_ptr<FakeStream> FakeHost::wait_for_stream(const std::string& endpoint,
                                                      std::chrono::milliseconds timeout) const {
  // One deadline covers both phases: with a timeout of 2000 ms and a stream built after 500 ms,
  // 1500 ms remain for it to start playing.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = stream(endpoint);
    if (s) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (s->wait_playing(std::max(left, std::chrono::milliseconds(0)))) return s;
      // A newer stream may have replaced it meanwhile.
      if (stream(endpoint) == s) return nullptr;
      // The newer stream gets whatever time is left, or a single check of its state when none is.
      continue;
    }
    std::unique_lock lock(mutex_);
    // The predicate runs before the first wait, so a stream built between the lookup above and
    // this lock is not missed.
    bool built = changed_.wait_until(lock, deadline, [&] {
      return std::any_of(streams_.begin(), streams_.end(),
                         [&](const auto& x) { return x->endpoint() == endpoint; });
    });
    if (!built) return nullptr;
  }
}

std::size_t FakeHost::live_streams() const {
  std::lock_guard lock(mutex_);
  // Streams that failed or were never started count as live until their owner destroys them.
  return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(),
                                                [](const auto& s) { return !s->released(); }));
}

std::size_t FakeHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return streams_.size();
}

}  // namespace sarvo::platform::audio_input::fake
