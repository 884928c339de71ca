// The audio input layer: hosts enumerate devices, devices report their configurations and build
// capture streams, streams start explicitly and stop when released.
//
// Backends: the PulseAudio host (pulse_host.h, the program's default) and the in-process fake that
// tests drive (fake_audio.h). Modules reach audio input only through this header.
//
// Threads: every call here may be made from any thread. Data and error callbacks run on the
// backend's own stream thread (for the fake: the thread that pushes). A callback must never destroy
// its own stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/install_slot.h"

namespace sarvo::platform::audio_input {

// ---- sample formats ----

enum class SampleFormat : uint8_t {
  I8, I16, I24, I32, I64,
  U8, U16, U24, U32, U64,
  F32, F64,
  DsdU8, DsdU16, DsdU32,
};

// "i8", "i16", ..., "f32", "f64", "dsdu8", "dsdu16", "dsdu32".
std::string_view sample_format_text(SampleFormat format);
// Inverse of sample_format_text; nullopt for any other text.
std::optional<SampleFormat> sample_format_from_text(std::string_view text);

// ---- configurations ----

// A device's default input configuration.
struct InputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate_hz = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const InputConfig&) const = default;
};

// One supported input configuration range.
struct InputConfigRange {
  uint16_t channels = 0;
  uint32_t min_sample_rate_hz = 0;
  uint32_t max_sample_rate_hz = 0;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const InputConfigRange&) const = default;
};

// What a capture stream is opened with. The sample format follows from the data callback.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate_hz = 0;
  // Frames per delivery; none: the backend's default (about 10 ms of audio).
  std::optional<uint32_t> buffer_frames;
};

// ---- stream callbacks ----

// One delivered block: `samples` interleaved over the stream's channels, `frames` whole frames
// (samples.size() / channels for the real backend). The span is valid only during the call. The
// PulseAudio host delivers at least one period per call (the stream's buffer_frames, by default
// about 10 ms of audio) and never more than 4,096 frames.
template <class S>
using DataCallback = std::function<void(std::span<const S> samples, std::size_t frames)>;

// The data callback chooses the stream's sample format: 32-bit float, signed or unsigned 16-bit.
using AnyDataCallback =
    std::variant<DataCallback<float>, DataCallback<int16_t>, DataCallback<uint16_t>>;
SampleFormat callback_sample_format(const AnyDataCallback& callback);

enum class StreamErrorKind {
  DeviceLost,  // the device went away while the stream ran
  Backend,     // any other failure of the stream or of the connection to the audio system
};

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Backend;
  std::string message;
};

// Called on the stream thread when the stream fails; after a failure no data callback follows.
using ErrorCallback = std::function<void(const StreamError&)>;

// ---- streams ----

class InputStream {
 public:
  virtual ~InputStream() = default;  // stops capture; once it returns, no callback runs any more
  // Starts delivering. Calling it on a running stream does nothing.
  virtual std::expected<void, std::string> play() = 0;
};
using InputStreamPtr = std::unique_ptr<InputStream>;

// ---- device ids ----

// A device's identifier: the host's name and the endpoint's own identifier. Its text form is
// "{host}:{endpoint}", e.g. "pulse:alsa_input.usb-mic.analog-stereo".
struct DeviceId {
  std::string host;
  std::string endpoint;
  std::string text() const { return host + ":" + endpoint; }
  bool operator==(const DeviceId&) const = default;
};

// Splits an id text at its first colon (the endpoint part may be empty and may hold colons).
// No colon: the error is `failed to parse device ID "{text}": expected "host:device_id" format`.
std::expected<DeviceId, std::string> parse_device_id(std::string_view text);

// ---- devices and hosts ----

class Device {
 public:
  virtual ~Device() = default;
  virtual std::expected<DeviceId, std::string> id() const = 0;
  // The device's display name (its description, else its system name).
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<InputConfig, std::string> default_input_config() const = 0;
  // In the backend's order; never merged or sorted.
  virtual std::expected<std::vector<InputConfigRange>, std::string> supported_input_configs()
      const = 0;
  // Builds a stream that has not started; play() starts it.
  virtual std::expected<InputStreamPtr, std::string> build_input_stream(const StreamConfig& config,
                                                                        AnyDataCallback data,
                                                                        ErrorCallback error) = 0;
};
using DevicePtr = std::shared_ptr<Device>;

class Host {
 public:
  virtual ~Host() = default;
  // The host part of this host's device ids ("pulse").
  virtual std::string_view name() const = 0;
  // The capture devices that are present, in the system's order. Monitors of outputs are not
  // capture devices; virtual sources are.
  virtual std::expected<std::vector<DevicePtr>, std::string> input_devices() = 0;
  // Every present endpoint, capture and output alike, in the system's order (for id lookup).
  virtual std::expected<std::vector<DevicePtr>, std::string> devices() = 0;
  // The system's default capture device; nullptr when there is none or it cannot be read.
  virtual DevicePtr default_input_device() = 0;
};

// True when `host_name` names `host`, ignoring the case of ASCII letters.
bool host_matches(const Host& host, std::string_view host_name);

// The first endpoint of host.devices() whose identifier equals `endpoint` byte for byte; endpoints
// whose id cannot be read are passed over. nullptr when none matches or enumeration fails.
DevicePtr find_device(Host& host, std::string_view endpoint);

// ---- the process's host ----

// The host the program uses: the one a test installed, else the system's (PulseAudio).
std::shared_ptr<Host> default_host();
// Installs `host` for the whole process (nullptr: back to the system's host); returns the previous
// installed host.
std::shared_ptr<Host> install_host(std::shared_ptr<Host> host);

// Installs a host for the lifetime of the object (tests).
using ScopedHost = ScopedInstall<std::shared_ptr<Host>, &install_host>;

// The platform name that device listings report ("linux").
std::string_view platform_name();

}  // namespace sarvo::platform::audio_input
