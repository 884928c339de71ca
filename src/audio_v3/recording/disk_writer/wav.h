// The segment file's WAV layout: a 44-byte header for 16 kHz mono signed 16-bit PCM, then the
// data; all numbers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

namespace sarvo::audio_v3::recording::disk_writer {

inline constexpr std::size_t wav_header_bytes = 44;
inline constexpr uint32_t canonical_rate_hz = 16'000;
// Ten seconds of audio: 16,000 samples/s * 2 bytes = 32,000 bytes/s, and 320,000 / 32,000 = 10.
inline constexpr std::size_t segment_bytes = 320'000;

inline std::array<uint8_t, wav_header_bytes> v3_wav_header(uint64_t data_bytes) {
  std::array<uint8_t, wav_header_bytes> h{};
  // Shifting byte by byte gives little-endian output on any host: 16,000 is 0x3E80 and is stored
  // as 80 3E 00 00.
  auto put4 = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  auto put2 = [&](std::size_t at, uint16_t v) {
    h[at] = static_cast<uint8_t>(v);
    h[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  auto tag = [&](std::size_t at, const char* t) {
    for (int i = 0; i < 4; ++i) h[at + i] = static_cast<uint8_t>(t[i]);
  };
  constexpr uint64_t u32max = std::numeric_limits<uint32_t>::max();
  tag(0, "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file, so it is the data plus 44 - 8 = 36: a
  // full segment gives 320,036. A sum too large for 32 bits is stored as the largest value.
  put4(4, static_cast<uint32_t>(data_bytes + 36 > u32max ? u32max : data_bytes + 36));
  tag(8, "WAVE");
  tag(12, "fmt ");
  put4(16, 16);
  put2(20, 1);
  put2(22, 1);
  put4(24, canonical_rate_hz);
  put4(28, canonical_rate_hz * 2);
  put2(32, 2);
  put2(34, 16);
  tag(36, "data");
  put4(40, static_cast<uint32_t>(data_bytes & 0xffffffffu));
  return h;
}

inline std::vector<uint8_t> v3_wav_file_bytes(std::span<const uint8_t> pcm) {
  std::vector<uint8_t> file(wav_header_bytes + pcm.size());
  auto header = v3_wav_header(pcm.size());
  std::memcpy(file.data(), header.data(), wav_header_bytes);
  // An empty span may carry a null pointer, which memcpy must not get even for zero bytes; the
  // result is then the header alone.
  if (!pcm.empty()) std::memcpy(file.data() + wav_header_bytes, pcm.data(), pcm.size());
  return file;
}

}  // namespace sarvo::audio_v3::recording::disk_writer
