// The install-location status as the interface reads it; the same on every platform.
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

}  // namespace sarvo::app
