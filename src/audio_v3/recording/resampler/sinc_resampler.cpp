/*
 * Converts one channel of audio between two sample rates, a fixed-size chunk at a time. create()
 * checks the parameters, tabulates a windowed sinc, and fixes the filters, stepping and inner loop
 * in a Plan; State holds what changes between calls, the input buffer and the next output
 * position. The process functions place new input after the saved history, and run() passes buffer
 * and position to the chosen kernel and then moves the chunk's tail to the front. The kernel
 * source is included once per instruction set, each time in its own namespace. Calls must follow
 * the stream's order, since history and position carry over from one to the next.
 */
#include "audio_v3/recording/resampler/sinc_resampler.h"

#include <fmt/format.h>

// Vector values only pass between functions of this file (all internal), so GCC's note about their
// calling convention without AVX does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <utility>

namespace sarvo::audio_v3::recording::resampler {
namespace {

// Largest count of precomputed phase filters (each sinc_len floats): 2,048 phases of 128 taps
// take 1 MiB and cover every common rate (44,100 Hz to 16,000 Hz needs 160).
constexpr std::size_t kMaxPhaseTableFloats = 2048 * 128;
// With num below 2^31, this limit keeps chunk * num under 2^51, so the 64-bit arithmetic in
// next_output_frames() has ample headroom.
constexpr std::size_t kMaxChunkFrames = 1 << 20;
constexpr double kMinRatio = 1.0 / 256.0;
constexpr double kMaxRatio = 256.0;

// Float storage aligned for the widest vectors (64 bytes).
struct AlignedFloats {
  // Stays null when the allocation fails, although size still holds the requested count; create()
  // therefore tests data and not size.
  float* data = nullptr;
  std::size_t size = 0;
  AlignedFloats() = default;
  explicit AlignedFloats(std::size_t n) : size(n) {
    // aligned_alloc wants a size that is a multiple of the alignment, so the byte count is rounded
    // up: 17 floats are 68 bytes and take 128. Zero floats still take 64.
    std::size_t bytes = std::max<std::size_t>(64, ((n * sizeof(float) + 63) / 64) * 64);
    data = static_cast<float*>(std::aligned_alloc(64, bytes));
    if (data) std::memset(data, 0, bytes);
  }
  AlignedFloats(AlignedFloats&& o) noexcept : data(std::exchange(o.data, nullptr)), size(std::exchange(o.size, 0)) {}
  // Swapping hands the old block to the source object, whose destructor frees it.
  AlignedFloats& operator=(AlignedFloats&& o) noexcept {
    std::swap(data, o.data);
    std::swap(size, o.size);
    return *this;
  }
  ~AlignedFloats() { std::free(data); }
};

// PhaseTable has a finished filter for each output phase. InterpolatedExact also keeps integer
// positions, but has too many phases for the table and stores the subfilters to interpolate
// between. InterpolatedFloat serves ratios without a usable fraction and tracks the position as a
// double.
enum class Mode { PhaseTable, InterpolatedExact, InterpolatedFloat };

// The integer pair carries no rounding error from chunk to chunk, however long the stream; the
// float mode's position can gather some. All zeros means that the first output falls on the start
// of the first chunk.
struct Position {
  int64_t whole = 0;     // exact modes: floor of the next output's position, relative to the chunk
  int64_t rem = 0;       // exact modes: its fractional part, in units of 1 / denominator
  double fraction = 0;   // float mode: the position itself, relative to the chunk
};

// run() fills this by position, not by field name, so the order of the fields here must match the
// initializer there.
struct KernelArgs {
  Mode mode;
  const float* buffer;   // history (taps frames) followed by the chunk
  const float* filters;  // phase filters, or the table's subfilters
  std::size_t taps;
  std::size_t chunk;
  std::size_t oversampling;
  // Receives the ratio's numerator, since positions advance by den / num. For 160 / 441 this is
  // 160, step_whole is 2, step_rem is 121 (441 = 2 * 160 + 121) and period is 441.
  int64_t denominator;   // exact modes: output positions advance by step_whole + step_rem / denominator
  int64_t step_whole;
  int64_t step_rem;
  double step;           // float mode
  int64_t period;        // phase table: input frames per cycle of phases (the ratio's denominator)
  std::size_t count;     // outputs of this call
  float* out;
};

namespace baseline {
constexpr std::size_t kLanes = 8;
typedef float Vec __attribute__((vector_size(32), may_alias));
// The reduced alignment lets a vector start at any float, which input positions need; Vec requires
// the full 32 bytes.
typedef float VecU __attribute__((vector_size(32), aligned(4), may_alias));
// Multiplies and adds as separate operations, where the other two sets use a fused instruction
// that rounds once, so results can differ in the last bits between kernels.
__attribute__((always_inline)) static inline Vec madd(Vec acc, Vec a, Vec b) { return acc + a * b; }
__attribute__((always_inline)) static inline float horizontal_sum(Vec v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}
#include "audio_v3/recording/resampler/sinc_kernel.inc"
}  // namespace baseline

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
// Code in this namespace may run only on processors with AVX2 and FMA; pick_kernel() checks that
// before handing out its address.
constexpr std::size_t kLanes = 8;
typedef float Vec __attribute__((vector_size(32), may_alias));
typedef float VecU __attribute__((vector_size(32), aligned(4), may_alias));
static inline Vec madd(Vec acc, Vec a, Vec b) { return __builtin_ia32_vfmaddps256(a, b, acc); }
static inline float horizontal_sum(Vec v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}
#include "audio_v3/recording/resampler/sinc_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,fma")
namespace avx512 {
// Twice the lanes of the other sets. Sinc lengths need only be multiples of 8, so one of 24 would
// not fill whole vectors here, and pick_kernel() sends it to the AVX2 loops.
constexpr std::size_t kLanes = 16;
typedef float Vec __attribute__((vector_size(64), may_alias));
typedef float VecU __attribute__((vector_size(64), aligned(4), may_alias));
typedef float Half __attribute__((vector_size(32)));
// The mask of -1 enables all 16 lanes.
static inline Vec madd(Vec acc, Vec a, Vec b) { return __builtin_ia32_vfmaddps512_mask(a, b, acc, -1, 4); }
static inline float horizontal_sum(Vec v) {
  // Folds the upper eight lanes onto the lower eight, then adds those in the same order as the
  // 256-bit versions.
  Half h = __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7) +
           __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
  return ((h[0] + h[4]) + (h[1] + h[5])) + ((h[2] + h[6]) + (h[3] + h[7]));
}
#include "audio_v3/recording/resampler/sinc_kernel.inc"
}  // namespace avx512
#pragma GCC pop_options
#endif

using RunFn = std::size_t (*)(const KernelArgs&, Position&);

// Read when a converter is created, which then keeps its function pointer; a later change does not
// affect existing converters.
std::atomic<int> g_kernel_choice{0};  // for_tests::Kernels

enum class Isa { Portable, Avx2, Avx512 };

Isa best_isa() {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  // FMA is tested along with the vector extension because the kernels are compiled for both.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")) return Isa::Avx512;
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Isa::Avx2;
#endif
  return Isa::Portable;
}

// The inner loops for this processor; 512-bit vectors need a sinc length that is a multiple of 16.
RunFn pick_kernel(std::size_t taps) {
  const auto choice = static_cast<for_tests::Kernels>(g_kernel_choice.load());
  if (choice == for_tests::Kernels::Portable) return &baseline::run;
#if defined(__x86_64__) && defined(__GNUC__)
  // An AVX-512 processor also satisfies this request, so anything better than Portable gets the
  // AVX2 loops.
  if (choice == for_tests::Kernels::Avx2) return best_isa() != Isa::Portable ? &avx2::run : &baseline::run;
  switch (best_isa()) {
    case Isa::Avx512: return taps % 16 == 0 ? &avx512::run : &avx2::run;
    case Isa::Avx2: return &avx2::run;
    default: break;
  }
#endif
  return &baseline::run;
}

// The ratio as a fraction num / den in lowest terms when a double holds it exactly enough
// (16,000 / 44,100 -> 160 / 441), through its continued fraction.
bool exact_fraction(double ratio, int64_t& num, int64_t& den) {
  // Bounds both terms below 2^31, so a * h1 + h0 cannot overflow 64 bits and later products with
  // chunk sizes fit too.
  constexpr int64_t kLimit = int64_t{1} << 31;
  // Seeds of the convergent recurrence. 16,000 / 44,100 gives the fractions 0/1, 1/2, 1/3, 4/11,
  // 37/102, 41/113 and then 160/441, which matches.
  int64_t h0 = 0, h1 = 1, k0 = 1, k1 = 0;
  double x = ratio;
  for (int i = 0; i < 64; ++i) {
    double whole = std::floor(x);
    if (whole > static_cast<double>(kLimit)) return false;
    auto a = static_cast<int64_t>(whole);
    int64_t h2 = a * h1 + h0, k2 = a * k1 + k0;
    if (h2 >= kLimit || k2 >= kLimit) return false;
    // The tolerance is relative, a few units of double rounding, because a quotient such as 16,000
    // / 44,100 is itself already rounded.
    if (h2 > 0 && std::abs(static_cast<double>(h2) / static_cast<double>(k2) - ratio) <= 4 * DBL_EPSILON * ratio) {
      num = h2;
      den = k2;
      return true;
    }
    h0 = h1; h1 = h2; k0 = k1; k1 = k2;
    double rest = x - whole;
    // The expansion has ended without a match; going on would divide by zero.
    if (rest <= 0) return false;
    x = 1.0 / rest;
  }
  return false;
}

// Takes u from 0 to 1 across the filter's support. The unsquared window is 1 at the centre and
// 0.00006 at both ends, so squaring leaves the edges practically at zero.
double window_blackman_harris_squared(double u) {
  const double w = 0.35875 - 0.48829 * std::cos(2 * std::numbers::pi * u) +
                   0.14128 * std::cos(4 * std::numbers::pi * u) -
                   0.01168 * std::cos(6 * std::numbers::pi * u);
  return w * w;
}

}  // namespace

