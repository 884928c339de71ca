#include "audio_v3/recording/delivery/shared.h"

#include <algorithm>

#include "support/time.h"

namespace sarvo::audio_v3::recording::delivery {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020: case 0x0085:
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 sequence at `i`; an invalid byte reads as itself (and is not white space).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

}  // namespace

bool is_unicode_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size())
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

std::optional<std::string> normalize_api_base_url(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return std::nullopt;
  return std::string(text);
}

bool api_base_url_keeps_token_private(std::string_view normalized) {
  if (normalized.starts_with("https://")) return true;
  auto url = platform::http::parse_url(normalized);
  return url && url->scheme == "http" && platform::http::is_loopback_host(url->host);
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

uint64_t epoch_ms_now() {
  int64_t now = now_epoch_ms();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

// ---- stop channel ----

void StopSender::send() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    ++state_->pending;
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
  return state_->sender_alive ? StopWait::Timeout : StopWait::Disconnected;
}

StopWait StopReceiver::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  bool woke = state_->cv.wait_for(lock, timeout, [&] { return state_->pending > 0 || !state_->sender_alive; });
  if (!woke) return StopWait::Timeout;
  if (state_->pending > 0) {
    --state_->pending;
    return StopWait::Stop;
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
