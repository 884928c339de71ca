// Where the controls of the real program's page are, read from its accessible tree (AT-SPI) as a
// screen reader reads it, so that a window test clicks the button named "Generate report"
// wherever the layout puts it, instead of at a point measured once by hand.
//
// The X session's programs run without the accessibility bridge (support/x_session.h): a program
// that is to be read starts with `AccessibilityBus::program_command()`, on the session bus the bus
// was made for.
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/program_window.h"
#include "support/x_session.h"

namespace sarvo::testing {

struct AccessibleNode {
  int depth = 0;
  std::string role;  // AT-SPI role name: "push button", "link", "entry", "menu item", "heading", ...
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;  // in the top-level window's coordinates
  bool showing = false;
  bool focused = false;  // has the keyboard focus
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

class AccessibilityBus {
 public:
  // Starts the accessibility bus (at-spi-bus-launcher, which starts the registry when the first
  // program joins) for the programs on `session_bus` in `session`.
  AccessibilityBus(const XSession& session, std::string session_bus);
  ~AccessibilityBus();
  AccessibilityBus(const AccessibilityBus&) = delete;
  AccessibilityBus& operator=(const AccessibilityBus&) = delete;

  // `command` (by default build/sarvo-desktop) with the accessibility bridge on (for
  // ProgramWindow's `command`).
  static std::vector<std::string> program_command(std::vector<std::string> command = {});

  // The application whose controls `wait_for`, `find` and `describe()` look for: its accessible
  // name ("sarvo-desktop", the program's; "sarvo-shell-harness" for the harness).
  void set_application(std::string application) { application_ = std::move(application); }
  const std::string& application() const { return application_; }

  // The tree of `application` as it is now (empty when it has none yet); with `width` and
  // `height`, without the descendants of hidden nodes that lie wholly outside that area.
  std::vector<AccessibleNode> tree(const std::string& application = "sarvo-desktop", int width = 4096,
                                   int height = 4096) const;
  // Waits until an element of `role` named `name` is showing with its centre inside the
  // window's `width` x `height`, at the same place in two readings in a row, and returns it (the
  // first in the tree's order).
  std::optional<AccessibleNode> find(const std::string& role, const std::string& name,
                                     std::chrono::milliseconds timeout, int width = 1280, int height = 800) const;
  // The same for the first element of `role` whose whole name matches `name`.
  std::optional<AccessibleNode> find_matching(const std::string& role, const std::regex& name,
                                              std::chrono::milliseconds timeout, int width = 1280,
                                              int height = 800) const;
  // The same for any test of the node. A reading of the tree takes seconds on a loaded machine:
  // an element seen in the reading that ends at the timeout gets the one more reading that
  // confirms its place (bounded by the reading's own limit) instead of failing unconfirmed.
  std::optional<AccessibleNode> wait_for(const std::function<bool(const AccessibleNode&)>& match,
                                         std::chrono::milliseconds timeout, int width = 1280,
                                         int height = 800) const;
  // The program's save dialog (GTK's file chooser beside `window`): waits for it, clicks its name
  // field where the dialog's own tree puts it, replaces the offered name with `target` (a full
  // path) and presses Return, as a user does. False when no dialog with a name field appeared.
  bool answer_save_dialog(ProgramWindow& window, const std::filesystem::path& target,
                          std::chrono::milliseconds timeout) const;
  // How the last wait went: its readings, the longest, and whether the element was ever seen
  // (for a failure's message).
  std::string last_wait() const { return last_wait_; }
  // The tree as text, one node a line (for a failure's message).
  std::string describe(const std::string& application) const;
  std::string describe() const { return describe(application_); }

 private:
  const XSession& session_;
  std::string session_bus_;
  std::string application_ = "sarvo-desktop";
  std::unique_ptr<ChildProcess> launcher_;
  mutable int reads_ = 0;
  mutable std::string last_wait_;
};

}  // namespace sarvo::testing
