#include "probe/webview_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace sarvo::bench {
namespace {

long long epoch_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Gone, or a zombie that nobody reaps (an orphan below a PID 1 that does not wait).
bool process_gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

}  // namespace

long pss_kib(int pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      long kib = 0;
      rollup >> kib;
      return kib;
    }
    rollup.ignore(1 << 12, '\n');
  }
  return 0;
}

TreeMemory tree_pss(int root) {
  auto pids = testing::descendant_pids(root);
  pids.push_back(root);
  TreeMemory out;
  for (int pid : pids) {
    long kib = pss_kib(pid);
    if (kib <= 0) continue;
    out.pss_kib += kib;
    ++out.processes;
  }
  return out;
}

std::map<std::string, long> pss_by_kind_kib(int root) {
  std::map<std::string, long> out;
  auto pids = testing::descendant_pids(root);
  pids.insert(pids.begin(), root);
  for (int pid : pids) {
    long kib = pss_kib(pid);
    if (kib <= 0) continue;
    std::ifstream comm_file("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(comm_file, comm);
    std::string kind = pid == root                         ? "ui"
                       : comm.starts_with("WebKitWebProc")  ? "web"
                       : comm.starts_with("WebKitNetwork") ? "network"
                                                            : comm;
    out[kind] += kib;
  }
  return out;
}

std::string describe_kinds(const std::map<std::string, long>& kib) {
  std::string out;
  char figure[96];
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

std::vector<std::string> reference_command() { return {reference_executable().string()}; }
std::filesystem::path program_executable() { return std::string(SARVO_BINARY_DIR) + "/sarvo-desktop"; }
std::filesystem::path reference_executable() { return SARVO_WEBKIT_REFERENCE; }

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
        if (pos != std::string::npos && out.find('\n', pos) != std::string::npos) {
          loaded = std::atoll(out.c_str() + pos + 7);
          return true;
        }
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
  auto children = testing::descendant_pids(child_.pid());
  child_.kill(SIGTERM);
  if (!child_.wait_for(std::chrono::seconds(10))) {
    ::kill(-child_.pid(), SIGKILL);
    child_.wait_for(std::chrono::seconds(5));
  }
  testing::eventually([&] { return std::all_of(children.begin(), children.end(), process_gone); },
                      std::chrono::seconds(5));
}

std::optional<Paint> until_painted(testing::ProgramWindow& window, std::chrono::steady_clock::time_point since,
                                   const std::function<bool()>& arrived_now, std::chrono::milliseconds quiet) {
  auto deadline = since + 60s;
  std::optional<std::uint64_t> last = window.pixels();
  auto last_change = since;
  Paint paint;
  bool arrived = false;
  while (std::chrono::steady_clock::now() < deadline && window.running()) {
    auto now_pixels = window.pixels();
    auto now = std::chrono::steady_clock::now();
    if (now_pixels != last) {
      last = now_pixels;
      last_change = now;
      ++paint.changes;
    }
    if (!arrived) arrived = arrived_now();
    if (arrived && paint.changes > 0 && now - last_change >= quiet) {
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
        auto page = window.page();
        return page && page->path == path && !page->title.empty();
      },
      quiet);
}

void quit_and_wait(testing::ProgramWindow& window) {
  auto children = testing::descendant_pids(window.pid());
  if (!window.quit(10s)) ::kill(-window.pid(), SIGKILL);
  testing::eventually([&] { return std::all_of(children.begin(), children.end(), process_gone); }, 5s);
}

std::optional<ReferenceLaunch> launch_reference(const testing::XSession& session,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log,
                                                std::chrono::milliseconds settle) {
  auto launched = std::chrono::steady_clock::now();
  testing::ProgramWindow window(session, env, log, reference_command());
  // Its one page has no address report: painted is when its pixels have come to rest after the
  // page's load.
  auto paint = until_painted(window, launched, [&] { return window.output().find("LOADED ") != std::string::npos; });
  if (!paint) return std::nullopt;
  std::this_thread::sleep_for(settle);
  ReferenceLaunch out{paint->ms, tree_pss(window.pid()), pss_by_kind_kib(window.pid())};
  quit_and_wait(window);
  return out;
}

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

std::map<std::string, std::string> inspector_env(int port) {
  return {{"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port)}};
}

namespace {

std::optional<std::string> run_inspector(int port, std::vector<std::string> commands, const std::filesystem::path& log) {
  // Node 22 has WebSocket built in; 20 behind the flag.
  std::vector<std::string> argv{"node", "--experimental-websocket", std::string(SARVO_SOURCE_DIR) + "/bench/probe/inspector.mjs",
                                std::to_string(port)};
  argv.insert(argv.end(), commands.begin(), commands.end());
  testing::ChildProcess node(argv, {{"NODE_NO_WARNINGS", "1"}}, log);
  auto status = node.wait_for(40s);
  if (status != 0) {
    std::fprintf(stderr, "inspector: %s\n", node.output().c_str());
    return std::nullopt;
  }
  return node.output();
}

}  // namespace

std::map<std::string, double> inspector_memory(int port, const std::filesystem::path& log) {
  std::map<std::string, double> out;
  auto text = run_inspector(port, {"memory"}, log);
  if (!text) return out;
  auto pos = text->find("MEMORY {");
  if (pos == std::string::npos) return out;
  // {"javascript":67584,"jit":0,...}: flat names and numbers.
  static const std::regex pair("\"([a-z]+)\":([0-9.]+)");
  std::string body = text->substr(pos + 7, text->find('}', pos) - pos - 6);
  for (std::sregex_iterator it(body.begin(), body.end(), pair), end; it != end; ++it)
    out[(*it)[1]] = std::atof((*it)[2].str().c_str());
  return out;
}

bool collect_garbage(int port, const std::filesystem::path& log) {
  auto text = run_inspector(port, {"gc"}, log);
  return text && text->find("GC done") != std::string::npos;
}

Spread spread(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.front(), values.back()};
}

}  // namespace sarvo::bench
