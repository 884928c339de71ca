/*
 * Drives the desktop program in an X session the way a user would and observes what it shows.
 * Input goes through xdotool child processes, or through XTest on the object's own display
 * connection where the moment of the press is returned. Observation rests on the window's pixels
 * and on the SARVO_PAGE lines in the program's output. window() finds the main window by polling
 * and caches its id; the pixel, pointer and close methods work on that id, so the first of them to
 * run may wait for the window to appear.
 */
#include "support/program_window.h"

#include <signal.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/json.h"

// Last: Xlib's macros (None, Status, True...) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::filesystem::path ProgramWindow::executable() {
  return std::filesystem::path(SARVO_BINARY_DIR) / "sarvo-desktop";
}

ProgramWindow::ProgramWindow(const XSession& session, const std::map<std::string, std::string>& env,
                             const std::filesystem::path& log, std::vector<std::string> command)
    : session_(session) {
  if (command.empty()) command = {executable().string()};
  auto all = session.env();
  // A caret that does not blink: a focused field would otherwise change the pixels twice a
  // second, and no page would ever look settled.
  for (auto& [k, v] : env)
    if (k == "XDG_CONFIG_HOME") all.insert_or_assign(k, v);
  // The caller's XDG_CONFIG_HOME was merged just above because settings.ini has to land in the
  // folder the program will really read. at() throws if neither the session nor the caller sets
  // the variable. A settings.ini that is already there is kept.
  auto gtk = std::filesystem::path(all.at("XDG_CONFIG_HOME")) / "gtk-3.0";
  std::filesystem::create_directories(gtk);
  if (!std::filesystem::exists(gtk / "settings.ini"))
    std::ofstream(gtk / "settings.ini") << "[Settings]\ngtk-cursor-blink=false\n";
  all.insert_or_assign("SARVO_WEB_CONSOLE", std::string("1"));
  // The caller's values go in last, so they win over the session's and over SARVO_WEB_CONSOLE.
  for (auto& [k, v] : env) all.insert_or_assign(k, v);
  process_ = std::make_unique<ChildProcess>(command, all, log);
}

