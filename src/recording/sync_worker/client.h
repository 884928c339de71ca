// The native sync worker's client of the service's v2 recording API and of the object storage
// that receives segment audio. Every request is sent under the configuration's credential lease:
// the lease is checked before and after each request, and an API 401 revokes it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio_v3/recording/delivery/shared.h"
#include "platform/http/http_client.h"
#include "recording/storage/records.h"
#include "recording/sync_config/sync_config.h"

namespace sarvo::recording::sync_worker {

enum class NativeSyncErrorKind : uint8_t {
  Credentials = 0,
  Network = 1,
  Unauthenticated = 2,
  Forbidden = 3,
  RateLimited = 4,
  ServerError = 5,
  Terminal = 6,
  Other = 7,
};
std::string_view native_sync_error_kind_name(NativeSyncErrorKind kind);

struct NativeSyncError {
  std::string message;  // never holds the session token
  NativeSyncErrorKind kind;
};

template <class T>
using NativeSyncResult = std::expected<T, NativeSyncError>;

// The snapshot (base address, desktop version, lease) with its blocking HTTP client; copies share
// the lease and the HTTP client (clone_delivery_client).
using NativeSyncClient = audio_v3::recording::delivery::DeliveryClient;

struct SegmentManifestStatus {
  std::string recording_uuid;
  std::string recording_status;
  std::optional<uint64_t> expected_segment_count;
  std::optional<std::string> audio_segments_closed_at;
  std::vector<uint64_t> confirmed_segment_indexes;
  uint64_t confirmed_segment_count = 0;
  uint64_t contiguous_confirmed_segment_count = 0;
};

struct UploadUrlResponse {
  std::string upload_url;
  std::string method;
  std::map<std::string, std::string> headers;  // ascending byte order of the names
};

std::expected<SegmentManifestStatus, std::string> parse_native_segment_status_reply(std::string_view body);
std::expected<UploadUrlResponse, std::string> parse_native_upload_url_reply(std::string_view body);

// The kind of a refused request by its status and the one error text chosen for it.
NativeSyncErrorKind classify_native_sync_error(int status, std::string_view text);
NativeSyncError native_sync_status_error(int status, std::string_view body);

// Builds the blocking HTTP client (30 s total timeout, no redirects) for a snapshot.
NativeSyncResult<NativeSyncClient> build_native_sync_client(const sync_config::NativeRecordingSyncConfig& snapshot);

NativeSyncResult<void> post_native_heartbeat(const NativeSyncClient& client, std::string_view recording_id,
                                             std::string_view client_instance_id);
NativeSyncResult<void> post_native_stop_request(const NativeSyncClient& client, std::string_view recording_id,
                                                std::string_view client_instance_id);
NativeSyncResult<SegmentManifestStatus> get_native_segment_status(const NativeSyncClient& client,
                                                                  std::string_view recording_id);
NativeSyncResult<void> post_native_stop_manifest(const NativeSyncClient& client, std::string_view recording_id,
                                                 std::string_view client_instance_id, uint64_t segment_count,
                                                 std::string_view capture_closed_at);
// Upload address, presigned upload and completion; succeeds only when all three did.
NativeSyncResult<void> upload_native_segment(const NativeSyncClient& client, std::string_view recording_id,
                                             const storage::StoredAudioSegment& segment,
                                             std::string_view client_instance_id);

}  // namespace sarvo::recording::sync_worker
