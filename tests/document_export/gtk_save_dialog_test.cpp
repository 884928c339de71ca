// The GTK save dialog under a private X server: shown on the GTK thread, answered there, while the
// calling thread waits.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "platform/dialog/gtk_save_dialog.h"
#include "support/process.h"
#include "support/x_session.h"
#include "support/temp_dir.h"

namespace sarvo::platform::dialog {
namespace {

// What the GTK thread saw of the dialog, and how it answers.
struct Observer {
  // Filled in by the test before the timer starts, like the folder. After that the GTK thread has
  // the struct to itself until it sends the response, and the test reads the results once
  // gtk_save_dialog has returned.
  enum class Action { Accept, Cancel } action = Action::Accept;
  std::string folder;
  std::string seen_name;
  std::string seen_filter;
  std::vector<std::string> seen_titles;
  // -1 means that no dialog has been seen yet. From 0 on it counts the ticks since the first
  // sight.
  int ticks_since_seen = -1;
};

// Yields the last visible file chooser in the list, or null. The list itself belongs to the caller
// and is freed, but the widgets in it do not.
GtkWidget* find_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      found = GTK_WIDGET(l->data);
  g_list_free(all);
  return found;
}

// Timer callback that plays the user. It polls until a dialog shows, records its name and filter
// and sets the folder on the first sight, then waits before it answers.
gboolean answer_tick(gpointer data) {
  auto* obs = static_cast<Observer*>(data);
  GtkWidget* dialog = find_chooser();
  if (!dialog) return G_SOURCE_CONTINUE;
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  if (obs->ticks_since_seen < 0) {
    // The name comes back as a newly allocated string that the caller frees. The filter's name
    // below stays owned by the filter and is only copied.
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    obs->seen_name = name ? name : "";
    g_free(name);
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    obs->seen_filter = filter && gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter) : "";
    gtk_file_chooser_set_current_folder(chooser, obs->folder.c_str());
    obs->ticks_since_seen = 0;
    return G_SOURCE_CONTINUE;
  }
  // At 20 ms a tick, the answer comes about 200 ms after the folder was set, which leaves the
  // chooser time to take up the change.
  if (++obs->ticks_since_seen < 10) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(dialog), obs->action == Observer::Action::Accept
                                              ? GTK_RESPONSE_ACCEPT
                                              : GTK_RESPONSE_CANCEL);
  // One timer answers one dialog, so each test starts its own.
  return G_SOURCE_REMOVE;
}

// One X server and one GTK thread serve the whole suite, since GTK is initialised once per
// process. The shared state is static for that reason.
class GtkSaveDialog : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returns quietly, leaving xvfb_ null. SetUp repeats the check for each test and reports the
    // missing program there.
    if (!testing::have_program("Xvfb") || !testing::have_program("dbus-daemon")) return;
    try {
      xvfb_ = new testing::XSession();
    } catch (const std::exception& e) {
      failure_ = e.what();
      return;
    }
    // The environment has to be complete before the thread starts, because GTK reads it while
    // initialising. Apart from the display, the settings keep the test away from the desktop
    // session: no session bus, portal, accessibility bridge or stored settings.
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    setenv("GTK_USE_PORTAL", "0", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    std::promise<bool> ready;
    auto started = ready.get_future();
    gtk_thread_ = new std::thread([&ready] {
      bool ok = gtk_init_check(nullptr, nullptr);
      loop_ = g_main_loop_new(nullptr, FALSE);
      // Own the default context from here on, as the shell's main thread does.
      g_main_context_acquire(g_main_context_default());
      // Signalled only after the context has been acquired. g_main_context_invoke runs its
      // callback directly in the calling thread if that thread can acquire the context, so an
      // earlier signal could let a test's callbacks run outside the GTK thread.
      ready.set_value(ok);
      if (ok) g_main_loop_run(loop_);
      g_main_context_release(g_main_context_default());
    });
    gtk_ok_ = started.get();
  }
  static void TearDownTestSuite() {
    if (gtk_thread_) {
      // The loop is told to quit through its own context, and the thread is joined before the X
      // server goes away. GTK ends the process when it notices that its display connection is
      // lost.
      g_main_context_invoke(nullptr, [](gpointer) -> gboolean {
        g_main_loop_quit(loop_);
        return G_SOURCE_REMOVE;
      }, nullptr);
      gtk_thread_->join();
      delete gtk_thread_;
      gtk_thread_ = nullptr;
    }
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    SARVO_REQUIRE_PROGRAM("Xvfb");
    SARVO_REQUIRE_PROGRAM("dbus-daemon");
    // Carries a failure from the suite's set-up into each test, with the text of the exception
    // caught there.
    ASSERT_TRUE(xvfb_) << failure_;
    ASSERT_TRUE(gtk_ok_) << "gtk_init_check failed on the private display";
  }
  static inline testing::XSession* xvfb_ = nullptr;
  static inline std::string failure_;
  static inline std::thread* gtk_thread_ = nullptr;
  static inline GMainLoop* loop_ = nullptr;
  static inline bool gtk_ok_ = false;
};

shell::SaveDialogOptions pdf_options() {
  shell::SaveDialogOptions options;
  options.default_name = "sarvo-report.pdf";
  options.filter_name = "PDF";
  options.filter_extensions = {"pdf"};
  return options;
}

