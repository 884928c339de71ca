#include "audio_v3/recording/disk_writer/pcm_processor.h"

namespace sarvo::audio_v3::recording::disk_writer {

ConverterFactory default_converter_factory() {
  return [](double) -> std::expected<std::unique_ptr<ChunkConverter>, std::string> {
    return std::unexpected(std::string("no sample-rate converter in this build"));
  };
}

}  // namespace sarvo::audio_v3::recording::disk_writer
