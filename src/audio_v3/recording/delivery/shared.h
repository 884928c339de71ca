// Pieces that both background delivery workers use: the v3 delivery worker and the older path's
// native sync worker. Configuration checks, the configuration status record, the client snapshot
// of one pass, the stop channel, the worker control record with its reaping, the worker status
// record.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio_v3/recording/delivery/config/credential_lease.h"
#include "platform/http/http_client.h"
#include "support/json.h"
#include "support/text.h"
#include "support/thread.h"
#include "support/time.h"

namespace sarvo::audio_v3::recording::delivery {

// ---- configuration checks ----

// Removes every trailing "/" and requires the rest to begin with "https://" or "http://" (lower
// case, byte for byte). Nothing when the address is refused.
std::optional<std::string> normalize_api_base_url(std::string_view text);

// A session token may travel only over TLS, or in the clear to this machine: true for https, and
// for http when the host is a loopback address.
bool api_base_url_keeps_token_private(std::string_view normalized);

// ---- configuration status (the reply of the configuration commands of both paths) ----

struct DeliveryConfigStatus {
  bool configured = false;
  std::optional<std::string> api_base_url;
  std::optional<std::string> desktop_version;
  bool session_token_present = false;
  std::optional<uint64_t> configured_at_epoch_ms;
};

// Keys in the order: configured, api_base_url, desktop_version, session_token_present,
// configured_at_epoch_ms.
Json serialize_delivery_config_status(const DeliveryConfigStatus& status);

// ---- the client snapshot of one pass ----

struct DeliveryClient {
  std::string api_base_url;
  std::string desktop_version;
  config::LeaseRef lease;
  std::shared_ptr<platform::http::Client> http;
};

// An independent copy for one pass: the texts copied, the lease and the HTTP client shared. No
// client is built and no token is read.
inline DeliveryClient clone_delivery_client(const DeliveryClient& client) {
  return DeliveryClient{client.api_base_url, client.desktop_version, client.lease, client.http};
}

// ---- the stop channel: an unbounded channel of empty messages ----

namespace detail {
struct StopChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t pending = 0;
  std::size_t wakes = 0;
  bool sender_alive = true;
};
}  // namespace detail

enum class StopWait { Stop, Timeout, Disconnected };

class StopSender {
 public:
  explicit StopSender(std::shared_ptr<detail::StopChannelState> s) : state_(std::move(s)) {}
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~StopSender() { close(); }
  void send();
  // Ends the receiver's current or next wait early, as if it had timed out (no stop).
  void wake();

 private:
  void close();
  std::shared_ptr<detail::StopChannelState> state_;
};

class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<detail::StopChannelState> s) : state_(std::move(s)) {}
  // Looks without waiting: Timeout means no message.
  StopWait try_receive();
  // Waits at most `timeout` for a message. Disconnected once the sending end is gone and no
  // message is left, so a loop that treats it as a stop never spins. A wake ends the wait as a
  // Timeout (a stop that is also pending comes first).
  StopWait wait_for(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<detail::StopChannelState> state_;
};

struct StopChannel {
  StopSender sender;
  StopReceiver receiver;
};
StopChannel make_stop_channel();

// ---- worker control record ----

struct WorkerControl {
  std::optional<StopSender> stop_sender;
  std::optional<Thread> thread;
};

// If a thread handle is present and its thread has finished: joins it (however it ended), and
// removes the handle and the sending end. Otherwise changes nothing and does not wait. The caller
// holds the control record's lock.
void reap_finished_worker(WorkerControl& control);

// ---- worker status record ----

template <class Result>
struct WorkerStatus {
  bool active = false;
  bool stop_requested = false;
  std::optional<uint64_t> last_started_epoch_ms;
  std::optional<uint64_t> last_stopped_epoch_ms;
  std::optional<uint64_t> last_run_epoch_ms;
  std::optional<uint64_t> next_retry_epoch_ms;
  std::optional<std::string> last_error;
  std::optional<Result> last_result;
};

// Keys in the order: active, stop_requested, last_started_epoch_ms, last_stopped_epoch_ms,
// last_run_epoch_ms, next_retry_epoch_ms, last_error, last_result; absent values are null.
template <class Result, class F>
Json serialize_worker_status(const WorkerStatus<Result>& s, F&& serialize_result) {
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["active"] = s.active;
  j["stop_requested"] = s.stop_requested;
  j["last_started_epoch_ms"] = opt(s.last_started_epoch_ms);
  j["last_stopped_epoch_ms"] = opt(s.last_stopped_epoch_ms);
  j["last_run_epoch_ms"] = opt(s.last_run_epoch_ms);
  j["next_retry_epoch_ms"] = opt(s.next_retry_epoch_ms);
  j["last_error"] = opt(s.last_error);
  j["last_result"] = s.last_result ? serialize_result(*s.last_result) : Json(nullptr);
  return j;
}

}  // namespace sarvo::audio_v3::recording::delivery