TEST_F(GtkSaveDialog, AcceptAnswersThePathInTheChosenFolder) {
  testing::TempDir dir;
  Observer obs;
  obs.folder = dir.path().string();
  // The timer must be in place before the call below, which blocks this thread until the dialog is
  // answered. It attaches to the default context and so fires on the GTK thread.
  g_timeout_add(20, &answer_tick, &obs);
  auto answer = gtk_save_dialog(pdf_options());
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // Two layers: the outer result says whether the dialog worked, the inner optional whether a path
  // was chosen.
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(**answer, dir.path() / "sarvo-report.pdf");
  EXPECT_EQ(obs.seen_name, "sarvo-report.pdf");
  EXPECT_EQ(obs.seen_filter, "PDF");
}

TEST_F(GtkSaveDialog, CancelAnswersNothing) {
  testing::TempDir dir;
  Observer obs;
  obs.folder = dir.path().string();
  obs.action = Observer::Action::Cancel;
  g_timeout_add(20, &answer_tick, &obs);
  auto options = pdf_options();
  // Values other than those of the accept test show that name and filter are taken from the
  // options.
  options.default_name = "sarvo-notes.docx";
  options.filter_name = "Word";
  options.filter_extensions = {"docx"};
  auto answer = gtk_save_dialog(options);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(obs.seen_name, "sarvo-notes.docx");
  EXPECT_EQ(obs.seen_filter, "Word");
}

TEST_F(GtkSaveDialog, RefusesToWaitOnTheGtkThreadItself) {
  std::promise<std::string> result;
  auto future = result.get_future();
  // The GTK thread owns the default context, so this callback runs there. Waiting inside it would
  // block the very loop that has to show and answer the dialog, hence the expected refusal.
  g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
    auto answer = gtk_save_dialog(pdf_options());
    static_cast<std::promise<std::string>*>(data)->set_value(answer ? "answered" : answer.error());
    return G_SOURCE_REMOVE;
  }, &result);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Any error text will do; "answered" would mean that a result came back, even a cancelled one.
  EXPECT_NE(future.get(), "answered");
  EXPECT_EQ(find_chooser(), nullptr);
}

// Answers every dialog that shows up (cancel), noting how many were open at once and whether each
// was modal to the parent.
struct QueueObserver {
  GtkWindow* parent = nullptr;
  int answered = 0;
  int most_open = 0;
  int not_modal_to_parent = 0;
  // Only compared by address, to notice when a different dialog has appeared.
  GtkWidget* current = nullptr;
  int ticks = 0;
  bool stop = false;
};

gboolean queue_tick(gpointer data) {
  auto* obs = static_cast<QueueObserver*>(data);
  if (obs->stop) return G_SOURCE_REMOVE;
  // Counts the visible choosers instead of using find_chooser, which could not tell one open
  // dialog from several.
  int open = 0;
  GtkWidget* dialog = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      ++open;
      dialog = GTK_WIDGET(l->data);
    }
  g_list_free(all);
  obs->most_open = std::max(obs->most_open, open);
  if (!dialog) return G_SOURCE_CONTINUE;
  if (dialog != obs->current) {
    obs->current = dialog;
    obs->ticks = 0;
    if (gtk_window_get_transient_for(GTK_WINDOW(dialog)) != obs->parent || !gtk_window_get_modal(GTK_WINDOW(dialog)))
      ++obs->not_modal_to_parent;
  }
  // Leave it open a while, so that the other callers are waiting meanwhile.
  if (++obs->ticks < 8) return G_SOURCE_CONTINUE;
  // The first sight already counts as tick 1, so the response goes out on the eighth tick, roughly
  // 140 ms later.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ++obs->answered;
  // Cleared so that a following dialog counts as new even if it is allocated at the same address
  // as the last one.
  obs->current = nullptr;
  return G_SOURCE_CONTINUE;
}

TEST_F(GtkSaveDialog, ConcurrentExportsGetOneModalDialogAfterAnother) {
  QueueObserver obs;
  std::promise<void> made;
  // A GLib callback takes a single pointer and its lambda cannot capture, so both addresses travel
  // in a heap-allocated pair that the callback deletes. The parent is stored before the promise is
  // fulfilled, so timer and callers find it set.
  g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
    auto* p = static_cast<std::pair<QueueObserver*, std::promise<void>*>*>(data);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    p->first->parent = GTK_WINDOW(window);
    p->second->set_value();
    delete p;
    return G_SOURCE_REMOVE;
  }, new std::pair<QueueObserver*, std::promise<void>*>(&obs, &made));
  made.get_future().wait();
  g_timeout_add(20, &queue_tick, &obs);
  std::vector<std::future<bool>> calls;
  // Each call blocks until its own dialog is answered, so three overlapping requests need three
  // threads. A call yields true only for a cancelled dialog, not for an error.
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&obs] {
      auto answer = gtk_save_dialog(pdf_options(), nullptr, [&obs] { return obs.parent; });
      return answer.has_value() && !answer->has_value();
    }));
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(c.get());
  }
  // The parent window goes only after all three calls have returned, and on the GTK thread like
  // its creation. Waiting for this callback also settles the counts: queue_tick raises answered
  // after sending the response, so a caller may wake before the increment.
  std::promise<void> stopped;
  g_main_context_invoke(nullptr, [](gpointer data) -> gboolean {
    auto* p = static_cast<std::pair<QueueObserver*, std::promise<void>*>*>(data);
    p->first->stop = true;
    gtk_widget_destroy(GTK_WIDGET(p->first->parent));
    p->second->set_value();
    delete p;
    return G_SOURCE_REMOVE;
  }, new std::pair<QueueObserver*, std::promise<void>*>(&obs, &stopped));
  stopped.get_future().wait();
  EXPECT_EQ(obs.answered, 3);
  EXPECT_EQ(obs.most_open, 1) << "dialogs were stacked";
  EXPECT_EQ(obs.not_modal_to_parent, 0);
}

}  // namespace
}  // namespace sarvo::platform::dialog
