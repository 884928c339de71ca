// Input devices and device selection: the listing that the interface shows, and the turning of a
// device id text back into a device for the capture paths (session recorder, microphone check,
// dictation). Keeps no state: every call asks the audio input layer afresh.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_input/audio_input.h"
#include "support/json.h"

namespace sarvo::audio_v3::input_devices {

struct AudioInputConfig {
  uint16_t channels = 0;
  uint32_t sample_rate_hz = 0;
  std::string sample_format;
  Json to_json() const;
};

struct AudioInputConfigRange {
  uint16_t channels = 0;
  uint32_t min_sample_rate_hz = 0;
  uint32_t max_sample_rate_hz = 0;
  std::string sample_format;
  Json to_json() const;
};

struct AudioInputDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  std::optional<AudioInputConfig> default_config;
  std::optional<std::string> default_config_error;
  std::vector<AudioInputConfigRange> supported_configs;
  Json to_json() const;
};

struct AudioInputDeviceList {
  bool supported = true;
  std::string platform;
  std::vector<AudioInputDevice> devices;
  std::vector<std::string> skipped_device_errors;
  Json to_json() const;
};

// Lists the capture devices of the process's audio host (or of `host`). Fails only when the
// devices cannot be enumerated: "Failed to list input devices: {}".
std::expected<AudioInputDeviceList, std::string> list_input_devices();
std::expected<AudioInputDeviceList, std::string> list_input_devices(platform::audio_input::Host& host);

// The reply of `recording_audio_input_devices`: the same listing.
std::expected<AudioInputDeviceList, std::string> recording_input_devices_reply();

// Turns an optional device id text into a device: absent or empty selects the default capture
// device. Errors: "No default input device is available.", "Selected input device id is invalid or
// stale: {}", "Selected input device is unavailable.".
std::expected<platform::audio_input::DevicePtr, std::string> select_input_device(
    std::optional<std::string_view> device_id);
std::expected<platform::audio_input::DevicePtr, std::string> select_input_device(
    platform::audio_input::Host& host, std::optional<std::string_view> device_id);

}  // namespace sarvo::audio_v3::input_devices