ProgramWindow::~ProgramWindow() {
  // The status does not matter here: a program still alive after this is killed when process_ is
  // destroyed.
  if (running()) (void)quit(20s);
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void* ProgramWindow::display() {
  // Opened on first use and kept until the destructor. Callers never get null, since a failed open
  // throws.
  if (!display_) display_ = XOpenDisplay(session_.display().c_str());
  if (!display_) throw std::runtime_error("cannot open display " + session_.display());
  return display_;
}

std::optional<std::uint64_t> pixel_digest(void* display, unsigned long window, int x, int y, int width, int height) {
  XImage* image = XGetImage(static_cast<Display*>(display), window, x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return std::nullopt;
  // FNV-1a over the rows (without the padding at their ends).
  std::uint64_t hash = 1469598103934665603ull;
  int row_bytes = image->width * image->bits_per_pixel / 8;
  for (int row_index = 0; row_index < image->height; ++row_index) {
    auto* row = reinterpret_cast<const unsigned char*>(image->data) + static_cast<std::size_t>(row_index) * image->bytes_per_line;
    // Steps through the row four bytes at a time, so it expects 32 bits per pixel: a row 1280
    // pixels wide has 5120 bytes and takes 1280 steps. The mask drops the top byte, which carries
    // no colour at depth 24. Each step mixes in a whole pixel instead of a single byte, so digests
    // compare only with others made here.
    for (int at = 0; at < row_bytes; at += 4) {
      std::uint32_t pixel;
      std::memcpy(&pixel, row + at, 4);
      hash = (hash ^ (pixel & 0x00ffffffu)) * 1099511628211ull;
    }
  }
  XDestroyImage(image);
  return hash;
}

std::optional<std::uint64_t> ProgramWindow::pixels() {
  auto* d = static_cast<Display*>(display());
  Window w = std::stoul(window());
  XWindowAttributes attributes{};
  // XGetImage on a window that is not viewable raises an X error, and Xlib's default handler for
  // that ends the whole test process. Hence the check before reading.
  if (!XGetWindowAttributes(d, w, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
  return pixel_digest(d, w, 0, 0, attributes.width, attributes.height);
}

bool ProgramWindow::wait_until_still(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::uint64_t> last;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline && running()) {
    auto now_pixels = pixels();
    auto now = std::chrono::steady_clock::now();
    // The first sample, a changed picture and an unreadable window all restart the quiet period.
    // With quiet at 300 ms, samples taken about 30 ms apart must all agree until 300 ms have
    // passed since the first of them.
    if (!now_pixels || now_pixels != last) {
      last = now_pixels;
      since = now;
    } else if (now - since >= quiet) {
      return true;
    }
    std::this_thread::sleep_for(30ms);
  }
  return false;
}

std::chrono::steady_clock::time_point ProgramWindow::press_now(const std::string& keysym) {
  auto* d = static_cast<Display*>(display());
  // A keysym maps to a physical key and no modifier is sent with it: "A" and "a" usually give the
  // same code, and both are pressed without Shift. The event goes to whichever window has the
  // focus.
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  if (code == 0) throw std::runtime_error("no key code for " + keysym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XFlush(d);
  // Taken once the press has left the client's buffer and before the release is sent, so a
  // measured delay starts at the press. XFlush does not wait for the server to handle it.
  auto pressed = std::chrono::steady_clock::now();
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  return pressed;
}

std::chrono::steady_clock::time_point ProgramWindow::click_now(int x, int y) {
  auto* d = static_cast<Display*>(display());
  Window w = std::stoul(window());
  int root_x = 0, root_y = 0;
  Window child = 0;
  // XTest moves the pointer in root coordinates, while x and y are relative to the window.
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &root_x, &root_y, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), root_x, root_y, CurrentTime);
  XSync(d, False);
  // The pointer's arrival (hover styles) is drawn before the press.
  std::this_thread::sleep_for(150ms);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  auto pressed = std::chrono::steady_clock::now();
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  return pressed;
}

// Parses the whole output again on each call and returns the reports in the order they were
// printed, which is why page() can take the last one as the current page.
std::vector<PageReport> ProgramWindow::pages() const {
  std::vector<PageReport> out;
  std::istringstream in(output());
  std::string line;
  while (std::getline(in, line)) {
    auto at = line.find("SARVO_PAGE ");
    if (at == std::string::npos) continue;
    // The marker "SARVO_PAGE " is 11 characters long; the rest of the line is JSON. A line that
    // does not parse, such as one only half written so far, is skipped and can be picked up by a
    // later call.
    auto parsed = parse_json(line.substr(at + 11));
    if (!parsed || !parsed->is_object()) continue;
    out.push_back({parsed->value("path", ""), parsed->value("title", "")});
  }
  return out;
}

std::optional<PageReport> ProgramWindow::page() const {
  auto all = pages();
  if (all.empty()) return std::nullopt;
  return all.back();
}

std::string ProgramWindow::describe_state() const {
  auto line_of = [](const std::filesystem::path& file) {
    std::string text = read_file(file);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    return text;
  };
  // The state letter follows the command's closing parenthesis in /proc/<pid>/stat.
  auto state_of = [&](int pid) {
    auto stat = line_of("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? std::string("gone") : stat.substr(close + 2, 1);
  };
  int pid = process_->pid();
  std::string out = std::to_string(pages().size()) + " page reports; main thread " + state_of(pid);
  // wchan names the kernel function the thread sleeps in; "0" means there is none to report.
  if (auto wchan = line_of("/proc/" + std::to_string(pid) + "/wchan"); !wchan.empty() && wchan != "0")
    out += " in " + wchan;
  auto web = web_processes();
  for (int child : web) out += "; web process " + std::to_string(child) + " " + state_of(child);
  if (web.empty()) out += "; no web process";
  return out;
}

std::vector<int> ProgramWindow::web_processes() const {
  std::vector<int> web;
  // The kernel cuts comm to 15 characters, so "WebKitWebProcess" appears there without its last
  // letter.
  for (int child : descendant_pids(process_->pid()))
    if (read_file("/proc/" + std::to_string(child) + "/comm").starts_with("WebKitWebProces")) web.push_back(child);
  return web;
}

bool ProgramWindow::wait_for_page(const std::string& path, std::chrono::milliseconds timeout) {
  // The condition also holds once the program has ended, so a crash stops the wait at once instead
  // of using up the timeout; the running() test after it then turns that case into false. A report
  // with an empty title does not count as arrived.
  return eventually(
      [&] {
        auto p = page();
        return (p && p->path == path && !p->title.empty()) || !running();
      },
      timeout) &&
         running();
}

bool ProgramWindow::wait_for_page_prefix(const std::string& prefix, std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        auto p = page();
        return (p && p->path.starts_with(prefix) && !p->title.empty()) || !running();
      },
      timeout) &&
         running();
}

bool ProgramWindow::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  // Searches the output from its beginning, so text printed before the call satisfies it
  // immediately. An exit of the program does not cut this wait short.
  return eventually([&] { return output().find(text) != std::string::npos; }, timeout);
}

