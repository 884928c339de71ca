#include "support/fake_browser.h"

namespace sarvo::testing {

FakeBrowser::FakeBrowser(platform::shell::FakeShell& shell, Mode mode) : shell_(shell), mode_(mode) {
  shell_.on_open_external = [this](const std::string& url) -> std::expected<void, std::string> {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    changed_.notify_all();
    if (mode_ == Mode::Refuse) return std::unexpected(std::string("no default browser"));
    if (mode_ == Mode::Follow) threads_.emplace_back([this, url] { follow(url); });
    return {};
  };
}

FakeBrowser::~FakeBrowser() {
  shell_.on_open_external = nullptr;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FakeBrowser::before_callback(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(mutex_);
  before_callback_ = std::move(hook);
}

void FakeBrowser::follow(std::string url) {
  Visit visit;
  visit.authorization_url = url;
  if (auto answer = raw_get(url)) {
    visit.authorization_status = status_of(answer->response);
    if (auto location = header_of(answer->response, "Location")) visit.callback_url = *location;
  }
  if (!visit.callback_url.empty()) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = before_callback_;
    }
    if (hook) hook(visit.callback_url);
    if (auto answer = raw_get(visit.callback_url)) visit.callback = std::move(*answer);
  }
  std::lock_guard lock(mutex_);
  visits_.push_back(std::move(visit));
  changed_.notify_all();
}

std::vector<FakeBrowser::Visit> FakeBrowser::visits() const {
  std::lock_guard lock(mutex_);
  return visits_;
}

std::vector<std::string> FakeBrowser::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool FakeBrowser::wait_for_opened(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return opened_.size() >= count; });
}

bool FakeBrowser::wait_for_visits(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return visits_.size() >= count; });
}

}  // namespace sarvo::testing
