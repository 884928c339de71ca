/*
 * Runs one delivery pass over the recordings stored under a root. For each deliverable record it
 * reports liveness or a stop, reads what the service holds, declares the stop manifest when due,
 * uploads or drops the pending segments and finally removes a drained recording. Passes over the
 * same root take turns, and local changes run under the credential lease, so a revoked
 * configuration stops them. Failures end up in counters and record statuses; the pass itself fails
 * when the listing does.
 */
#include "recording/sync_worker/pass.h"

#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "recording/storage/lifecycle.h"

namespace sarvo::recording::sync_worker {
namespace st = storage;
namespace lease = audio_v3::recording::delivery::config;

namespace {

// One lock per store root: a flush-once pass and the worker's pass take turns instead of racing
// over the same files (where one would find the other's deleted segment and fail a healthy
// recording).
std::shared_ptr<std::mutex> pass_mutex_for(const st::Path& root) {
  // Guards the map, not the pass: it is held just long enough to find or create the root's lock.
  // The weak references let a lock go once no pass holds it.
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::lock_guard guard(registry_mutex);
  // Normalised as text, so "a/./b" and "a/b" share one lock; links are not resolved.
  auto& slot = registry[root.lexically_normal().string()];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  return m;
}

// Holds references to the caller's root, client and result, so it must not outlive the call that
// made it.
struct PassContext {
  const st::Path& root;
  const NativeSyncClient& client;
  NativeRecordingSyncPassResult& r;

  bool lease_active() const { return lease::credential_lease_active(*client.lease); }

  template <class F>
  auto guarded(F&& change) {
    return lease::with_credential_lease(*client.lease, std::forward<F>(change));
  }

  // The write's outcome is dropped: the callers count their verdict on the recording, whether or
  // not the status reached the disk.
  void mark(const st::StoredRecording& rec, const std::string& status, const std::string& error) {
    auto options = st::NativeCaptureStorageOptions::of_record(rec);
    (void)guarded([&] { return st::mark_native_recording_status(root, options, status, error); });
  }
  void mark_failed(const st::StoredRecording& rec, const std::string& error) {
    mark(rec, "failed", error);
    ++r.failed_recording_count;
  }
  void mark_blocked(const st::StoredRecording& rec, const std::string& error) {
    mark(rec, "blocked", error);
    ++r.blocked_recording_count;
    ++r.terminal_error_count;
  }
  // Terminal blocks the recording, and later passes skip it. Other kinds leave its status alone,
  // so the next pass tries again.
  void classify_failure(const st::StoredRecording& rec, NativeSyncError error) {
    if (error.kind == NativeSyncErrorKind::Terminal) mark_blocked(rec, error.message);
    else ++r.retryable_error_count;
  }

  // Steps 6 to 12; returns false when the record's turn ends without the finalising step.
  bool walk(const st::StoredRecording& rec) {
    const std::string& id = rec.recording_uuid;
    const std::string& owner = rec.owner_client_id;

    if (rec.status == "active" && !rec.stop_requested_at) {
      // A failed heartbeat is counted but does not end the turn; segments can still be delivered.
      if (post_native_heartbeat(client, id, owner)) ++r.server_heartbeat_count;
      else ++r.retryable_error_count;
    } else if (rec.stop_requested_at) {
      auto sent = post_native_stop_request(client, id, owner);
      if (!sent) {
        // A terminal refusal of the stop request does not end the turn: the status read next
        // decides what can still be done with the segments on disk.
        if (sent.error().kind != NativeSyncErrorKind::Terminal) {
          ++r.retryable_error_count;
          return false;
        }
        ++r.terminal_error_count;
      }
    }

    auto status = get_native_segment_status(client, id);
    if (!status) {
      ++r.retryable_error_count;
      return false;
    }

    if (rec.status == "pending_stop" && rec.expected_segment_count && rec.capture_closed_at &&
        !rec.stop_manifest_declared_at) {
      // Segments the service already holds count too: a capture that ended without its stop
      // knows only the segments still on disk, not those delivered before.
      uint64_t count = *rec.expected_segment_count;
      // Indexes start at 0, so index i implies at least i + 1 segments. With 3 expected locally
      // and index 4 confirmed, 5 are declared.
      for (uint64_t i : status->confirmed_segment_indexes) count = std::max(count, i + 1);
      auto declared = post_native_stop_manifest(client, id, owner, count, *rec.capture_closed_at);
      if (!declared) {
        classify_failure(rec, std::move(declared.error()));
        return false;
      }
      auto options = st::NativeCaptureStorageOptions::of_record(rec);
      // If this local mark fails, the next pass finds no declaration time and declares again.
      if (guarded([&] { return st::mark_stop_manifest_declared(root, options); })) ++r.declared_stop_manifest_count;
      // Read again because the declaration may change the recording's status, on which the
      // accepting test below relies.
      status = get_native_segment_status(client, id);
      if (!status) {
        ++r.retryable_error_count;
        return false;
      }
    }

    auto pending = st::list_pending_segment_indexes(root, id);
    if (!pending) {
      mark_failed(rec, pending.error());
      return true;
    }
    if (pending->empty()) return true;

    std::unordered_set<uint64_t> confirmed(status->confirmed_segment_indexes.begin(),
                                           status->confirmed_segment_indexes.end());
    // A closed recording is no obstacle when nothing is left to send. Pending 4 and 5, both
    // confirmed, are simply deleted; if 5 is unconfirmed, the recording is blocked and both stay
    // on disk.
    bool all_confirmed = std::all_of(pending->begin(), pending->end(), [&](uint64_t i) { return confirmed.count(i); });
    static const std::unordered_set<std::string> kAccepting{"recording", "stopping", "stop_requested", "recovery_pending"};
    bool accepting = !status->audio_segments_closed_at && kAccepting.count(status->recording_status);
    if (!all_confirmed && !accepting) {
      mark_blocked(rec, kNoLongerAccepting);
      return true;
    }

    for (uint64_t index : *pending) {
      if (!lease_active()) break;
      if (confirmed.count(index)) {
        // Already confirmed, perhaps because an earlier pass stopped between completion and
        // deletion: the local copy goes without a second upload.
        if (guarded([&] { return st::delete_uploaded_segment(root, id, index); }))
          ++r.skipped_already_confirmed_segment_count;
        continue;
      }
      auto segment = st::read_pending_segment(root, id, index);
      if (!segment) {
        mark_failed(rec, segment.error());
        break;
      }
      if (!*segment) continue;  // deleted since it was listed
      auto uploaded = upload_native_segment(client, id, **segment, owner);
      if (!uploaded) {
        classify_failure(rec, std::move(uploaded.error()));
        // Stops at the first failure and leaves the later segments for another pass.
        break;
      }
      // Deletion waits for all three upload steps, so a failure in between keeps the local copy.
      if (guarded([&] { return st::delete_uploaded_segment(root, id, index); })) ++r.uploaded_segment_count;
    }
    return true;
  }

