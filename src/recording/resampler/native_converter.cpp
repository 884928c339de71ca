// The native path's converter is the shared windowed-sinc resampler with the native settings:
// ratio 16,000 / source rate, largest relative ratio change 1.01, 128 taps, cutoff 0.95,
// oversampling 128, Blackman-Harris squared, linear interpolation, chunks of 4,096 frames.
#include "audio_v3/recording/resampler/sinc_resampler.h"
#include "recording/resampler/pcm_processor.h"

namespace sarvo::recording::resampler {
namespace {

using audio_v3::recording::resampler::SincParameters;
using audio_v3::recording::resampler::SincResampler;

class NativeSincConverter final : public ChunkConverter {
 public:
  explicit NativeSincConverter(SincResampler r) : resampler_(std::move(r)) {}
  std::expected<std::vector<float>, std::string> process(std::span<const float> chunk) override {
    return resampler_.process(chunk);
  }
  std::expected<std::size_t, std::string> process_partial(std::span<const float> chunk, std::size_t valid,
                                                          std::span<float> out) override {
    return resampler_.process_partial(chunk, valid, out);
  }
  std::size_t max_output_frames() const override { return resampler_.max_output_frames(); }

 private:
  SincResampler resampler_;
};

}  // namespace

std::expected<std::unique_ptr<ChunkConverter>, std::string> make_native_converter(uint32_t source_rate_hz) {
  if (source_rate_hz == 0) return std::unexpected(std::string("the input rate must be above zero"));
  auto made = SincResampler::create(static_cast<double>(kCanonicalRate) / source_rate_hz, 1.01, SincParameters{},
                                    kChunkFrames);
  if (!made) return std::unexpected(made.error());
  return std::make_unique<NativeSincConverter>(std::move(*made));
}

}  // namespace sarvo::recording::resampler
