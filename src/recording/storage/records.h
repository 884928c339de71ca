// Records of the v2 recording store: the recording record, segment metadata and segments with
// their bytes, their JSON forms (pretty for files, compact for the bridge), the id rules and the
// store's timestamps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.h"

namespace sarvo::recording::storage {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr uint64_t kFullSegmentBytes = 320'000;
inline constexpr uint64_t kFullSegmentMs = 10'000;
inline constexpr uint64_t kMaxSegmentIndex = 999'999;

struct StoredRecording {
  std::string id;
  std::string session_uuid;
  std::string recording_uuid;
  std::string owner_client_id;
  std::string status;
  std::string created_at;
  std::string updated_at;
  std::string last_heartbeat_at;
  std::string last_error;
  std::optional<std::string> stop_requested_at;
  std::optional<std::string> capture_closed_at;
  std::optional<uint64_t> expected_segment_count;
  std::optional<std::string> stop_manifest_declared_at;

  // Reads the bridge's or a file's JSON object (unknown keys ignored).
  static Result<StoredRecording> from_json(const Json& j);
  Json to_json() const;
  bool operator==(const StoredRecording&) const = default;
};

struct StoredAudioSegmentMetadata {
  std::string id;
  std::string session_uuid;
  std::string recording_uuid;
  uint64_t segment_index = 0;
  uint64_t byte_size = 0;
  uint64_t duration_ms = 0;
  std::string checksum_sha256;
  std::string created_at;

  static Result<StoredAudioSegmentMetadata> from_json(const Json& j);
  Json to_json() const;
  bool operator==(const StoredAudioSegmentMetadata&) const = default;
};

struct StoredAudioSegment {
  std::string id;
  std::string session_uuid;
  std::string recording_uuid;
  uint64_t segment_index = 0;
  uint64_t byte_size = 0;
  uint64_t duration_ms = 0;
  std::string checksum_sha256;
  std::vector<uint8_t> bytes;
  std::string created_at;

  // `bytes` is an array of numbers 0..255.
  static Result<StoredAudioSegment> from_json(const Json& j);
  Json to_json() const;
  StoredAudioSegmentMetadata metadata() const;
  static StoredAudioSegment from_parts(StoredAudioSegmentMetadata meta, std::vector<uint8_t> bytes);
  bool operator==(const StoredAudioSegment&) const = default;
};

// The storage part of a native capture's start options; also built from a record by the sync
// pass (session_uuid = sessionUuid, recording_uuid = recordingUuid, owner = ownerClientId).
struct NativeCaptureStorageOptions {
  std::string session_uuid;
  std::string recording_uuid;
  std::string owner_client_id;

  static Result<NativeCaptureStorageOptions> from_json(const Json& j);
  static NativeCaptureStorageOptions of_record(const StoredRecording& r) {
    return {r.session_uuid, r.recording_uuid, r.owner_client_id};
  }
  bool operator==(const NativeCaptureStorageOptions&) const = default;
};

// ---- id rules ----
inline constexpr const char* kInvalidUuid = "Recording UUID is invalid.";

bool is_valid_recording_uuid(std::string_view text);
Result<void> validate_recording_uuid(std::string_view text);
Result<void> validate_storage_options(const NativeCaptureStorageOptions& options);

struct SegmentId {
  std::string recording_uuid;
  uint64_t index = 0;
};
Result<SegmentId> parse_segment_id(std::string_view text);
std::string format_segment_id(std::string_view recording_uuid, uint64_t index);
// The file stem of a segment's two files: the index with leading zeros to six digits.
std::string segment_file_stem(uint64_t index);

Result<void> validate_stored_segment(const StoredAudioSegment& segment);
bool is_sha256_hex(std::string_view text);

// ---- file forms ----
// Pretty JSON as the store writes it: two-space indent, no final line feed.
Result<std::string> pretty_json(const Json& value);
// Parses a whole record file strictly (one object, duplicate keys refused). `record_name` is the
// name used in type errors ("struct StoredRecording").
Result<StoredRecording> parse_stored_recording(std::string_view text);
Result<StoredAudioSegmentMetadata> parse_segment_metadata(std::string_view text);

// ---- time ----
// Current UTC time as RFC 3339: seconds, then the nanoseconds without trailing zeros (none at a
// whole second), then "Z".
Result<std::string> now_rfc3339();
Result<std::string> rfc3339_from_unix_nanos(int64_t seconds, uint32_t nanos);

// Lower-case hexadecimal SHA-256 digest of the bytes.
std::string sha256_hex(const uint8_t* data, std::size_t size);

}  // namespace sarvo::recording::storage