  void finalise(const st::StoredRecording& rec) {
    // rec is the record as listed at the start, so a manifest declared in this pass is not seen
    // here, and removal waits for a later pass.
    if (rec.status != "pending_stop" || !rec.stop_manifest_declared_at) return;
    auto removed = guarded([&] { return st::remove_recording_if_drained(root, rec.recording_uuid); });
    if (removed) {
      if (*removed) ++r.deleted_local_recording_count;
      return;
    }
    // An error caused by the lease ending says nothing about the recording, so it is not marked
    // failed.
    if (lease_active()) mark_failed(rec, removed.error());
  }
};

}  // namespace

Json serialize_sync_pass_reply(const NativeRecordingSyncPassResult& r) {
  Json j = Json::object();
  j["scanned_recording_count"] = r.scanned_recording_count;
  j["processed_recording_count"] = r.processed_recording_count;
  j["server_heartbeat_count"] = r.server_heartbeat_count;
  j["uploaded_segment_count"] = r.uploaded_segment_count;
  j["skipped_already_confirmed_segment_count"] = r.skipped_already_confirmed_segment_count;
  j["declared_stop_manifest_count"] = r.declared_stop_manifest_count;
  j["deleted_local_recording_count"] = r.deleted_local_recording_count;
  j["blocked_recording_count"] = r.blocked_recording_count;
  j["failed_recording_count"] = r.failed_recording_count;
  j["retryable_error_count"] = r.retryable_error_count;
  j["terminal_error_count"] = r.terminal_error_count;
  return j;
}

std::expected<NativeRecordingSyncPassResult, std::string> native_sync_pass(const st::Path& root,
                                                                           const NativeSyncClient& client) {
  // Declared before the guard, so the shared handle keeps the mutex alive until after it is
  // unlocked.
  auto mutex = pass_mutex_for(root);
  std::lock_guard one_pass_at_a_time(*mutex);

  auto listing = st::list_stored_recordings(root);
  if (!listing) return std::unexpected(listing.error());
  NativeRecordingSyncPassResult result;
  // A record file that cannot be read is counted as failed; the others are still delivered.
  result.scanned_recording_count = listing->records.size() + listing->unreadable.size();
  result.failed_recording_count = listing->unreadable.size();
  PassContext pass{root, client, result};

  for (const auto& rec : listing->records) {
    // A lease that ends midway stops the pass early, and the counts so far are returned as a
    // success.
    if (!pass.lease_active()) break;
    // Counted as scanned but not as processed.
    if (rec.status == "failed" || rec.status == "blocked") continue;
    // A record's UUID names request paths and folders: one that breaks the rule is never sent.
    if (!st::is_valid_recording_uuid(rec.recording_uuid)) {
      ++result.failed_recording_count;
      continue;
    }
    ++result.processed_recording_count;
    if (pass.walk(rec)) pass.finalise(rec);
  }
  return result;
}

}  // namespace sarvo::recording::sync_worker