// Not modified once create() returns; everything that changes between calls is in State.
struct SincResampler::Plan {
  Mode mode = Mode::InterpolatedFloat;
  std::size_t taps = 0;
  std::size_t oversampling = 0;
  AlignedFloats filters;
  int64_t num = 1, den = 1;  // ratio = num / den (exact modes)
  int64_t step_whole = 0, step_rem = 0;
  double step = 1.0;
  RunFn run = nullptr;
};

struct SincResampler::State {
  AlignedFloats buffer;
  Position position;
};

// Defaulted here because the unique_ptr members need Plan and State to be complete types. A
// moved-from converter has null pointers, so it may only be destroyed or assigned to.
SincResampler::SincResampler(SincResampler&&) noexcept = default;
SincResampler& SincResampler::operator=(SincResampler&&) noexcept = default;
SincResampler::~SincResampler() = default;

std::expected<SincResampler, std::string> SincResampler::create(double ratio, double max_relative_ratio,
                                                                const SincParameters& p,
                                                                std::size_t chunk_frames) {
  if (!std::isfinite(ratio) || ratio < kMinRatio || ratio > kMaxRatio)
    return std::unexpected(fmt::format("resampling ratio {} is out of range", ratio));
  if (!std::isfinite(max_relative_ratio) || max_relative_ratio < 1.0)
    return std::unexpected(fmt::format("largest relative ratio change {} must be at least 1", max_relative_ratio));
  if (p.sinc_len < 8 || p.sinc_len % 8 != 0 || p.sinc_len > 1024)
    return std::unexpected(fmt::format("sinc length {} must be a multiple of 8 from 8 to 1024", p.sinc_len));
  // Written as a negated range so that NaN, which fails both comparisons, is rejected.
  if (!(p.f_cutoff > 0.0 && p.f_cutoff <= 1.0))
    return std::unexpected(fmt::format("cutoff {} must be above 0 and at most 1", p.f_cutoff));
  if (p.oversampling_factor < 1 || p.oversampling_factor > 4096)
    return std::unexpected(fmt::format("oversampling factor {} must be from 1 to 4096", p.oversampling_factor));
  if (chunk_frames < 1 || chunk_frames > kMaxChunkFrames)
    return std::unexpected(fmt::format("chunk of {} frames is out of range", chunk_frames));

  SincResampler r;
  r.ratio_ = ratio;
  r.chunk_ = chunk_frames;
  // For chunks of 4,096 at 160 / 441 with a largest change of 1.01, this is ceil(1500.94) + 2 =
  // 1,503 frames, while a call writes 1,486 or 1,487.
  r.max_output_ = static_cast<std::size_t>(
                      std::ceil(static_cast<double>(chunk_frames) * ratio * max_relative_ratio)) + 2;

  auto plan = std::make_unique<Plan>();
  const std::size_t L = p.sinc_len, O = p.oversampling_factor;
  plan->taps = L;
  plan->oversampling = O;
  plan->run = pick_kernel(L);

  // The windowed sinc at steps of 1 / O over its support [-L/2, L/2]: L * O + 1 points.
  const double cutoff = p.f_cutoff * std::min(1.0, ratio);  // of the input's Nyquist frequency
  std::vector<double> table(L * O + 1);
  double sum = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double t = -static_cast<double>(L) / 2 + static_cast<double>(i) / static_cast<double>(O);
    const double arg = std::numbers::pi * cutoff * t;
    const double sinc = t == 0 ? 1.0 : std::sin(arg) / arg;
    table[i] = cutoff * sinc * window_blackman_harris_squared(static_cast<double>(i) / static_cast<double>(L * O));
    // The last point is left out: the O phases of L taps use exactly L * O points, and the extra
    // one serves only as the upper neighbour in interpolation.
    if (i < L * O) sum += table[i];
  }
  // Unity gain at 0 Hz, averaged over the phases.
  const double scale = static_cast<double>(O) / sum;
  for (auto& v : table) v *= scale;
  // Subfilter k holds, for tap m, the table point of phase k / O: T[k + O (L - 1 - m)].
  auto subfilter = [&](std::size_t k, std::size_t m) { return table[k + O * (L - 1 - m)]; };

  int64_t num = 0, den = 0;
  const bool exact = exact_fraction(ratio, num, den);
  if (exact) {
    // Output positions advance by den / num input frames; there are num distinct phases.
    plan->num = num;
    plan->den = den;
    plan->step_whole = den / num;
    plan->step_rem = den % num;
  }
  plan->step = exact ? static_cast<double>(den) / static_cast<double>(num) : 1.0 / ratio;

  // Only the numerator decides the table's size: 160 phases of 128 taps are 20,480 floats, and
  // 16,000 / 48,000 = 1 / 3 needs a single phase.
  if (exact && static_cast<std::size_t>(num) * L <= kMaxPhaseTableFloats) {
    plan->mode = Mode::PhaseTable;
    plan->filters = AlignedFloats(static_cast<std::size_t>(num) * L);
    for (int64_t phase = 0; phase < num; ++phase) {
      // Splits phase / num into a table step k and a remainder x. With O = 128 and num = 160,
      // phase 3 gives 384 / 160, so k = 2 and x = 0.4. Since phase < num, k stays below O and k +
      // 1 is still a valid subfilter.
      const int64_t scaled = phase * static_cast<int64_t>(O);
      const auto k = static_cast<std::size_t>(scaled / num);
      const double x = static_cast<double>(scaled % num) / static_cast<double>(num);
      float* f = plan->filters.data + static_cast<std::size_t>(phase) * L;
      for (std::size_t m = 0; m < L; ++m) {
        const double a = subfilter(k, m);
        const double b = x > 0 ? subfilter(k + 1, m) : a;
        f[m] = static_cast<float>(a + x * (b - a));
      }
    }
  } else {
    plan->mode = exact ? Mode::InterpolatedExact : Mode::InterpolatedFloat;
    // Row O equals row 0 shifted by one tap. Storing it gives positions past the last table step
    // an upper neighbour without wrapping to the next input frame.
    plan->filters = AlignedFloats((O + 1) * L);
    for (std::size_t k = 0; k <= O; ++k)
      for (std::size_t m = 0; m < L; ++m) plan->filters.data[k * L + m] = static_cast<float>(subfilter(k, m));
  }
  if (!plan->filters.data) return std::unexpected(std::string("out of memory for the filter table"));

  auto state = std::make_unique<State>();
  // AlignedFloats zeroes its storage, so the history before the first input is silence.
  state->buffer = AlignedFloats(L + chunk_frames);
  if (!state->buffer.data) return std::unexpected(std::string("out of memory for the input buffer"));
  r.plan_ = std::move(plan);
  r.state_ = std::move(state);
  return r;
}

