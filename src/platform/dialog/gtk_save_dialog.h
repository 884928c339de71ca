// The native save dialog on Linux: a GtkFileChooserNative shown on the GTK main thread while the
// calling (worker) thread waits for the user's answer.
#pragma once

#include <glib.h>

#include <gtk/gtk.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell/shell_services.h"

namespace sarvo::platform::dialog {

// Gives the window a dialog belongs to; called on the GTK thread (null: none).
using ParentWindow = std::function<GtkWindow*()>;

// Shows a save dialog with the options' single file-type filter ("*.<ext>" patterns) and preset
// name, modal and transient for the window that `parent` gives (window `main` in the program).
// The dialog runs on `context` (the GTK main context, the default one when null), dispatched to
// it from this thread; this thread waits without a time limit. nullopt: the user cancelled.
// Errors: called on the thread that runs `context` (it would wait on itself), GTK unavailable, or
// an answer that names no local file ("Invalid destination").
//
// One dialog at a time: a second call while a dialog is open waits for it to be answered and
// then shows its own. Each export the user asked for gets its dialog, one after the other,
// instead of several dialogs stacked over the window (or a later export refused and lost).
std::expected<std::optional<std::filesystem::path>, std::string> gtk_save_dialog(
    const shell::SaveDialogOptions& options, GMainContext* context = nullptr,
    ParentWindow parent = {});

using SaveDialogAnswer = std::expected<std::optional<std::filesystem::path>, std::string>;

// The same dialog for a caller that is the GTK thread itself: shows it and returns at once;
// `done` runs on the GTK thread with the answer once the user has answered.
void show_save_dialog(const shell::SaveDialogOptions& options, ParentWindow parent,
                      std::function<void(SaveDialogAnswer)> done);

}  // namespace sarvo::platform::dialog
