// A session recorded with the data folder on a small file system that it fills: the writer loses
// the segments it cannot write and says so in the level reply, goes on when space comes back, and
// the delivery worker still finishes the recording at the development service with exactly the
// segments that were written and the loss reported; the local folder goes and the stop is not
// declared again.
//
// The file system is a 20 MB tmpfs in a mount namespace of the test's own: the test runs itself
// again under `unshare --mount --pid`, and that second run mounts it over its data folder. The
// mount and every process of the second run end with it. Without root (or where namespaces are
// refused) the test skips and says why.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "app/command_table.h"
#include "audio_v3/recording/delivery/worker/worker.h"
#include "audio_v3/recording/disk_writer/disk_writer.h"
#include "audio_v3/recording/recorder/recorder.h"
#include "audio_v3/recording/writer_support.h"
#include "delivery/delivery_support.h"
#include "platform/audio_input/fake_audio.h"
#include "support/app_fixture.h"
#include "support/process.h"

namespace sarvo::delivery_test {
namespace {

using namespace std::chrono_literals;
namespace dwr = audio_v3::recording::disk_writer;
namespace ai = platform::audio_input;

constexpr const char* kInnerRun = "SARVO_FULL_DISK_INNER_RUN";
constexpr const char* kSkipMark = "full-disk test cannot run: ";
constexpr std::size_t kSegmentSamples = 160'000;

// Fills the file system that holds `path` with one file, to the last byte it takes.
bool fill_up(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20, 'x');
  for (std::size_t size : {std::size_t(1) << 20, std::size_t(4096), std::size_t(1)}) {
    for (;;) {
      ssize_t n = ::write(fd, block.data(), size);
      if (n <= 0) break;
    }
  }
  bool full = errno == ENOSPC;
  ::close(fd);
  return full;
}

class FullDisk : public TokenSafeTest {
 public:
  Json run(const std::string& name, Json payload = Json::object()) {
    auto r = testing::call(table_, fx_->runtime, fx_->request(name, std::move(payload)));
    Json out = r ? std::get<Json>(*r) : r.error();
    seen(out.dump());
    EXPECT_TRUE(r.has_value()) << name << ": " << out.dump();
    return out;
  }
  Json api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto r = testing::http_request(method, svc_->base_url() + path, body.is_null() ? "" : body.dump(), "application/json",
                                   {"x-session-token: " + kToken});
    EXPECT_TRUE(r.status >= 200 && r.status < 300) << method << " " << path << ": " << r.status << " " << r.body;
    return r.body.empty() ? Json(nullptr) : Json::parse(r.body);
  }

 protected:
  std::unique_ptr<testing::DevService> svc_;
  std::unique_ptr<testing::AppFixture> fx_;
  app::CommandTable table_ = app::build_app_command_table();
};

// The second run, inside the namespace: the recording itself.
void record_onto_a_small_disk(FullDisk& t, testing::AppFixture& fx, testing::DevService& svc);

