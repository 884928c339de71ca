// What the benches of the real window share: the bare WebKitGTK reference window started and
// followed to its first page painted, a window's painted moment read from its pixels, the
// proportional memory (Pss) of a process with all its children (the web and network processes of
// WebKit among them; shared pages count once over all the processes that map them, where the
// resident sizes would count them in every process), and the page's own memory figures and a
// full garbage collection through WebKit's remote inspector.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/devservice.h"
#include "support/json.h"
#include "support/fixed_port.h"
#include "support/keyring_service.h"
#include "support/process.h"
#include "support/program_window.h"
#include "support/x_session.h"

namespace sarvo::bench {

// Pss of one process from /proc/<pid>/smaps_rollup in KiB; 0 when the process is gone. The
// kernel splits a shared page among every process of the machine that maps it, so this figure
// moves with whatever else runs (other WebKit windows share the same libraries).
long pss_kib(int pid);

// The memory of a process and all its descendants. `pss_kib` counts every page in memory that
// one of them maps once (from /proc/<pid>/pagemap), split among the tree's processes that map
// it: the Pss that the tree would have alone on the machine. By process: the main process
// ("ui"), WebKit's web and network processes ("web", "network") and any other by its command
// name, each summed over the processes of its kind.
struct TreeMemory {
  long pss_kib = 0;
  long machine_pss_kib = 0;  // the kernel's Pss summed, for comparison
  int processes = 0;         // how many processes were counted
  std::map<std::string, long> kinds_kib;
  // The web process's resident memory by what is mapped (KiB, from /proc/<pid>/smaps): "heap"
  // (anonymous memory: the JavaScript heap, WebKit's allocators, compiled code), "javascriptcore"
  // and "webkit" (the code of the two libraries that the page ran), "icu" (locale data) and
  // "files" (every other mapped file). Where the web process's share goes.
  std::map<std::string, long> web_resident_kib;
};
TreeMemory tree_pss(int root);
// One line "heap 29.0, javascriptcore 16.3, ... MiB" of `web_resident_kib`.
std::string describe_web_resident(const std::map<std::string, long>& kib);

// One line "<prefix>  ui 40.1 MiB, web 60.2 MiB, network 9.0 MiB" for a bench's output.
std::string describe_kinds(const std::map<std::string, long>& kib);

// The bare WebKitGTK window, which prints "LOADED <epoch ms>" at every finished load; `args` go to
// it (bench/reference/webkit_reference.cpp).
std::vector<std::string> reference_command(const std::vector<std::string>& args = {});
// The reference's arguments that make it draw as the program reported that it draws (its line
// "SARVO_DRAWING {...}" in `program_output`): without accelerated compositing where the program
// draws without. None when the output has no such line.
std::optional<std::vector<std::string>> reference_drawing_args(const std::string& program_output);
std::filesystem::path program_executable();    // the shipped executable, for its size
std::filesystem::path reference_executable();

// A window program launched now, with its output in `log`.
class WindowRun {
 public:
  WindowRun(std::vector<std::string> argv, std::map<std::string, std::string> env,
            std::filesystem::path log);
  ~WindowRun();  // stop()
  WindowRun(const WindowRun&) = delete;
  WindowRun& operator=(const WindowRun&) = delete;

  // Milliseconds from the launch to the first "LOADED <epoch ms>" line; none when the program
  // ended or printed none within the timeout.
  std::optional<double> wait_first_load(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  TreeMemory memory() const { return tree_pss(child_.pid()); }
  // SIGTERM (SIGKILL to the process group after 10 s), then waits up to 5 s for the children
  // the program had, so that the next launch starts on a quiet machine.
  void stop();
  int pid() const { return child_.pid(); }
  std::string output() const { return child_.output(); }

 private:
  long long launched_ms_;
  testing::ChildProcess child_;
  bool stopped_ = false;
};

// A window's pixels after `since`: read from the X server until `arrived()` holds and they have
// stayed the same for `quiet`, counted from the later of their last change and the arrival (the
// page reports itself before it paints); `ms` is the time from `since` to their last change. None
// when the program ended or 60 s passed.
struct Paint {
  double ms = 0;    // `since` to the last change of the pixels
  int changes = 0;  // how often the pixels changed on the way
  std::vector<double> change_ms;  // `since` to each change
};
std::optional<Paint> until_painted(testing::ProgramWindow& window, std::chrono::steady_clock::time_point since,
                                   const std::function<bool()>& arrived,
                                   std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));
// The same until the window shows the interface's page `path` (with its title).
std::optional<Paint> until_page_painted(testing::ProgramWindow& window, const std::string& path,
                                        std::chrono::steady_clock::time_point since,
                                        std::chrono::milliseconds quiet = std::chrono::milliseconds(1000));

// Quits a window and waits until its process and every child it had (the web and network
// processes) are gone, so that the next launch starts on a quiet machine.
void quit_and_wait(testing::ProgramWindow& window);

// The bare reference window launched in `session`, followed to its page painted; after `settle`
// the memory of its processes; then it quits. None when it painted nothing.
struct ReferenceLaunch {
  double painted_ms = 0;  // launch to the page painted
  TreeMemory memory;
};
std::optional<ReferenceLaunch> launch_reference(const testing::XSession& session,
                                                const std::map<std::string, std::string>& env,
                                                const std::filesystem::path& log,
                                                std::chrono::milliseconds settle = std::chrono::seconds(2),
                                                const std::vector<std::string>& args = {});

// WebKit's remote inspector of a window started with `inspector_env(port)`
// (bench/probe/inspector.mjs, run by node). `memory` gives the web process's own figures by
// category in bytes (javascript, jit, images, layers, page, other); `collect_garbage` runs a full
// collection of the page's JavaScript heap. Empty or false when the inspector did not answer.
int free_loopback_port();  // a port of 127.0.0.1 that nothing listens on now
std::map<std::string, std::string> inspector_env(int port);
std::map<std::string, double> inspector_memory(int port, const std::filesystem::path& log);
bool collect_garbage(int port, const std::filesystem::path& log);
// Live objects of the page's JavaScript heap by class (a heap snapshot).
std::map<std::string, double> inspector_objects(int port, const std::filesystem::path& log);

// The value that the script `text` evaluates to in the page of a window started with
// `inspector_env(port)`, as JSON (the script is kept beside `log`); none when the inspector did
// not answer or the script threw.
std::optional<Json> inspector_eval(int port, const std::string& text, const std::filesystem::path& log);
// The text of a probe script of bench/probe/ (`name`, e.g. "meter_probe.js"), to evaluate in the page.
std::string probe_script(const std::string& name);

// An element's box in the window, in the window's pixels (the web view fills the window).
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};
// The box of the first element of the page that matches the CSS `selector`, once there is one
// with a size (within 30 s); none otherwise.
std::optional<Rect> element_rect(int port, const std::string& selector, const std::filesystem::path& log);
// A click in the middle of that element, as a user makes it. False when there is none.
bool click_element(testing::ProgramWindow& window, int port, const std::string& selector,
                   const std::filesystem::path& log);

