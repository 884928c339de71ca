// Power requests on Windows: PowerCreateRequest with a simple reason string, set to
// PowerRequestSystemRequired, cleared with PowerClearRequest; the handle is closed once cleared.
#include <windows.h>

#include <string>

#include "platform/power/power.h"
#include "support/win_text_win.h"

namespace sarvo::platform::power {
namespace {

// "{function} failed: {description}", the description being the system's words and the code.
PowerCallError call_failed(const char* function, DWORD code) {
  return PowerCallError{function, win::error_text(code)};
}

class WindowsPowerRequest final : public PowerRequest {
 public:
  explicit WindowsPowerRequest(HANDLE handle) : handle_(handle) {}
  ~WindowsPowerRequest() override {
    // Closing the handle ends the request; Windows also ends it with the process.
    if (handle_) CloseHandle(handle_);
  }

  std::expected<void, PowerCallError> clear() override {
    if (!handle_) return {};
    if (!PowerClearRequest(handle_, PowerRequestSystemRequired)) return std::unexpected(call_failed("PowerClearRequest", GetLastError()));
    CloseHandle(handle_);  // a failure here is of no consequence: the request is cleared
    handle_ = nullptr;
    return {};
  }

 private:
  HANDLE handle_;
};

class WindowsPowerService final : public PowerService {
 public:
  std::expected<PowerRequestPtr, PowerCallError> create_system_required_request(std::string_view,
                                                                                std::string_view reason) override {
    // The reason text lives only for the duration of the call.
    std::wstring text = win::to_wide(reason);
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = text.data();
    HANDLE handle = PowerCreateRequest(&context);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return std::unexpected(call_failed("PowerCreateRequest", GetLastError()));
    if (!PowerSetRequest(handle, PowerRequestSystemRequired)) {
      DWORD code = GetLastError();
      CloseHandle(handle);
      return std::unexpected(call_failed("PowerSetRequest", code));
    }
    return std::make_unique<WindowsPowerRequest>(handle);
  }
};

}  // namespace

std::shared_ptr<PowerService> make_windows_power_service() { return std::make_shared<WindowsPowerService>(); }

std::shared_ptr<PowerService> make_system_power_service() { return make_windows_power_service(); }

std::string_view platform_name() { return "windows"; }

}  // namespace sarvo::platform::power
