/*
 * A GoogleTest fixture that runs the real program in an X session against a local service, with
 * its own keyring and, as the options ask, sound and accessibility. SetUp starts these in order of
 * dependency and signs in for the token that api() sends; TearDown records evidence of a failure
 * and then stops them in reverse. A test calls launch() before shows(), sign_in() or click_on(),
 * which act on the current window. The expect and log helpers check what reached the service and
 * what the program printed.
 */
#include "support/workspace_window.h"

#include <openssl/sha.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"
#include "support/window_assertions.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

// The sign-in form's e-mail field in the 1280x800 window, for a window read without the
// accessibility bus.
constexpr int kEmailFieldX = 896, kEmailFieldY = 399;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

// Two lower-case digits per byte, high half first, so 0x0a gives "0a"; the result is compared as
// text with the service's checksums.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

WorkspaceWindow::WorkspaceWindow(WorkspaceWindowOptions options) : options_(std::move(options)) {}

void WorkspaceWindow::SetUp() {
  std::vector<std::string> programs{"Xvfb", "dbus-daemon", "gnome-keyring-daemon", "xdotool", "import", "node"};
  if (options_.accessible) programs.push_back("gdbus");
  programs.insert(programs.end(), options_.programs.begin(), options_.programs.end());
  for (const auto& program : programs) SARVO_REQUIRE_PROGRAM(program);
  if (options_.pulse) SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
  if (options_.accessible && !std::filesystem::exists("/usr/libexec/at-spi-bus-launcher")) {
    // Where services are required a missing one fails the test; elsewhere the test is skipped.
    if (services_required()) FAIL() << "at-spi2-core is not installed";
    GTEST_SKIP() << "at-spi2-core is not installed";
  }
  if (!std::filesystem::exists(ProgramWindow::executable())) GTEST_SKIP() << "the program is not built";
  port_ = std::make_unique<FixedPort9000>();
  // The default route is replaced only when port_ reports a private network, since the command
  // would otherwise change the routing of the machine itself.
  if (options_.online && port_->private_network()) {
    SARVO_REQUIRE_PROGRAM("ip");  // iproute2
    ASSERT_EQ(std::system("ip route replace default dev lo"), 0);
  }
  // Starts after port_ is set up and, in TearDown, stops before port_ is let go.
  service_ = std::make_unique<DevService>(9000);
  std::string reason;
  keyring_ = KeyringService::start(KeyringService::Mode::Unlocked, reason);
  if (!keyring_) {
    if (services_required()) FAIL() << "keyring: " << reason;
    GTEST_SKIP() << "keyring: " << reason;
  }
  if (options_.pulse) start_pulse();
  session_ = std::make_unique<XSession>();
  // Needs both the X session and the keyring's bus address, so it comes after them.
  if (options_.accessible) a11y_ = std::make_unique<AccessibilityBus>(*session_, keyring_->bus_address());
  token_ = service_->sign_in("", kEmail);
}

void WorkspaceWindow::TearDown() {
  // Evidence is gathered before the resets below destroy it. A screenshot needs a running program,
  // while the output further down is printed even if the program has ended.
  if (HasFailure() && window_ && window_->running()) {
    auto name = std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-failure.png";
    // A parameterised test's name holds a '/'.
    for (auto& c : name)
      if (c == '/') c = '-';
    if (window_->screenshot(screenshot_dir() / name))
      std::cerr << "screenshot of the failure: " << (screenshot_dir() / name) << "\n";
    if (a11y_) std::cerr << "accessible tree:\n" << a11y_->describe() << "\n";
  }
  if (HasFailure() && window_) std::cerr << "program output:\n" << window_->output() << "\n";
  // The exact reverse of the order of creation, so nothing outlives what it was built on.
  // Resetting a pointer that was never set does nothing, which covers a SetUp that stopped early.
  window_.reset();
  a11y_.reset();
  session_.reset();
  pulse_.reset();
  keyring_.reset();
  service_.reset();
  port_.reset();
}

std::filesystem::path WorkspaceWindow::screenshot_dir() const {
  auto dir = std::filesystem::path(SARVO_BINARY_DIR) / "screenshots" / options_.screenshots;
  std::filesystem::create_directories(dir);
  return dir;
}

