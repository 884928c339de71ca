// The writer's converter: the session sample-rate converter with the writer's settings.
#include "audio_v3/recording/disk_writer/pcm_processor.h"
#include "audio_v3/recording/resampler/sinc_resampler.h"

namespace sarvo::audio_v3::recording::disk_writer {
namespace {

// Fits the session resampler to the interface V3PcmProcessor works with. It keeps no state besides
// the resampler, so sizes, results and errors pass through unchanged.
class SessionConverter : public ChunkConverter {
 public:
  explicit SessionConverter(resampler::SincResampler r) : r_(std::move(r)) {}
  std::size_t input_frames() const override { return r_.input_frames(); }
  std::size_t max_output_frames() const override { return r_.max_output_frames(); }
  std::expected<std::size_t, std::string> process(std::span<const float> in, std::span<float> out) override {
    return r_.process(in, out);
  }
  std::expected<std::size_t, std::string> process_partial(std::span<const float> chunk, std::size_t valid,
                                                          std::span<float> out) override {
    return r_.process_partial(chunk, valid, out);
  }

 private:
  resampler::SincResampler r_;
};

}  // namespace

// The ratio is output rate divided by input rate, so 0.5 halves the number of frames. A failure to
// build is returned as it is, and V3PcmProcessor::build puts its own context in front of the text.
ConverterFactory default_converter_factory() {
  return [](double ratio) -> std::expected<std::unique_ptr<ChunkConverter>, std::string> {
    auto r = resampler::make_session_resampler(ratio);
    if (!r) return std::unexpected(r.error());
    return std::make_unique<SessionConverter>(std::move(*r));
  };
}

}  // namespace sarvo::audio_v3::recording::disk_writer