void ProgramWindow::xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  // Each run gets its own numbered log, which is removed after success and stays behind for
  // inspection after a failure.
  auto log = session_.home() / ("xdotool-" + std::to_string(++tool_runs_) + ".log");
  ChildProcess tool(args, session_.env(), log);
  auto status = tool.wait_for(30s);
  // An empty status means the 30 s ran out; the throw then destroys the tool object, which kills
  // the hung xdotool. args[1] is the subcommand, because "xdotool" was inserted in front of it.
  if (!status || *status != 0)
    throw std::runtime_error("xdotool " + args[1] + " failed: " + read_file(log));
  std::filesystem::remove(log);
}

std::string ProgramWindow::window() {
  if (!window_.empty()) return window_;
  auto log = session_.home() / "xdotool-search.log";
  bool found = eventually(
      [&] {
        ChildProcess search({"xdotool", "search", "--onlyvisible", "--name", "."}, session_.env(), log);
        // A search that fails or times out is tried again, unless the program has ended. In that
        // case the wait stops and the check for an empty window_ below throws.
        if (search.wait_for(10s) != 0) return !running();
        std::istringstream ids(read_file(log));
        std::string id;
        // The largest of the program's visible windows is its main window.
        int best = 0;
        while (ids >> id) {
          auto geometry_log = session_.home() / "xdotool-geometry.log";
          ChildProcess geometry({"xdotool", "getwindowgeometry", "--shell", id}, session_.env(), geometry_log);
          if (geometry.wait_for(10s) != 0) continue;
          int width = 0, height = 0;
          std::istringstream lines(read_file(geometry_log));
          std::string line;
          while (std::getline(lines, line)) {
            if (line.starts_with("WIDTH=")) width = std::atoi(line.c_str() + 6);
            if (line.starts_with("HEIGHT=")) height = std::atoi(line.c_str() + 7);
          }
          if (width * height > best) {
            best = width * height;
            window_ = id;
          }
        }
        // The main window may come up after smaller ones, so the search goes on until the largest
        // has at least 614,400 pixels: 800x600 (480,000) keeps waiting, 1280x720 (921,600) is
        // accepted.
        return best >= 1024 * 600;
      },
      60s, 100ms);
  if (!found || window_.empty()) throw std::runtime_error("the program's window did not appear");
  return window_;
}

bool ProgramWindow::request_close() {
  auto* d = static_cast<Display*>(display());
  if (!d) return false;
  // This is the message a window manager sends when the user presses the close button, so the
  // program can run its own close handling, unlike the SIGTERM in quit().
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(window()));
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // True means only that the request was sent, not that the window closed.
  bool sent = XSendEvent(d, event.xclient.window, False, NoEventMask, &event) != 0;
  XFlush(d);
  return sent;
}

void ProgramWindow::focus() { xdotool({"windowfocus", "--sync", window()}); }

