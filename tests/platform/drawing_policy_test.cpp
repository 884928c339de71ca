// The window draws with accelerated compositing only where a GL device renders in hardware.
#include <gtest/gtest.h>

#include "platform/shell/drawing_policy.h"

namespace sarvo::platform::shell {
namespace {

TEST(DrawingPolicy, CompositingOnlyWithAHardwareDevice) {
  const GlDevice software{"EGL_MESA_device_software EGL_EXT_device_drm_render_node"};
  const GlDevice mesa_gpu{"EGL_EXT_device_drm EGL_EXT_device_drm_render_node"};
  const GlDevice vendor_gpu{"EGL_NV_device_cuda EGL_EXT_device_drm"};
  // A name that only begins like the software mark is not it.
  const GlDevice lookalike{"EGL_MESA_device_software_x"};
  struct Case {
    const char* what;
    std::vector<GlDevice> devices;
    bool composited;
  } cases[] = {
      {"no GL devices at all", {}, false},
      {"only Mesa's software rasteriser", {software}, false},
      {"a Mesa driver for a graphics card", {mesa_gpu}, true},
      {"a graphics card beside the software rasteriser", {software, mesa_gpu}, true},
      {"another vendor's driver", {vendor_gpu}, true},
      {"a device with no extensions", {GlDevice{""}}, true},
      {"an extension that only starts like the software mark", {lookalike}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(accelerated_compositing_fits(c.devices), c.composited) << c.what;
}

// This machine has no graphics card: its GL library lists Mesa's software device only, and the
// window draws without compositing here.
TEST(DrawingPolicy, ThisMachineListsOnlyASoftwareDevice) {
  auto devices = probe_gl_devices();
  ASSERT_FALSE(devices.empty()) << "no EGL device listed: is Mesa's EGL driver installed?";
  for (const auto& d : devices) EXPECT_TRUE(gl_device_is_software(d)) << d.extensions;
  EXPECT_FALSE(accelerated_compositing_fits(devices));
}

}  // namespace
}  // namespace sarvo::platform::shell
