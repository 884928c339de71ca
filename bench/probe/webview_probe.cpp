/*
 * Measures a program's window from outside, together with the processes below it. Memory and CPU
 * figures come from /proc, paint times from watching the window's pixels, and the page's inner
 * figures from a node script that talks to WebKit's inspector. The inspector functions need a
 * window started with inspector_env() and the same port. CPU use takes two tree_cpu() samples,
 * which cpu_rate() turns into rates for kind_shares() and describe_threads(). What cannot be read
 * mostly comes back as an empty optional, an empty map or zero, so callers must check before they
 * use a figure.
 */
#include "probe/webview_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <unordered_map>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>

using namespace std::chrono_literals;

namespace sarvo::bench {
namespace {

// Wall-clock time, because it is subtracted from the time that another process prints after
// LOADED.
long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gone, or a zombie that nobody reaps (an orphan below a PID 1 that does not wait).
bool process_gone(int pid) {
  // A process that has been reaped has no stat file, which is the plain case of being gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself hold spaces or parentheses, so only the last one ends it.
  // In "12 (a) b) Z 1" the state is the letter two places after that.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

// The kernel's proportional size, in which a shared page is divided among all processes on the
// machine that map it. Zero means that the process is gone or may not be read.
long pss_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    // The whole word must match, so lines such as Pss_Anon: are passed over, and so is the address
    // line at the top.
    if (key == "Pss:") {
      long kib = 0;
      rollup >> kib;
      return kib;
    }
    rollup.ignore(1 << 12, '\n');
  }
  return 0;
}

namespace {

// The kernel cuts these names to 15 characters, so WebKitNetworkProcess reads WebKitNetworkPr and
// only a prefix can match. The root is known by its pid, whatever its name; other helpers keep
// their own name as their kind.
std::string process_kind(int pid, int root) {
  if (pid == root) return "ui";
  std::ifstream comm_file("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(comm_file, comm);
  if (comm.starts_with("WebKitWebProc")) return "web";
  if (comm.starts_with("WebKitNetwork")) return "network";
  return comm;
}

// The page frames of every page of `pid` that is in memory (the ranges that hold any, from
// smaps; their entries from pagemap). Empty when the process is gone or unreadable.
std::vector<std::uint64_t> present_frames(int pid) {
  std::vector<std::uint64_t> frames;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  int pagemap = ::open(("/proc/" + std::to_string(pid) + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (pagemap < 0) return frames;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::string line;
  std::uint64_t start = 0, end = 0;
  std::vector<std::uint64_t> entries;
  while (std::getline(smaps, line)) {
    // Tells a range's header from its attribute lines. Attributes such as Anonymous: also begin
    // with a hex digit, but they have no dash, and their colon comes before the first space; in a
    // header the first colon comes later.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
      end = std::stoull(line.substr(line.find('-') + 1, line.find(' ') - line.find('-') - 1), nullptr, 16);
      continue;
    }
    // The Rss line follows its header, so start and end still describe this range. Ranges with
    // nothing resident are skipped, which spares reading entries for large reserved areas.
    if (!line.starts_with("Rss:") || std::atol(line.c_str() + 4) == 0 || end <= start) continue;
    // One 8-byte entry per page. With 4 KiB pages, the range 0x10000-0x14000 has 4 entries, which
    // begin at byte 16 * 8 = 128 of pagemap.
    entries.resize((end - start) / page);
    auto bytes = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
    // The buffer is reused between ranges, so after a short read it may still hold entries of an
    // earlier range; the whole range is dropped.
    if (::pread(pagemap, entries.data(), bytes, static_cast<off_t>(start / page * sizeof(std::uint64_t))) != bytes)
      continue;
    for (auto entry : entries) {
      // Bit 63 marks a page in memory and the low 55 bits are its frame number. The kernel shows
      // frame 0 to readers without the privilege to see frames; counted, such entries would all
      // look like one shared page.
      constexpr std::uint64_t present = 1ull << 63, frame_bits = (1ull << 55) - 1;
      if ((entry & present) && (entry & frame_bits)) frames.push_back(entry & frame_bits);
    }
  }
  ::close(pagemap);
  return frames;
}

// Resident KiB of one process by kind of mapping (TreeMemory::web_resident_kib).
std::map<std::string, long> resident_by_mapping(int pid) {
  // Plain resident size: a page shared with other processes counts in full here, so these figures
  // can add up to more than the process's share in tree_pss().
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, long> out;
  std::string line, group;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos &&
        line.find(':') > line.find(' ')) {
      // "start-end perms offset device inode [path]"
      std::istringstream fields(line);
      std::string range, perms, offset, device, inode, path;
      fields >> range >> perms >> offset >> device >> inode;
      // Reads the rest of the line, so a path with spaces stays whole; an anonymous range leaves
      // it empty.
      std::getline(fields >> std::ws, path);
      bool code = perms.find('x') != std::string::npos;
      // Whatever has no file path counts as heap, stacks and other bracketed names included. The
      // two engine libraries count under their own names only for executable ranges; their data
      // falls under files.
      if (!path.starts_with("/")) group = "heap";
      else if (path.find("libjavascriptcoregtk") != std::string::npos && code) group = "javascriptcore";
      else if (path.find("libwebkit2gtk") != std::string::npos && code) group = "webkit";
      else if (path.find("libicu") != std::string::npos) group = "icu";
      else group = "files";
      continue;
    }
    if (line.starts_with("Rss:")) out[group] += std::atol(line.c_str() + 4);
  }
  return out;
}

}  // namespace

// Shares each page among the processes of this tree only. A 4 KiB page mapped by three of them
// adds 4/3 KiB to each and 4 KiB to the total, however many outside processes map it too.
// machine_pss_kib keeps the kernel's machine-wide division for comparison.
TreeMemory tree_pss(int root) {
  auto pids = testing::descendant_pids(root);
  pids.insert(pids.begin(), root);
  TreeMemory out;
  std::vector<std::pair<int, std::vector<std::uint64_t>>> mapped;
  std::unordered_map<std::uint64_t, int> mappers;  // frame -> processes of the tree that map it
  for (int pid : pids) {
    long kib = pss_kib(pid);
    if (kib <= 0) continue;
    auto frames = present_frames(pid);
    // A process may map one frame at several addresses. Without duplicates it counts as one mapper
    // and is charged for the frame once.
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    for (auto frame : frames) ++mappers[frame];
    out.machine_pss_kib += kib;
    ++out.processes;
    mapped.emplace_back(pid, std::move(frames));
  }
  const double page_kib = ::sysconf(_SC_PAGESIZE) / 1024.0;
  double total = 0;
  // A second pass, because a frame's divisor is known only when every process has been counted.
  for (const auto& [pid, frames] : mapped) {
    double kib = 0;
    for (auto frame : frames) kib += page_kib / mappers[frame];
    // Rounded down for each process, while the total is summed before rounding, so the kinds may
    // add up to slightly less than pss_kib.
    out.kinds_kib[process_kind(pid, root)] += static_cast<long>(kib);
    if (process_kind(pid, root) == "web")
      for (const auto& [group, resident] : resident_by_mapping(pid)) out.web_resident_kib[group] += resident;
    total += kib;
  }
  out.pss_kib = static_cast<long>(total);
  return out;
}

std::string describe_kinds(const std::map<std::string, long>& kib) {
  std::string out;
  char figure[96];
  // The three usual kinds come first and in fixed order, with 0.0 for one that is missing, so that
  // lines of different runs compare easily.
  for (const char* kind : {"ui", "web", "network"}) {
    auto it = kib.find(kind);
    std::snprintf(figure, sizeof figure, "%s%s %.1f MiB", out.empty() ? "" : ", ", kind,
                  it == kib.end() ? 0.0 : it->second / 1024.0);
    out += figure;
  }
  for (const auto& [kind, value] : kib) {
    if (kind == "ui" || kind == "web" || kind == "network") continue;
    std::snprintf(figure, sizeof figure, ", %s %.1f MiB", kind.c_str(), value / 1024.0);
    out += figure;
  }
  return out;
}

std::string describe_web_resident(const std::map<std::string, long>& kib) {
  std::string out;
  char figure[96];
  // Fixed order with 0.0 for a missing group; the unit stands once, at the end.
  for (const char* group : {"heap", "javascriptcore", "webkit", "icu", "files"}) {
    auto it = kib.find(group);
    std::snprintf(figure, sizeof figure, "%s%s %.1f", out.empty() ? "" : ", ", group,
                  it == kib.end() ? 0.0 : it->second / 1024.0);
    out += figure;
  }
  return out + " MiB";
}

std::vector<std::string> reference_command(const std::vector<std::string>& args) {
  std::vector<std::string> command{reference_executable().string()};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

// An empty optional means that the program did not say how it draws. An empty list is an answer:
// it draws with acceleration, and the reference needs no extra argument. Callers must keep the two
// apart.
std::optional<std::vector<std::string>> reference_drawing_args(const std::string& program_output) {
  auto pos = program_output.find("SARVO_DRAWING ");
  if (pos == std::string::npos) return std::nullopt;
  std::string line = program_output.substr(pos, program_output.find('\n', pos) - pos);
  if (line.find("\"accelerated_compositing\": false") != std::string::npos)
    return std::vector<std::string>{"--without-accelerated-compositing"};
  if (line.find("\"accelerated_compositing\": true") != std::string::npos) return std::vector<std::string>{};
  return std::nullopt;
}
std::filesystem::path program_executable() { return std::string(SARVO_BINARY_DIR) + "/sarvo-desktop"; }
std::filesystem::path reference_executable() { return SARVO_WEBKIT_REFERENCE; }

// Members are initialised in the order of their declaration, so launched_ms_ has to be declared
// before child_ for the start-up time to count.
WindowRun::WindowRun(std::vector<std::string> argv, std::map<std::string, std::string> env,
                     std::filesystem::path log)
    : launched_ms_(epoch_ms()), child_(std::move(argv), std::move(env), std::move(log)) {}

WindowRun::~WindowRun() { stop(); }

std::optional<double> WindowRun::wait_first_load(std::chrono::milliseconds timeout) {
  long long loaded = 0;
  bool ended = false;
  testing::eventually(
      [&] {
        auto out = child_.output();
        auto pos = out.find("LOADED ");
        // The line break must be there too, or a number caught half written would be taken for the
        // time.
        if (pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
          loaded = std::atoll(out.c_str() + pos + 7);
          return true;
        }
        // Ends the wait early when the process has exited, since no report can follow.
        ended = child_.wait_for(std::chrono::milliseconds(0)).has_value();
        return ended;
      },
      timeout, std::chrono::milliseconds(5));
  if (!loaded) return std::nullopt;
  return static_cast<double>(loaded - launched_ms_);
}

void WindowRun::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Collected before the signal: once the parent has died, its children belong to another process
  // and can no longer be found from its pid.
  auto children = testing::descendant_pids(child_.pid());
  child_.kill(SIGTERM);
  if (!child_.wait_for(std::chrono::seconds(10))) {
    ::kill(-child_.pid(), SIGKILL);
    child_.wait_for(std::chrono::seconds(5));
  }
  // Waits for the helpers as well, so that they do not run on into the next measurement. It gives
  // up after five seconds without an error.
  testing::eventually([&] { return std::all_of(children.begin(), children.end(), process_gone); },
                      std::chrono::seconds(5));
}

// Returns the time of the last pixel change, once the page has arrived and the picture has then
// kept still for `quiet`. Empty when the window ends or 60 s have passed since `since`.
std::optional<Paint> until_painted(testing::ProgramWindow& window, std::chrono::steady_clock::time_point since,
                                   const std::function<bool()>& arrived_now, std::chrono::milliseconds quiet) {
  auto deadline = since + 60s;
  // The picture at the time of the call is the baseline, so only later changes count.
  std::optional<std::uint64_t> last = window.pixels();
  auto last_change = since;
  Paint paint;
  std::optional<std::chrono::steady_clock::time_point> arrived;
  while (std::chrono::steady_clock::now() < deadline && window.running()) {
    auto now_pixels = window.pixels();
    auto now = std::chrono::steady_clock::now();
    if (now_pixels != last) {
      last = now_pixels;
      last_change = now;
      ++paint.changes;
      paint.change_ms.push_back(std::chrono::duration<double, std::milli>(now - since).count());
    }
    // Remembered from the first time it holds, so the report need not stay true while the picture
    // settles.
    if (!arrived && arrived_now()) arrived = now;
    // Still for `quiet` after the arrival too: a page's report (its title, its load) comes before
    // its paint, and the window's last change before the report may be the blank page it replaces.
    if (arrived && paint.changes > 0 && now - std::max(last_change, *arrived) >= quiet) {
      // The waiting for stillness is not part of the figure: with a last change at 800 ms and a
      // `quiet` of 500 ms, the call returns at about 1300 ms and reports 800.
      paint.ms = std::chrono::duration<double, std::milli>(last_change - since).count();
      return paint;
    }
  }
  return std::nullopt;
}

std::optional<Paint> until_page_painted(testing::ProgramWindow& window, const std::string& path,
                                        std::chrono::steady_clock::time_point since,
                                        std::chrono::milliseconds quiet) {
  return until_painted(
      window, since,
      [&] {
        // The path alone is not enough; the page must have set a title too before it counts as
        // arrived.
        auto page = window.page();
        return page && page->path == path && !page->title.empty();
      },
      quiet);
}

void quit_and_wait(testing::ProgramWindow& window) {
  // Listed while the parent still lives, for the same reason as in WindowRun::stop().
  auto children = testing::descendant_pids(window.pid());
  if (!window.quit(10s)) ::kill(-window.pid(), SIGKILL);
  testing::eventually([&] { return std::all_of(children.begin(), children.end(), process_gone); }, 5s);
}

std::optional<ReferenceLaunch> launch_reference(const testing::XSession& session,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log,
                                                std::chrono::milliseconds settle,
                                                const std::vector<std::string>& args) {
  // Taken before the process is created, so the paint time includes its start.
  auto launched = std::chrono::steady_clock::now();
  testing::ProgramWindow window(session, env, log, reference_command(args));
  // Its one page has no address report: painted is when its pixels have come to rest after the
  // page's load.
  auto paint = until_painted(window, launched, [&] { return window.output().find("LOADED ") != std::string::npos; });
  if (!paint) return std::nullopt;
  std::this_thread::sleep_for(settle);
  // The memory has to be read while the window still runs, hence before quitting.
  ReferenceLaunch out{paint->ms, tree_pss(window.pid())};
  quit_and_wait(window);
  return out;
}

// Binds to port 0, for which the kernel picks a free port, and asks which one it was. Returns 0 on
// failure. The socket is closed again, so the port is not reserved and should be put to use soon.
int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

// Has to be in the window's environment when it starts; later inspector calls then use the same
// port.
std::map<std::string, std::string> inspector_env(int port) {
  return {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}};
}

