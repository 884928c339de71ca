// The native sync worker: one background thread "sarvo-native-recording-sync" that runs sync
// passes over the v2 store again and again, pausing by what the last pass found, until told to
// stop; and the one-shot flush that runs a pass inside a command call.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "audio_v3/recording/delivery/shared.h"
#include "recording/sync_config/sync_config.h"
#include "recording/sync_worker/client.h"
#include "recording/sync_worker/pass.h"
#include "support/json.h"
#include "support/backoff.h"
#include "support/mutex.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::recording::sync_worker {

inline constexpr const char* kWorkerThreadName = "sarvo-native-recording-sync";
inline constexpr const char* kWorkerStatePoisoned = "Native recording sync worker state lock is poisoned.";
inline constexpr const char* kWorkerControlPoisoned = "Native recording sync worker control lock is poisoned.";
inline constexpr const char* kRetryablePending = "Native recording sync has retryable pending errors.";

using NativeRecordingSyncWorkerStatus = audio_v3::recording::delivery::WorkerStatus<NativeRecordingSyncPassResult>;
using WorkerControl = audio_v3::recording::delivery::WorkerControl;

// The pauses of the loop. The defaults are the product's; tests shorten them.
struct SyncWorkerTimings {
  std::chrono::milliseconds busy_wait{2'000};           // after a pass that moved something
  std::chrono::milliseconds idle_wait{5'000};           // after a pass with nothing to do
  std::chrono::milliseconds not_configured_wait{5'000};
  std::chrono::milliseconds backoff_initial = Backoff::default_initial;
  std::chrono::milliseconds backoff_ceiling = Backoff::default_ceiling;
};

using ClientFactory =
    std::function<NativeSyncResult<NativeSyncClient>(const sync_config::NativeRecordingSyncConfig& snapshot)>;

// Shared state of the module; registered empty at start-up.
struct NativeRecordingSyncWorkerManager {
  std::shared_ptr<Mutex<NativeRecordingSyncWorkerStatus>> status =
      std::make_shared<Mutex<NativeRecordingSyncWorkerStatus>>();
  Mutex<WorkerControl> control;
  // Fixed before the first start.
  SyncWorkerTimings timings{};
  ClientFactory client_factory{};  // empty: build_native_sync_client
};

std::expected<NativeRecordingSyncWorkerStatus, std::string> native_sync_worker_start(
    const app::AppHandle& app, NativeRecordingSyncWorkerManager& worker,
    sync_config::NativeRecordingSyncConfigManager& config);
std::expected<NativeRecordingSyncWorkerStatus, std::string> native_sync_worker_stop(
    NativeRecordingSyncWorkerManager& worker);
std::expected<NativeRecordingSyncWorkerStatus, std::string> native_sync_worker_status(
    NativeRecordingSyncWorkerManager& worker);
std::expected<NativeRecordingSyncPassResult, std::string> native_sync_flush_once(
    const app::AppHandle& app, sync_config::NativeRecordingSyncConfigManager& config);

// Takes the status lock and records a failed cycle: last_run now, last_error, next retry after
// `delay`. A poisoned lock drops the message.
void native_sync_record_failure(Mutex<NativeRecordingSyncWorkerStatus>& status, const std::string& message,
                                std::chrono::milliseconds delay);

Json serialize_native_sync_worker_status(const NativeRecordingSyncWorkerStatus& status);

}  // namespace sarvo::recording::sync_worker
