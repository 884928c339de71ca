// The real program (build/sarvo-desktop) in a private X session, driven from outside as a user
// drives it: keys typed and clicks made with xdotool, screenshots of its window taken with
// ImageMagick's import. With SARVO_WEB_CONSOLE set the shell prints the page's console and a line
// "SARVO_PAGE {"path", "title"}" whenever the window's page changes; the test follows those.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/x_session.h"

namespace sarvo::testing {

struct PageReport {
  std::string path;
  std::string title;
  bool operator==(const PageReport&) const = default;
};

class ProgramWindow {
 public:
  // Starts the program in `session` with the session's environment plus `env`, its output in `log`.
  // `command` starts it some other way (a script that runs it); it must be the only program with
  // a window in the session.
  ProgramWindow(const XSession& session, const std::map<std::string, std::string>& env,
                const std::filesystem::path& log, std::vector<std::string> command = {});
  ~ProgramWindow();  // asks it to quit, then kills what is left
  ProgramWindow(const ProgramWindow&) = delete;
  ProgramWindow& operator=(const ProgramWindow&) = delete;

  static std::filesystem::path executable();

  std::string output() const { return process_->output(); }
  int pid() const { return process_->pid(); }  // the started command's (also its process group)
  bool running() { return !process_->wait_for(std::chrono::milliseconds(0)).has_value(); }
  // Every page report so far, in order, and the last one.
  std::vector<PageReport> pages() const;
  std::optional<PageReport> page() const;
  // What the program's processes are doing now, for a failure's message: how many page reports
  // it printed, its main thread's state and the kernel function it waits in, and its web
  // processes (a main loop that is stuck, or a page whose process ended, shows here).
  std::string describe_state() const;
  // The program's web processes now.
  std::vector<int> web_processes() const;
  // Waits until the window shows `path` with a title (the page has rendered its head). False
  // when the time is up or the program ended.
  bool wait_for_page(const std::string& path, std::chrono::milliseconds timeout);
  // The same for any page whose path starts with `prefix`.
  bool wait_for_page_prefix(const std::string& prefix, std::chrono::milliseconds timeout);
  // Waits until the page has said `text` on its console (a line containing it).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

  // The program's top-level window (found once it is mapped).
  std::string window();
  // The program replaced its window (it restarted in place, as after an update): the next use
  // looks for the new one.
  void forget_window() { window_.clear(); }
  // Input focus to the window (no window manager runs in the session).
  void focus();
  // A left click at (x, y) of the window.
  void click(int x, int y);
  // The pointer moved to (x, y) of the window, nothing pressed.
  void move_pointer(int x, int y);
  // The mouse wheel turned `steps` notches at (x, y) of the window: down the page for a positive
  // count, up for a negative one.
  void scroll(int x, int y, int steps);
  // xdotool key names, e.g. "Tab", "Return", "ctrl+a".
  void key(const std::string& keys);
  void type(const std::string& text);
  // A PNG of the window; false when import failed.
  bool screenshot(const std::filesystem::path& png);
  // The largest visible window besides the program's main window (a dialog it shows), once one
  // of at least 300 pixels' width is there; nullopt after `timeout`.
  std::optional<std::string> other_window(std::chrono::milliseconds timeout);
  // Input focus to `window` (one of `other_window`'s) and a left click at its (x, y).
  void click_in(const std::string& window, int x, int y);

  // A digest of the window's pixels as the X server holds them now (nullopt when unreadable).
  std::optional<std::uint64_t> pixels();
  // Waits until the pixels have stayed the same for `quiet` (the page has settled: fonts,
  // asynchronous blocks, transitions). False when the time is up first.
  bool wait_until_still(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);
  // Presses and releases one key (an X keysym name such as "Return") through the XTest
  // extension, and returns the moment the press was sent.
  std::chrono::steady_clock::time_point press_now(const std::string& keysym);
  // Moves the pointer to (x, y) of the window, then presses and releases the left button through
  // XTest, and returns the moment the press was sent.
  std::chrono::steady_clock::time_point click_now(int x, int y);

  // Asks the window to close as a window manager does when its close button is pressed: the
  // WM_DELETE_WINDOW message of the WM_PROTOCOLS protocol. False when it could not be sent.
  bool request_close();

  // SIGTERM to the window's process (the shell's exit request), and the exit status of the
  // started command within `timeout`.
  std::optional<int> quit(std::chrono::milliseconds timeout);

 private:
  void xdotool(std::vector<std::string> args);
  const XSession& session_;
  std::unique_ptr<ChildProcess> process_;
  void* display();  // the test's own X connection (Display*), opened on first use
  std::string window_;
  int tool_runs_ = 0;
  void* display_ = nullptr;
};

// A digest of the pixels of the region (x, y, width, height) of X window `window` on `display` (an
// open Xlib Display*) as the server holds them now; nullopt when unreadable.
std::optional<std::uint64_t> pixel_digest(void* display, unsigned long window, int x, int y, int width, int height);

}  // namespace sarvo::testing