namespace {

std::optional<std::string> run_inspector(int port, std::vector<std::string> commands, const std::filesystem::path& log) {
  std::vector<std::string> argv{"node", std::string(SARVO_SOURCE_DIR) + "/bench/probe/inspector.mjs",
                                std::to_string(port)};
  argv.insert(argv.end(), commands.begin(), commands.end());
  testing::ChildProcess node(argv, {{"NODE_NO_WARNINGS", "1"}}, log);
  // The script gives up on its own: after 30 s, or 120 s for a heap snapshot.
  auto status = node.wait_for(130s);
  // A timeout leaves the status empty, which also differs from 0, so it takes this branch along
  // with a failing script.
  if (status != 0) {
    std::fprintf(stderr, "inspector: %s\n", node.output().c_str());
    return std::nullopt;
  }
  return node.output();
}

}  // namespace

namespace {

// The flat object of the line "<prefix> {"name":number,...}" that the inspector printed.
std::map<std::string, double> inspector_figures(int port, const char* command, const std::string& prefix,
                                                const std::filesystem::path& log) {
  std::map<std::string, double> out;
  auto text = run_inspector(port, {command}, log);
  if (!text) return out;
  auto pos = text->find(prefix + " {");
  if (pos == std::string::npos) return out;
  std::string body = text->substr(pos, text->find('\n', pos) - pos);
  // Takes plain unsigned numbers only; a pair with any other value is skipped. Escaped characters
  // in a name stay as printed. Static, because building a regex is slow.
  static const std::regex pair("\"((?:[^\"\\\\]|\\\\.)*)\":([0-9.]+)");
  for (std::sregex_iterator it(body.begin(), body.end(), pair), end; it != end; ++it)
    out[(*it)[1]] = std::atof((*it)[2].str().c_str());
  return out;
}

}  // namespace

