/*
 * Decides whether the window can use accelerated compositing. The probe lists the extension string
 * of each EGL device, and the policy looks for one without Mesa's software marker. The decision
 * takes the list as an argument, so it can be exercised without a graphics driver.
 */
#include "platform/shell/drawing_policy.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <algorithm>
#include <string_view>

namespace sarvo::platform::shell {

namespace {

// Compares whole space-separated names, since a plain substring search would also match a longer
// name that begins with the wanted one. A null list, which EGL returns on failure, contains
// nothing.
bool has_extension(const char* list, std::string_view name) {
  if (!list) return false;
  std::string_view rest(list);
  while (!rest.empty()) {
    auto end = rest.find(' ');
    if (rest.substr(0, end) == name) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

bool gl_device_is_software(const GlDevice& device) {
  return has_extension(device.extensions.c_str(), "EGL_MESA_device_software");
}

bool accelerated_compositing_fits(const std::vector<GlDevice>& devices) {
  return std::any_of(devices.begin(), devices.end(), [](const GlDevice& d) { return !gl_device_is_software(d); });
}

std::vector<GlDevice> probe_gl_devices() {
  std::vector<GlDevice> devices;
  const char* client = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (!has_extension(client, "EGL_EXT_device_enumeration") && !has_extension(client, "EGL_EXT_device_base"))
    return devices;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
  auto query_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(eglGetProcAddress("eglQueryDeviceStringEXT"));
  if (!query_devices || !query_string) return devices;
  EGLint count = 0;
  // The first call asks only for the count, the second fills the array. The list is then cut to
  // what the second call reported.
  if (!query_devices(0, nullptr, &count) || count <= 0) return devices;
  std::vector<EGLDeviceEXT> found(static_cast<std::size_t>(count));
  if (!query_devices(count, found.data(), &count)) return devices;
  found.resize(static_cast<std::size_t>(std::max<EGLint>(count, 0)));
  for (EGLDeviceEXT device : found) {
    const char* extensions = query_string(device, EGL_EXTENSIONS);
    devices.push_back(GlDevice{extensions ? extensions : ""});
  }
  return devices;
}

}  // namespace sarvo::platform::shell
