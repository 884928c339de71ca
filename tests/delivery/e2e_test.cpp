// Record, then deliver: the interface's commands configure delivery, start the worker and record
// a session through the real recorder on the in-process audio host; the worker delivers it to the
// development service on 127.0.0.1 through real HTTP, while it is recorded and after its stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "audio_v3/recording/disk_writer/disk_writer.h"
#include "audio_v3/recording/recorder/recorder.h"
#include "audio_v3/recording/writer_support.h"
#include "platform/audio_input/fake_audio.h"
#include "delivery/delivery_support.h"
#include "support/app_fixture.h"

namespace sarvo::delivery_test {
namespace {

using namespace std::chrono_literals;
namespace dwr = audio_v3::recording::disk_writer;
namespace ai = platform::audio_input;

// Exercises delivery from the command table down to real requests: commands go in through run(),
// the worker acts on its own thread, and the tests watch the disk, the status replies and the
// service's records until the result shows. Each test shortens the worker's timing before it
// starts the worker, since its results are awaited within a few seconds. Each test ends by asking
// the worker to stop and polling until it reports inactive, so no pass is left running while the
// fixture is torn down.
class DeliveryEndToEnd : public TokenSafeTest {
 protected:
  // Returns the reply, or the error as JSON when the command fails. A failure is recorded without
  // ending the test, so a poll that calls run() fails the test if a single one of its calls fails.
  // The text goes to seen() before the check, errors included.
  Json run(const std::string& name, Json payload = Json::object()) {
    auto r = testing::call(table_, fx_.runtime, fx_.request(name, std::move(payload)));
    Json out = r ? std::get<Json>(*r) : r.error();
    seen(out.dump());
    EXPECT_TRUE(r.has_value()) << name << ": " << out.dump();
    return out;
  }
  // Polls because the worker gives the test no signal. The condition runs many times, so it must
  // bear repetition.
  template <class F>
  bool wait_until(F&& f, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline: a condition that came true during the final 20 ms sleep
    // still counts, and a limit of zero still tests once.
    return f();
  }

  // The token is accepted before each test body runs; the test of the revoked token undoes this
  // first.
  void SetUp() override { svc_.sign_in(kToken); }