std::map<std::string, double> inspector_memory(int port, const std::filesystem::path& log) {
  return inspector_figures(port, "memory", "MEMORY", log);
}

std::map<std::string, double> inspector_objects(int port, const std::filesystem::path& log) {
  return inspector_figures(port, "objects", "OBJECTS", log);
}

bool collect_garbage(int port, const std::filesystem::path& log) {
  auto text = run_inspector(port, {"gc"}, log);
  // The script's own confirmation is required, not just its normal exit.
  return text && text->find("GC done") != std::string::npos;
}

// A file that cannot be opened gives an empty text, not an error.
std::string probe_script(const std::string& name) {
  std::ifstream in(std::string(SARVO_SOURCE_DIR) + "/bench/probe/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<Json> inspector_eval(int port, const std::string& text, const std::filesystem::path& log) {
  static int scripts = 0;
  // A numbered file for each call, beside the log, so scripts do not overwrite each other and can
  // be looked at afterwards. The counter has no lock, so calls must come from one thread.
  auto file = log.parent_path() / ("inspector-eval-" + std::to_string(++scripts) + ".js");
  std::ofstream(file) << text;
  auto out = run_inspector(port, {"eval=" + file.string()}, log);
  if (!out) return std::nullopt;
  auto pos = out->find("EVAL ");
  if (pos == std::string::npos) return std::nullopt;
  auto value = parse_json(out->substr(pos + 5, out->find('\n', pos) - pos - 5));
  if (!value) return std::nullopt;
  return *value;
}

std::optional<Rect> element_rect(int port, const std::string& selector, const std::filesystem::path& log) {
  // Dumping the selector as JSON quotes it for the script: a[href="/sessions"] arrives with its
  // inner quotes escaped.
  std::string script = "(() => { const e = document.querySelector(" + Json(selector).dump() +
                       "); if (!e) return null; const r = e.getBoundingClientRect();"
                       " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })()";
  std::optional<Rect> rect;
  testing::eventually(
      [&] {
        auto value = inspector_eval(port, script, log);
        // An element without width is not laid out yet and counts as missing, so the search goes
        // on. The type and size checks must come before the indexing.
        if (!value || !value->is_array() || value->size() != 4 || (*value)[2].get<int>() <= 0) return false;
        rect = Rect{(*value)[0].get<int>(), (*value)[1].get<int>(), (*value)[2].get<int>(), (*value)[3].get<int>()};
        return true;
      },
      30s, 300ms);
  return rect;
}

bool click_element(testing::ProgramWindow& window, int port, const std::string& selector,
                   const std::filesystem::path& log) {
  auto rect = element_rect(port, selector, log);
  if (!rect) {
    std::fprintf(stderr, "no element %s in the page\n", selector.c_str());
    return false;
  }
  // Page coordinates are used as window coordinates unchanged, so the page has to start at the
  // window's top left corner and be shown unscaled.
  window.click(rect->centre_x(), rect->centre_y());
  return true;
}

// The window id is decimal text; stoul throws if it does not begin with a number.
RegionPixels::RegionPixels(const std::string& display, const std::string& window, Rect region)
    : display_(XOpenDisplay(display.c_str())), window_(std::stoul(window)), region_(region) {}

RegionPixels::~RegionPixels() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<std::uint64_t> RegionPixels::digest() {
  if (!display_) return std::nullopt;
  return testing::pixel_digest(display_, window_, region_.x, region_.y, region_.width, region_.height);
}

namespace {

bool settled_page(testing::ProgramWindow& window, const std::string& path) {
  // The address comes first: a still picture alone could be that of the previous page.
  if (window.wait_for_page(path, 60s) && window.wait_until_still(700ms, 30s)) return true;
  std::fprintf(stderr, "the window did not settle on %s (%s)\n", path.c_str(), window.describe_state().c_str());
  return false;
}

}  // namespace

// Works the form like a user, with one click and the keyboard. The password field must follow the
// email field in tab order. Reaching the dashboard is the only sign of success, so a refused
// sign-in shows up as a failed wait.
bool sign_in_through_form(testing::ProgramWindow& window, int port, const std::string& email,
                          const std::string& password, const std::filesystem::path& log) {
  if (!settled_page(window, "/auth/login")) return false;
  window.focus();
  if (!click_element(window, port, "input[type=email]", log)) return false;
  window.type(email);
  window.key("Tab");
  window.type(password);
  window.key("Return");
  return settled_page(window, "/dashboard");
}

// Must start on the dashboard and goes by way of the session list, so the session has to have a
// row there. Each click waits for its page to settle, since the next element belongs to that page.
bool open_session_page(testing::ProgramWindow& window, int port, const std::string& session_uuid,
                       const std::filesystem::path& log) {
  if (!settled_page(window, "/dashboard")) return false;
  window.focus();
  if (!click_element(window, port, "a[href=\"/sessions\"]", log) || !settled_page(window, "/sessions")) return false;
  return click_element(window, port, "a.session-row[href=\"/sessions-v3/" + session_uuid + "\"]", log) &&
         settled_page(window, "/sessions-v3/" + session_uuid);
}

// Totals since each thread began, under keys such as "web/name"; threads of one kind with the same
// name are added together. One sample is therefore no rate: cpu_rate() needs two.
TreeCpu tree_cpu(int root) {
  auto pids = testing::descendant_pids(root);
  pids.insert(pids.begin(), root);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  TreeCpu out;
  for (int pid : pids) {
    std::string kind = process_kind(pid, root);
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) continue;
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      std::string task = base + "/" + entry->d_name;
      std::string name, line;
      std::getline(std::ifstream(task + "/comm"), name);
      std::getline(std::ifstream(task + "/stat"), line);
      auto close = line.rfind(')');
      // A thread that ended after the folder was listed leaves an empty line and is skipped.
      if (close == std::string::npos) continue;
      std::istringstream fields(line.substr(close + 2));
      std::string field;
      long utime = 0, stime = 0;
      // The text after the name starts at field 3 of the stat line, so counting from 3 keeps the
      // kernel's numbering, in which 14 is user time and 15 is system time, both in clock ticks.
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) stime = std::atol(field.c_str());
      }
      long switches = 0;
      std::ifstream status(task + "/status");
      // Voluntary switches stand for wake-ups, as a thread makes one each time it goes to sleep.
      // Matching from the line's start keeps out the nonvoluntary count.
      for (std::string l; std::getline(status, l);)
        if (l.starts_with("voluntary_ctxt_switches:")) switches = std::atol(l.c_str() + 24);
      auto& slot = out[kind + "/" + name];
      // With 100 ticks a second, 250 user and 50 system ticks make 3 s.
      slot.cpu_s += (utime + stime) / tick;
      slot.wakeups += static_cast<double>(switches);
    }
    ::closedir(dir);
  }
  return out;
}