bool SincResampler::uses_phase_table() const { return plan_->mode == Mode::PhaseTable; }

// With 128 taps at 160 / 441 this is 64 * 0.3628, about 23.2 output frames.
double SincResampler::output_delay() const { return static_cast<double>(plan_->taps) / 2.0 * ratio_; }

std::size_t SincResampler::next_output_frames() const {
  const auto& pos = state_->position;
  if (plan_->mode == Mode::InterpolatedFloat) {
    std::size_t n = 0;
    // Counts by repeated addition, as a division could round to a different number of steps.
    for (double t = pos.fraction; t < static_cast<double>(chunk_); t += plan_->step) ++n;
    return n;
  }
  // Outputs j = 0, 1, ... while whole + rem / num + j * den / num < chunk.
  const int64_t room = static_cast<int64_t>(chunk_) * plan_->num - pos.whole * plan_->num - pos.rem;
  // Happens when one step is longer than the chunk: at ratio 1 / 3 with chunks of one frame, two
  // of every three calls write nothing.
  if (room <= 0) return 0;
  // Division rounded up. At 160 / 441 the first chunk of 4,096 has room 655,360 and yields 1,487
  // outputs; the next starts at 2 + 87/160, has room 654,953 and yields 1,486.
  return static_cast<std::size_t>((room + plan_->den - 1) / plan_->den);
}