void WorkspaceWindow::start_pulse() {
  pulse_ = std::make_unique<PrivatePulse>(PrivatePulseOptions{"float32le", 48000, 2});
}

Json WorkspaceWindow::api(const std::string& method, const std::string& path, const Json& body) {
  // A null body is sent as empty text, not as the word null. A status outside 200 to 299 throws,
  // and an empty answer comes back as null Json.
  auto r = http_request(method, service_->base_url() + path, body.is_null() ? "" : body.dump(), "application/json",
                        {"X-Session-Token: " + token_});
  if (r.status < 200 || r.status >= 300)
    throw std::runtime_error(method + " " + path + ": " + std::to_string(r.status) + " " + r.body);
  if (r.body.empty()) return Json();
  auto parsed = parse_json(r.body);
  if (!parsed) throw std::runtime_error(method + " " + path + ": not JSON: " + r.body);
  return *parsed;
}

std::string WorkspaceWindow::new_session(const std::string& first_name, const std::string& last_name) {
  // A session belongs to a patient, so the patient is created first and its uuid passed on.
  Json patient = api("POST", "/api/patients/", {{"first_name", first_name}, {"last_name", last_name}});
  return api("POST", "/api/v3/sessions/", {{"patient_uuid", patient.at("uuid")}}).at("uuid").get<std::string>();
}

ProgramWindow& WorkspaceWindow::launch(const std::map<std::string, std::string>& env, std::vector<std::string> command) {
  // The previous window is destroyed before the next one starts, which also makes references
  // returned by earlier launches invalid.
  window_.reset();
  // Numbers the log files from 1, so a relaunch does not write over the earlier log;
  // program_log_lines() relies on this numbering.
  ++launches_;
  std::map<std::string, std::string> all{{"DBUS_SESSION_BUS_ADDRESS", keyring_->bus_address()}, {"LANGUAGE", "en"}};
  if (pulse_) all["PULSE_SERVER"] = pulse_->server();
  // The caller's variables go in last, so they can override the defaults above, the bus address
  // included.
  for (auto& [k, v] : env) all[k] = v;
  if (a11y_) command = AccessibilityBus::program_command(std::move(command));
  window_ = std::make_unique<ProgramWindow>(*session_, all,
                                            session_->home() / ("program-" + std::to_string(launches_) + ".log"),
                                            std::move(command));
  return *window_;
}

::testing::AssertionResult WorkspaceWindow::shows(const std::string& path, std::chrono::milliseconds timeout) {
  return shows_settled(*window_, path, timeout);
}

// A failed ASSERT leaves only this function, not the test that called it; a caller that must not
// go on has to check HasFatalFailure().
void WorkspaceWindow::sign_in(const std::string& email, const std::string& password) {
  auto& w = *window_;
  ASSERT_TRUE(shows("/auth/login"));
  w.focus();
  if (a11y_) {
    ASSERT_TRUE(click_on("entry", "Email"));
  } else {
    w.click(kEmailFieldX, kEmailFieldY);
  }
  // The field takes the keys once its caret shows (a loaded machine draws it late).
  w.wait_until_still(300ms, 5s);
  w.type(email);
  // Tab carries the focus from the e-mail field to the password field, and Return submits the
  // form.
  w.key("Tab");
  w.type(password);
  w.key("Return");
  ASSERT_TRUE(shows("/dashboard"));
}

// Runs the token tool in the keyring's environment, so that the token lands in the keyring whose
// bus launch() hands to the program. The error text is set only when the result is false, and it
// tells a bad exit status from a tool that did not end within 30 seconds.
bool WorkspaceWindow::store_session_token(const std::string& token, std::string& error) {
  auto tool = std::filesystem::path(SARVO_BINARY_DIR) / "sarvo-session-token";
  auto log = session_->home() / "session-token.log";
  ChildProcess store({tool.string(), "store", kOrigin, token}, keyring_->environment(), log);
  auto status = store.wait_for(30s);
  if (status && *status == 0) return true;
  error = tool.string() + (status ? " exited with " + std::to_string(*status) : std::string(" did not end")) + ": " +
          read_file(log);
  return false;
}

