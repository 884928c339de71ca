// The real program in a real window under Xvfb.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <regex>

#include "support/json.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace sarvo::testing {
namespace {

using namespace std::chrono_literals;

// The text must be exactly what stands between the script tags, since the browser hashes those
// bytes and one added space gives another hash. The result is quoted as a policy's source list
// expects it.
std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  // EVP_EncodeBlock returns the length without its closing NUL: the 32-byte digest becomes 44
  // characters, and with the NUL 45 of the 64 bytes are used. Passing n keeps the NUL out of the
  // policy.
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// harness can read it. Binary mode keeps the bytes as given, which the script hash depends on.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Runs as a module, which its top-level await needs. It collects one entry per check in results,
// prints them as a single RESULT line, then tries to navigate away. The delayed callback runs in
// the page that is still there: it prints STILL and exits with code 7, so that code also shows the
// script reached its end.
const char* kTestScript = R"JS(
const S = window.__SARVO_SHELL__;
async function invoke(cmd, args, raw) {
  const headers = {"Content-Type": raw ? "application/octet-stream" : "application/json"};
  const r = await fetch(S.ipcBase + encodeURIComponent(cmd),
                        {method: "POST", headers, body: raw ? raw : JSON.stringify(args ?? {})});
  const type = r.headers.get("content-type") || "";
  const value = type.includes("json") ? await r.json() : Array.from(new Uint8Array(await r.arrayBuffer()));
  return {ok: r.ok, value};
}
const results = {};
results.shell = !!S;
results.allowed = window.__allowed === true;
results.unlisted = window.__unlisted === true;
try { eval("1"); results.eval = true; } catch (e) { results.eval = false; }
results.setActive = await invoke("dictation_set_active", {active: false});
results.badArgs = await invoke("dictation_set_active", {active: "yes"});
results.bytesPayload = await invoke("dictation_set_active", null, new Uint8Array([1, 2, 3]).buffer);
results.refused = await invoke("plugin:window|close", {});
results.unknown = await invoke("no_such_command", {});
results.version = await invoke("plugin:app|version", {});
// A channel: listen for the close request, then ask the window to close through the exit guard's
// path is not possible from the page; check that listening replies a listener id.
const got = [];
S._channels.set(42, (m) => got.push(m));
results.listen = await invoke("plugin:event|listen", {event: "sarvo://close-requested", target: "main", handler: "__CHANNEL__:42"});
console.log("RESULT " + JSON.stringify(results));
// Navigation away from our origin is refused: this page keeps running.
window.location.href = "https://elsewhere.invalid/page";
setTimeout(async () => {
  console.log("STILL " + JSON.stringify({href: window.location.href}));
  await invoke("plugin:process|exit", {code: 7});
}, 500);
)JS";

// GoogleTest builds a new fixture for each test, so the tests share no X session. Processes are
// locals of the test bodies and are therefore destroyed before session_.
class RealWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    SARVO_REQUIRE_PROGRAM("Xvfb");
    SARVO_REQUIRE_PROGRAM("dbus-daemon");
    SARVO_REQUIRE_PROGRAM("xdotool");
    session_ = std::make_unique<XSession>();
  }
  std::unique_ptr<XSession> session_;
};

