/*
 * Lets the user pick where to save, through a COM dialog object that lives entirely on a
 * short-lived thread. windows_save_dialog and prepare_save_dialog both hand a lambda to
 * on_sta_thread, which sets up COM, runs it and joins; inside, create_dialog builds and configures
 * the object from the options. The first then shows it and turns the chosen shell item into a
 * path, the second only reads the settings back. COM objects are released inside the lambda,
 * before the thread leaves its apartment, and failures travel back as text in std::expected.
 */
#include "platform/dialog/save_dialog_win.h"

#include <shobjidl.h>

#include <mutex>
#include <thread>

#include "platform/dialog/file_uri.h"
#include "support/win_text_win.h"

namespace sarvo::platform::dialog {
namespace {

constexpr FILEOPENDIALOGOPTIONS kOptions = FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST |
                                           FOS_NOREADONLYRETURN | FOS_STRICTFILETYPES;

// Held by windows_save_dialog from before its thread starts until that thread has ended, so a
// second caller blocks here. prepare_save_dialog shows nothing and does not take it.
std::mutex& dialog_mutex() {
  static std::mutex m;
  return m;
}

std::string failure(const char* what, HRESULT hr) { return std::string(what) + ": " + win::hresult_text(hr); }

// Releases a COM pointer at scope end, so each early return in the lambdas gives back its
// reference. Null is accepted.
struct Released {
  IUnknown* p;
  ~Released() {
    if (p) p->Release();
  }
};

// Creates and configures the dialog; the caller releases it. On the calling (STA) thread.
std::expected<IFileSaveDialog*, std::string> create_dialog(const shell::SaveDialogOptions& options) {
  IFileSaveDialog* dialog = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileSaveDialog,
                                reinterpret_cast<void**>(&dialog));
  if (FAILED(hr) || !dialog) return std::unexpected(failure("cannot create the save dialog", hr));
  // Every failure after creation goes through here, because the caller receives no pointer to
  // release in that case.
  auto fail = [&](const char* what, HRESULT code) {
    dialog->Release();
    return std::unexpected(failure(what, code));
  };
  FileTypeFilter filter = file_type_filter(options);
  // spec only points into filter's strings, so filter must stay alive until SetFileTypes has
  // returned.
  COMDLG_FILTERSPEC spec{filter.name.c_str(), filter.patterns.c_str()};
  if (FAILED(hr = dialog->SetFileTypes(1, &spec))) return fail("cannot set the file type", hr);
  // The index counts from 1, so this selects the single filter set above.
  if (FAILED(hr = dialog->SetFileTypeIndex(1))) return fail("cannot set the file type", hr);
  if (!options.filter_extensions.empty()) {
    // The first extension is the one the dialog adds when the user types a name without one; it is
    // passed without a dot.
    std::wstring extension = win::to_wide(options.filter_extensions.front());
    if (FAILED(hr = dialog->SetDefaultExtension(extension.c_str()))) return fail("cannot set the file type", hr);
  }
  if (!options.title.empty()) {
    std::wstring title = win::to_wide(options.title);
    if (FAILED(hr = dialog->SetTitle(title.c_str()))) return fail("cannot set the dialog's title", hr);
  }
  std::wstring name = win::to_wide(options.default_name);
  if (FAILED(hr = dialog->SetFileName(name.c_str()))) return fail("cannot set the file name", hr);
  FILEOPENDIALOGOPTIONS current = 0;
  // The dialog starts with default flags of its own; reading them first and adding kOptions keeps
  // them, where setting kOptions alone would drop them.
  dialog->GetOptions(&current);
  if (FAILED(hr = dialog->SetOptions(current | kOptions))) return fail("cannot set the dialog's options", hr);
  return dialog;
}

// Runs `body` on a new thread in a single-threaded apartment and waits for it.
template <class T, class Body>
std::expected<T, std::string> on_sta_thread(Body body) {
  // The new thread writes result and the caller reads it only after join, so no lock is needed.
  std::expected<T, std::string> result = std::unexpected(std::string("the dialog's thread did not run"));
  std::thread thread([&] {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(hr)) {
      result = std::unexpected(failure("cannot start COM for the dialog", hr));
      // Only a successful CoInitializeEx is balanced by CoUninitialize, so this path leaves
      // without it.
      return;
    }
    result = body();
    CoUninitialize();
  });
  thread.join();
  return result;
}

}  // namespace

FileTypeFilter file_type_filter(const shell::SaveDialogOptions& options) {
  FileTypeFilter filter;
  filter.name = win::to_wide(options.filter_name);
  for (const auto& extension : options.filter_extensions) {
    if (!filter.patterns.empty()) filter.patterns += L';';
    filter.patterns += L"*." + win::to_wide(extension);
  }
  // Must come before the name's fallback: with neither name nor extensions, both end up as "*.*".
  // With extensions "png" and "jpg" and no name, the name becomes "*.png;*.jpg".
  if (filter.patterns.empty()) filter.patterns = L"*.*";
  if (filter.name.empty()) filter.name = filter.patterns;
  return filter;
}

std::expected<PreparedSaveDialog, std::string> prepare_save_dialog(const shell::SaveDialogOptions& options) {
  return on_sta_thread<PreparedSaveDialog>([&]() -> std::expected<PreparedSaveDialog, std::string> {
    auto dialog = create_dialog(options);
    if (!dialog) return std::unexpected(dialog.error());
    Released release{*dialog};
    // Zeroed first, so a getter that fails leaves an empty name or a 0 instead of an indeterminate
    // value.
    PreparedSaveDialog prepared{};
    LPWSTR name = nullptr;
    if (SUCCEEDED((*dialog)->GetFileName(&name)) && name) {
      prepared.file_name = name;
      CoTaskMemFree(name);
    }
    UINT index = 0;
    (*dialog)->GetFileTypeIndex(&index);
    prepared.file_type_index = index;
    FILEOPENDIALOGOPTIONS flags = 0;
    (*dialog)->GetOptions(&flags);
    prepared.options = flags;
    return prepared;
  });
}

std::expected<std::optional<std::filesystem::path>, std::string> windows_save_dialog(
    const shell::SaveDialogOptions& options, HWND parent) {
  std::lock_guard one_at_a_time(dialog_mutex());
  using Answer = std::optional<std::filesystem::path>;
  return on_sta_thread<Answer>([&]() -> std::expected<Answer, std::string> {
    auto dialog = create_dialog(options);
    if (!dialog) return std::unexpected(dialog.error());
    Released release{*dialog};
    HRESULT hr = (*dialog)->Show(parent);
    // Cancelling is reported as a failure code, so it has to be recognised before the general
    // FAILED test or it would become an error.
    if (hr == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return Answer{};
    if (FAILED(hr)) return std::unexpected(failure("cannot show the save dialog", hr));
    IShellItem* item = nullptr;
    hr = (*dialog)->GetResult(&item);
    if (FAILED(hr) || !item) return std::unexpected(std::string(invalid_destination_text));
    Released release_item{item};
    LPWSTR path = nullptr;
    // Fails for an item without a file-system path, which is then reported as an invalid
    // destination.
    hr = item->GetDisplayName(SIGDN_FILESYSPATH, &path);
    if (FAILED(hr) || !path) return std::unexpected(std::string(invalid_destination_text));
    // Copies the text, so the shell's buffer can be freed right after.
    std::filesystem::path chosen(path);
    CoTaskMemFree(path);
    if (!chosen.is_absolute()) return std::unexpected(std::string(invalid_destination_text));
    return Answer{std::move(chosen)};
  });
}

}  // namespace sarvo::platform::dialog
