// An in-memory vault of generic credential records for tests, with failures that a test can
// inject per operation.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/credentials/generic_credential.h"

namespace sarvo::platform::credentials {

enum class VaultOperation { Open, Read, Write, Remove };

class MemoryVault : public CredentialVault {
 public:
  std::expected<GenericCredential, CredentialError> read(std::string_view target_name) override;
  std::expected<void, CredentialError> write(const GenericCredential& record) override;
  std::expected<void, CredentialError> remove(std::string_view target_name) override;

  // The next `count` calls of `op` fail with `kind` (count < 0: every call until cleared).
  void fail(VaultOperation op, CredentialErrorKind kind, int count = 1);
  void clear_failures();
  // Consumed by the opener; Open failures are reported there.
  std::expected<void, CredentialError> open();

  std::optional<GenericCredential> record(std::string_view target_name) const;
  void put_record(GenericCredential record);  // as-is, blob included (for corrupt data)
  std::size_t size() const;
  int calls(VaultOperation op) const;
  // Each read, write and remove takes at least `delay` (to observe serialisation); the most
  // calls that were ever inside the vault at once.
  void set_call_delay(std::chrono::milliseconds delay);
  int max_concurrent_calls() const;

 private:
  std::optional<CredentialError> take_failure(VaultOperation op);
  class CallScope;

  struct Failure {
    VaultOperation op;
    CredentialErrorKind kind;
    int remaining;
  };
  mutable std::mutex mutex_;
  std::map<std::string, GenericCredential, std::less<>> records_;
  std::vector<Failure> failures_;
  std::map<VaultOperation, int> calls_;
  std::atomic<int> inside_{0};
  std::atomic<int> max_inside_{0};
  std::atomic<long> delay_ms_{0};
};

// An opener for install_store_opener() (or ScopedStoreOpener) that opens `vault`.
StoreOpener memory_store_opener(std::shared_ptr<MemoryVault> vault);

}  // namespace sarvo::platform::credentials
