// What the install-location status does the same on every platform: its reply as the interface
// reads it, and a development build counting as supported wherever it runs.
#include "app/install_location.h"

namespace sarvo::app {

Json InstallLocationStatus::to_json() const {
  Json j = Json::object();
  j["isSupported"] = is_supported;
  j["isDebugBuild"] = is_debug_build;
  j["platform"] = platform;
  j["currentExe"] = current_exe;
  j["appPath"] = app_path ? Json(*app_path) : Json(nullptr);
  j["reasonCodes"] = reason_codes;
  return j;
}

void mark_development_build(InstallLocationStatus& status) {
  status.is_debug_build = true;
  status.reason_codes.clear();
  status.is_supported = true;
}

}  // namespace sarvo::app
