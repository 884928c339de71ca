// A bounded run of delivery passes under random faults of every kind (network cuts, timeouts,
// refusals, server errors, lost answers, revoked tokens): in the end every recording is delivered,
// nothing is lost and nothing arrives twice except where an answer was lost after the service
// had done the work.
#include <gtest/gtest.h>

#include <random>

#include "delivery/delivery_support.h"

namespace sarvo::delivery_test {
namespace {

namespace cfg = dl::config;

struct Kind {
  std::string method, path;
};
const std::vector<Kind> kRequestKinds = {
    {"POST", "/heartbeat/"}, {"GET", "/segments/status/"},  {"POST", "/stop/"},     {"POST", "/cancel/"},
    {"POST", "/upload-url/"}, {"PUT", "/__upload/"},        {"POST", "/complete/"}, {"POST", "/incidents/"},
};

class DeliveryRandomFaults : public TokenSafeTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(DeliveryRandomFaults, EverythingArrivesOnce) {
  testing::DevService svc;
  svc.sign_in(kToken);
  testing::TempDir dir;
  fs::path root = dir.path() / "v3";
  std::mt19937 rng(GetParam());
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

  // Recordings: stopped ones of 1 to 12 segments, one with capture loss, one cancelled, one still
  // recording (it stops half way through the run).
  std::vector<StoredRecording> stopped;
  for (int i = 0; i < 8; ++i) {
    std::string id = "r" + std::to_string(i);
    declare(svc, id);
    RecordingSpec spec{id, "stopped", static_cast<std::size_t>(1 + pick(12)), 2000, static_cast<std::size_t>(2 * (1 + pick(900)))};
    if (i == 1) spec.lost_buffers = 3;
    stopped.push_back(write_recording(root, spec));
  }
  declare(svc, "cancel-me");
  write_recording(root, {"cancel-me", "cancelled", 0});
  declare(svc, "live");
  auto live = write_recording(root, {"live", "recording", 5, 2000});

  auto inner = *http::make_http_client(http::ClientOptions{std::chrono::milliseconds(800)});
  auto faulty = std::make_shared<http::FaultInjectingClient>(inner);
  auto client = make_client(svc.base_url(), faulty);
  audio_v3::recording::server_disavowal::ServerDisavowal disavowal;
  dw::DeliveryPassMemory memory;

  int lost_uploads = 0, lost_confirmations = 0, revocations = 0, injected = 0;
  const int kMaxPasses = 80;
  int passes = 0;
  auto all_gone = [&] {
    for (auto& r : stopped)
      if (fs::exists(r.folder)) return false;
    return !fs::exists(root / "cancel-me") && !fs::exists(live.folder);
  };
  for (; passes < kMaxPasses && !all_gone(); ++passes) {
    if (passes == 10) {
      auto m = store::update_manifest(live.folder, "missing", [](store::RecordingManifest& m) {
        m.status = "stopped";
        return true;
      });
      ASSERT_TRUE(m.has_value());
    }
    // Faults for this pass, fewer towards the end so the run settles.
    int faults = passes < 40 ? 1 + pick(5) : 0;
    injected += faults;
    for (int f = 0; f < faults; ++f) {
      const Kind& k = kRequestKinds[pick(static_cast<int>(kRequestKinds.size()))];
      Json fault{{"method", k.method}, {"pathIncludes", k.path}};
      switch (pick(9)) {
        case 0: fault["drop"] = true; fault["count"] = 2; break;
        case 1: fault["delayMs"] = 1000; fault["drop"] = true; break;
        case 2: fault["status"] = 403; break;
        case 3: fault["status"] = 429; break;
        case 4: fault["status"] = 500 + pick(4); break;
        case 5: fault["status"] = 404; break;
        case 6:
          if (k.method == "PUT") {
            fault["status"] = 401;  // object storage: no revocation
          } else {
            fault["status"] = 401;
            ++revocations;
          }
          break;
        case 7: {
          // The service does the work, the answer is lost on the way back.
          http::FaultRule lost{k.method, k.path, 1, http::Error{http::ErrorKind::Transport, "connection reset"}, true};
          faulty->add(lost);
          fault = nullptr;
          break;
        }
        default: fault["status"] = 408; break;
      }
      if (!fault.is_null()) svc.inject(fault);
    }
    auto result = dw::delivery_engine_pass(root, client, disavowal, memory);
    ASSERT_TRUE(result.has_value()) << result.error();
    svc.clear_faults();
    faulty->clear();
    if (!cfg::credential_lease_active(*client.lease)) {
      // As the interface does after a 401: sign in again and configure a new lease.
      client = make_client(svc.base_url(), faulty);
    }
  }
  ASSERT_TRUE(all_gone()) << "not delivered within " << kMaxPasses << " passes";

  for (const auto& s : faulty->sent()) {
    if (!s.faulted) continue;
    if (s.url.find("/__upload/") != std::string::npos) ++lost_uploads;
    if (s.url.find("/complete/") != std::string::npos) ++lost_confirmations;
  }
  Json stats = control(svc, "GET", "/__control/v3/stats");
  // Only a lost answer can make the service see a request twice.
  EXPECT_LE(stats["duplicateConfirmations"].get<int>(), lost_confirmations);
  EXPECT_EQ(stats["rejectedUploads"], 0);
  int total_segments = 0;
  stopped.push_back(live);
  for (const auto& rec : stopped) {
    SCOPED_TRACE(rec.id);
    expect_delivered(svc, rec, false);
    Json s = service_recording(svc, rec.id);
    EXPECT_EQ(s["stop_segment_count"], rec.checksums.size());
    EXPECT_EQ(s["status"], "stopped");
    total_segments += static_cast<int>(rec.checksums.size());
  }
  EXPECT_EQ(stats["confirmations"], total_segments);
  EXPECT_EQ(service_recording(svc, "cancel-me")["status"], "cancelled");
  // The capture loss was reported and accepted at least once.
  bool loss_reported = false;
  Json r1 = service_recording(svc, "r1");
  for (const auto& i : r1["incidents"])
    if (i["code"] == "tauri_capture_data_loss") loss_reported = true;
  EXPECT_TRUE(loss_reported) << r1.dump();
  std::printf("random faults: %d passes, %d faults, %d revocations, %d lost answers\n", passes, injected, revocations, lost_uploads + lost_confirmations);
  RecordProperty("passes", passes);
  RecordProperty("revocations", revocations);
}

INSTANTIATE_TEST_SUITE_P(Seeds, DeliveryRandomFaults, ::testing::Values(1u, 20261215u, 4242u));

}  // namespace
}  // namespace sarvo::delivery_test
