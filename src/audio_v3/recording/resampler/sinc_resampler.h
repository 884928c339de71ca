// An asynchronous windowed-sinc sample-rate converter for one channel that takes fixed input
// chunks.
//
// The filter is a sinc of `sinc_len` taps (input samples), cut off at `f_cutoff` times the Nyquist
// frequency of the lower of the two rates, shaped by a Blackman-Harris-squared window and tabulated
// `oversampling_factor` times per input sample; between table points it interpolates linearly.
// For a ratio that is a fraction with a small enough numerator (16,000/44,100 = 160/441) the
// interpolated filter of every output phase is computed once at construction; the inner loop is
// then one dot product per output sample over a contiguous, aligned filter.
//
// Timing: output sample k is the filtered input at input position k / ratio - sinc_len / 2, so the
// output lags the input by sinc_len / 2 input frames, and after n input frames exactly
// ceil(n * ratio) output frames have come out in all (positions before the first input read
// silence). A partial chunk is processed as a full chunk whose frames past the valid ones are
// silence.
//
// Nothing is allocated after construction; process() and process_partial() run in bounded time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace sarvo::audio_v3::recording::resampler {

enum class SincInterpolation { Linear };
enum class SincWindow { BlackmanHarris2 };

struct SincParameters {
  std::size_t sinc_len = 128;
  double f_cutoff = 0.95;
  std::size_t oversampling_factor = 128;
  SincInterpolation interpolation = SincInterpolation::Linear;
  SincWindow window = SincWindow::BlackmanHarris2;
};

class SincResampler {
 public:
  // `ratio` is output rate / input rate. `max_relative_ratio` (at least 1) is the largest relative
  // change of the ratio that output buffers are sized for; the ratio itself never changes.
  static std::expected<SincResampler, std::string> create(double ratio, double max_relative_ratio,
                                                          const SincParameters& parameters,
                                                          std::size_t chunk_frames);

  SincResampler(SincResampler&&) noexcept;
  SincResampler& operator=(SincResampler&&) noexcept;
  ~SincResampler();

  double ratio() const { return ratio_; }
  // Frames every call takes.
  std::size_t input_frames() const { return chunk_; }
  // Room an output buffer needs for any call.
  std::size_t max_output_frames() const { return max_output_; }
  // Frames the next call will write.
  std::size_t next_output_frames() const;
  // The output's lag behind the input, in output frames.
  double output_delay() const;
  // True when every output phase has its own precomputed filter.
  bool uses_phase_table() const;

  // Converts exactly input_frames() frames into `out`; returns the frames written.
  std::expected<std::size_t, std::string> process(std::span<const float> in, std::span<float> out);
  // The same into a new list.
  std::expected<std::vector<float>, std::string> process(std::span<const float> in);
  // The last chunk: of `chunk`, only the first `valid` frames are input; the rest of the chunk
  // (whatever `chunk` holds there, or frames it does not have) reads as silence.
  std::expected<std::size_t, std::string> process_partial(std::span<const float> chunk,
                                                          std::size_t valid, std::span<float> out);

  struct Plan;  // filters and stepping, fixed at construction
  struct State;

 private:
  SincResampler() = default;
  std::expected<std::size_t, std::string> run(std::span<float> out);

  double ratio_ = 1.0;
  std::size_t chunk_ = 0;
  std::size_t max_output_ = 0;
  std::unique_ptr<Plan> plan_;
  std::unique_ptr<State> state_;
};

// The converter of the session writer and the native capture path: the ratio given (16,000 / the
// source rate), largest relative change 1.01, 128 taps, cutoff 0.95, 128-fold oversampling, linear
// interpolation, Blackman-Harris-squared window, fixed chunks of 4,096 frames.
inline constexpr std::size_t kSessionChunkFrames = 4096;
std::expected<SincResampler, std::string> make_session_resampler(double ratio);

// Converters created afterwards use the chosen inner loops instead of the best ones for this
// processor (tests and benchmarks compare them). A choice the processor lacks falls back to the
// portable loops. Returns the name of the loops that new converters use.
namespace for_tests {
enum class Kernels { Best, Avx2, Portable };
const char* use_kernels(Kernels kernels);
}  // namespace for_tests

}  // namespace sarvo::audio_v3::recording::resampler
