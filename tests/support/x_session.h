// A private X server (Xvfb) and session bus for tests of the real window.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace sarvo::testing {

class XSession {
 public:
  XSession();  // throws when Xvfb or dbus-daemon cannot start
  ~XSession();
  // Environment for a program in this session: DISPLAY, DBUS_SESSION_BUS_ADDRESS, a temporary
  // HOME with XDG folders, no accessibility bus.
  std::map<std::string, std::string> env() const;
  const std::filesystem::path& home() const { return home_; }
  std::string display() const { return display_; }
  // Runs a shell command in this session's environment; returns its standard output.
  std::string run(const std::string& command) const;

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
};

// The JSON of the last line "<tag> <json>" that a page in the window printed to `output`.
std::optional<Json> tagged_json_line(const std::string& output, const std::string& tag);

}  // namespace sarvo::testing
