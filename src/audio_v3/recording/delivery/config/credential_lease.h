// The credential lease: a revocable holder of one session token, shared by a worker
// configuration and every client snapshot built from it. It is created holding a token and can
// only lose it; a new configuration brings a new lease. Both the v3 delivery worker and the older
// path's sync worker use it.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace sarvo::audio_v3::recording::delivery::config {

inline constexpr const char* kLeasePoisoned = "Native credential lease lock is poisoned.";
inline constexpr const char* kLeaseRevoked = "Native delivery credentials have been revoked.";

class CredentialLease {
 public:
  explicit CredentialLease(std::string token) : token_(std::move(token)) {}
  CredentialLease(const CredentialLease&) = delete;
  CredentialLease& operator=(const CredentialLease&) = delete;
  ~CredentialLease() { wipe(); }

  // For tests of the poisoned-lock paths.
  void poison() { poisoned_.store(true); }

 private:
  friend void revoke_credential_lease(CredentialLease& lease);
  friend bool credential_lease_active(CredentialLease& lease);
  friend std::expected<void, std::string> credential_lease_ensure_active(CredentialLease& lease);
  friend std::expected<std::string, std::string> credential_lease_read_token(CredentialLease& lease);
  template <class F>
  friend auto with_credential_lease(CredentialLease& lease, F&& operation) -> std::invoke_result_t<F>;

  void wipe() {
    if (token_) {
      // Overwrite the bytes before the memory is given back.
      volatile char* p = token_->data();
      for (std::size_t i = 0; i < token_->size(); ++i) p[i] = 0;
      token_.reset();
    }
  }

  // Only a revoke takes it alone. The checks and the guarded operations share it: a helper of
  // the pass deleting a file under the lease holds up neither the next request's checks nor
  // another guarded change, and a revoke still waits for every guarded change that runs.
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  std::optional<std::string> token_;
};

using LeaseRef = std::shared_ptr<CredentialLease>;

inline LeaseRef create_credential_lease(std::string token) {
  return std::make_shared<CredentialLease>(std::move(token));
}

// Removes the token. Works also when the lock is poisoned; revoking twice changes nothing. Waits
// while a guarded operation holds the lease.
inline void revoke_credential_lease(CredentialLease& lease) {
  std::unique_lock lock(lease.mutex_);
  lease.wipe();
}

// True when the lock is not poisoned and a token is held.
inline bool credential_lease_active(CredentialLease& lease) {
  std::shared_lock lock(lease.mutex_);
  return !lease.poisoned_.load() && lease.token_.has_value();
}

inline std::expected<void, std::string> credential_lease_ensure_active(CredentialLease& lease) {
  std::shared_lock lock(lease.mutex_);
  if (lease.poisoned_.load()) return std::unexpected(std::string(kLeasePoisoned));
  if (!lease.token_) return std::unexpected(std::string(kLeaseRevoked));
  return {};
}

// A copy of the token, for the request header only.
inline std::expected<std::string, std::string> credential_lease_read_token(CredentialLease& lease) {
  std::shared_lock lock(lease.mutex_);
  if (lease.poisoned_.load()) return std::unexpected(std::string(kLeasePoisoned));
  if (!lease.token_) return std::unexpected(std::string(kLeaseRevoked));
  return *lease.token_;
}

// Runs `operation` (returning std::expected<T, std::string>) while holding the lease's lock, and
// only while the lease still holds its token. A revoke arriving meanwhile waits for the operation
// to finish; no operation starts after a revoke. An exception from the operation poisons the lease.
template <class F>
auto with_credential_lease(CredentialLease& lease, F&& operation) -> std::invoke_result_t<F> {
  using Result = std::invoke_result_t<F>;
  std::shared_lock lock(lease.mutex_);
  if (lease.poisoned_.load()) return Result(std::unexpect, std::string(kLeasePoisoned));
  if (!lease.token_) return Result(std::unexpect, std::string(kLeaseRevoked));
  try {
    return std::forward<F>(operation)();
  } catch (...) {
    lease.poisoned_.store(true);
    throw;
  }
}

}  // namespace sarvo::audio_v3::recording::delivery::config
