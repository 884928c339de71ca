// The native save dialog on Linux: a GtkFileChooserNative shown on the GTK main thread while the
// calling (worker) thread waits for the user's answer.
#pragma once

#include <glib.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/shell/shell_services.h"

namespace sarvo::platform::dialog {

// Shows a save dialog with the options' single file-type filter ("*.<ext>" patterns) and preset
// name, and no parent window of its own. The dialog runs on `context` (the GTK main context, the
// default one when null), dispatched to it from this thread; this thread waits without a time limit.
// nullopt: the user cancelled. Errors: called on the thread that runs `context` (it would wait on
// itself), GTK unavailable, or an answer that names no local file ("Invalid destination").
std::expected<std::optional<std::filesystem::path>, std::string> gtk_save_dialog(
    const shell::SaveDialogOptions& options, GMainContext* context = nullptr);

}  // namespace sarvo::platform::dialog
