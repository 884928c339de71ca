#include "support/x_session.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace sarvo::testing {
namespace {
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The server of `display` listens on this thread's network namespace: its abstract socket
// answers. (An X client would also try the socket file, and a server that lost the number's
// lock would look ready through the winner's file.)
bool listens_here(const std::string& display) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "/tmp/.X11-unix/X" + display.substr(1);
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address),
                      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
  ::close(fd);
  return up;
}
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}
}  // namespace

XSession::XSession() {
  home_ = dir_.path() / "home";
  std::filesystem::create_directories(home_ / ".local/share");
  std::filesystem::create_directories(dir_.path() / "runtime");
  std::filesystem::permissions(dir_.path() / "runtime", std::filesystem::perms::owner_all);
  // Each server takes a display number that is its own on the machine. Given a number, Xvfb
  // holds that number's lock file (/tmp/.X<n>-lock, which every X server here honours) and so
  // owns the socket file /tmp/.X11-unix/X<n>. Left to pick one itself (-displayfd) it takes no
  // lock at all, and servers in separate network namespaces, whose abstract sockets never meet,
  // all took :0 and replaced each other's socket file: a client that reaches its server through
  // that file (the web view's sandboxed process, in a network namespace of its own) then met
  // another test's server, or none once that one had ended ("cannot open display :0").
  // A number held by another server makes Xvfb give up at once: the next one is tried. Numbers
  // start above those a desktop takes, at a point spread by the process id so that sessions
  // starting together rarely try the same ones. A server that runs but is slow to answer is
  // waited for: it is ready once its own socket answers.
  // The server never resets: by default an X server whose last client leaves starts over, which
  // takes a tenth of a second and refuses a connection made meanwhile (a program that ends and
  // the next one, or a bench's next launch, met "cannot open display").
  constexpr int kFirst = 100, kNumbers = 400;
  const int spread = static_cast<int>(::getpid() % kNumbers);
  std::string refused;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kNumbers) throw std::runtime_error("Xvfb found no free display: " + refused);
    const std::string display = ":" + std::to_string(kFirst + (spread + attempt) % kNumbers);
    xvfb_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
        std::map<std::string, std::string>{}, dir_.path() / "xvfb.log");
    bool exited = false;
    bool ready = eventually(
        [&] {
          exited = xvfb_->wait_for(std::chrono::milliseconds(0)).has_value();
          return exited || listens_here(display);
        },
        std::chrono::seconds(60));
    if (ready && !exited) {
      display_ = display;
      break;
    }
    if (!exited) throw std::runtime_error("Xvfb did not start: " + xvfb_->output());
    // Only a number in use is passed over; any other failure is this server's own.
    auto said = xvfb_->output();
    if (said.find("already active") == std::string::npos &&
        said.find("Cannot establish any listening sockets") == std::string::npos)
      throw std::runtime_error("Xvfb did not start: " + said);
    refused = said;
  }
  // A session bus without activatable services: nothing (portals, keyrings, accessibility) is
  // started behind the program's back, and a call to an absent service fails at once.
  auto bus_file = dir_.path() / "bus";
  auto bus_config = dir_.path() / "bus.conf";
  std::ofstream(bus_config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir="
                            << dir_.path().string()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
  bus_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"sh", "-c", "exec dbus-daemon --config-file=" + bus_config.string() +
                                               " --nofork --print-address=3 3>" + bus_file.string()},
      std::map<std::string, std::string>{}, dir_.path() / "bus.log");
  if (!eventually([&] { return !trim(read_all(bus_file)).empty(); }, std::chrono::seconds(60)))
    throw std::runtime_error("dbus-daemon did not start");
  bus_address_ = trim(read_all(bus_file));
}

XSession::~XSession() {
  // Asked to end, the server removes its lock and socket files; killed, it would leave them.
  if (xvfb_) {
    xvfb_->kill(SIGTERM);
    (void)xvfb_->wait_for(std::chrono::seconds(10));
  }
}

std::map<std::string, std::string> XSession::env() const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
          {"HOME", home_.string()},
          {"XDG_DATA_HOME", (home_ / ".local/share").string()},
          {"XDG_CONFIG_HOME", (home_ / ".config").string()},
          {"XDG_CACHE_HOME", (home_ / ".cache").string()},
          {"XDG_RUNTIME_DIR", (dir_.path() / "runtime").string()},
          {"NO_AT_BRIDGE", "1"},
          {"GTK_A11Y", "none"},
          {"GDK_BACKEND", "x11"}};
}

std::string XSession::run(const std::string& command) const {
  std::string prefix;
  for (auto& [k, v] : env()) prefix += k + "='" + v + "' ";
  std::string full = "env " + prefix + "sh -c '" + command + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(full.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

std::optional<Json> tagged_json_line(const std::string& output, const std::string& tag) {
  auto pos = output.rfind(tag + " ");
  if (pos == std::string::npos) return std::nullopt;
  auto end = output.find('\n', pos);
  auto parsed = parse_json(output.substr(pos + tag.size() + 1, end - pos - tag.size() - 1));
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace sarvo::testing
