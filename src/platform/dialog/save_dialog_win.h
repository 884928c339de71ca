// The native save dialog on Windows: the common item dialog (IFileSaveDialog) with the options'
// single file-type filter and preset name, modal to the given window. It runs on a thread of its
// own in a single-threaded apartment, as the dialog requires, while the calling thread waits for
// the user's answer. Windows builds only.
#pragma once

#include <windows.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell/shell_services.h"

namespace sarvo::platform::dialog {

// The filter as the dialog takes it: the filter's name and its patterns ("*.pdf;*.PDF" style,
// one "*.<ext>" per extension, separated by ";"). No extension: "*.*".
struct FileTypeFilter {
  std::wstring name;
  std::wstring patterns;
};
FileTypeFilter file_type_filter(const shell::SaveDialogOptions& options);

// What the dialog is set up with, read back from the dialog object (for tests; the dialog is
// created and configured but not shown).
struct PreparedSaveDialog {
  std::wstring file_name;        // IFileDialog::GetFileName
  unsigned int file_type_index;  // IFileDialog::GetFileTypeIndex (1-based)
  unsigned long options;         // IFileDialog::GetOptions (FOS_* flags)
};
std::expected<PreparedSaveDialog, std::string> prepare_save_dialog(const shell::SaveDialogOptions& options);

// Shows the dialog; nullopt: the user cancelled. One dialog at a time: a second call waits until
// the first is answered. Errors: the dialog could not be created or shown, or the answer names no
// file-system path ("Invalid destination").
std::expected<std::optional<std::filesystem::path>, std::string> windows_save_dialog(
    const shell::SaveDialogOptions& options, HWND parent = nullptr);

}  // namespace sarvo::platform::dialog