void ProgramWindow::click(int x, int y) {
  xdotool({"mousemove", "--window", window(), "--sync", std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}

void ProgramWindow::move_pointer(int x, int y) {
  xdotool({"mousemove", "--window", window(), "--sync", std::to_string(x), std::to_string(y)});
}

void ProgramWindow::scroll(int x, int y, int steps) {
  // Zero steps leave even the pointer where it was. Otherwise the sign gives the direction: -3
  // turns the wheel up three notches, 3 turns it down.
  if (steps == 0) return;
  xdotool({"mousemove", "--window", window(), "--sync", std::to_string(x), std::to_string(y)});
  // X's wheel is buttons 4 (up) and 5 (down).
  xdotool({"click", "--repeat", std::to_string(steps < 0 ? -steps : steps), "--delay", "30", steps < 0 ? "4" : "5"});
}

void ProgramWindow::key(const std::string& keys) { xdotool({"key", "--clearmodifiers", keys}); }

// The "--" keeps text that begins with a dash from being read as an option. At 15 ms a character,
// about 2,000 characters would use up the 30 s that xdotool() allows.
void ProgramWindow::type(const std::string& text) { xdotool({"type", "--delay", "15", "--", text}); }

bool ProgramWindow::screenshot(const std::filesystem::path& png) {
  auto log = session_.home() / "import.log";
  ChildProcess import({"import", "-display", session_.display(), "-window", window(), png.string()}, session_.env(),
                      log);
  auto status = import.wait_for(30s);
  // Reports failure through the result instead of throwing, although window() can still throw when
  // there is no window to capture.
  return status && *status == 0 && std::filesystem::exists(png);
}

std::optional<std::string> ProgramWindow::other_window(std::chrono::milliseconds timeout) {
  // Resolved before the search so that the main window can be told apart by its id. This call has
  // its own wait, which is not part of `timeout`.
  auto main = window();
  auto log = session_.home() / "xdotool-other.log";
  auto geometry_log = session_.home() / "xdotool-other-geometry.log";
  std::string found;
  eventually(
      [&] {
        ChildProcess search({"xdotool", "search", "--onlyvisible", "--name", "."}, session_.env(), log);
        if (search.wait_for(10s) != 0) return false;
        std::istringstream ids(read_file(log));
        std::string id;
        int best = 0;
        while (ids >> id) {
          if (id == main) continue;
          ChildProcess geometry({"xdotool", "getwindowgeometry", "--shell", id}, session_.env(), geometry_log);
          if (geometry.wait_for(10s) != 0) continue;
          int width = 0, height = 0;
          std::istringstream lines(read_file(geometry_log));
          std::string line;
          while (std::getline(lines, line)) {
            if (line.starts_with("WIDTH=")) width = std::atoi(line.c_str() + 6);
            if (line.starts_with("HEIGHT=")) height = std::atoi(line.c_str() + 7);
          }
          // GTK's small helper windows (tooltips, input method) are not dialogs.
          if (width >= 300 && width * height > best) {
            best = width * height;
            found = id;
          }
        }
        return !found.empty();
      },
      timeout, 100ms);
  if (found.empty()) return std::nullopt;
  return found;
}

void ProgramWindow::click_in(const std::string& other, int x, int y) {
  // The other window takes the focus first, so keys sent afterwards go there; x and y count from
  // its own corner.
  xdotool({"windowfocus", "--sync", other});
  xdotool({"mousemove", "--window", other, "--sync", std::to_string(x), std::to_string(y)});
  xdotool({"click", "1"});
}

std::optional<int> ProgramWindow::quit(std::chrono::milliseconds timeout) {
  // Asking with a zero timeout collects the status of a program that has already ended, without
  // waiting.
  if (!running()) return process_->wait_for(std::chrono::milliseconds(0));
  int pid = process_->pid();
  // Looking for a window not found before can take up to a minute on top of `timeout`.
  if (window_.empty()) {
    try {
      (void)window();
    } catch (const std::exception&) {
      // no window: the started command gets the signal
    }
  }
  if (!window_.empty()) {
    // The started command may be a wrapper around the program, so the signal goes to the process
    // that owns the window. If xdotool fails or prints no positive pid, the started command's pid
    // is used.
    auto log = session_.home() / "xdotool-pid.log";
    ChildProcess owner({"xdotool", "getwindowpid", window_}, session_.env(), log);
    if (owner.wait_for(10s) == 0) {
      int found = std::atoi(read_file(log).c_str());
      if (found > 0) pid = found;
    }
  }
  ::kill(pid, SIGTERM);
  // Waits for the started command, whichever process got the signal; an empty result means it was
  // still running when the timeout passed.
  return process_->wait_for(timeout);
}

}  // namespace sarvo::testing