// Serves a small page from a temporary folder through the harness and checks what its script
// reported. The folder is declared before the process, so it is still there for as long as the
// harness runs.
TEST_F(RealWindow, BridgePolicyAndAccessInTheWindow) {
  TempDir pages;
  const std::string allowed = "window.__allowed = true;";
  const std::string unlisted = "window.__unlisted = true;";
  write(pages.path() / "index.html",
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title><script>" + allowed +
            "</script><script>" + unlisted +
            "</script><script type=\"module\" src=\"/test.js\"></script></head><body>t</body></html>");
  // Only the first inline script's hash is listed; 'self' admits /test.js but no inline script.
  // Without 'unsafe-eval' the eval call throws, which the script records as false.
  write(pages.path() / "index.html.csp",
        "default-src 'self'; script-src 'self' " + sha256_source(allowed) + "; connect-src 'self' ipc://localhost");
  write(pages.path() / "test.js", kTestScript);

  auto env = session_->env();
  env["SARVO_WEB_CONSOLE"] = "1";
  ChildProcess harness({std::string(SARVO_BINARY_DIR) + "/sarvo-shell-harness", pages.path().string()},
                       env, session_->home() / "harness.log");
  // The limit covers start-up, page load, all the calls and the script's last 500 ms delay. The
  // output is read after the exit, when both tagged lines have been printed.
  auto status = harness.wait_for(60s);
  ASSERT_TRUE(status.has_value()) << harness.output();
  // Seven is the code the page passes to the exit command, so another way of ending is not
  // mistaken for success.
  EXPECT_EQ(*status, 7) << harness.output();
  auto r = tagged_json_line(harness.output(), "RESULT");
  ASSERT_TRUE(r.has_value()) << harness.output();
  Json& res = *r;
  EXPECT_TRUE(res["shell"].get<bool>());
  EXPECT_TRUE(res["allowed"].get<bool>()) << "a listed inline script runs";
  EXPECT_FALSE(res["unlisted"].get<bool>()) << "an inline script without a listed hash is blocked";
  EXPECT_FALSE(res["eval"].get<bool>());
  // A command with nothing to return still answers JSON, whose null arrives here as nullptr.
  EXPECT_EQ(res["setActive"], (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(res["badArgs"]["ok"], false);
  // The error texts are compared whole, so a change of wording in the argument checks has to be
  // made here too.
  EXPECT_EQ(res["badArgs"]["value"],
            "invalid args `active` for command `dictation_set_active`: invalid type: string "
            "\"yes\", expected a boolean");
  EXPECT_EQ(res["bytesPayload"]["value"],
            "invalid args `active` for command `dictation_set_active`: command "
            "dictation_set_active expected a value for key active but the IPC call used a bytes payload");
  // A known but forbidden command and a nonexistent one give different messages, so the two
  // refusals are checked separately.
  EXPECT_EQ(res["refused"], (Json{{"ok", false}, {"value", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(res["unknown"], (Json{{"ok", false}, {"value", "Command no_such_command not found"}}));
  EXPECT_EQ(res["version"], (Json{{"ok", true}, {"value", "0.5.2"}}));
  EXPECT_TRUE(res["listen"]["ok"].get<bool>());
  auto still = tagged_json_line(harness.output(), "STILL");
  ASSERT_TRUE(still.has_value()) << harness.output();
  // The script set location.href to another host before reading it back, so the old origin here
  // means the page was not replaced.
  EXPECT_TRUE((*still)["href"].get<std::string>().starts_with("sarvo://localhost/"));
}

// Follows one running program through its first window, its first paint, a second launch and its
// end. The window id found at the start is used by the later steps, hence the assertion on it.
TEST_F(RealWindow, ProgramShowsItsWindowAndASecondLaunchHandsOver) {
  auto env = session_->env();
  env["SARVO_WEB_CONSOLE"] = "1";
  std::string exe = std::string(SARVO_BINARY_DIR) + "/sarvo-desktop";
  ChildProcess first({exe}, env, session_->home() / "first.log");
  std::string window;
  ASSERT_TRUE(eventually(
      [&] {
        // The anchored pattern leaves out longer titles that merely contain the name. The trailing
        // newline is stripped because the id is put into further commands and compared with
        // xdotool's answer below.
        window = session_->run("xdotool search --onlyvisible --name \"^Sarvo$\" | head -n 1");
        while (!window.empty() && window.back() == '\n') window.pop_back();
        return !window.empty();
      },
      60s, 100ms))
      << first.output();
  // Under Xvfb only Mesa's software rasteriser draws GL: the window paints without compositing.
  auto drawing = tagged_json_line(first.output(), "SARVO_DRAWING");
  ASSERT_TRUE(drawing) << first.output();
  EXPECT_EQ((*drawing)["accelerated_compositing"], false) << first.output();
  auto geometry = session_->run("xdotool getwindowgeometry " + window);
  EXPECT_NE(geometry.find("1280x800"), std::string::npos) << geometry;

  // A screenshot of the window is not blank once the page has painted.
  auto shot = session_->home() / "window.png";
  EXPECT_TRUE(eventually(
      [&] {
        session_->run("import -window " + window + " " + shot.string());
        // The %k format gives the number of distinct colours. A blank shot gives 1 and empty
        // output is read as 0, so both lead to another try.
        auto colors = session_->run("convert " + shot.string() + " -format %k info:");
        return std::atoi(colors.c_str()) > 1;
      },
      20s, 250ms));

  // Give the input focus away, then launch again: the second process exits at once and the
  // first one takes the focus back.
  session_->run("xdotool windowfocus --sync $(xdotool search --name xvfb-focus-none 2>/dev/null || echo 0)");
  // The clock starts before the process is created, so the recorded time includes its launch. The
  // time is recorded as a test property, while the limit itself is the 15 seconds of the wait.
  auto start = std::chrono::steady_clock::now();
  ChildProcess second({exe, "--some-argument"}, env, session_->home() / "second.log");
  auto status = second.wait_for(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  auto elapsed = std::chrono::steady_clock::now() - start;
  RecordProperty("second_launch_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  EXPECT_TRUE(eventually(
      [&] {
        auto focused = session_->run("xdotool getwindowfocus");
        while (!focused.empty() && focused.back() == '\n') focused.pop_back();
        return focused == window;
      },
      5s, 50ms));
  // One visible window after both launches shows that the second process left none of its own.
  auto count = session_->run("xdotool search --onlyvisible --name \"^Sarvo$\" | wc -l");
  EXPECT_EQ(std::atoi(count.c_str()), 1);
  // The first process must still be able to end on SIGTERM; the check is that it ends in time,
  // whatever its exit status.
  first.kill(SIGTERM);
  EXPECT_TRUE(first.wait_for(15s).has_value());
}

}  // namespace
}  // namespace sarvo::testing
