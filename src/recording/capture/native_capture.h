// Native capture sessions of the older recording path: one microphone stream at a time, its audio
// turned into 10-second canonical segments in the v2 store by a capture worker.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio_input/audio_input.h"
#include "recording/capture/data_path.h"
#include "recording/capture/stats.h"
#include "recording/storage/records.h"
#include "support/mutex.h"
#include "support/thread.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::recording::capture {

inline constexpr const char* kCapturePoisoned = "Native recording capture state lock is poisoned.";

struct NativeCaptureStartOptions {
  std::optional<std::string> device_id;
  std::optional<storage::NativeCaptureStorageOptions> storage;
  static std::expected<NativeCaptureStartOptions, std::string> from_json(const Json& j);
};

struct NativeCaptureSession {
  platform::audio_input::InputStreamPtr stream;
  NativeCaptureStreamInfo stream_info;
  std::optional<NativeCaptureStorageContext> storage;
  Thread worker;
  std::shared_ptr<CapturePipeline> pipeline;
  std::shared_ptr<NativeCaptureStats> stats;
};

// Shared state of the module; registered empty at start-up.
struct NativeCaptureManager {
  Mutex<std::optional<NativeCaptureSession>> session;
};

std::expected<Mutex<std::optional<NativeCaptureSession>>::Guard, std::string> lock_native_capture_state(
    NativeCaptureManager& manager);

std::expected<NativeCaptureStatus, std::string> native_capture_start(const app::AppHandle& app,
                                                                     NativeCaptureManager& manager,
                                                                     const NativeCaptureStartOptions& options);
std::expected<NativeCaptureStatus, std::string> native_capture_stop(const app::AppHandle& app,
                                                                    NativeCaptureManager& manager);
std::expected<NativeCaptureStatus, std::string> native_capture_status(NativeCaptureManager& manager);

NativeCaptureStatus native_capture_status_snapshot(NativeCaptureSession& session);

}  // namespace sarvo::recording::capture
