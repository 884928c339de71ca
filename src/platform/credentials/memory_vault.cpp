/*
 * Keeps the records in a map under one mutex. read(), write() and remove() enter a CallScope,
 * lock, and ask take_failure() whether to fail before they touch the map; open() does the same
 * without the CallScope. record(), put_record() and size() skip the counting and the injected
 * failures, so a test can inspect or prepare the map without disturbing what it measures.
 */
#include "platform/credentials/memory_vault.h"

#include <thread>

namespace sarvo::platform::credentials {

// Entered before mutex_ is locked, so callers waiting for the lock count as inside and the delay
// runs outside it. Entered after the lock, the maximum could never pass 1.
class MemoryVault::CallScope {
 public:
  explicit CallScope(MemoryVault& vault) : vault_(vault) {
    int now = ++vault_.inside_;
    int seen = vault_.max_inside_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 the loop
    // tries again if another thread has stored 2, and stops once it sees 3 or more.
    while (now > seen && !vault_.max_inside_.compare_exchange_weak(seen, now)) {
    }
    if (long delay = vault_.delay_ms_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
  ~CallScope() { --vault_.inside_; }

 private:
  MemoryVault& vault_;
};

void MemoryVault::set_call_delay(std::chrono::milliseconds delay) { delay_ms_.store(delay.count()); }
int MemoryVault::max_concurrent_calls() const { return max_inside_.load(); }

// Needs mutex_ held. A call is counted even when it is made to fail. Among several failures for
// one `op`, the one injected first is used up first.
std::optional<CredentialError> MemoryVault::take_failure(VaultOperation op) {
  ++calls_[op];
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->op != op) continue;
    CredentialError error{it->kind, "injected failure"};
    if (it->remaining > 0 && --it->remaining == 0) failures_.erase(it);
    return error;
  }
  return std::nullopt;
}

std::expected<GenericCredential, CredentialError> MemoryVault::read(std::string_view target_name) {
  CallScope scope(*this);
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(VaultOperation::Read)) return std::unexpected(*failure);
  auto it = records_.find(target_name);
  if (it == records_.end())
    return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "no such credential"});
  return it->second;
}

std::expected<void, CredentialError> MemoryVault::write(const GenericCredential& record) {
  CallScope scope(*this);
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(VaultOperation::Write)) return std::unexpected(*failure);
  records_.insert_or_assign(record.target_name, record);
  return {};
}

std::expected<void, CredentialError> MemoryVault::remove(std::string_view target_name) {
  CallScope scope(*this);
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(VaultOperation::Remove)) return std::unexpected(*failure);
  auto it = records_.find(target_name);
  if (it == records_.end())
    return std::unexpected(CredentialError{CredentialErrorKind::NoEntry, "no such credential"});
  records_.erase(it);
  return {};
}

void MemoryVault::fail(VaultOperation op, CredentialErrorKind kind, int count) {
  std::lock_guard lock(mutex_);
  failures_.push_back(Failure{op, kind, count});
}

void MemoryVault::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::expected<void, CredentialError> MemoryVault::open() {
  std::lock_guard lock(mutex_);
  if (auto failure = take_failure(VaultOperation::Open)) return std::unexpected(*failure);
  return {};
}

std::optional<GenericCredential> MemoryVault::record(std::string_view target_name) const {
  std::lock_guard lock(mutex_);
  auto it = records_.find(target_name);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void MemoryVault::put_record(GenericCredential record) {
  std::lock_guard lock(mutex_);
  // Copied, because the map key and the stored record each need the name.
  auto target = record.target_name;
  records_.insert_or_assign(std::move(target), std::move(record));
}

std::size_t MemoryVault::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

int MemoryVault::calls(VaultOperation op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

// The opener and the stores it creates share this one vault, so records outlive a store and stay
// visible to the test.
StoreOpener memory_store_opener(std::shared_ptr<MemoryVault> vault) {
  return [vault]() -> std::expected<std::unique_ptr<CredentialStore>, CredentialError> {
    if (auto opened = vault->open(); !opened) return std::unexpected(opened.error());
    return std::make_unique<VaultCredentialStore>(vault);
  };
}

}  // namespace sarvo::platform::credentials
