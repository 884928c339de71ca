// A private PulseAudio server for tests: its own temporary folder and unix socket, a null sink and
// a virtual microphone (module-virtual-source) fed from the sink's monitor, and a tone player
// (sox piped into pacat) that feeds the microphone a known sine.
//
//   TEST(Capture, Tone) {
//     SARVO_SKIP_WITHOUT_PRIVATE_PULSE();
//     sarvo::testing::PrivatePulse pulse;          // sets PULSE_SERVER for this process
//     pulse.play_tone(1000.0, 0.5);
//     ... the code under test opens pulse.device_id() through the default audio host ...
//   }
//
// While the object lives, PULSE_SERVER in this process names the private server, so the program's
// own PulseAudio host reaches it; the previous value comes back at the end. Everything started is
// stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input/audio_input.h"
#include "support/temp_dir.h"

namespace sarvo::testing {

struct PrivatePulseOptions {
  // The null sink's (and so the virtual microphone's) sample format, rate and channels, in
  // PulseAudio's own words ("float32le", "s16le", "s32le", ...).
  std::string sample_format = "float32le";
  uint32_t rate = 48000;
  uint16_t channels = 2;
};

class PrivatePulse {
 public:
  static constexpr const char* kSink = "sarvo_test_sink";
  static constexpr const char* kSource = "sarvo_test_mic";
  static constexpr const char* kSourceDescription = "Sarvo Test Microphone";
  static constexpr const char* kPaceSink = "sarvo_test_pace";  // silent; keeps the sink's latency low

  // True when every binary the fixture needs is on PATH; otherwise `why` names what is missing.
  static bool available(std::string* why);
  // True when SARVO_REQUIRE_SERVICES=1: a missing server then fails the test instead of skipping.
  static bool required();

  // Starts the server and waits until the virtual microphone is there (bounded); throws
  // std::runtime_error with the server's log tail when it cannot.
  explicit PrivatePulse(PrivatePulseOptions options = {});
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // The server address ("unix:/tmp/.../native").
  const std::string& server() const { return server_; }
  // The virtual microphone's id text for the audio input layer ("pulse:sarvo_test_mic").
  std::string device_id() const { return std::string("pulse:") + kSource; }
  // A PulseAudio host bound to this server (independent of PULSE_SERVER).
  std::shared_ptr<platform::audio_input::Host> host() const;
  const PrivatePulseOptions& options() const { return options_; }

  // Plays a sine of `frequency_hz` at `amplitude` (of full scale) into the sink, at real-time pace,
  // for `seconds` or until stop_tone(). Replaces a tone already playing. Returns once the tone is
  // heard on the microphone; throws when the player cannot start or the tone does not arrive.
  void play_tone(double frequency_hz, double amplitude, double seconds = 120.0);
  void stop_tone();

  // Runs `pactl -s <server> args...`; returns its exit status (output in `out` when given).
  int pactl(const std::vector<std::string>& args, std::string* out = nullptr) const;

 private:
  void stop_server();
  std::string log_tail() const;

  PrivatePulseOptions options_;
  TempDir dir_;
  std::string server_;
  pid_t server_pid_ = -1;
  pid_t tone_source_pid_ = -1;  // sox
  pid_t tone_player_pid_ = -1;  // pacat
  std::optional<std::string> previous_pulse_server_;
};

}  // namespace sarvo::testing

// Skips the calling test when the fixture cannot run here, or fails it when services are
// required (CI).
#define SARVO_SKIP_WITHOUT_PRIVATE_PULSE()                                           \
  do {                                                                               \
    std::string sarvo_pulse_why_;                                                    \
    if (!::sarvo::testing::PrivatePulse::available(&sarvo_pulse_why_)) {             \
      if (::sarvo::testing::PrivatePulse::required()) FAIL() << sarvo_pulse_why_;    \
      GTEST_SKIP() << sarvo_pulse_why_;                                              \
    }                                                                                \
  } while (0)
