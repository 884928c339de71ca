/*
 * Checks an address by its text alone, then launches it through the shell; the launch runs the
 * check itself, so callers need no call beforehand. Refusals and shell failures both come back as
 * error text.
 */
#include "platform/shell/url_opener_win.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <algorithm>
#include <array>

#include "support/win_text_win.h"

namespace sarvo::platform::shell {
namespace {

constexpr std::array<std::string_view, 4> kSchemes{"http", "https", "mailto", "tel"};

}  // namespace

std::expected<void, std::string> check_openable_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(std::string("not an absolute address"));
  std::string scheme(url.substr(0, colon));
  // RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), compared without case.
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    // A digit or sign may not come first: "h2:" gets past this loop, "2h:" does not.
    if (!alpha && !(i > 0 && other)) return std::unexpected(std::string("not an absolute address"));
    if (c >= 'A' && c <= 'Z') scheme[i] = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(kSchemes.begin(), kSchemes.end(), scheme) == kSchemes.end())
    return std::unexpected("addresses of the scheme \"" + scheme + "\" are not opened");
  // "https:example.org" is refused here, while "mailto:" and "tel:" addresses need no slashes.
  if ((scheme == "http" || scheme == "https") && !url.substr(colon + 1).starts_with("//"))
    return std::unexpected(std::string("not an absolute address"));
  // Unsigned, so that UTF-8 bytes from 0x80 up pass instead of comparing as negative, below 0x20.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '"') return std::unexpected(std::string("the address holds characters that are not allowed"));
  return {};
}

std::expected<void, std::string> open_url_windows(const std::string& url) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  // Must outlive the shell call, since lpFile points into it.
  std::wstring wide = win::to_wide(url);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // NOASYNC because COM may be closed right after the call; NO_UI leaves error reporting to the
  // caller.
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = wide.c_str();
  info.nShow = SW_SHOWNORMAL;
  // The shell's handlers may use COM; a thread without it gets a short apartment of its own.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  BOOL opened = ShellExecuteExW(&info);
  // Read before CoUninitialize, which may overwrite the thread's last error.
  DWORD err = opened ? ERROR_SUCCESS : GetLastError();
  // S_FALSE (COM already initialised) also needs this balancing call; RPC_E_CHANGED_MODE must not
  // get one.
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened) return std::unexpected("cannot open the address: " + win::error_text(err));
  return {};
}

}  // namespace sarvo::platform::shell
