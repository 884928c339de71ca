// An in-process audio host for tests. Tests add devices, then drive the streams that the code
// under test builds: push blocks into a running stream's data callback from the test's thread,
// stall it, fail it (error callback), make its device vanish, or make building or starting refuse.
//
//   auto host = std::make_shared<FakeHost>();
//   host->add_device({.endpoint = "mic-1", .name = "Desk microphone"});
//   host->set_default("mic-1");
//   ScopedHost installed(host);
//   ... code under test builds and plays a stream on "pulse:mic-1" ...
//   auto stream = host->wait_for_stream("mic-1", std::chrono::seconds(2));
//   stream->push_f32(samples);   // runs the data callback on this thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio_input/audio_input.h"

namespace sarvo::platform::audio_input::fake {

// One fake endpoint. Every `*_error` that is set makes the matching call fail with that text.
struct FakeDeviceSpec {
  std::string endpoint;  // the id text is "{host name}:{endpoint}"
  std::string name = "Fake microphone";
  bool captures = true;  // false: an output endpoint, found by lookup but never listed as input
  InputConfig default_config{1, 48000, SampleFormat::F32};
  // Empty: one range per capture format (f32, i16, u16) at the default channels and rate.
  std::vector<InputConfigRange> supported_configs{};
  std::optional<std::string> id_error{};
  std::optional<std::string> name_error{};
  std::optional<std::string> default_config_error{};
  std::optional<std::string> supported_configs_error{};
  std::optional<std::string> build_error{};
  std::optional<std::string> play_error{};
};

class FakeHost;

// The test's side of one stream built on a fake device. Shared with the stream object that the
// code under test owns; stays readable after that object is released.
class FakeStream {
 public:
  const std::string& endpoint() const { return endpoint_; }
  const StreamConfig& config() const { return config_; }
  SampleFormat sample_format() const { return format_; }

  bool playing() const;
  bool released() const;  // the code under test destroyed its stream
  bool failed() const;    // fail() or vanish happened

  // Runs the data callback once, on the calling thread, with `samples` as one interleaved block
  // (frames = samples.size() / channels; a trailing partial frame is passed along in the span).
  // Returns false (nothing delivered) when the stream is not playing, released, failed, stalled,
  // or when the sample type does not match the stream's format.
  bool push_f32(std::span<const float> samples);
  bool push_i16(std::span<const int16_t> samples);
  bool push_u16(std::span<const uint16_t> samples);
  // Converts samples in [-1, 1] to the stream's format (x * 32767 rounded for i16, plus 32768 for
  // u16) and pushes them.
  bool push(std::span<const float> samples);

  // While stalled, pushes deliver nothing (a device that stopped delivering without an error).
  void stall(bool stalled);
  // Runs the error callback with a Backend error; the stream delivers nothing afterwards.
  void fail(const std::string& message);

  std::size_t delivered_blocks() const;

  // Waits until the stream plays (true) or the time runs out.
  bool wait_playing(std::chrono::milliseconds timeout) const;
  // Waits until the code under test released the stream (true) or the time runs out.
  bool wait_released(std::chrono::milliseconds timeout) const;

 private:
  friend class FakeHost;
  friend class FakeInputStream;
  FakeStream(std::string endpoint, StreamConfig config, AnyDataCallback data, ErrorCallback error);
  template <class S>
  bool deliver(std::span<const S> samples);
  void lose_device();
  void release();
  std::expected<void, std::string> start(const std::optional<std::string>& play_error);

  const std::string endpoint_;
  const StreamConfig config_;
  const SampleFormat format_;
  AnyDataCallback data_;
  ErrorCallback error_;

  // Held while a callback runs, so that release waits for a running callback.
  mutable std::mutex callback_mutex_;
  mutable std::mutex state_mutex_;
  mutable std::condition_variable changed_;
  bool playing_ = false;
  bool released_ = false;
  bool failed_ = false;
  bool stalled_ = false;
  std::size_t delivered_ = 0;
  std::vector<int16_t> convert_i16_;
  std::vector<uint16_t> convert_u16_;
};

class FakeHost : public Host, public std::enable_shared_from_this<FakeHost> {
 public:
  explicit FakeHost(std::string host_name = "pulse");

  // Appends a device to the enumeration order (an existing endpoint is replaced in place).
  void add_device(FakeDeviceSpec spec);
  // The device vanishes: it leaves the enumeration, its handles fail, and each of its live streams
  // gets a DeviceLost error. False when no such device exists.
  bool remove_device(const std::string& endpoint);
  // The system default capture device; nullopt: none. The endpoint need not exist.
  void set_default(std::optional<std::string> endpoint);
  // While set, enumerating devices fails with this text.
  void set_enumeration_error(std::optional<std::string> text);

  // The latest stream built on `endpoint`, or nullptr.
  std::shared_ptr<FakeStream> stream(const std::string& endpoint) const;
  // Waits for a stream on `endpoint` that plays; nullptr on time-out.
  std::shared_ptr<FakeStream> wait_for_stream(const std::string& endpoint,
                                              std::chrono::milliseconds timeout) const;
  // Streams built and not yet released.
  std::size_t live_streams() const;
  std::size_t streams_built() const;

  std::string_view name() const override { return host_name_; }
  std::expected<std::vector<DevicePtr>, std::string> input_devices() override;
  std::expected<std::vector<DevicePtr>, std::string> devices() override;
  DevicePtr default_input_device() override;

 private:
  friend class FakeDevice;
  struct Entry {
    FakeDeviceSpec spec;
    uint64_t generation;  // handles of a removed and re-added device stay stale
  };
  std::optional<Entry> entry(const std::string& endpoint) const;
  std::expected<InputStreamPtr, std::string> build(const std::string& endpoint, uint64_t generation,
                                                   const StreamConfig& config, AnyDataCallback data,
                                                   ErrorCallback error);
  DevicePtr handle(const Entry& entry);

  const std::string host_name_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;
  uint64_t next_generation_ = 1;
  std::optional<std::string> default_endpoint_;
  std::optional<std::string> enumeration_error_;
  std::vector<std::shared_ptr<FakeStream>> streams_;
};

// The error texts of the fake.
inline constexpr std::string_view kFakeDeviceGone = "The requested device is no longer available.";
inline constexpr std::string_view kFakeDeviceLost = "The device was removed while the stream ran.";

}  // namespace sarvo::platform::audio_input::fake
