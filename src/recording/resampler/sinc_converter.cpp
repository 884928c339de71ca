// A fixed-chunk asynchronous windowed-sinc converter: 128 taps, cutoff 0.95 of the lower rate's
// Nyquist frequency, a kernel table oversampled 128 times under a squared Blackman-Harris window,
// linear interpolation between table points, one channel, 4,096 input frames a call.
#include <cmath>
#include <numbers>

#include "recording/resampler/pcm_processor.h"

namespace sarvo::recording::resampler {
namespace {

constexpr std::size_t kTaps = 128;
constexpr std::size_t kOversampling = 128;
constexpr double kCutoff = 0.95;
constexpr double kMaxRelativeRatio = 1.01;
constexpr std::size_t kHistory = 2 * kTaps;

double blackman_harris_squared(double x) {  // x in [0, 1]
  using std::numbers::pi;
  double w = 0.35875 - 0.48829 * std::cos(2 * pi * x) + 0.14128 * std::cos(4 * pi * x) -
             0.01168 * std::cos(6 * pi * x);
  return w * w;
}

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

class SincConverter final : public ChunkConverter {
 public:
  explicit SincConverter(double ratio) : ratio_(ratio), step_(1.0 / ratio) {
    // Kernel h(d) for d = n / O - L / 2, n = 0 .. L*O, normalised to unit gain.
    double cutoff = kCutoff * std::min(1.0, ratio_);
    std::size_t points = kTaps * kOversampling;
    std::vector<double> h(points + 1);
    double sum = 0.0;
    for (std::size_t n = 0; n <= points; ++n) {
      double d = static_cast<double>(n) / kOversampling - static_cast<double>(kTaps) / 2;
      h[n] = cutoff * sinc(cutoff * d) * blackman_harris_squared(static_cast<double>(n) / points);
      if (n < points) sum += h[n];
    }
    double norm = sum / kOversampling;
    // Row s holds the taps for a fractional position s / O: tap k weighs input frame
    // floor(t) - L/2 + 1 + k.
    rows_.assign((kOversampling + 1) * kTaps, 0.0f);
    for (std::size_t s = 0; s <= kOversampling; ++s)
      for (std::size_t k = 0; k < kTaps; ++k) {
        std::size_t n = (kTaps - 1 - k) * kOversampling + s;
        rows_[s * kTaps + k] = static_cast<float>(n <= points ? h[n] / norm : 0.0);
      }
    buffer_.assign(kHistory + kChunkFrames, 0.0f);
  }

  std::expected<std::vector<float>, std::string> process(std::span<const float> chunk) override {
    if (chunk.size() != kChunkFrames) return std::unexpected(std::string("wrong number of input frames"));
    std::vector<float> out;
    out.reserve(max_output_frames());
    run(chunk, [&](float v) { out.push_back(v); });
    return out;
  }

  std::expected<std::size_t, std::string> process_partial(std::span<const float> chunk, std::size_t valid,
                                                          std::span<float> out) override {
    if (chunk.size() != kChunkFrames || valid > kChunkFrames)
      return std::unexpected(std::string("wrong number of input frames"));
    std::vector<float> padded(kChunkFrames, 0.0f);
    std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(valid), padded.begin());
    std::size_t written = 0;
    bool overflow = false;
    run(padded, [&](float v) {
      if (written < out.size()) out[written++] = v;
      else overflow = true;
    });
    if (overflow) return std::unexpected(std::string("output buffer too small"));
    return written;
  }

  std::size_t max_output_frames() const override {
    return static_cast<std::size_t>(std::ceil(kChunkFrames * ratio_ * kMaxRelativeRatio)) + 2;
  }

 private:
  template <class Emit>
  void run(std::span<const float> chunk, Emit&& emit) {
    std::copy(chunk.begin(), chunk.end(), buffer_.begin() + kHistory);
    // Outputs need L/2 frames after their position; the rest waits for the next chunk.
    const double end = static_cast<double>(kChunkFrames) - static_cast<double>(kTaps) / 2;
    while (t_ < end) {
      double floor_t = std::floor(t_);
      double sub = (t_ - floor_t) * kOversampling;
      auto s0 = static_cast<std::size_t>(sub);
      float frac = static_cast<float>(sub - static_cast<double>(s0));
      const float* x = buffer_.data() + kHistory + static_cast<std::ptrdiff_t>(floor_t) - kTaps / 2 + 1;
      const float* r0 = rows_.data() + s0 * kTaps;
      const float* r1 = r0 + kTaps;
      float a = 0.0f, b = 0.0f;
      for (std::size_t k = 0; k < kTaps; ++k) {
        a += x[k] * r0[k];
        b += x[k] * r1[k];
      }
      emit(a + (b - a) * frac);
      t_ += step_;
    }
    t_ -= static_cast<double>(kChunkFrames);
    std::copy(buffer_.end() - kHistory, buffer_.end(), buffer_.begin());
  }

  double ratio_;
  double step_;
  double t_ = 0.0;  // position of the next output in input frames, relative to the chunk's start
  std::vector<float> rows_;
  std::vector<float> buffer_;
};

}  // namespace

std::expected<std::unique_ptr<ChunkConverter>, std::string> make_native_converter(uint32_t source_rate_hz) {
  if (source_rate_hz == 0) return std::unexpected(std::string("the input rate must be above zero"));
  double ratio = static_cast<double>(kCanonicalRate) / source_rate_hz;
  if (!(ratio > 0.0) || ratio > 256.0 || ratio < 1.0 / 256.0)
    return std::unexpected(std::string("the resampling ratio is out of range"));
  return std::make_unique<SincConverter>(ratio);
}

}  // namespace sarvo::recording::resampler