// Threads new in the second sample count from zero, and those missing from it are left out. A rise
// from 1.2 to 1.5 s over 10 s gives 0.03, or 3 % of one core. `seconds` must be above zero.
TreeCpu cpu_rate(const TreeCpu& before, const TreeCpu& after, double seconds) {
  TreeCpu out;
  for (const auto& [name, now] : after) {
    auto it = before.find(name);
    ThreadCpu then = it == before.end() ? ThreadCpu{} : it->second;
    // A thread that ended and another of the same name that began can make a negative step.
    out[name] = {std::max(0.0, now.cpu_s - then.cpu_s) / seconds, std::max(0.0, now.wakeups - then.wakeups) / seconds};
  }
  return out;
}

std::map<std::string, double> kind_shares(const TreeCpu& rate) {
  // These four keys exist even when nothing ran, so callers can read them without a check; other
  // kinds are added as they occur.
  std::map<std::string, double> out{{"all", 0.0}, {"ui", 0.0}, {"web", 0.0}, {"network", 0.0}};
  for (const auto& [name, thread] : rate) {
    out[name.substr(0, name.find('/'))] += thread.cpu_s;
    out["all"] += thread.cpu_s;
  }
  return out;
}

// With `minus`, shows what a run uses beyond a baseline; a thread that the baseline lacks keeps
// its full figures.
std::string describe_threads(const TreeCpu& rate, const TreeCpu* minus) {
  std::vector<std::tuple<double, double, std::string>> rows;
  for (const auto& [name, thread] : rate) {
    double cpu = thread.cpu_s, wakeups = thread.wakeups;
    if (minus && minus->count(name)) {
      cpu -= minus->at(name).cpu_s;
      wakeups -= minus->at(name).wakeups;
    }
    // Applied after the subtraction. Either limit is enough, so a thread that wakes often but uses
    // little CPU is still listed.
    if (cpu >= 0.003 || wakeups >= 20) rows.emplace_back(cpu, wakeups, name);
  }
  // Sorting through reverse iterators puts the largest first: by CPU, then by wake-ups.
  std::sort(rows.rbegin(), rows.rend());
  std::string out;
  char row[160];
  for (const auto& [cpu, wakeups, name] : rows) {
    std::snprintf(row, sizeof row, "%s%s %.1f %% (%.0f wake-ups/s)", out.empty() ? "" : ", ", name.c_str(), cpu * 100, wakeups);
    out += row;
  }
  return out.empty() ? "none above 0.3 %" : out;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, with p between 0 and 1: for ten values, 0.95 gives ceil(9.5) - 1 = 9, the
  // largest, and 0.5 gives index 4. The clamp keeps p = 0 at the first value.
  auto at = static_cast<std::size_t>(std::min<double>(values.size() - 1, std::max(0.0, std::ceil(p * values.size()) - 1)));
  return values[at];
}

