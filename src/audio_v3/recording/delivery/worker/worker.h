// The delivery worker: one background thread, "audio-v3-delivery-worker", that repeats delivery
// passes until it is told to stop, paced by waits that are short after useful work, longer when
// idle or unconfigured, and growing after errors.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio_v3/recording/delivery/config/config.h"
#include "audio_v3/recording/delivery/shared.h"
#include "audio_v3/recording/delivery/worker/engine.h"
#include "audio_v3/recording/server_disavowal/server_disavowal.h"
#include "platform/http/http_client.h"
#include "support/backoff.h"
#include "support/mutex.h"

namespace sarvo::app {
class AppHandle;
}

namespace sarvo::audio_v3::recording::delivery::worker {

inline constexpr const char* kWorkerThreadName = "audio-v3-delivery-worker";
inline constexpr const char* kControlPoisoned = "Native delivery worker control lock is poisoned.";
inline constexpr const char* kStatePoisoned = "Native delivery worker state lock is poisoned.";
inline constexpr const char* kNotConfigured = "Native delivery is not configured.";
inline constexpr const char* kRetryablePending = "Native delivery has retryable pending errors.";

using DeliveryWorkerStatus = WorkerStatus<DeliveryStats>;
Json serialize_delivery_worker_status(const DeliveryWorkerStatus& status);

// The waits of the loop. Tests shorten them; the program uses the defaults.
struct DeliveryWorkerTiming {
  std::chrono::milliseconds after_work{2'000};
  std::chrono::milliseconds idle{5'000};
  std::chrono::milliseconds backoff_initial = Backoff::default_initial;
  std::chrono::milliseconds backoff_ceiling = Backoff::default_ceiling;
};

// Builds the blocking HTTP client of one credential lease. The default is the libcurl client with
// the 30-second total timeout; tests put a fault-injecting client here.
using HttpClientFactory = std::function<std::expected<std::shared_ptr<platform::http::Client>, std::string>()>;
HttpClientFactory default_http_client_factory();

struct DeliveryWorkerControl {
  WorkerControl worker;
  HttpClientFactory http_factory = default_http_client_factory();
  DeliveryWorkerTiming timing;
};

using StatusSlot = Mutex<DeliveryWorkerStatus>;

// Passes asked for out of the worker's own pace, numbered in order: an iteration of the loop
// covers every request made before it began, and counts them done when it ends.
struct PassRequests {
  std::mutex mutex;
  std::condition_variable done;
  uint64_t requested = 0;
  uint64_t finished = 0;
};

// Shared state: the status (shared with the worker thread), the pass requests and the control
// record.
struct DeliveryWorkerManager {
  std::shared_ptr<StatusSlot> status = std::make_shared<StatusSlot>();
  std::shared_ptr<PassRequests> passes = std::make_shared<PassRequests>();
  Mutex<DeliveryWorkerControl> control;
};

std::expected<StatusSlot::Guard, std::string> lock_delivery_worker_state(StatusSlot& slot);
std::expected<Mutex<DeliveryWorkerControl>::Guard, std::string> lock_delivery_worker_control(
    Mutex<DeliveryWorkerControl>& control);

std::expected<DeliveryWorkerStatus, std::string> delivery_worker_start(
    const app::AppHandle& app, DeliveryWorkerManager& manager, config::ConfigManager& config,
    const server_disavowal::ServerDisavowal& disavowal);
// The same with the storage root given (the command resolves it from the application handle).
std::expected<DeliveryWorkerStatus, std::string> delivery_worker_start_at(
    const std::expected<std::filesystem::path, std::string>& storage_root, DeliveryWorkerManager& manager,
    config::ConfigManager& config, const server_disavowal::ServerDisavowal& disavowal);
std::expected<DeliveryWorkerStatus, std::string> delivery_worker_status(DeliveryWorkerManager& manager);
std::expected<DeliveryWorkerStatus, std::string> delivery_worker_stop(DeliveryWorkerManager& manager);

// At the program's exit: asks the running worker for one pass now (ending its wait) and waits for
// it until `deadline`. False when no worker runs or the pass had not ended by then. A pass that
// was already under way does not count; the one after it does.
bool delivery_worker_pass_before_exit(DeliveryWorkerManager& manager, std::chrono::steady_clock::time_point deadline);

// Writes a failed iteration: last_run now, last_error the message, next_retry now + delay.
void delivery_worker_record_failure(StatusSlot& status, const std::string& message, std::chrono::milliseconds delay);

}  // namespace sarvo::audio_v3::recording::delivery::worker
