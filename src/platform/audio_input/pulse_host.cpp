#include "platform/audio_input/pulse_host.h"

namespace sarvo::platform::audio_input::pulse {

PulseHost::PulseHost(std::optional<std::string> server) : server_(std::move(server)) {}

std::expected<std::vector<DevicePtr>, std::string> PulseHost::input_devices() {
  return std::unexpected(std::string("PulseAudio backend not available yet"));
}
std::expected<std::vector<DevicePtr>, std::string> PulseHost::devices() {
  return std::unexpected(std::string("PulseAudio backend not available yet"));
}
DevicePtr PulseHost::default_input_device() { return nullptr; }

}  // namespace sarvo::platform::audio_input::pulse
