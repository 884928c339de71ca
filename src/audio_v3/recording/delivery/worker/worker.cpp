/*
 * Runs delivery passes on one background thread and lets other threads start it, stop it, read its
 * status and ask for an extra pass. Start gives the thread shared pointers to the configuration,
 * the status and the pass requests, so the manager and the loop work on the same state. An
 * iteration notes which requests it covers, obtains a client for the current lease, runs the
 * engine, records the outcome and waits. The control lock guards the thread handle and the stop
 * sender, while status and pass requests have locks of their own. A new thread is held at a gate
 * while start writes the status.
 */
#include "audio_v3/recording/delivery/worker/worker.h"

#include <fmt/format.h>

#include <future>
#include <optional>

#include "bridge/app_handle.h"
#include "audio_v3/recording/storage/storage.h"
#include "support/log.h"

namespace sarvo::audio_v3::recording::delivery::worker {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr const char* kWorkerTarget = "sarvo_desktop_lib::audio_v3::recording::delivery::worker";

// Calls f when the scope is left, by return or by exception. A copy would call f a second time, so
// objects are built in place and not passed on.
template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <class F>
ScopeExit(F) -> ScopeExit<F>;

// Filled by position in delivery_worker_start_at, so the order of the fields must match the
// initializer there.
struct WorkerArgs {
  fs::path root;
  std::shared_ptr<config::ConfigSlot> config;
  StopReceiver stop;
  std::shared_ptr<StatusSlot> status;
  server_disavowal::ServerDisavowal disavowal;  // shares the lock of the registered state
  HttpClientFactory http_factory;
  DeliveryWorkerTiming timing;
  std::shared_future<void> go;  // opened once start has written the status
  std::shared_ptr<PassRequests> passes;
};

void delivery_worker_loop(WorkerArgs& a) {
  // The client lives as long as its lease stays current, whereas the pass memory and the backoff
  // also outlast a change of lease.
  std::optional<DeliveryClient> cache;
  DeliveryPassMemory memory;
  Backoff backoff(a.timing.backoff_initial, a.timing.backoff_ceiling);

  // The pass requests this iteration covers: those made before it began.
  uint64_t covering = 0;
  auto iteration_done = [&] {
    {
      std::lock_guard lock(a.passes->mutex);
      if (covering > a.passes->finished) a.passes->finished = covering;
    }
    a.passes->done.notify_all();
  };
  // Every iteration ends here. false: leave the loop.
  auto wait = [&](milliseconds d) {
    // Requests are reported done before the wait, not after it, so that a caller at exit is not
    // held for the length of the delay.
    iteration_done();
    return a.stop.wait_for(d) == StopWait::Timeout;
  };
  auto unconfigured = [&] {
    cache.reset();
    if (auto s = a.status->lock()) {
      (*s)->last_run_epoch_ms = epoch_ms_now();
      (*s)->last_error = kNotConfigured;
      (*s)->next_retry_epoch_ms.reset();
    }
    // Time without a configuration is no failure, so the first error after it starts again from
    // the initial delay.
    backoff.reset();
    return wait(a.timing.idle);
  };

  while (true) {
    if (a.stop.try_receive() != StopWait::Timeout) return;
    {
      // Read before the pass starts: a request that arrives during the pass gets a higher number
      // and is left for the next iteration.
      std::lock_guard lock(a.passes->mutex);
      covering = a.passes->requested;
    }

    // The configuration lock is held only to classify the state and copy what is needed. Building
    // a client, running the pass and waiting all happen after it is released.
    enum class Seen { Poisoned, Unconfigured, Cached, Changed } seen;
    std::optional<DeliveryClient> pass_client;
    std::optional<DeliveryClient> rebuild_from;
    {
      auto guard = config::lock_delivery_config(*a.config);
      if (!guard) {
        seen = Seen::Poisoned;
      } else if (auto& stored = **guard; !stored || !stored->lease || !config::credential_lease_active(*stored->lease)) {
        seen = Seen::Unconfigured;
      } else if (cache && cache->lease == stored->lease) {
        seen = Seen::Cached;
        pass_client = clone_delivery_client(*cache);
      } else {
        seen = Seen::Changed;
        rebuild_from = DeliveryClient{stored->api_base_url, stored->desktop_version, stored->lease, nullptr};
      }
    }
    if (seen == Seen::Poisoned) {
      cache.reset();
      delivery_worker_record_failure(*a.status, config::kConfigPoisoned, a.timing.idle);
      if (!wait(a.timing.idle)) return;
      continue;
    }
    if (seen == Seen::Unconfigured) {
      if (!unconfigured()) return;
      continue;
    }
    // The old client is dropped first, so if the factory fails the cache stays empty and the next
    // iteration tries to build again.
    if (rebuild_from) {
      cache.reset();
      auto http = a.http_factory();
      if (!http) {
        delivery_worker_record_failure(*a.status, fmt::format("Native delivery HTTP client creation failed: {}", http.error()),
                                       a.timing.idle);
        if (!wait(a.timing.idle)) return;
        continue;
      }
      // The lease may have ended while the client was being built without the lock, so it is
      // checked again before the client is cached.
      if (!config::credential_lease_active(*rebuild_from->lease)) {
        if (!unconfigured()) return;
        continue;
      }
      rebuild_from->http = std::move(*http);
      cache = std::move(rebuild_from);
      pass_client = clone_delivery_client(*cache);
    }

    auto result = delivery_engine_pass(a.root, *pass_client, a.disavowal, memory);
    // The pass's copy would otherwise live through the wait at the end of the iteration.
    pass_client.reset();

    milliseconds delay;
    if (!result) {
      // The current delay is used before it grows, so the first failure waits backoff_initial and
      // only the following ones wait longer.
      delay = backoff.current();
      delivery_worker_record_failure(*a.status, result.error(), delay);
      backoff.grow();
    } else {
      const DeliveryStats& s = *result;
      bool retry = s.retryable_error_count > 0;
      // Retryable errors outrank useful work: a pass with three uploads and one retryable error
      // waits the backoff delay, not after_work.
      if (retry) {
        delay = backoff.current();
      } else {
        // Heartbeats, blocked recordings and terminal errors do not count as work. With the
        // default timing, a pass that only sent heartbeats is followed by 5,000 ms, one that
        // uploaded a segment by 2,000 ms.
        bool worked = s.declared_stop_count > 0 || s.uploaded_segment_count > 0 || s.dropped_confirmed_segment_count > 0 ||
                      s.deleted_recording_count > 0 || s.cancelled_recording_count > 0 || s.expired_residue_count > 0;
        delay = worked ? a.timing.after_work : a.timing.idle;
      }
      if (auto st = a.status->lock()) {
        uint64_t now = epoch_ms_now();
        (*st)->last_run_epoch_ms = now;
        (*st)->last_result = s;
        if (retry) {
          (*st)->last_error = kRetryablePending;
          (*st)->next_retry_epoch_ms = now + static_cast<uint64_t>(delay.count());
        } else {
          (*st)->last_error.reset();
          (*st)->next_retry_epoch_ms.reset();
        }
      }
      if (retry)
        backoff.grow();
      else
        backoff.reset();
    }
    if (!wait(delay)) return;
  }
}

void delivery_worker_thread_main(WorkerArgs args) {
  // The exit step runs however the loop ends, so the status never shows `active` for a thread
  // that is gone.
  ScopeExit exit_step{[&] {
    if (auto s = args.status->lock()) {
      (*s)->active = false;
      (*s)->stop_requested = false;
      (*s)->last_stopped_epoch_ms = epoch_ms_now();
      (*s)->next_retry_epoch_ms.reset();
    }
    // No pass follows: nobody waits for one any longer.
    {
      std::lock_guard lock(args.passes->mutex);
      args.passes->finished = args.passes->requested;
    }
    args.passes->done.notify_all();
  }};
  // Declared after the exit step, this wait and the loop are both covered by it, and args outlives
  // it because it is a parameter.
  args.go.wait();
  // An exception that left a thread function would end the whole program, so it is logged here and
  // the thread ends normally.
  try {
    delivery_worker_loop(args);
  } catch (const std::exception& e) {
    log::error(kWorkerTarget, "audio_v3 delivery: worker ended abnormally: {}", e.what());
  } catch (...) {
    log::error(kWorkerTarget, "audio_v3 delivery: worker ended abnormally.");
  }
}

}  // namespace

