/*
 * Checks base addresses, renders the configuration status as JSON and implements the stop channel
 * between a worker thread and its owner. Both ends of the channel share one state object: the
 * sender changes it under the mutex and then notifies, and the receiver turns what it finds into
 * Stop, Timeout or Disconnected. Reaping joins a finished thread before it drops the handle and
 * the sending end.
 */
#include "audio_v3/recording/delivery/shared.h"

#include "support/loopback.h"

namespace sarvo::audio_v3::recording::delivery {

std::optional<std::string> normalize_api_base_url(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return std::nullopt;
  return std::string(text);
}

bool api_base_url_keeps_token_private(std::string_view normalized) {
  if (normalized.starts_with("https://")) return true;
  auto url = platform::http::parse_url(normalized);
  return url && url->scheme == "http" && is_loopback_host(url->host);
}

Json serialize_delivery_config_status(const DeliveryConfigStatus& s) {
  Json j = Json::object();
  j["configured"] = s.configured;
  j["api_base_url"] = s.api_base_url ? Json(*s.api_base_url) : Json(nullptr);
  j["desktop_version"] = s.desktop_version ? Json(*s.desktop_version) : Json(nullptr);
  j["session_token_present"] = s.session_token_present;
  j["configured_at_epoch_ms"] = s.configured_at_epoch_ms ? Json(*s.configured_at_epoch_ms) : Json(nullptr);
  return j;
}

// ---- stop channel ----

void StopSender::send() {
  // The state is empty once this sender has been moved from; sending then does nothing.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->pending;
  }
  state_->cv.notify_all();
}

void StopSender::wake() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->wakes;
  }
  state_->cv.notify_all();
}

void StopSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  state_->cv.notify_all();
  state_.reset();
}

StopWait StopReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->pending > 0) {
    --state_->pending;
    return StopWait::Stop;
  }
  // Messages sent before the sender went away still count: two sends and a close give Stop, Stop,
  // Disconnected.
  return state_->sender_alive ? StopWait::Timeout : StopWait::Disconnected;
}

StopWait StopReceiver::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  bool woke = state_->cv.wait_for(
      lock, timeout, [&] { return state_->pending > 0 || state_->wakes > 0 || !state_->sender_alive; });
  if (!woke) return StopWait::Timeout;
  // A stop taken here leaves the wakes uncounted, so the next wait returns at once.
  if (state_->pending > 0) {
    --state_->pending;
    return StopWait::Stop;
  }
  if (state_->wakes > 0) {
    // Wakes are spent together: three calls before this wait end one wait, not three.
    state_->wakes = 0;
    return StopWait::Timeout;
  }
  return StopWait::Disconnected;
}

StopChannel make_stop_channel() {
  auto state = std::make_shared<detail::StopChannelState>();
  return StopChannel{StopSender(state), StopReceiver(state)};
}

// ---- worker control ----

void reap_finished_worker(WorkerControl& control) {
  if (!control.thread || !control.thread->is_finished()) return;
  (void)control.thread->join();  // a normal and an abnormal end are treated alike
  control.thread.reset();
  control.stop_sender.reset();
}

}  // namespace sarvo::audio_v3::recording::delivery
