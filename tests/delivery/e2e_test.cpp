// Record, then deliver: the session writer writes a recording into the store, the interface's
// commands configure delivery and start the worker, and the recording reaches the development
// service on 127.0.0.1 through real HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "audio_v3/recording/disk_writer/disk_writer.h"
#include "audio_v3/recording/writer_support.h"
#include "delivery/delivery_support.h"
#include "support/app_fixture.h"

namespace sarvo::delivery_test {
namespace {

using namespace std::chrono_literals;
namespace dwr = audio_v3::recording::disk_writer;

// What the recorder does for one session: create the recording, run its writer thread on the
// samples, end it ("stopped" manifest).
StoredRecording record(const app::AppHandle& app, const std::string& id, const std::vector<float>& samples) {
  auto handle = store::v3_create_recording(app, id);
  EXPECT_TRUE(handle.has_value()) << (handle ? "" : handle.error());
  auto pipe = std::make_shared<dwr::SamplePipe>();
  dwr::CallbackEnds callback(pipe);
  auto shared = std::make_shared<dwr::WriterShared>();
  auto thread = Thread::spawn(dwr::writer_thread_name, [h = *handle, pipe, shared]() mutable {
    dwr::v3_session_writer_run(std::move(h), 16'000, dwr::WriterEnds(pipe), shared, dwr::default_converter_factory());
  });
  EXPECT_TRUE(thread.has_value());
  audio_v3::recording::testing::feed(*pipe, samples);
  callback.release();
  thread->join();
  EXPECT_TRUE(shared->finalized.load());

  StoredRecording out{id, handle->directory, {}, {}};
  auto files = store::v3_list_segment_files(out.folder);
  EXPECT_TRUE(files.has_value()) << (files ? "" : files.error());
  for (const auto& f : files.value_or(std::vector<store::SegmentFile>{})) {
    auto wav = store::v3_read_segment(out.folder, f.index);
    EXPECT_TRUE(wav.has_value()) << (wav ? "" : wav.error());
    if (!wav) continue;
    out.checksums.push_back(pcm_sha(*wav));
    out.sizes.push_back(wav->size() - 44);
  }
  return out;
}

class DeliveryEndToEnd : public TokenSafeTest {
 protected:
  Json run(const std::string& name, Json payload = Json::object()) {
    auto r = testing::call(table_, fx_.runtime, fx_.request(name, std::move(payload)));
    Json out = r ? std::get<Json>(*r) : r.error();
    seen(out.dump());
    EXPECT_TRUE(r.has_value()) << name << ": " << out.dump();
    return out;
  }
  template <class F>
  bool wait_until(F&& f, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  testing::DevService svc_;
  testing::AppFixture fx_;
  app::CommandTable table_ = app::build_app_command_table();
};

TEST_F(DeliveryEndToEnd, RecordThenDeliver) {
  // 25 seconds of a 440 Hz tone: three segments of 10, 10 and 5 seconds.
  std::vector<float> tone(25 * 16'000);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.4f * std::sin(2.0 * M_PI * 440.0 * i / 16'000.0);

  // The interface declares the recording to the service, then sets its delivery context.
  control(svc_, "POST", "/__control/v3/auth", Json{{"tokens", {kToken}}});
  auto http_client = *http::make_http_client();
  auto declared = http_client->send(http::Request{
      "POST", svc_.base_url() + "/api/v3/sessions/session-1/recordings/",
      {{"content-type", "application/json"}, {"x-session-token", kToken}},
      Json{{"recording_uuid", "rec-e2e"}, {"client_instance_id", kInstance}}.dump()});
  ASSERT_TRUE(declared.has_value());
  ASSERT_EQ(declared->status, 201);
  run("audio_v3_recording_set_delivery_context",
      Json{{"options", {{"recording_id", "rec-e2e"}, {"session_uuid", "session-1"}, {"client_instance_id", kInstance}}}});
  auto rec = record(fx_.app, "rec-e2e", tone);
  ASSERT_EQ(rec.sizes, (std::vector<std::size_t>{320'000, 320'000, 160'000}));

  run("audio_v3_delivery_configure",
      Json{{"config", {{"api_base_url", svc_.base_url() + "/"}, {"session_token", kToken}, {"desktop_version", "0.5.2"}}}});
  Json started = run("audio_v3_delivery_worker_start");
  EXPECT_EQ(started["active"], true);

  ASSERT_TRUE(wait_until([&] { return !fs::exists(rec.folder); }, 15s)) << "the recording was not delivered";
  expect_delivered(svc_, rec);
  Json service = service_recording(svc_, "rec-e2e");
  EXPECT_EQ(service["stop_segment_count"], 3);
  EXPECT_EQ(service["stop_declarations"], 1);
  EXPECT_EQ(service["status"], "stopped");
  EXPECT_FALSE(service["audio_segments_closed_at"].is_null());
  EXPECT_TRUE(service["incidents"].empty());

  Json status = run("audio_v3_delivery_worker_status");
  EXPECT_EQ(status["active"], true);
  EXPECT_TRUE(status["last_error"].is_null());
  ASSERT_TRUE(status["last_result"].is_object());
  Json stopped = run("audio_v3_delivery_worker_stop");
  EXPECT_TRUE(stopped["stop_requested"] == true || stopped["active"] == false);
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_delivery_worker_status")["active"] == false; }, 5s));
  EXPECT_EQ(run("audio_v3_delivery_status")["configured"], true);
}

// A 401 from the service (the token was withdrawn) revokes the lease: the configuration reports
// unconfigured, the worker says so, and the recording stays on disk untouched until a new token.
TEST_F(DeliveryEndToEnd, RevokedTokenStopsDeliveryUntilReconfigured) {
  (*fx_.states.find<dw::DeliveryWorkerManager>()->control.lock())->timing =
      dw::DeliveryWorkerTiming{100ms, 200ms, 100ms, 400ms};
  control(svc_, "POST", "/__control/v3/auth", Json{{"tokens", Json::array()}});  // nobody is accepted
  control(svc_, "POST", "/__control/v3/recordings", Json{{"id", "rec-401"}, {"client_instance_id", kInstance}});
  auto root = *store::v3_storage_root(fx_.app);
  auto rec = write_recording(root, {"rec-401", "stopped", 2});
  run("audio_v3_delivery_configure",
      Json{{"config", {{"api_base_url", svc_.base_url()}, {"session_token", kToken}, {"desktop_version", "0.5.2"}}}});
  run("audio_v3_delivery_worker_start");
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_delivery_status")["configured"] == false; }, 5s));
  ASSERT_TRUE(wait_until([&] {
    return run("audio_v3_delivery_worker_status")["last_error"] == Json("Native delivery is not configured.");
  }, 10s));
  EXPECT_EQ(store::v3_list_segment_files(rec.folder)->size(), 2u);
  EXPECT_EQ((*store::v3_read_manifest(rec.folder))->status, "stopped");

  control(svc_, "POST", "/__control/v3/auth", Json{{"tokens", {kToken + "-new"}}});
  run("audio_v3_delivery_configure",
      Json{{"config", {{"api_base_url", svc_.base_url()}, {"session_token", kToken + "-new"}, {"desktop_version", "0.5.2"}}}});
  ASSERT_TRUE(wait_until([&] { return !fs::exists(rec.folder); }, 20s));
  expect_delivered(svc_, rec);
  run("audio_v3_delivery_worker_stop");
  ASSERT_TRUE(wait_until([&] { return run("audio_v3_delivery_worker_status")["active"] == false; }, 5s));
}

}  // namespace
}  // namespace sarvo::delivery_test
