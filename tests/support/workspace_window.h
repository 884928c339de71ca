// The set-up the workspace's real-window tests share: the real program (build/sarvo-desktop, or
// another command that runs it) in a private X session against the development service on the
// development build's fixed origin (127.0.0.1:9000), a real keyring on the program's session bus,
// and as a test asks the private PulseAudio and the accessibility bus, through which controls are
// found by their role and name (support/accessible_page.h) instead of at points measured by hand.
//
// A test derives from WorkspaceWindow and passes its options to the constructor. SetUp skips
// (or, with SARVO_REQUIRE_SERVICES, fails) where a service cannot be had, and signs the
// development user in on the service (`token_`, for `api`); the program itself starts signed out
// until the test signs in through the window (`sign_in`) or stores a token for it
// (`store_session_token`).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/accessible_page.h"
#include "support/devservice.h"
#include "support/fixed_port.h"
#include "support/json.h"
#include "support/keyring_service.h"
#include "support/private_pulse.h"
#include "support/program_window.h"
#include "support/x_session.h"

namespace sarvo::testing {

// The SHA-256 of `bytes` in lower-case hex (a segment's checksum as the service reports it).
std::string sha256_hex(const std::string& bytes);

struct WorkspaceWindowOptions {
  // The failure screenshots (and the test's own) go to build/screenshots/<screenshots>/.
  std::string screenshots;
  // Programs the test needs besides Xvfb, dbus-daemon, gnome-keyring-daemon, xdotool, import and node.
  std::vector<std::string> programs = {};
  // The private PulseAudio (float32le, 48 kHz, stereo) from SetUp on; without one the test skips.
  bool pulse = false;
  // The accessibility bus: the program starts with its accessibility bridge on, and `find` and
  // `click_on` read the window's accessible tree.
  bool accessible = false;
  // In a network namespace of its own (support/fixed_port.h) a default route over loopback: the
  // web view reports itself offline without one, and a capture refuses to start offline.
  bool online = false;
};

class WorkspaceWindow : public ::testing::Test {
 public:
  static constexpr const char* kOrigin = "http://127.0.0.1:9000";
  // The development service's own practitioner.
  static constexpr const char* kEmail = "practitioner@sarvo.test";
  static constexpr const char* kPassword = "sarvo-dev-password";

 protected:
  explicit WorkspaceWindow(WorkspaceWindowOptions options);
  void SetUp() override;
  // On a failure: a screenshot of the window, its accessible tree and the program's output.
  void TearDown() override;

  // build/screenshots/<options.screenshots>/, made on first use.
  std::filesystem::path screenshot_dir() const;

  // The private PulseAudio, for a test whose options do not start it (call after
  // SARVO_SKIP_WITHOUT_PRIVATE_PULSE()); the programs launched afterwards use it.
  void start_pulse();

  // The service's API as the development user, outside the window: the parsed answer (null for an
  // empty one); throws unless the status is 2xx.
  Json api(const std::string& method, const std::string& path, const Json& body = nullptr);
  // A new patient of that name and a session of theirs (the current path): the session's UUID.
  std::string new_session(const std::string& first_name, const std::string& last_name);

  // Starts the program (the previous one is stopped first) with the keyring's session bus, the
  // private PulseAudio when there is one, LANGUAGE=en, and `env` over these; `command` starts it
  // some other way (with the accessibility bridge on when the options ask for the bus). Its output
  // goes to program-N.log in the session's home.
  ProgramWindow& launch(const std::map<std::string, std::string>& env = {}, std::vector<std::string> command = {});
  // The GTK theme setting for a dark window, for `launch`'s `env`.
  static std::map<std::string, std::string> dark_theme() { return {{"GTK_THEME", "Adwaita:dark"}}; }

  // The window shows `path` and has settled there.
  ::testing::AssertionResult shows(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Signs in through the sign-in page as a user does: a click into the e-mail field, the
  // address, Tab, the password, Return; then the dashboard. The keyring keeps the token for the
  // next start.
  void sign_in(const std::string& email = kEmail, const std::string& password = kPassword);
  // Stores `token` as the program's session token for the development origin in the keyring, with
  // the program's own credential store (a child process: build/sarvo-session-token), as a sign-in
  // in an earlier run would have left it. False (with the tool's output in `error`) on failure.
  bool store_session_token(const std::string& token, std::string& error);

  // The first showing control whose role and whole name match these patterns (with the
  // accessibility bus).
  ::testing::AssertionResult find(const std::string& role, const std::string& name, AccessibleNode& out,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Anything named so is showing (the page has drawn its content).
  ::testing::AssertionResult find_any(const std::string& name);
  // Clicks the middle of that control.
  ::testing::AssertionResult click_on(const std::string& role, const std::string& name);

  // The service's current-path recordings of the session `session_uuid` (its control hook's view).
  std::vector<Json> v3_recordings(const std::string& session_uuid);
  // A stopped recording at the service: every segment there once, confirmed, with the checksum
  // the program announced, and at least `min_seconds` of audio in all. The segments' audio, in
  // order, goes to `audio` when given. Each segment was uploaded once, or up to `max_uploads`
  // times where a kill may have fallen between a segment's upload and its confirmation (the
  // program then sends it again after its restart).
  void expect_v3_delivered_whole(const Json& rec, double min_seconds, std::vector<std::string>* audio = nullptr,
                                 int max_uploads = 1);

  // The lines of every program log of this test (program-N.log, in order) that match `pattern`,
  // each after its log's name: for a failure's message.
  std::string program_log_lines(const std::regex& pattern) const;

  WorkspaceWindowOptions options_;
  std::unique_ptr<FixedPort9000> port_;
  std::unique_ptr<DevService> service_;
  std::unique_ptr<KeyringService> keyring_;
  std::unique_ptr<PrivatePulse> pulse_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<AccessibilityBus> a11y_;
  std::unique_ptr<ProgramWindow> window_;
  std::string token_;  // the development user's, on the service
  int launches_ = 0;
};

}  // namespace sarvo::testing