  // Declared ahead of the app fixture and therefore destroyed after it, so the service still
  // answers while the application side is taken down.
  testing::DevService svc_;
  testing::AppFixture fx_;
  app::CommandTable table_ = app::build_app_command_table();
};

TEST_F(DeliveryEndToEnd, RecordThenDeliver) {
  auto host = std::make_shared<ai::fake::FakeHost>();
  // The device runs at 16 kHz, the rate of the tone below. The expected checksums are computed
  // from the tone's samples directly, so a device at another rate would no longer match them.
  host->add_device({.endpoint = "mic", .name = "Mic", .default_config = {1, 16'000, ai::SampleFormat::F32}});
  host->set_default("mic");
  // Must be in place before the recorder starts, because the start looks for its microphone on the
  // installed host.
  ai::ScopedHost installed(host);
  auto& recorder = *fx_.states.find<audio_v3::recording::recorder::V3RecorderManager>();
  (*fx_.states.find<dw::DeliveryWorkerManager>()->control.lock())->timing =
      dw::DeliveryWorkerTiming{100ms, 200ms, 100ms, 400ms};

  // Signed in: the interface configures delivery and starts the worker.
  run("audio_v3_delivery_configure",
      Json{{"config", {{"api_base_url", svc_.base_url() + "/"}, {"session_token", kToken}, {"desktop_version", "0.5.2"}}}});
  EXPECT_EQ(run("audio_v3_delivery_worker_start")["active"], true);

  // It starts a recording, declares it to the service and sets its delivery context.
  EXPECT_EQ(run("audio_v3_recorder_start", Json{{"options", {{"recording_id", "rec-e2e"}}}})["active"], true);
  auto http_client = *http::make_http_client();
  // Sent with a client of its own, not through a command. The id and the client instance must be
  // the ones that the delivery context gets below, or the worker's requests would name another
  // recording.
  auto declared = http_client->send(http::Request{
      "POST", svc_.base_url() + "/api/v3/sessions/session-1/recordings/",
      {{"content-type", "application/json"}, {"x-session-token", kToken}},
      Json{{"recording_uuid", "rec-e2e"}, {"client_instance_id", kInstance}}.dump()});
  ASSERT_TRUE(declared.has_value());
  ASSERT_EQ(declared->status, 201);
  run("audio_v3_recording_set_delivery_context",
      Json{{"options", {{"recording_id", "rec-e2e"}, {"session_uuid", "session-1"}, {"client_instance_id", kInstance}}}});

  // 25 seconds of a 440 Hz tone from the microphone: three segments of 10, 10 and 5 seconds.
  std::vector<float> tone(25 * 16'000);
  // A peak of 0.4 stays well inside the range of -1 to 1, so no sample is clipped.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 16'000.0));
  auto stream = host->wait_for_stream("mic", 2s);
  ASSERT_TRUE(stream);
  // The lock on the slot ends with the lambda, so the raw pointers hold only while this session
  // stays in the recorder. They are used up to the last drain before the stop and not after it.
  auto session_pipe = [&]() -> std::pair<dwr::SamplePipe*, const dwr::WriterShared*> {
    auto slot = recorder.slot.lock();
    return {(**slot)->pipe.get(), (**slot)->writer_shared.get()};
  };
  auto [pipe, shared] = session_pipe();
  for (std::size_t at = 0; at < tone.size(); at += 1'600) {
    // The loop pushes faster than real time. Waiting for the pipe to empty first keeps it from
    // overflowing; a lost buffer would shift the samples and change the checksums.
    audio_v3::recording::testing::wait_drained(*pipe, shared);
    ASSERT_TRUE(stream->push(std::span<const float>(tone.data() + at, std::min<std::size_t>(1'600, tone.size() - at))));
    // 240,000 is a multiple of 1,600, so the loop does hit it. By then 241,600 samples are in: the
    // first segment ended at 160,000, the second is still open until 320,000.
    if (at == 15 * 16'000) {
      // Mid-recording the worker has heartbeated and delivered the first finished segment.
      ASSERT_TRUE(wait_until([&] { return service_recording(svc_, "rec-e2e")["confirmed_segment_indexes"].size() >= 1; }, 10s));
      EXPECT_GE(service_recording(svc_, "rec-e2e")["heartbeats"].get<int>(), 1);
    }
  }
  audio_v3::recording::testing::wait_drained(*pipe, shared);
  Json level = run("audio_v3_recorder_level");
  EXPECT_EQ(level["server_invalidated"], false);
  std::string folder = run("audio_v3_recorder_stop").get<std::string>();

  // What the service must hold: the tone as 16-bit PCM, cut at 160,000 samples.
  StoredRecording rec{"rec-e2e", folder, {}, {}};
  // Starts at 0, 160,000 and 320,000. The last round has 80,000 samples left, which is 160,000
  // bytes. Samples go through the writer's own quantizer, so this checks cutting and transport,
  // not the rounding itself.
  for (std::size_t start = 0; start < tone.size(); start += 160'000) {
    std::string pcm;
    for (std::size_t i = start; i < std::min(tone.size(), start + 160'000); ++i) {
      int16_t v = dwr::v3_quantize_sample(tone[i]);
      pcm.append(reinterpret_cast<const char*>(&v), 2);
    }
    rec.checksums.push_back(dw::sha256_hex(pcm));
    rec.sizes.push_back(pcm.size());
  }
  // Checks the expectation itself before it is compared with the service: 160,000 samples of two
  // bytes make 320,000.
  ASSERT_EQ(rec.sizes, (std::vector<std::size_t>{320'000, 320'000, 160'000}));

  // The folder goes last, so its absence tells that the service's record is complete and can be
  // compared.
  ASSERT_TRUE(wait_until([&] { return !fs::exists(rec.folder); }, 15s)) << "the recording was not delivered";
  expect_delivered(svc_, rec);
  Json service = service_recording(svc_, "rec-e2e");
  EXPECT_EQ(service["stop_segment_count"], 3);
  // Several passes have run since the stop, yet it was declared once.
  EXPECT_EQ(service["stop_declarations"], 1);
  EXPECT_EQ(service["status"], "stopped");
  EXPECT_FALSE(service["audio_segments_closed_at"].is_null());
  EXPECT_TRUE(service["incidents"].empty());

  Json status = run("audio_v3_delivery_worker_status");
  EXPECT_EQ(status["active"], true);
  EXPECT_TRUE(status["last_error"].is_null());
  ASSERT_TRUE(status["last_result"].is_object());
  Json stopped = run("audio_v3_delivery_worker_stop");
  // The reply may be given while the worker still runs or after it has ended, so either form is
  // accepted and the end itself is polled for.
  EXPECT_TRUE(stopped["stop_requested"] == true || stopped["active"] == false);
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_delivery_worker_status")["active"] == false; }, 5s));
  // Stopping the worker leaves the configuration in place.
  EXPECT_EQ(run("audio_v3_delivery_status")["configured"], true);
}

// A 401 from the service (the token was withdrawn) revokes the lease: the configuration reports
// unconfigured, the worker says so, and the recording stays on disk untouched until a new token.
TEST_F(DeliveryEndToEnd, RevokedTokenStopsDeliveryUntilReconfigured) {
  (*fx_.states.find<dw::DeliveryWorkerManager>()->control.lock())->timing =
      dw::DeliveryWorkerTiming{100ms, 200ms, 100ms, 400ms};
  svc_.end_sessions();  // nobody is accepted
  // Created through the control endpoint, as no session token is accepted at this point.
  control(svc_, "POST", "/__control/v3/recordings", Json{{"id", "rec-401"}, {"client_instance_id", kInstance}});
  // The application's own storage root, so the worker started by the command finds this recording
  // there.
  auto root = *store::v3_storage_root(fx_.app);
  auto rec = write_recording(root, {"rec-401", "stopped", 2});
  run("audio_v3_delivery_configure",
      Json{{"config", {{"api_base_url", svc_.base_url()}, {"session_token", kToken}, {"desktop_version", "0.5.2"}}}});
  run("audio_v3_delivery_worker_start");
  // No command changes the configuration in between; it turns unconfigured through the worker's
  // own request being answered with 401.
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_delivery_status")["configured"] == false; }, 5s));
  ASSERT_TRUE(wait_until([&] {
    return run("audio_v3_delivery_worker_status")["last_error"] == Json("Native delivery is not configured.");
  }, 10s));
  EXPECT_EQ(store::v3_list_segment_files(rec.folder)->size(), 2u);
  EXPECT_EQ((*store::v3_read_manifest(rec.folder))->status, "stopped");

  svc_.sign_in(kToken + "-new");
  // The worker is not started again: the new configuration alone is enough for the running one to
  // resume.
  run("audio_v3_delivery_configure",
      Json{{"config", {{"api_base_url", svc_.base_url()}, {"session_token", kToken + "-new"}, {"desktop_version", "0.5.2"}}}});
  ASSERT_TRUE(wait_until([&] { return !fs::exists(rec.folder); }, 20s));
  expect_delivered(svc_, rec);
  run("audio_v3_delivery_worker_stop");
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_delivery_worker_status")["active"] == false; }, 5s));
}

// The service disowns a recording while it runs: the next level reply says so; the user cancels,
// and the worker settles the cancellation and removes the folder.
TEST_F(DeliveryEndToEnd, DisownedThenCancelled) {
  auto host = std::make_shared<ai::fake::FakeHost>();
  host->add_device({.endpoint = "mic", .name = "Mic", .default_config = {1, 16'000, ai::SampleFormat::F32}});
  host->set_default("mic");
  ai::ScopedHost installed(host);
  (*fx_.states.find<dw::DeliveryWorkerManager>()->control.lock())->timing =
      dw::DeliveryWorkerTiming{100ms, 200ms, 100ms, 400ms};
  control(svc_, "POST", "/__control/v3/recordings", Json{{"id", "rec-gone"}, {"client_instance_id", kInstance}});
  run("audio_v3_recorder_start", Json{{"options", {{"recording_id", "rec-gone"}}}});
  run("audio_v3_recording_set_delivery_context",
      Json{{"options", {{"recording_id", "rec-gone"}, {"session_uuid", "s"}, {"client_instance_id", kInstance}}}});
  // Set before the worker starts, so the first heartbeat already learns of it.
  control(svc_, "POST", "/__control/v3/recordings/rec-gone/status", Json{{"status", "superseded"}});
  run("audio_v3_delivery_configure",
      Json{{"config", {{"api_base_url", svc_.base_url()}, {"session_token", kToken}, {"desktop_version", "0.5.2"}}}});
  run("audio_v3_delivery_worker_start");
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_recorder_level")["server_invalidated"] == true; }, 5s));
  Json incidents = service_recording(svc_, "rec-gone")["incidents"];
  // Exactly one report, although the worker may have made several passes by now.
  ASSERT_EQ(incidents.size(), 1u);
  EXPECT_EQ(incidents[0]["code"], "tauri_server_invalidated_recording");
  EXPECT_EQ(incidents[0]["details"]["server_status"], "superseded");

  // The cancel command returns the folder while the removal is left to the worker, hence the wait.
  std::string folder = run("audio_v3_recorder_cancel").get<std::string>();
  ASSERT_TRUE(wait_until([&] { return !fs::exists(folder); }, 5s));
  EXPECT_EQ(service_recording(svc_, "rec-gone")["cancellations"], 1);
  run("audio_v3_delivery_worker_stop");
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_delivery_worker_status")["active"] == false; }, 5s));
}

}  // namespace
}  // namespace sarvo::delivery_test
