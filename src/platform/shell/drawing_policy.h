// How the window draws: with accelerated compositing where a graphics device renders GL, without
// it where only a software rasteriser does (llvmpipe, softpipe, swrast: no graphics card, a
// virtual desktop, Xvfb). In software every composited frame is drawn through GL on the CPU, and
// each small change of the page (a level meter, a clock) becomes a whole frame; painting without
// compositing draws only what changed.
#pragma once

#include <string>
#include <vector>

namespace sarvo::platform::shell {

// One EGL device as the system's GL library lists it.
struct GlDevice {
  std::string extensions;  // the device's extension string
};

// True when the device is a software rasteriser (Mesa marks those with EGL_MESA_device_software).
bool gl_device_is_software(const GlDevice& device);

// Accelerated compositing only where at least one device renders in hardware; no device at all
// (no GL library, no driver) counts as software.
bool accelerated_compositing_fits(const std::vector<GlDevice>& devices);

// The EGL devices of this system (empty when EGL or its device enumeration is missing). Loads
// the GL driver's device list only; creates no display and no context.
std::vector<GlDevice> probe_gl_devices();

}  // namespace sarvo::platform::shell
