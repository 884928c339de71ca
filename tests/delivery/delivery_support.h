// Helpers of the delivery tests: recordings written through the real store, a delivery client
// towards the development service, its control endpoints, and a fixture that checks every test's
// log for the session token.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio_v3/recording/delivery/config/credential_lease.h"
#include "audio_v3/recording/delivery/shared.h"
#include "audio_v3/recording/delivery/worker/api.h"
#include "audio_v3/recording/delivery/worker/engine.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"
#include "audio_v3/recording/storage/storage.h"
#include "platform/http/fault_client.h"
#include "platform/http/http_client.h"
#include "support/devservice.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace sarvo::delivery_test {

namespace fs = std::filesystem;
namespace store = audio_v3::recording::storage;
namespace dl = audio_v3::recording::delivery;
namespace dw = audio_v3::recording::delivery::worker;
namespace http = platform::http;

inline const std::string kToken = "sess-tok_9f8e7d6c5b4a-SECRET";
inline const std::string kInstance = "client-instance-1";

// A WAV file of `pcm_bytes` bytes of PCM (16 kHz mono 16-bit), content derived from `seed`.
inline std::vector<uint8_t> wav_bytes(std::size_t pcm_bytes, uint32_t seed) {
  std::vector<uint8_t> out(44 + pcm_bytes);
  auto put32 = [&](std::size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
  auto put16 = [&](std::size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
  std::memcpy(out.data(), "RIFF", 4);
  put32(4, static_cast<uint32_t>(36 + pcm_bytes));
  std::memcpy(out.data() + 8, "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);
  put16(22, 1);
  put32(24, 16000);
  put32(28, 32000);
  put16(32, 2);
  put16(34, 16);
  std::memcpy(out.data() + 36, "data", 4);
  put32(40, static_cast<uint32_t>(pcm_bytes));
  uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < pcm_bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[44 + i] = static_cast<uint8_t>(x);
  }
  return out;
}

inline std::string pcm_sha(const std::vector<uint8_t>& wav) {
  return dw::sha256_hex(std::string_view(reinterpret_cast<const char*>(wav.data()) + 44, wav.size() - 44));
}

struct StoredRecording {
  std::string id;
  fs::path folder;
  std::vector<std::string> checksums;  // of each segment's PCM, by index
  std::vector<std::size_t> sizes;      // PCM bytes
};

struct RecordingSpec {
  std::string id;
  std::string status = "stopped";
  std::size_t segments = 3;
  std::size_t pcm_bytes = 3200;  // per full segment
  std::size_t last_pcm_bytes = 0;  // 0: same as the others
  bool context = true;
  uint64_t lost_segments = 0;
  uint64_t lost_buffers = 0;
  std::optional<uint64_t> created_at_ms;  // default: now
};

// Writes a recording through the store as the recorder and its writer would.
inline StoredRecording write_recording(const fs::path& root, const RecordingSpec& spec) {
  StoredRecording out{spec.id, root / spec.id, {}, {}};
  {
    auto handle = store::v3_create_recording_in(root, spec.id);
    EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error());
    if (!handle) return out;
    if (spec.created_at_ms) handle->created_at_ms = *spec.created_at_ms;
    for (std::size_t i = 0; i < spec.segments; ++i) {
      std::size_t bytes = (i + 1 == spec.segments && spec.last_pcm_bytes) ? spec.last_pcm_bytes : spec.pcm_bytes;
      auto wav = wav_bytes(bytes, static_cast<uint32_t>(std::hash<std::string>{}(spec.id) + i));
      out.checksums.push_back(pcm_sha(wav));
      out.sizes.push_back(bytes);
      auto w = store::v3_write_segment_file(*handle, i, wav);
      EXPECT_TRUE(w.has_value()) << (w ? "" : w.error());
    }
    handle->lost_segment_count = spec.lost_segments;
    handle->lost_buffer_count = spec.lost_buffers;
    auto m = store::v3_write_manifest(*handle, spec.status);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
  }
  if (spec.context) {
    auto c = store::v3_write_delivery_context(out.folder, store::DeliveryContext{"session-1", kInstance});
    EXPECT_TRUE(c.has_value());
  }
  return out;
}

// Sets the manifest's modification time `ms_ago` into the past.
inline void age_manifest(const fs::path& folder, uint64_t ms_ago) {
  auto path = folder / "manifest.json";
  time_t when = time(nullptr) - static_cast<time_t>(ms_ago / 1000);
  utimbuf times{when, when};
  utime(path.c_str(), &times);
}

inline dl::DeliveryClient make_client(const std::string& base_url, std::shared_ptr<http::Client> http_client,
                                      dl::config::LeaseRef lease = nullptr, std::string version = "0.5.2") {
  if (!lease) lease = dl::config::create_credential_lease(kToken);
  return dl::DeliveryClient{base_url, std::move(version), std::move(lease), std::move(http_client)};
}

// ---- the development service's v3 control endpoints ----

inline Json control(testing::DevService& svc, const std::string& method, const std::string& path,
                    const Json& body = nullptr) {
  auto r = testing::http_request(method, svc.base_url() + path, body.is_null() ? "" : body.dump());
  EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
  if (r.body.empty()) return nullptr;
  return Json::parse(r.body);
}
inline void declare(testing::DevService& svc, const std::string& id, const std::string& status = "recording") {
  control(svc, "POST", "/__control/v3/recordings", Json{{"id", id}, {"status", status}, {"client_instance_id", kInstance}});
}
inline Json service_recording(testing::DevService& svc, const std::string& id) {
  return control(svc, "GET", "/__control/v3/recordings/" + id);
}
inline void reset_service(testing::DevService& svc) {
  control(svc, "DELETE", "/__control/v3");
  svc.clear_faults();
  testing::http_request("DELETE", svc.base_url() + "/__control/requests");
}

// Checks that the service holds every segment of `rec` exactly once, confirmed, with its checksum.
inline void expect_delivered(testing::DevService& svc, const StoredRecording& rec, bool exactly_once = true) {
  Json s = service_recording(svc, rec.id);
  ASSERT_EQ(s["segments"].size(), rec.checksums.size()) << s.dump();
  for (std::size_t i = 0; i < rec.checksums.size(); ++i) {
    const Json& seg = s["segments"][i];
    EXPECT_EQ(seg["index"], i);
    EXPECT_TRUE(seg["confirmed"].get<bool>()) << rec.id << " segment " << i;
    EXPECT_EQ(seg["uploaded_sha256"], rec.checksums[i]);
    EXPECT_EQ(seg["uploaded_size"], rec.sizes[i]);
    if (!exactly_once) continue;
    EXPECT_EQ(seg["upload_count"], 1) << rec.id << " segment " << i << " uploaded more than once";
    EXPECT_EQ(seg["confirmations"], 1) << rec.id << " segment " << i << " confirmed more than once";
  }
}

// Every test of these suites: the log, error texts and statuses never carry the token.
class TokenSafeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& r : logs_.records()) EXPECT_EQ(r.message.find(kToken), std::string::npos) << r.message;
    for (const auto& t : texts_) EXPECT_EQ(t.find(kToken), std::string::npos) << t;
  }
  // Remember a text that leaves the module (an error, a status) to check it too.
  void seen(const std::string& text) { texts_.push_back(text); }
  std::size_t logged(const std::string& text) const { return logs_.count(text); }

  testing::LogCapture logs_;
  std::vector<std::string> texts_;
};

}  // namespace sarvo::delivery_test
