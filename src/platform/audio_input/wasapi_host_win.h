// The WASAPI host (Windows shared-mode capture). Device ids are "wasapi:{endpoint id}", the
// endpoint id being the string the system gives the endpoint (IMMDevice::GetId). Each call asks
// the system afresh; each stream has its own thread, on which its callbacks run and which owns
// every COM object of the stream. Windows builds only.
//
// Formats: a stream opened at the device's own channel count and rate captures in the device's
// shared-mode (mix) format and converts the samples to the callback's type itself; any other
// channel count or rate asks the system to convert (AUTOCONVERTPCM), which not every system offers.
// Device loss: a stream whose endpoint goes away (AUDCLNT_E_DEVICE_INVALIDATED, or the endpoint no
// longer active) reports StreamErrorKind::DeviceLost once and delivers nothing more.
#pragma once

#include "platform/audio_input/audio_input.h"

namespace sarvo::platform::audio_input::wasapi {

class WasapiHost : public Host {
 public:
  std::string_view name() const override { return "wasapi"; }
  // Active capture endpoints, in the system's enumeration order.
  std::expected<std::vector<DevicePtr>, std::string> input_devices() override;
  // Every active endpoint, capture and render, in the system's enumeration order.
  std::expected<std::vector<DevicePtr>, std::string> devices() override;
  // The default capture endpoint of the console role (not the communications role).
  DevicePtr default_input_device() override;
};

}  // namespace sarvo::platform::audio_input::wasapi
