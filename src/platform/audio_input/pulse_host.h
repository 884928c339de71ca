// The PulseAudio host (libpulse; also served by PipeWire's PulseAudio server). Device ids are
// "pulse:{source name}". Each call asks the server afresh; each stream has its own connection and
// its own thread, on which its callbacks run.
#pragma once

#include <optional>
#include <string>

#include "platform/audio_input/audio_input.h"

namespace sarvo::platform::audio_input::pulse {

class PulseHost : public Host {
 public:
  // `server`: a server address ("unix:/path/native"); none: libpulse's own choice (PULSE_SERVER,
  // client.conf, the user's session server).
  explicit PulseHost(std::optional<std::string> server = std::nullopt);

  std::string_view name() const override { return "pulse"; }
  std::expected<std::vector<DevicePtr>, std::string> input_devices() override;
  std::expected<std::vector<DevicePtr>, std::string> devices() override;
  DevicePtr default_input_device() override;

 private:
  std::optional<std::string> server_;
};

}  // namespace sarvo::platform::audio_input::pulse