// Expects the chunk already in place behind the history. The tail is saved with memmove because
// source and target overlap when the chunk is shorter than the sinc: with 64 frames and 128 taps,
// floats 64 to 191 move to 0 to 127.
std::expected<std::size_t, std::string> SincResampler::run(std::span<float> out) {
  const std::size_t needed = next_output_frames();
  if (out.size() < needed)
    return std::unexpected(fmt::format("output buffer holds {} frames, {} are needed", out.size(), needed));
  KernelArgs args{plan_->mode,     state_->buffer.data, plan_->filters.data, plan_->taps,
                  chunk_,          plan_->oversampling, plan_->num,          plan_->step_whole,
                  plan_->step_rem, plan_->step,         plan_->den,          needed,
                  out.data()};
  // The kernel advances the position through the reference. Nothing here rebases it, and
  // next_output_frames() reads it as relative to the coming chunk.
  const std::size_t written = plan_->run(args, state_->position);
  // The chunk's last taps frames become the next call's history.
  std::memmove(state_->buffer.data, state_->buffer.data + chunk_, plan_->taps * sizeof(float));
  return written;
}

std::expected<std::size_t, std::string> SincResampler::process(std::span<const float> in, std::span<float> out) {
  if (in.size() != chunk_)
    return std::unexpected(fmt::format("expected {} input frames, got {}", chunk_, in.size()));
  // Checked before the copy, so a refused call leaves the history and position untouched and can
  // be repeated with a larger buffer.
  if (out.size() < next_output_frames())
    return std::unexpected(
        fmt::format("output buffer holds {} frames, {} are needed", out.size(), next_output_frames()));
  std::memcpy(state_->buffer.data + plan_->taps, in.data(), chunk_ * sizeof(float));
  return run(out);
}

