#include "support/private_pulse.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/audio_input/pulse_host.h"

namespace sarvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts `argv` with the current environment plus `env`; stdin/stdout/stderr go to the given
// descriptors (-1: /dev/null). Everything is prepared before fork, so the child only calls
// async-signal-safe functions.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in_fd,
            int out_fd, int err_fd) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto key = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& o : env)
      if (o.rfind(key, 0) == 0) replaced = true;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& o : env) environment.push_back(o);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    setpgid(0, 0);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  if (null_fd >= 0) close(null_fd);
  return pid;
}

// Terminates a child: SIGTERM, then SIGKILL if it has not gone within `grace`.
void stop_child(pid_t& pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  auto deadline = Clock::now() + grace;
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  pid = -1;
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

}  // namespace

bool PrivatePulse::available(std::string* why) {
  for (const char* binary : {"pulseaudio", "pactl", "pacat", "sox"}) {
    if (!on_path(binary)) {
      if (why) *why = std::string("private PulseAudio unavailable: ") + binary + " is not installed";
      return false;
    }
  }
  return true;
}

bool PrivatePulse::required() {
  const char* v = std::getenv("SARVO_REQUIRE_SERVICES");
  return v && std::string(v) == "1";
}

PrivatePulse::PrivatePulse(PrivatePulseOptions options) : options_(std::move(options)) {
  const auto root = dir_.path();
  for (const char* sub : {"home", "runtime", "config", "state"})
    std::filesystem::create_directories(root / sub);
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  const auto socket = root / "native";
  server_ = "unix:" + socket.string();

  {
    std::ofstream script(root / "server.pa");
    script << "load-module module-native-protocol-unix socket=" << socket.string()
           << " auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << kSink << " format=" << options_.sample_format
           << " rate=" << options_.rate << " channels=" << options_.channels
           << " norewinds=1 sink_properties=device.description=Sarvo-Test-Sink\n"
           // A null sink renders ahead by its latency, two seconds while nothing asks for less, so
           // a stream opened on its monitor would wait that long for its first samples. A
           // low-latency loopback (from a silent second sink) keeps it short from the start; the
           // sink stays suspended until the loopback is there.
           << "load-module module-null-sink sink_name=" << kPaceSink << " format=" << options_.sample_format
           << " rate=" << options_.rate << " channels=" << options_.channels << "\n"
           << "suspend-sink " << kSink << " 1\n"
           << "load-module module-loopback source=" << kPaceSink << ".monitor sink=" << kSink
           << " latency_msec=20 source_dont_move=1 sink_dont_move=1\n"
           << "load-module module-virtual-source source_name=" << kSource << " master=" << kSink
           << ".monitor source_properties='device.description=\"" << kSourceDescription << "\"'\n"
           << "suspend-sink " << kSink << " 0\n"
           << "set-default-sink " << kSink << "\n"
           << "set-default-source " << kSource << "\n";
  }

  int log_fd = open((root / "server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "PULSE_RUNTIME_PATH=" + (root / "runtime").string(),
      "PULSE_STATE_PATH=" + (root / "state").string(),
      "DBUS_SESSION_BUS_ADDRESS=disabled:",
      "DISPLAY=",
  };
  server_pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                       "--use-pid-file=no", "--system=false", "--realtime=no", "--high-priority=no",
                       "--no-cpu-limit", "--disable-shm=no", "-F", (root / "server.pa").string(),
                       "--log-target=stderr", "--log-level=notice"},
                      env, -1, log_fd, log_fd);
  if (log_fd >= 0) close(log_fd);
  if (server_pid_ <= 0) throw std::runtime_error("cannot start pulseaudio");

  // Ready once the virtual microphone is listed (the script runs before clients are served).
  auto deadline = Clock::now() + std::chrono::seconds(10);
  bool ready = false;
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(server_pid_, &status, WNOHANG) == server_pid_) {
      server_pid_ = -1;
      throw std::runtime_error("pulseaudio exited at start:\n" + log_tail());
    }
    std::string out;
    if (std::filesystem::exists(socket) && pactl({"list", "short", "sources"}, &out) == 0 &&
        out.find(kSource) != std::string::npos) {
      ready = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ready) {
    stop_server();
    throw std::runtime_error("pulseaudio did not become ready:\n" + log_tail());
  }

  if (const char* previous = std::getenv("PULSE_SERVER")) previous_pulse_server_ = previous;
  setenv("PULSE_SERVER", server_.c_str(), 1);
}

