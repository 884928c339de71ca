// A client for tests that wraps another one and makes chosen requests fail: by method and a part
// of the address, a given number of times, with a transport error of any kind or a canned answer.
// Every request is recorded (method, address, headers, body size) whether it reached the inner
// client or not.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/http/http_client.h"

namespace sarvo::platform::http {

struct FaultRule {
  std::string method;        // empty: any
  std::string url_contains;  // empty: any
  int count = 1;             // how many matching requests it affects
  // What a matching request gets: an error, or a canned answer instead of the real one.
  std::variant<Error, Response> outcome;
  // When set, the request is first sent to the inner client and the outcome replaces its answer
  // (the service did the work, the answer was lost).
  bool after_sending = false;
};

struct SentRequest {
  std::string method;
  std::string url;
  Headers headers;
  std::size_t body_size = 0;
  bool faulted = false;
};

class FaultInjectingClient final : public Client {
 public:
  explicit FaultInjectingClient(std::shared_ptr<Client> inner) : inner_(std::move(inner)) {}

  void add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
  }
  // Called before every request (after it is recorded); tests use it to act mid-pass.
  void on_request(std::function<void(const Request&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<SentRequest> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void clear_sent() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

  std::expected<Response, Error> send(const Request& request) override {
    std::optional<FaultRule> hit;
    std::function<void(const Request&)> hook;
    {
      std::lock_guard lock(mutex_);
      for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (!it->method.empty() && it->method != request.method) continue;
        if (!it->url_contains.empty() && request.url.find(it->url_contains) == std::string::npos) continue;
        hit = *it;
        if (--it->count <= 0) rules_.erase(it);
        break;
      }
      sent_.push_back(SentRequest{request.method, request.url, request.headers,
                                  request.body ? request.body->size() : 0, hit.has_value()});
      hook = hook_;
    }
    if (hook) hook(request);
    if (!hit) return inner_->send(request);
    if (hit->after_sending) (void)inner_->send(request);
    if (auto* error = std::get_if<Error>(&hit->outcome)) return std::unexpected(*error);
    return std::get<Response>(hit->outcome);
  }

 private:
  std::shared_ptr<Client> inner_;
  mutable std::mutex mutex_;
  std::vector<FaultRule> rules_;
  std::vector<SentRequest> sent_;
  std::function<void(const Request&)> hook_;
};

}  // namespace sarvo::platform::http