std::expected<std::vector<float>, std::string> SincResampler::process(std::span<const float> in) {
  std::vector<float> out(next_output_frames());
  auto written = process(in, std::span<float>(out));
  if (!written) return std::unexpected(written.error());
  out.resize(*written);
  return out;
}

// The position advances by a whole chunk whatever `valid` is, so any input sent afterwards would
// follow the padding. Because output lags by half the sinc, a 4,096-frame chunk with more than
// 4,032 valid frames at 128 taps still has some tail left; another call with valid = 0 brings it
// out.
std::expected<std::size_t, std::string> SincResampler::process_partial(std::span<const float> chunk,
                                                                        std::size_t valid,
                                                                        std::span<float> out) {
  if (valid > chunk_)
    return std::unexpected(fmt::format("{} valid frames exceed the chunk of {}", valid, chunk_));
  if (chunk.size() < valid)
    return std::unexpected(fmt::format("input holds {} frames, {} were declared valid", chunk.size(), valid));
  if (out.size() < next_output_frames())
    return std::unexpected(
        fmt::format("output buffer holds {} frames, {} are needed", out.size(), next_output_frames()));
  float* dst = state_->buffer.data + plan_->taps;
  // With valid = 0 the span may have a null data pointer, which memcpy must not receive.
  if (valid > 0) std::memcpy(dst, chunk.data(), valid * sizeof(float));
  std::memset(dst + valid, 0, (chunk_ - valid) * sizeof(float));
  return run(out);
}

// The 1.01 only enlarges max_output_frames(); it does not alter the filter or the stepping.
std::expected<SincResampler, std::string> make_session_resampler(double ratio) {
  return SincResampler::create(ratio, 1.01, SincParameters{}, kSessionChunkFrames);
}

namespace for_tests {
// The choice applies to the whole process until it is set again. The name is worked out separately
// from pick_kernel(), so the two must be changed together.
const char* use_kernels(Kernels kernels) {
  g_kernel_choice.store(static_cast<int>(kernels));
  const Isa isa = best_isa();
  if (kernels == Kernels::Portable || isa == Isa::Portable) return "portable";
  if (kernels == Kernels::Avx2 || isa == Isa::Avx2) return "avx2";
  return "avx512 (avx2 for sinc lengths that are not a multiple of 16)";
}
}  // namespace for_tests

}  // namespace sarvo::audio_v3::recording::resampler