Json serialize_delivery_worker_status(const DeliveryWorkerStatus& status) {
  return serialize_worker_status(status, serialize_delivery_stats);
}

HttpClientFactory default_http_client_factory() {
  return [] { return platform::http::make_http_client(platform::http::ClientOptions{milliseconds(30'000)}); };
}

std::expected<StatusSlot::Guard, std::string> lock_delivery_worker_state(StatusSlot& slot) {
  auto g = slot.lock();
  if (!g) return std::unexpected(std::string(kStatePoisoned));
  return std::move(*g);
}

std::expected<Mutex<DeliveryWorkerControl>::Guard, std::string> lock_delivery_worker_control(
    Mutex<DeliveryWorkerControl>& control) {
  auto g = control.lock();
  if (!g) return std::unexpected(std::string(kControlPoisoned));
  return std::move(*g);
}

// A poisoned status lock is ignored, because the loop must go on even when its outcome cannot be
// shown. The last result is left as it was.
void delivery_worker_record_failure(StatusSlot& status, const std::string& message, milliseconds delay) {
  auto s = status.lock();
  if (!s) return;
  uint64_t now = epoch_ms_now();
  (*s)->last_run_epoch_ms = now;
  (*s)->last_error = message;
  (*s)->next_retry_epoch_ms = now + static_cast<uint64_t>(delay.count());
}

// Takes the control lock and then the status lock, one after the other and never both. The result
// is a copy made while the status is locked.
std::expected<DeliveryWorkerStatus, std::string> delivery_worker_status(DeliveryWorkerManager& manager) {
  {
    auto control = lock_delivery_worker_control(manager.control);
    if (!control) return std::unexpected(control.error());
    reap_finished_worker((*control)->worker);
  }
  auto s = lock_delivery_worker_state(*manager.status);
  if (!s) return std::unexpected(s.error());
  return **s;
}

std::expected<DeliveryWorkerStatus, std::string> delivery_worker_start(const app::AppHandle& app,
                                                                       DeliveryWorkerManager& manager,
                                                                       config::ConfigManager& config,
                                                                       const server_disavowal::ServerDisavowal& disavowal) {
  return delivery_worker_start_at(storage::v3_storage_root(app), manager, config, disavowal);
}

std::expected<DeliveryWorkerStatus, std::string> delivery_worker_start_at(
    const std::expected<fs::path, std::string>& storage_root, DeliveryWorkerManager& manager,
    config::ConfigManager& config, const server_disavowal::ServerDisavowal& disavowal) {
  // The new thread waits behind this gate until the start has written its status fields, so its
  // first iteration and its exit step always come after them. Opened on every way out.
  std::promise<void> gate;
  bool gate_open = false;
  // Setting a promise twice throws, hence the flag. The scope exit below holds a copy of this
  // lambda, but both refer to the same flag, so an explicit open makes the later one a no-op.
  auto open = [&] {
    if (!gate_open) gate.set_value();
    gate_open = true;
  };
  ScopeExit open_on_exit{open};
  bool running = false;
  {
    auto control = lock_delivery_worker_control(manager.control);
    if (!control) return std::unexpected(control.error());
    auto& c = **control;
    reap_finished_worker(c.worker);
    running = c.worker.thread.has_value();
    if (!running) {
      // The storage root matters only when a thread has to be created; with a worker already
      // running, an error in it is not reported.
      if (!storage_root) return std::unexpected(storage_root.error());
      auto channel = make_stop_channel();
      // The factory and the timing are copied, so changing them in the control record affects the
      // next worker, not this one.
      WorkerArgs args{*storage_root, config.slot, std::move(channel.receiver), manager.status, disavowal,
                      c.http_factory, c.timing, gate.get_future().share(), manager.passes};
      auto thread = Thread::spawn(kWorkerThreadName, [args = std::move(args)]() mutable {
        delivery_worker_thread_main(std::move(args));
      });
      if (!thread) return std::unexpected(fmt::format("Native delivery worker start failed: {}", thread.error()));
      // Stored only after the thread exists, so a failed spawn leaves the control record without a
      // sender for a thread that never ran.
      c.worker.stop_sender = std::move(channel.sender);
      c.worker.thread = std::move(*thread);
    }
  }
  // The status call takes the control lock itself, so it has to come after the block above has
  // released it.
  if (running) return delivery_worker_status(manager);
  {
    auto s = lock_delivery_worker_state(*manager.status);
    if (!s) return std::unexpected(s.error());
    (*s)->active = true;
    (*s)->stop_requested = false;
    (*s)->last_started_epoch_ms = epoch_ms_now();
    (*s)->last_stopped_epoch_ms.reset();
    (*s)->next_retry_epoch_ms.reset();
    (*s)->last_error.reset();
  }
  open();
  return delivery_worker_status(manager);
}

bool delivery_worker_pass_before_exit(DeliveryWorkerManager& manager, std::chrono::steady_clock::time_point deadline) {
  uint64_t wanted = 0;
  {
    auto control = lock_delivery_worker_control(manager.control);
    if (!control) return false;
    auto& c = **control;
    reap_finished_worker(c.worker);
    if (!c.worker.thread || !c.worker.stop_sender) return false;
    {
      std::lock_guard lock(manager.passes->mutex);
      // If 4 requests were made before, this one is number 5. An iteration already under way
      // covers at most 4 and leaves finished below 5; the next one reads 5 and satisfies the wait.
      // The number is raised before the wake, so the woken worker sees it.
      wanted = ++manager.passes->requested;
    }
    c.worker.stop_sender->wake();
  }
  // The control lock is no longer held here, so status and stop calls can proceed during the wait.
  std::unique_lock lock(manager.passes->mutex);
  bool done = manager.passes->done.wait_until(lock, deadline, [&] { return manager.passes->finished >= wanted; });
  if (done)
    log::info(kWorkerTarget, "audio_v3 delivery: pass before exit finished.");
  else
    log::warn(kWorkerTarget, "audio_v3 delivery: pass before exit had not finished in time; the rest goes at the next start.");
  return done;
}

std::expected<DeliveryWorkerStatus, std::string> delivery_worker_stop(DeliveryWorkerManager& manager) {
  {
    auto control = lock_delivery_worker_control(manager.control);
    if (!control) return std::unexpected(control.error());
    auto& c = **control;
    if (c.worker.stop_sender) c.worker.stop_sender->send();
    reap_finished_worker(c.worker);
  }
  {
    auto s = lock_delivery_worker_state(*manager.status);
    if (!s) return std::unexpected(s.error());
    // The thread may have ended since the stop was sent. Its exit step has then cleared active,
    // and setting the flag regardless would leave a stop request that nothing clears.
    if ((*s)->active) (*s)->stop_requested = true;
  }
  return delivery_worker_status(manager);
}

}  // namespace sarvo::audio_v3::recording::delivery::worker