// A part of a window's pixels as the X server holds it, read again and again cheaply: a digest of
// the part, to time when it changes (a level meter painted anew).
class RegionPixels {
 public:
  RegionPixels(const std::string& display, const std::string& window, Rect region);
  ~RegionPixels();
  RegionPixels(const RegionPixels&) = delete;
  RegionPixels& operator=(const RegionPixels&) = delete;
  std::optional<std::uint64_t> digest();

 private:
  void* display_ = nullptr;
  unsigned long window_ = 0;
  Rect region_;
};

// The program signed in through its sign-in form (the e-mail field clicked, the address and the
// password typed, Return), then from the dashboard to the page of session `session_uuid` through
// the side bar's "Sessions" and the session's row, each page waited for and settled. The window
// must have been started signed out, with `inspector_env(port)`. False, after a line on standard
// error, when a step did not come.
bool sign_in_through_form(testing::ProgramWindow& window, int port, const std::string& email,
                          const std::string& password, const std::filesystem::path& log);
bool open_session_page(testing::ProgramWindow& window, int port, const std::string& session_uuid,
                       const std::filesystem::path& log);

// CPU time of every thread of a process tree (user and system) and its voluntary context switches
// (each a wake-up after waiting), by "<kind>/<thread name>", the kinds as `TreeMemory` names them.
struct ThreadCpu {
  double cpu_s = 0;
  double wakeups = 0;
};
using TreeCpu = std::map<std::string, ThreadCpu>;
TreeCpu tree_cpu(int root);
// What each thread took between two readings `seconds` apart, per second of wall time (its share
// of a core, its wake-ups per second).
TreeCpu cpu_rate(const TreeCpu& before, const TreeCpu& after, double seconds);
// The share of a core of each process kind ("ui", "web", "network", ...) and of all, from a rate.
std::map<std::string, double> kind_shares(const TreeCpu& rate);
// "web/WebKitWebProces 12.1 % (95 wake-ups/s), ..." for the threads of a rate above a floor, the
// largest first; `minus` (a rate of the same tree idle) is taken away first when given.
std::string describe_threads(const TreeCpu& rate, const TreeCpu* minus = nullptr);

// What a bench of the signed-in program needs: the development service on 127.0.0.1:9000 (in a
// network namespace of the bench's own where it may make one, else under the port's lock) and an
// unlocked gnome-keyring with its session bus. None, after a line on standard error that names
// `bench`, when the keyring did not start.
struct SignedInServices {
  testing::FixedPort9000 port;
  testing::DevService service{9000};
  std::unique_ptr<testing::KeyringService> keyring;
};
std::unique_ptr<SignedInServices> start_signed_in_services(const char* bench);
// The environment of the program in English on the keyring's bus, hearing the PulseAudio server
// `pulse_server`, with WebKit's remote inspector on `inspector_port`.
std::map<std::string, std::string> recording_window_env(const SignedInServices& services,
                                                        const std::string& pulse_server, int inspector_port);

struct Spread {
  double median = 0, min = 0, max = 0;
};
Spread spread(std::vector<double> values);  // values must not be empty
// The value below which a share `p` (0 to 1) of `values` lies; 0 for none.
double percentile(std::vector<double> values, double p);

}  // namespace sarvo::bench