PrivatePulse::~PrivatePulse() {
  stop_tone();
  stop_server();
  if (previous_pulse_server_)
    setenv("PULSE_SERVER", previous_pulse_server_->c_str(), 1);
  else
    unsetenv("PULSE_SERVER");
}

void PrivatePulse::stop_server() { stop_child(server_pid_, std::chrono::milliseconds(2000)); }

std::string PrivatePulse::log_tail() const {
  std::ifstream in(dir_.path() / "server.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 4000 ? all.substr(all.size() - 4000) : all;
}

std::shared_ptr<platform::audio_input::Host> PrivatePulse::host() const {
  return std::make_shared<platform::audio_input::pulse::PulseHost>(server_);
}

void PrivatePulse::play_tone(double frequency_hz, double amplitude, double seconds) {
  (void)seconds;  // the server's own generator plays until stop_tone()
  stop_tone();
  // The server generates the tone itself (module-sine, a sine of half full scale) when its sink
  // renders: no player process that a busy machine could hold back, so the sink never runs dry
  // and the microphone hears the tone without gaps, however late any process is scheduled.
  if (frequency_hz != std::floor(frequency_hz) || frequency_hz <= 0)
    throw std::runtime_error("the tone generator takes whole frequencies only");
  std::string out;
  if (int status = pactl({"load-module", "module-sine", std::string("sink=") + kSink,
                          "frequency=" + std::to_string(static_cast<long>(frequency_hz))},
                         &out);
      status != 0)
    throw std::runtime_error("cannot start the tone generator (pactl " + pactl_status(status) + "):\n" +
                             log_tail());
  tone_module_ = std::stoi(out);
  // Its stream's volume scales the half-scale sine to the amplitude (volumes are cubic).
  std::string inputs;
  std::string input;
  if (pactl({"list", "short", "sink-inputs"}, &inputs) == 0) {
    std::stringstream lines(inputs);
    std::string line;
    while (std::getline(lines, line)) {
      std::stringstream fields(line);
      // index, sink, client, driver: the generator's stream is the one of module-sine (one
      // tone plays at a time).
      std::string index, sink, client, driver;
      fields >> index >> sink >> client >> driver;
      if (driver == "module-sine.c") input = index;
    }
  }
  const double linear = amplitude / 0.5;
  const long volume = std::lround(65536.0 * std::cbrt(linear));
  if (input.empty() || pactl({"set-sink-input-volume", input, std::to_string(volume)}) != 0) {
    stop_tone();
    throw std::runtime_error("cannot set the tone's volume:\n" + inputs);
  }
  // Wait (bounded) until the tone is heard on the microphone.
  namespace ai = platform::audio_input;
  auto device = ai::find_device(*host(), kSource);
  std::atomic<bool> heard{false};
  const float threshold = static_cast<float>(amplitude / 4);
  auto listen = device ? device->build_input_stream(
                             {1, options_.rate, std::nullopt},
                             ai::DataCallback<float>([&heard, threshold](std::span<const float> s, std::size_t) {
                               for (float v : s)
                                 if (std::abs(v) > threshold) heard = true;
                             }),
                             {})
                       : std::unexpected(std::string("the microphone is missing"));
  if (listen && (*listen)->play()) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!heard && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  listen = std::unexpected(std::string());  // releases the listening stream
  if (heard || amplitude <= 0) return;
  stop_tone();
  throw std::runtime_error("the tone did not reach the microphone");
}

void PrivatePulse::stop_tone() {
  if (tone_module_ < 0) return;
  pactl({"unload-module", std::to_string(tone_module_)});
  tone_module_ = -1;
}

std::string PrivatePulse::pactl_status(int status) {
  if (status == 124) return "gave no answer within " + std::to_string(kPactlSeconds) + " s";
  return "exited with " + std::to_string(status);
}

int PrivatePulse::pactl(const std::vector<std::string>& args, std::string* out) const {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // `timeout` bounds a call to a server that stopped answering: a bound for a server that is
  // gone, not a measure of a slow one. At 5 s a load-module failed without a word from pactl on
  // a machine over-committed seven times, the server's loopback reporting underruns.
  std::vector<std::string> argv{"timeout", "-k", "1", std::to_string(kPactlSeconds), "pactl", "-s", server_};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = spawn(argv, {"HOME=" + (dir_.path() / "home").string()}, -1, fds[1], -1);
  close(fds[1]);
  std::string text = read_all(fds[0]);
  close(fds[0]);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace sarvo::testing