// Needs at least one value. An even count takes the mean of the middle two, so 1, 2, 4, 9 gives 3.
Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

// Returns null after printing the reason. The result holds the keyring service whose bus address
// the window's environment names, so it has to outlive the window.
std::unique_ptr<SignedInServices> start_signed_in_services(const char* bench) {
  auto services = std::make_unique<SignedInServices>();
  // WebKit's network monitor, and the interface's connection check with it, read a network with
  // no route as offline: a default route over loopback in the bench's own namespace.
  if (services->port.private_network() && std::system("ip route replace default dev lo") != 0) {
    std::fprintf(stderr, "%s: no default route in the private network\n", bench);
    return nullptr;
  }
  std::string reason;
  services->keyring = testing::KeyringService::start(testing::KeyringService::Mode::Unlocked, reason);
  if (!services->keyring) {
    std::fprintf(stderr, "%s: keyring: %s\n", bench, reason.c_str());
    return nullptr;
  }
  return services;
}

// Needs services from a successful start, as the keyring is used without a check. The fixed
// language settings keep the interface's texts the same on every machine.
std::map<std::string, std::string> recording_window_env(const SignedInServices& services,
                                                        const std::string& pulse_server, int inspector_port) {
  std::map<std::string, std::string> env{{"DBUS_SESSION_BUS_ADDRESS", services.keyring->bus_address()},
                                         {"PULSE_SERVER", pulse_server},
                                         {"LANGUAGE", "en"},
                                         {"LANG", "en_US.UTF-8"}};
  for (auto& [k, v] : inspector_env(inspector_port)) env[k] = v;
  return env;
}

}  // namespace sarvo::bench
