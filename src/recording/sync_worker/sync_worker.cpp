/*
 * Repeats sync passes over the local store on one background thread, and lets callers start it,
 * stop it, read its status or run a single pass themselves. One lock guards the thread handle and
 * its stop sender, another the reported status; they are taken one after the other, not nested.
 * Each cycle checks for a stop, picks a client under the configuration lock, runs a pass, records
 * the outcome and waits on the stop channel.
 */
#include "recording/sync_worker/sync_worker.h"

#include <future>

#include "bridge/app_handle.h"
#include "recording/storage/store.h"
#include "support/backoff.h"
#include "support/thread.h"
#include "support/time.h"

namespace sarvo::recording::sync_worker {
namespace delivery = audio_v3::recording::delivery;
namespace lease = delivery::config;
using std::chrono::milliseconds;

namespace {

using StatusRef = std::shared_ptr<Mutex<NativeRecordingSyncWorkerStatus>>;

// Moved into the thread at spawn. Status and configuration stay shared through their pointers,
// while root, timings and factory are copies, so later changes to the manager's timings do not
// reach a running thread.
struct WorkerEnv {
  storage::Path root;
  std::shared_ptr<sync_config::SyncConfigSlot> config;
  delivery::StopReceiver receiver;
  StatusRef status;
  SyncWorkerTimings timings;
  ClientFactory factory;
  std::shared_future<void> gate;
};

// Waits on the control channel; true when the loop must end.
bool stop_during(delivery::StopReceiver& rx, milliseconds wait) {
  return rx.wait_for(wait) != delivery::StopWait::Timeout;
}

void worker_main(WorkerEnv env) {
  env.gate.wait();
  std::optional<NativeSyncClient> cached;
  Backoff backoff(env.timings.backoff_initial, env.timings.backoff_ceiling);
  // Records the failure with the same delay that is then waited and grows the backoff only
  // afterwards, so next_retry_epoch_ms matches the real pause. Returns true when a stop arrived
  // meanwhile.
  auto failure = [&](const std::string& message) {
    native_sync_record_failure(*env.status, message, backoff.current());
    bool stop = stop_during(env.receiver, backoff.current());
    backoff.grow();
    return stop;
  };

  for (;;) {
    // A stop sent while the thread still stood at the gate is seen here, before any pass has run.
    if (env.receiver.try_receive() != delivery::StopWait::Timeout) break;

    // Which client to use this cycle, decided under the configuration's lock.
    std::optional<NativeSyncClient> use;
    std::optional<sync_config::NativeRecordingSyncConfig> snapshot;
    bool poisoned = false;
    {
      auto guard = env.config->lock();
      if (!guard) {
        poisoned = true;
      } else if (**guard && (**guard)->lease && lease::credential_lease_active(*(**guard)->lease)) {
        // A client is reused only while its lease equals the configured one. Otherwise the
        // configuration is copied and the client is built below, after the lock is released. With
        // no configuration, no lease or an inactive one, both stay empty and the cycle ends as not
        // configured.
        if (cached && cached->lease == (**guard)->lease) use = delivery::clone_delivery_client(*cached);
        else snapshot = ***guard;
      }
    }
    if (poisoned) {
      cached.reset();
      if (failure(sync_config::kSyncConfigPoisoned)) break;
      continue;
    }
    if (!use && snapshot) {
      cached.reset();
      auto built = env.factory ? env.factory(*snapshot) : build_native_sync_client(*snapshot);
      if (!built) {
        if (failure(built.error().message)) break;
        continue;
      }
      // The lease is tested again because it can run out during the build; the new client is then
      // dropped and the cycle takes the not-configured branch.
      if (lease::credential_lease_active(*built->lease)) {
        cached = std::move(*built);
        use = delivery::clone_delivery_client(*cached);
      }
    }
    if (!use) {
      cached.reset();
      native_sync_record_failure(*env.status, sync_config::kSyncNotConfigured, env.timings.not_configured_wait);
      if (stop_during(env.receiver, env.timings.not_configured_wait)) break;
      continue;
    }

    auto result = native_sync_pass(env.root, *use);
    use.reset();
    if (!result) {
      if (failure(result.error())) break;
      continue;
    }

    // Retryable errors outrank progress: a pass that uploaded 3 segments but met 1 such error
    // waits for the backoff, not the busy pause. Terminal errors alone cause no retry delay.
    bool retry = result->retryable_error_count > 0;
    if (auto guard = env.status->lock()) {
      auto& s = **guard;
      uint64_t now = epoch_ms_now();
      s.last_run_epoch_ms = now;
      s.last_result = *result;
      if (retry) {
        s.last_error = kRetryablePending;
        s.next_retry_epoch_ms = now + static_cast<uint64_t>(backoff.current().count());
      } else {
        s.last_error.reset();
        s.next_retry_epoch_ms.reset();
      }
    }
    milliseconds wait;
    if (retry) {
      wait = backoff.current();
      backoff.grow();
    } else {
      // With the default timings, 1 uploaded segment gives a wait of 2,000 ms, while a pass that
      // only sent heartbeats waits 5,000 ms. Either way the backoff starts afresh.
      bool moved = result->uploaded_segment_count > 0 || result->skipped_already_confirmed_segment_count > 0 ||
                   result->declared_stop_manifest_count > 0 || result->deleted_local_recording_count > 0;
      wait = moved ? env.timings.busy_wait : env.timings.idle_wait;
      backoff.reset();
    }
    if (stop_during(env.receiver, wait)) break;
  }

  // last_error and last_result are left standing, so the final outcome can still be read after the
  // thread has ended.
  if (auto guard = env.status->lock()) {
    auto& s = **guard;
    s.active = false;
    s.stop_requested = false;
    s.last_stopped_epoch_ms = epoch_ms_now();
    s.next_retry_epoch_ms.reset();
  }
}

std::expected<NativeRecordingSyncWorkerStatus, std::string> read_status(Mutex<NativeRecordingSyncWorkerStatus>& status) {
  auto guard = status.lock();
  if (!guard) return std::unexpected(std::string(kWorkerStatePoisoned));
  return **guard;
}

}  // namespace

void native_sync_record_failure(Mutex<NativeRecordingSyncWorkerStatus>& status, const std::string& message,
                                milliseconds delay) {
  auto guard = status.lock();
  if (!guard) return;
  uint64_t now = epoch_ms_now();
  (*guard)->last_run_epoch_ms = now;
  (*guard)->last_error = message;
  (*guard)->next_retry_epoch_ms = now + static_cast<uint64_t>(delay.count());
}

std::expected<NativeRecordingSyncWorkerStatus, std::string> native_sync_worker_start(
    const app::AppHandle& app, NativeRecordingSyncWorkerManager& worker,
    sync_config::NativeRecordingSyncConfigManager& config) {
  auto root = storage::prepare_native_storage_root(app);
  if (!root) return std::unexpected(root.error());
  std::promise<void> open_gate;
  bool running = false;
  {
    auto control = worker.control.lock();
    if (!control) return std::unexpected(std::string(kWorkerControlPoisoned));
    delivery::reap_finished_worker(**control);
    // Judged after reaping and by the thread handle, not by the status flag, which the thread
    // clears shortly before it ends.
    running = (*control)->thread.has_value();
    if (!running) {
      auto channel = delivery::make_stop_channel();
      WorkerEnv env{*root,          config.slot,           std::move(channel.receiver), worker.status,
                    worker.timings, worker.client_factory, open_gate.get_future().share()};
      auto thread = Thread::spawn(kWorkerThreadName, [env = std::move(env)]() mutable { worker_main(std::move(env)); });
      if (!thread) return std::unexpected("Native recording sync worker start failed: " + thread.error());
      (*control)->stop_sender.emplace(std::move(channel.sender));
      (*control)->thread.emplace(std::move(*thread));
    }
  }
  if (running) return read_status(*worker.status);
  // The thread's first cycle waits for this status, so that its findings are never overwritten.
  struct OpenOnExit {
    std::promise<void>& p;
    ~OpenOnExit() { p.set_value(); }
  } open{open_gate};
  {
    auto guard = worker.status->lock();
    if (!guard) return std::unexpected(std::string(kWorkerStatePoisoned));
    auto& s = **guard;
    s.active = true;
    s.stop_requested = false;
    s.last_started_epoch_ms = epoch_ms_now();
    s.last_stopped_epoch_ms.reset();
    s.next_retry_epoch_ms.reset();
    s.last_error.reset();
  }
  // The copy is made before the gate opens on leaving, so the caller sees the fresh start state.
  return read_status(*worker.status);
}

std::expected<NativeRecordingSyncWorkerStatus, std::string> native_sync_worker_stop(
    NativeRecordingSyncWorkerManager& worker) {
  {
    auto control = worker.control.lock();
    if (!control) return std::unexpected(std::string(kWorkerControlPoisoned));
    // The signal cuts a pause short, but a pass under way runs to its end, so the worker can still
    // be active when this call returns.
    if ((*control)->stop_sender) (*control)->stop_sender->send();
    delivery::reap_finished_worker(**control);
  }
  {
    auto guard = worker.status->lock();
    if (!guard) return std::unexpected(std::string(kWorkerStatePoisoned));
    // Without an active worker the flag stays untouched, as no thread would be there to clear it.
    if ((*guard)->active) (*guard)->stop_requested = true;
  }
  return read_status(*worker.status);
}

std::expected<NativeRecordingSyncWorkerStatus, std::string> native_sync_worker_status(
    NativeRecordingSyncWorkerManager& worker) {
  {
    auto control = worker.control.lock();
    if (!control) return std::unexpected(std::string(kWorkerControlPoisoned));
    delivery::reap_finished_worker(**control);
  }
  return read_status(*worker.status);
}

// Runs in the caller's thread with its own client and touches neither the worker's control nor its
// status, so it works whether or not the worker runs. It can block until a running pass ends.
std::expected<NativeRecordingSyncPassResult, std::string> native_sync_flush_once(
    const app::AppHandle& app, sync_config::NativeRecordingSyncConfigManager& config) {
  auto root = storage::prepare_native_storage_root(app);
  if (!root) return std::unexpected(root.error());
  auto snapshot = sync_config::snapshot_native_sync_config(*config.slot);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto client = build_native_sync_client(*snapshot);
  if (!client) return std::unexpected(client.error().message);
  return native_sync_pass(*root, *client);
}

Json serialize_native_sync_worker_status(const NativeRecordingSyncWorkerStatus& status) {
  return delivery::serialize_worker_status(status, serialize_sync_pass_reply);
}

}  // namespace sarvo::recording::sync_worker