TEST_F(FullDisk, RecordingThatFillsTheDiskFinishesWithWhatWasWritten) {
  if (std::getenv(kInnerRun)) {
    svc_ = std::make_unique<testing::DevService>();
    svc_->sign_in(kToken);
    fx_ = std::make_unique<testing::AppFixture>();
    fs::path data = fx_->dir.path() / "data";
    fs::create_directories(data);
    if (::mount("tmpfs", data.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=20m,mode=0700") != 0) {
      std::printf("%smount -t tmpfs: %s\n", kSkipMark, std::strerror(errno));
      GTEST_SKIP() << "mount -t tmpfs: " << std::strerror(errno);
    }
    struct statfs fs_info{};
    ASSERT_EQ(::statfs(data.c_str(), &fs_info), 0);
    ASSERT_LE(static_cast<uint64_t>(fs_info.f_blocks) * fs_info.f_bsize, 21u << 20) << "not the small file system";
    record_onto_a_small_disk(*this, *fx_, *svc_);
    // Off the data folder before the fixture removes it (the namespace's end would drop the file
    // system anyway, but the folder under it is the machine's).
    EXPECT_EQ(::umount2(data.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    fx_.reset();
    return;
  }

  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  if (!testing::have_program("unshare")) GTEST_SKIP() << "unshare is not installed";
  testing::TempDir out;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // --pid with --kill-child: when this run ends or gives up, the second run and everything it
  // started (the service) end too, and the mount namespace with its file system goes with them.
  testing::ChildProcess inner({"unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--kill-child",
                               fs::read_symlink("/proc/self/exe").string(), filter, "--gtest_color=no"},
                              {{kInnerRun, "1"}}, out.path() / "inner.log");
  auto status = inner.wait_for(240s);
  if (!status) inner.kill(SIGKILL);
  std::string log = inner.output();
  if (auto at = log.find(kSkipMark); at != std::string::npos)
    GTEST_SKIP() << log.substr(at + std::strlen(kSkipMark), log.find('\n', at) - at - std::strlen(kSkipMark));
  if (log.find("[ RUN      ]") == std::string::npos)
    GTEST_SKIP() << "cannot enter a mount namespace of its own: " << log;
  ASSERT_TRUE(status.has_value()) << "the recording on the small disk did not end within 240 s:\n" << log;
  EXPECT_TRUE(*status == 0 && log.find("[  PASSED  ] 1 test") != std::string::npos)
      << "the run on the small disk ended with " << *status << ":\n" << log;
}

void record_onto_a_small_disk(FullDisk& t, testing::AppFixture& fx, testing::DevService& svc) {
  auto host = std::make_shared<ai::fake::FakeHost>();
  host->add_device({.endpoint = "mic", .name = "Mic", .default_config = {1, 16'000, ai::SampleFormat::F32}});
  host->set_default("mic");
  ai::ScopedHost installed(host);
  auto& recorder = *fx.states.find<audio_v3::recording::recorder::V3RecorderManager>();
  (*fx.states.find<dw::DeliveryWorkerManager>()->control.lock())->timing =
      dw::DeliveryWorkerTiming{100ms, 200ms, 100ms, 400ms};
  const fs::path data = fx.dir.path() / "data";
  const std::string id = "rec-full-disk";

  // A session of the workspace, the worker delivering, a recording declared in that session.
  Json patient = t.api("POST", "/api/patients/", {{"first_name", "Noé"}, {"last_name", "Garnier"}});
  std::string session = t.api("POST", "/api/v3/sessions/", {{"patient_uuid", patient.at("uuid")}}).at("uuid");
  t.run("audio_v3_delivery_configure",
        Json{{"config", {{"api_base_url", svc.base_url()}, {"session_token", kToken}, {"desktop_version", "0.5.2"}}}});
  ASSERT_EQ(t.run("audio_v3_delivery_worker_start")["active"], true);
  ASSERT_EQ(t.run("audio_v3_recorder_start", Json{{"options", {{"recording_id", id}}}})["active"], true);
  t.api("POST", "/api/v3/sessions/" + session + "/recordings/", {{"recording_uuid", id}, {"client_instance_id", kInstance}});
  t.run("audio_v3_recording_set_delivery_context",
        Json{{"options", {{"recording_id", id}, {"session_uuid", session}, {"client_instance_id", kInstance}}}});

  // 16.5 segments of a 440 Hz tone, louder with every segment so that each one's PCM is its own:
  // eight, four while the disk is full, four and a half after.
  std::vector<float> tone(16 * kSegmentSamples + kSegmentSamples / 2);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = (0.2f + 0.02f * static_cast<float>(i / kSegmentSamples)) *
              static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16'000.0));
  auto stream = host->wait_for_stream("mic", 2s);
  ASSERT_TRUE(stream);
  dwr::SamplePipe* pipe = nullptr;
  const dwr::WriterShared* shared = nullptr;
  {
    auto slot = recorder.slot.lock();
    pipe = (**slot)->pipe.get();
    shared = (**slot)->writer_shared.get();
  }
  auto feed = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += 1'600) {
      audio_v3::recording::testing::wait_drained(*pipe, shared);
      ASSERT_TRUE(stream->push(std::span<const float>(tone.data() + at, std::min<std::size_t>(1'600, to - at))));
    }
    audio_v3::recording::testing::wait_drained(*pipe, shared);
  };
  auto local_segments = [&] { return store::v3_list_segment_files(data / "recording-audio" / "v3" / id).value_or(std::vector<store::SegmentFile>{}); };

  feed(0, 8 * kSegmentSamples);
  // The worker has delivered and removed them, so nothing it does frees space from here on.
  ASSERT_TRUE(testing::eventually([&] { return service_recording(svc, id)["confirmed_segment_indexes"].size() == 8 &&
                                               local_segments().empty(); }, 20s));
  const fs::path filler = data / "filler";
  ASSERT_TRUE(fill_up(filler)) << std::strerror(errno);
  feed(8 * kSegmentSamples, 12 * kSegmentSamples);
  Json level = t.run("audio_v3_recorder_level");
  EXPECT_EQ(level["active"], true);
  EXPECT_EQ(level["storage_failing"], true) << "the page says: Audio can no longer be written to disk";
  EXPECT_TRUE(local_segments().empty());

  // Space comes back; the recording goes on and is stopped.
  fs::remove(filler);
  feed(12 * kSegmentSamples, tone.size());
  EXPECT_EQ(t.run("audio_v3_recorder_level")["storage_failing"], false);
  fs::path folder = t.run("audio_v3_recorder_stop").get<std::string>();
  ASSERT_TRUE(testing::eventually([&] { return !fs::exists(folder); }, 30s))
      << "the recording did not finish: " << service_recording(svc, id).dump();

  // The service holds exactly what was written: 0-7 and 12-16, each once with the tone's PCM.
  Json service = service_recording(svc, id);
  std::vector<uint64_t> written{0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16};
  EXPECT_EQ(service["status"], "stopped");
  EXPECT_FALSE(service["audio_segments_closed_at"].is_null());
  EXPECT_EQ(service["confirmed_segment_indexes"], Json(written));
  EXPECT_EQ(service["stop_segment_count"], written.size());
  ASSERT_EQ(service["segments"].size(), written.size());
  for (const Json& seg : service["segments"]) {
    std::size_t index = seg["index"].get<std::size_t>();
    std::string pcm;
    for (std::size_t i = index * kSegmentSamples; i < std::min(tone.size(), (index + 1) * kSegmentSamples); ++i) {
      int16_t v = dwr::v3_quantize_sample(tone[i]);
      pcm.append(reinterpret_cast<const char*>(&v), 2);
    }
    EXPECT_EQ(seg["uploaded_sha256"], dw::sha256_hex(pcm)) << "segment " << index;
    EXPECT_EQ(seg["upload_count"], 1) << "segment " << index;
  }
  ASSERT_EQ(service["incidents"].size(), 1u) << service["incidents"].dump();
  EXPECT_EQ(service["incidents"][0]["code"], "tauri_capture_data_loss");
  EXPECT_EQ(service["incidents"][0]["details"], (Json{{"lost_buffer_count", "0"}, {"lost_segment_count", "4"}}));

  // Passes go on with nothing to declare; the session lists the capture as partial.
  const int declared = service["stop_declarations"].get<int>();
  EXPECT_EQ(declared, 1);
  ASSERT_TRUE(testing::eventually([&] {
    Json last = t.run("audio_v3_delivery_worker_status")["last_result"];
    return last.is_object() && last["scanned_recording_count"] == 0;
  }, 10s));
  std::this_thread::sleep_for(1s);  // passes at least every 200 ms
  EXPECT_EQ(service_recording(svc, id)["stop_declarations"], declared);
  Json rows = t.api("GET", "/api/v3/sessions/" + session + "/")["recordings"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "finalized");
  EXPECT_EQ(rows[0]["audio_completeness"], "partial");

  t.run("audio_v3_delivery_worker_stop");
  ASSERT_TRUE(testing::eventually([&] { return t.run("audio_v3_delivery_worker_status")["active"] == false; }, 5s));
}

}  // namespace
}  // namespace sarvo::delivery_test
