// One native sync pass: walks every record of the v2 store once and brings it a step closer to the
// service (heartbeat or stop request, segment status, stop declaration, uploads of unconfirmed
// segments, deletion of confirmed ones, blocking, failing, removal once drained).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "recording/storage/store.h"
#include "recording/sync_worker/client.h"
#include "support/json.h"

namespace sarvo::recording::sync_worker {

struct NativeRecordingSyncPassResult {
  uint64_t scanned_recording_count = 0;
  uint64_t processed_recording_count = 0;
  uint64_t server_heartbeat_count = 0;
  uint64_t uploaded_segment_count = 0;
  uint64_t skipped_already_confirmed_segment_count = 0;
  uint64_t declared_stop_manifest_count = 0;
  uint64_t deleted_local_recording_count = 0;
  uint64_t blocked_recording_count = 0;
  uint64_t failed_recording_count = 0;
  uint64_t retryable_error_count = 0;
  uint64_t terminal_error_count = 0;
  bool operator==(const NativeRecordingSyncPassResult&) const = default;
};

inline constexpr const char* kNoLongerAccepting = "Recording no longer accepts pending local audio segments.";

Json serialize_sync_pass_reply(const NativeRecordingSyncPassResult& result);

// Runs one pass over the store at `root`. Passes over one store never overlap: a pass that finds
// another one running (the worker's, or a flush) waits for it to end first. Fails only when the
// records folder cannot be listed.
std::expected<NativeRecordingSyncPassResult, std::string> native_sync_pass(const storage::Path& root,
                                                                           const NativeSyncClient& client);

}  // namespace sarvo::recording::sync_worker
