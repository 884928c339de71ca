/*
 * Shows a native save dialog and delivers its answer in one of two ways. show_save_dialog() runs
 * on the GTK thread, returns without waiting for the user and hands the answer to a callback.
 * gtk_save_dialog() serves worker threads and blocks: it queues show_on_main(), whose callback
 * fills a shared PendingDialog and wakes the worker. An answer is a path, an empty optional when
 * the user did not accept, or an error text.
 */
#include "platform/dialog/gtk_save_dialog.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/dialog/file_uri.h"

namespace sarvo::platform::dialog {
namespace {

using Answer = SaveDialogAnswer;

// The dialog's answer goes to `done`, on the GTK thread.
struct Holder {
  std::function<void(Answer)> done;
};

// GTK gives no filename for a choice without a local path, so the URI is tried next. Both strings
// belong to the caller and are freed once converted.
Answer answer_of(GtkFileChooser* chooser) {
  if (gchar* filename = gtk_file_chooser_get_filename(chooser)) {
    std::filesystem::path path(filename);
    g_free(filename);
    return std::optional<std::filesystem::path>(std::move(path));
  }
  gchar* uri = gtk_file_chooser_get_uri(chooser);
  if (!uri) return std::unexpected(std::string(invalid_destination_text));
  auto path = local_path_from_file_uri(uri);
  g_free(uri);
  if (!path) return std::unexpected(std::string(invalid_destination_text));
  return std::optional<std::filesystem::path>(std::move(*path));
}

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* holder = static_cast<Holder*>(data);
  Answer answer = std::optional<std::filesystem::path>{};
  if (response == GTK_RESPONSE_ACCEPT) answer = answer_of(GTK_FILE_CHOOSER(native));
  // The answer has been read by now, since the unref gives up the dialog's own reference. `done`
  // runs after that cleanup, and the holder must outlive the call.
  g_signal_handlers_disconnect_by_data(native, data);
  g_object_unref(native);
  holder->done(std::move(answer));
  delete holder;
}

// A dialog waiting for its turn on the GTK thread, answered to a waiting worker thread.
struct PendingDialog {
  // `options` and `parent` are set before the source is attached; `mutex` guards `done` and
  // `answer`, which both threads use.
  shell::SaveDialogOptions options;
  ParentWindow parent;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Answer answer;
  void finish(Answer a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
    done = true;
    done_cv.notify_all();
  }
};

gboolean show_on_main(gpointer data) {
  // Empties the heap-allocated pointer and frees it; from here the callback's copy keeps the state
  // alive on this side.
  std::shared_ptr<PendingDialog> pending(std::move(*static_cast<std::shared_ptr<PendingDialog>*>(data)));
  delete static_cast<std::shared_ptr<PendingDialog>*>(data);
  show_save_dialog(pending->options, pending->parent, [pending](Answer answer) { pending->finish(std::move(answer)); });
  return G_SOURCE_REMOVE;
}

}  // namespace

std::expected<std::optional<std::filesystem::path>, std::string> gtk_save_dialog(
    const shell::SaveDialogOptions& options, GMainContext* context, ParentWindow parent) {
  GMainContext* target = context ? context : g_main_context_default();
  // The owning thread would block on an answer that only its own loop can produce.
  if (g_main_context_is_owner(target))
    return std::unexpected(std::string("The save dialog cannot wait on the GTK main thread"));
  // The turn of one dialog, held from showing it until its answer.
  static std::mutex turn;
  std::lock_guard my_turn(turn);
  auto pending = std::make_shared<PendingDialog>();
  pending->options = options;
  pending->parent = std::move(parent);
  // Like g_main_context_invoke from a worker thread, but never run here even when nobody runs the
  // context yet: GTK is touched only by the thread that runs it.
  GSource* source = g_idle_source_new();
  // Idle sources start at a lower priority, where a busy loop could put the dialog off.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &show_on_main, new std::shared_ptr<PendingDialog>(pending), nullptr);
  g_source_attach(source, target);
  g_source_unref(source);
  std::unique_lock lock(pending->mutex);
  // The predicate covers an answer that arrives before the wait begins, and spurious wakeups.
  // There is no timeout.
  pending->done_cv.wait(lock, [&] { return pending->done; });
  return std::move(pending->answer);
}

void show_save_dialog(const shell::SaveDialogOptions& options, ParentWindow parent,
                      std::function<void(SaveDialogAnswer)> done) {
  if (!gtk_init_check(nullptr, nullptr)) {
    // Here `done` runs before this function returns, not later from the loop.
    done(std::unexpected(std::string("GTK is not available")));
    return;
  }
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), nullptr,
      GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  if (GtkWindow* window = parent ? parent() : nullptr)
    gtk_native_dialog_set_transient_for(GTK_NATIVE_DIALOG(native), window);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!options.filter_extensions.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, options.filter_name.c_str());
    // Extensions come without a dot: "png" becomes "*.png".
    for (const auto& ext : options.filter_extensions)
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    gtk_file_chooser_set_filter(chooser, filter);
  }
  if (!options.default_name.empty())
    gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
  // on_response() deletes this Holder and drops the reference to `native`, so both last until the
  // response.
  g_signal_connect(native, "response", G_CALLBACK(on_response), new Holder{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace sarvo::platform::dialog
