/*
 * Registers a small script as the default http and https handler inside the given XDG folders,
 * then reports what that script logged. The constructor writes the desktop entry, then the
 * mimeapps.list that points to it, so it must finish before the program under test opens an
 * address. The readers share only the log's path: steps() parses the text of log_text(), and
 * opened() and wait_for() filter steps(), so each call sees the log as it stands then.
 */
#include "support/stand_in_browser.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace sarvo::testing {
namespace {

constexpr const char* kEntry = "sarvo-stand-in-browser.desktop";

std::string node_path() {
  for (const char* dir : {"/opt/sarvo-node/bin", "/usr/local/bin", "/usr/bin"}) {
    auto candidate = std::filesystem::path(dir) / "node";
    if (std::filesystem::exists(candidate)) return candidate.string();
  }
  return "node";
}

// Desktop entry Exec arguments: quoted, with the characters the format reserves escaped.
std::string exec_argument(const std::string& value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // A percent sign is doubled, not backslashed, because a single one starts a field code such as
    // %u: 50% becomes 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

}  // namespace

StandInBrowser::StandInBrowser(const std::filesystem::path& config_home, const std::filesystem::path& data_home,
                               Mode mode) {
  std::filesystem::create_directories(config_home);
  std::filesystem::create_directories(data_home / "applications");
  log_ = data_home / "stand-in-browser.log";
  // Truncating drops steps left by an earlier instance on the same data_home.
  std::ofstream(log_, std::ios::trunc).flush();
  std::string script = std::string(SARVO_SOURCE_DIR) + "/tests/support/stand_in_browser.mjs";
  // The %u stays outside the quoting so that the launcher replaces it with the address to open.
  std::string exec = exec_argument(node_path()) + " " + exec_argument(script) + " " + exec_argument(log_.string()) +
                     " %u";
  // Exec takes a command, not a shell line, so env is needed to set the variable.
  if (mode == Mode::Stay) exec = "env SARVO_STAND_IN_BROWSER_MODE=stay " + exec;
  {
    std::ofstream entry(data_home / "applications" / kEntry);
    entry << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nNoDisplay=true\n"
             "MimeType=x-scheme-handler/http;x-scheme-handler/https;\nExec="
          << exec << "\n";
    if (!entry) throw std::runtime_error("cannot write the stand-in browser's desktop entry");
  }
  std::ofstream list(config_home / "mimeapps.list");
  list << "[Default Applications]\nx-scheme-handler/http=" << kEntry << "\nx-scheme-handler/https=" << kEntry
       << "\n";
  if (!list) throw std::runtime_error("cannot write mimeapps.list");
}

std::string StandInBrowser::log_text() const {
  std::ifstream in(log_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<Json> StandInBrowser::steps() const {
  std::vector<Json> out;
  std::istringstream in(log_text());
  std::string line;
  while (std::getline(in, line)) {
    // The 6 below is the length of this prefix. A line that does not parse, such as one still
    // being written, is left out of this call's result.
    if (!line.starts_with("VISIT ")) continue;
    if (auto parsed = parse_json(line.substr(6))) out.push_back(*parsed);
  }
  return out;
}

std::vector<std::string> StandInBrowser::opened() const {
  std::vector<std::string> out;
  for (auto& step : steps())
    if (step.value("step", "") == "opened") out.push_back(step.value("url", ""));
  return out;
}

bool StandInBrowser::wait_for(const std::string& step, std::size_t count, std::chrono::milliseconds timeout) const {
  // Recounts the whole log every 50 ms, so steps logged before the call count too: to wait for a
  // second visit, pass 2, not 1.
  return eventually(
      [&] {
        std::size_t n = 0;
        for (auto& s : steps())
          if (s.value("step", "") == step) ++n;
        return n >= count;
      },
      timeout, std::chrono::milliseconds(50));
}

}  // namespace sarvo::testing
