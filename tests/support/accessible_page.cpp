/*
 * Starts an accessibility bus for a test session and finds a program's controls through it, so
 * that tests can click them by role and name. The constructor returns once the bus has an owner.
 * From then on every lookup goes through tree(), which runs a separate reader process and parses
 * its output into a flat list of nodes with depths. The find methods poll that list by way of
 * wait_for(), which also leaves a summary of its readings in last_wait_. The save dialog is
 * answered with real clicks and keys at the places the tree gives.
 */
#include "support/accessible_page.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/json.h"
#include "support/program_window.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::filesystem::path tree_program() { return std::filesystem::path(SARVO_BINARY_DIR) / "sarvo-accessible-tree"; }

}  // namespace

// Throws if the bus has no owner within 30 seconds. The launcher is a member already built by
// then, so it is destroyed even though the destructor does not run after a throwing constructor.
AccessibilityBus::AccessibilityBus(const XSession& session, std::string session_bus)
    : session_(session), session_bus_(std::move(session_bus)) {
  auto env = session_.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = session_bus_;
  launcher_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, env,
      session_.home() / "at-spi-bus-launcher.log");
  auto answer = session_.home() / "a11y-bus-owner.log";
  bool up = eventually(
      [&] {
        ChildProcess ask({"gdbus", "call", "--address", session_bus_, "--dest", "org.freedesktop.DBus",
                          "--object-path", "/org/freedesktop/DBus", "--method",
                          "org.freedesktop.DBus.NameHasOwner", "org.a11y.Bus"},
                         {}, answer);
        // gdbus exits with 0 for a false answer too, printing (false,), so the text has to be
        // checked as well as the status.
        return ask.wait_for(10s) == 0 && read_file(answer).find("true") != std::string::npos;
      },
      30s, 50ms);
  if (!up) throw std::runtime_error("the accessibility bus did not start: " + launcher_->output());
}

AccessibilityBus::~AccessibilityBus() = default;  // the launcher's process group (its bus with it)

// An empty command stands for the program itself. The env prefix removes two variables that can
// switch GTK's accessibility off, so a command {"prog"} becomes env -u NO_AT_BRIDGE -u GTK_A11Y
// prog.
std::vector<std::string> AccessibilityBus::program_command(std::vector<std::string> command) {
  if (command.empty()) command = {ProgramWindow::executable().string()};
  command.insert(command.begin(), {"env", "-u", "NO_AT_BRIDGE", "-u", "GTK_A11Y"});
  return command;
}

// An empty list means that the reader failed or timed out, or that it printed no usable line;
// callers that poll simply read again.
std::vector<AccessibleNode> AccessibilityBus::tree(const std::string& application, int width, int height) const {
  auto env = session_.env();
  env["DBUS_SESSION_BUS_ADDRESS"] = session_bus_;
  // The counter alternates between two file names, so a reading leaves the one before it on disk
  // and long polling does not fill the folder.
  auto out = session_.home() / ("accessible-tree-" + std::to_string(++reads_ % 2) + ".jsonl");
  ChildProcess reader({tree_program().string(), application, std::to_string(width) + "x" + std::to_string(height)},
                      env, out);
  if (reader.wait_for(30s) != 0) return {};
  std::vector<AccessibleNode> nodes;
  std::istringstream lines(read_file(out));
  std::string line;
  while (std::getline(lines, line)) {
    auto parsed = parse_json(line);
    // Lines that are not JSON objects are skipped, and absent fields get defaults. A node without
    // "showing" therefore counts as hidden.
    if (!parsed || !parsed->is_object()) continue;
    const Json& j = *parsed;
    nodes.push_back({j.value("depth", 0), j.value("role", ""), j.value("name", ""), j.value("x", 0), j.value("y", 0),
                     j.value("width", 0), j.value("height", 0), j.value("showing", false),
                     j.value("focused", false)});
  }
  return nodes;
}