::testing::AssertionResult WorkspaceWindow::find(const std::string& role, const std::string& name, AccessibleNode& out,
                                                 std::chrono::milliseconds timeout) {
  if (!a11y_) return ::testing::AssertionFailure() << "the test runs without the accessibility bus";
  // Both patterns must match the whole text: "Email" does not find "Email address", but "Email.*"
  // does. Characters such as parentheses in a name have to be escaped.
  std::regex role_pattern(role), name_pattern(name);
  auto node = a11y_->wait_for(
      [&](const AccessibleNode& n) { return std::regex_match(n.role, role_pattern) && std::regex_match(n.name, name_pattern); },
      timeout);
  if (!node)
    return ::testing::AssertionFailure() << "no " << role << " '" << name << "' is showing in the window ("
                                         << a11y_->last_wait() << ")";
  // Written only on success; after a failure the caller's node is unchanged.
  out = *node;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult WorkspaceWindow::find_any(const std::string& name) {
  AccessibleNode node;
  return find(".*", name, node);
}

::testing::AssertionResult WorkspaceWindow::click_on(const std::string& role, const std::string& name) {
  AccessibleNode node;
  auto found = find(role, name, node);
  // Clicks the middle of the node. If none was found there is no click, and the failure from
  // find() is passed on.
  if (found) window_->click(node.centre_x(), node.centre_y());
  return found;
}

std::vector<Json> WorkspaceWindow::v3_recordings(const std::string& session_uuid) {
  std::vector<Json> out;
  for (auto& r : service_->get("/__control/v3/recordings"))
    if (r.value("session_uuid", "") == session_uuid) out.push_back(r);
  return out;
}

// Checks that a stopped recording arrived complete: as many segments as the stop announced, in
// index order, each confirmed and uploaded between 1 and max_uploads times. The audio is
// downloaded and hashed again, so the match does not rest on the service's own hash alone. The
// bodies are appended to audio when it is given.
void WorkspaceWindow::expect_v3_delivered_whole(const Json& rec, double min_seconds, std::vector<std::string>* audio,
                                                int max_uploads) {
  SCOPED_TRACE(rec.dump());
  EXPECT_EQ(rec["status"], "stopped");
  ASSERT_TRUE(rec["stop_segment_count"].is_number());
  int count = rec["stop_segment_count"].get<int>();
  // Rules out a negative count before the cast below; the size check then keeps every index in the
  // loop within the segments.
  ASSERT_GE(count, 1);
  ASSERT_EQ(rec["segments"].size(), static_cast<std::size_t>(count));
  double seconds = 0;
  for (int i = 0; i < count; ++i) {
    const Json& seg = rec["segments"][i];
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(seg["index"], i);
    EXPECT_GE(seg["upload_count"].get<int>(), 1);
    EXPECT_LE(seg["upload_count"].get<int>(), max_uploads);
    EXPECT_EQ(seg["confirmed"], true);
    EXPECT_EQ(seg["uploaded_sha256"], seg["checksum_sha256"]);
    auto got = http_request("GET", service_->base_url() + "/__control/v3/recordings/" + rec["id"].get<std::string>() +
                                       "/segments/" + std::to_string(i) + "/audio");
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(sha256_hex(got.body), seg["checksum_sha256"].get<std::string>());
    // 16,000 samples of 2 bytes make 32,000 bytes a second, so 48,000 bytes count as 1.5 seconds.
    seconds += got.body.size() / 32000.0;  // 16 kHz mono 16-bit
    // Moved last, since the hash and the length above still need the body.
    if (audio) audio->push_back(std::move(got.body));
  }
  EXPECT_GE(seconds, min_seconds);
}

// Searches the logs of all launches so far, oldest first, and puts the log's name before each hit,
// as in "program-2.log: ...". The pattern may match anywhere in a line, and a log that cannot be
// opened adds nothing.
std::string WorkspaceWindow::program_log_lines(const std::regex& pattern) const {
  std::string out;
  for (int i = 1; i <= launches_; ++i) {
    auto name = "program-" + std::to_string(i) + ".log";
    std::istringstream lines(read_file(session_->home() / name));
    for (std::string line; std::getline(lines, line);)
      if (std::regex_search(line, pattern)) out += name + ": " + line + "\n";
  }
  return out;
}

}  // namespace sarvo::testing
