#include "support/x_session.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sarvo::testing {
namespace {
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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
  // Xvfb picks a free display and writes its number to the file.
  // Servers starting at the same moment can race for one display number and one of them gives
  // up: start again then. A server that runs but is slow to answer is waited for.
  auto display_file = dir_.path() / "display";
  for (int attempt = 1;; ++attempt) {
    xvfb_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>" +
                                                 display_file.string()},
        std::map<std::string, std::string>{}, dir_.path() / "xvfb.log");
    bool exited = false;
    bool ready = eventually(
        [&] {
          if (!trim(read_all(display_file)).empty()) return true;
          exited = xvfb_->wait_for(std::chrono::milliseconds(0)).has_value();
          return exited;
        },
        std::chrono::seconds(60));
    if (ready && !exited) break;
    if (!exited || attempt == 5) throw std::runtime_error("Xvfb did not start: " + xvfb_->output());
  }
  display_ = ":" + trim(read_all(display_file));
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

XSession::~XSession() = default;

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