// Returns a node once two successive readings place it at the same position and size. With x at
// 100, then 140, then 140 again, the third reading settles it; an element that never settles gives
// nullopt.
std::optional<AccessibleNode> AccessibilityBus::wait_for(const std::function<bool(const AccessibleNode&)>& match,
                                                         std::chrono::milliseconds timeout, int width,
                                                         int height) const {
  auto first_match = [&]() -> std::optional<AccessibleNode> {
    for (auto& node : tree(application_, width, height)) {
      if (!node.showing || node.width <= 0 || node.height <= 0 || !match(node)) continue;
      // The click goes to the centre, so the centre must lie inside the given area: for a width of
      // 1280, 1279 is accepted and 1280 is not. An element cut off at the edge can still qualify.
      if (node.centre_x() < 0 || node.centre_x() >= width || node.centre_y() < 0 || node.centre_y() >= height)
        continue;
      return node;
    }
    return std::nullopt;
  };
  // The same place in two readings in a row: a page still laying out (fonts, blocks that load
  // later) moves its controls, and a click at the first reading would land beside them.
  std::optional<AccessibleNode> last, found;
  int readings = 0, seen = 0;
  std::chrono::milliseconds longest{0};
  auto read = [&] {
    auto start = std::chrono::steady_clock::now();
    auto now = first_match();
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    ++readings;
    if (now) ++seen;
    if (now && last && now->x == last->x && now->y == last->y && now->width == last->width &&
        now->height == last->height) {
      found = now;
      return true;
    }
    // A reading without a match clears last, so an element that vanishes and comes back needs two
    // fresh readings.
    last = now;
    return false;
  };
  // Seen in the last reading but not yet confirmed: that reading began before the time was up.
  if (!eventually(read, timeout, 50ms) && last) read();
  // Kept for failure messages: it tells a slow reader from an element that never appeared or kept
  // moving.
  last_wait_ = std::to_string(readings) + " readings of the tree (the longest " + std::to_string(longest.count()) +
               " ms), the element in " + std::to_string(seen) + " of them";
  return found;
}

std::optional<AccessibleNode> AccessibilityBus::find(const std::string& role, const std::string& name,
                                                     std::chrono::milliseconds timeout, int width,
                                                     int height) const {
  return wait_for([&](const AccessibleNode& n) { return n.role == role && n.name == name; }, timeout, width, height);
}

std::optional<AccessibleNode> AccessibilityBus::find_matching(const std::string& role, const std::regex& name,
                                                              std::chrono::milliseconds timeout, int width,
                                                              int height) const {
  // regex_match needs the whole name to fit, so the pattern "Save" does not accept "Save as".
  return wait_for([&](const AccessibleNode& n) { return n.role == role && std::regex_match(n.name, name); }, timeout,
                  width, height);
}

// Returns false if no dialog or name field turns up. True means that the path was typed and Return
// pressed, not that the file exists, so the caller has to wait for the file itself.
bool AccessibilityBus::answer_save_dialog(ProgramWindow& window, const std::filesystem::path& target,
                                          std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto dialog = window.other_window(timeout);
  if (!dialog) return false;
  // The name field: the text beside the label "Name:" in the file chooser's own window.
  std::optional<AccessibleNode> field;
  eventually(
      [&] {
        auto nodes = tree();
        bool inside = false;
        std::optional<AccessibleNode> label;
        for (auto& node : nodes) {
          // Nodes come parent first, so a node at depth 1 opens a new window and the flag holds
          // for everything beneath it until the next one.
          if (node.depth == 1) inside = node.role == "file chooser";
          if (inside && node.role == "label" && node.name == "Name:" && node.showing) label = node;
        }
        if (!label) return false;
        for (auto& node : nodes) {
          if (node.depth == 1) inside = node.role == "file chooser";
          // The label and the field need not line up exactly: with centres at 40 and 44 and a
          // field 30 high, the difference of 4 passes. The field must also start to the right of
          // the label.
          if (inside && node.role == "text" && node.showing && node.width > 0 &&
              std::abs(node.centre_y() - label->centre_y()) < node.height && node.x > label->x) {
            field = node;
            return true;
          }
        }
        return false;
      },
      std::max(std::chrono::milliseconds(1000),
               std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())),
      100ms);
  if (!field) return false;
  window.click_in(*dialog, field->centre_x(), field->centre_y());
  // Selecting everything first makes the typed path replace a name the dialog already suggests,
  // instead of being added to it.
  window.key("ctrl+a");
  window.type(target.string());
  window.key("Return");
  return true;
}

// Indents two spaces per level, so a node at depth 3 starts after six. Hidden nodes are listed and
// marked, which shows why a lookup passed over them.
std::string AccessibilityBus::describe(const std::string& application) const {
  std::string out;
  for (auto& n : tree(application))
    out += std::string(n.depth * 2, ' ') + n.role + " '" + n.name + "' " + std::to_string(n.x) + "," +
           std::to_string(n.y) + " " + std::to_string(n.width) + "x" + std::to_string(n.height) +
           (n.showing ? "" : " (hidden)") + (n.focused ? " (focused)" : "") + "\n";
  return out;
}

}  // namespace sarvo::testing
