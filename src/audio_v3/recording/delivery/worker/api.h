// The delivery worker's client of the service's v3 recording API and of the object storage that
// receives segment audio. Every request is built from a DeliveryClient snapshot, sent under its
// credential lease, and every failure becomes a DeliveryError with its kind.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_v3/recording/delivery/shared.h"
#include "platform/http/http_client.h"
#include "support/json.h"

namespace sarvo::audio_v3::recording::delivery::worker {

inline constexpr const char* kEngineTarget = "sarvo_desktop_lib::audio_v3::recording::delivery::worker::engine";

enum class DeliveryErrorKind : uint8_t {
  Credentials = 0,
  Network = 1,
  Unauthenticated = 2,
  Forbidden = 3,
  RateLimited = 4,
  ServerError = 5,
  SegmentsClosed = 6,
  Other = 7,
};

std::string_view delivery_error_kind_name(DeliveryErrorKind kind);

struct DeliveryError {
  std::string message;
  DeliveryErrorKind kind;
};

template <class T>
using DeliveryResult = std::expected<T, DeliveryError>;

// ---- request bodies ----

struct ClientInstanceRequest {
  std::string client_instance_id;
};
struct StopManifestRequest {
  std::string client_instance_id;
  uint64_t segment_count = 0;
};
struct SegmentUploadRequest {
  std::string client_instance_id;
  uint64_t segment_index = 0;
  uint64_t byte_size = 0;
  std::string checksum_sha256;
};

std::string to_body(const ClientInstanceRequest& r);
std::string to_body(const StopManifestRequest& r);
std::string to_body(const SegmentUploadRequest& r);

// ---- answers ----

struct SegmentManifestStatus {
  std::string recording_status;
  std::vector<uint64_t> confirmed_segment_indexes;
  std::optional<std::string> audio_segments_closed_at;
};
struct RecordingStatusResponse {
  std::string status;
};
struct UploadUrlResponse {
  std::string upload_url;
  std::string method;
  std::map<std::string, std::string> headers;  // ascending byte order of the names
};
struct ErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> message;
};

std::expected<SegmentManifestStatus, std::string> parse_segment_manifest_status(std::string_view body);
std::expected<RecordingStatusResponse, std::string> parse_recording_status(std::string_view body);
std::expected<UploadUrlResponse, std::string> parse_upload_url(std::string_view body);
ErrorBody parse_error_body(std::string_view body);

// "404 Not Found"; "599 <unknown status code>" when the status has no standard phrase.
std::string status_text(int status);

// ---- exchanges ----

std::expected<platform::http::Headers, DeliveryError> delivery_request_headers(const DeliveryClient& client);
DeliveryResult<platform::http::Response> delivery_send(const DeliveryClient& client,
                                                       const platform::http::Request& request,
                                                       bool revoke_on_401);
DeliveryError delivery_error_from_response(int status, const platform::http::Response& response);

DeliveryResult<SegmentManifestStatus> fetch_segment_status(const DeliveryClient& client,
                                                           std::string_view recording_id);
DeliveryResult<RecordingStatusResponse> send_heartbeat(const DeliveryClient& client, std::string_view recording_id,
                                                       const ClientInstanceRequest& body);
DeliveryResult<void> declare_stop(const DeliveryClient& client, std::string_view recording_id,
                                  const StopManifestRequest& body);
DeliveryResult<void> send_cancel(const DeliveryClient& client, std::string_view recording_id,
                                 const ClientInstanceRequest& body);
DeliveryResult<UploadUrlResponse> request_upload_url(const DeliveryClient& client, std::string_view recording_id,
                                                     const SegmentUploadRequest& body);
DeliveryResult<void> confirm_segment(const DeliveryClient& client, std::string_view recording_id,
                                     const SegmentUploadRequest& body);
// Sends the PCM to the presigned address with exactly its method and headers; never revokes.
DeliveryResult<void> presigned_upload(const DeliveryClient& client, const UploadUrlResponse& target,
                                      std::string pcm);
// The same, sent from `pcm`, which holds the same bytes again when it returns (its storage can
// take the next segment).
DeliveryResult<void> presigned_upload_from(const DeliveryClient& client, const UploadUrlResponse& target,
                                           std::string& pcm);

using DetailPairs = std::vector<std::pair<std::string, std::string>>;
DeliveryResult<void> post_incident(const DeliveryClient& client, std::string_view recording_id,
                                   std::string_view code, const DetailPairs& details);
void report_incident_single(const DeliveryClient& client, std::string_view recording_id, std::string_view code,
                            std::pair<std::string, std::string> detail);
bool report_incident_pair(const DeliveryClient& client, std::string_view recording_id, std::string_view code,
                          std::pair<std::string, std::string> first, std::pair<std::string, std::string> second);

std::expected<void, std::string> check_pcm_int16_aligned(uint64_t pcm_byte_length);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace sarvo::audio_v3::recording::delivery::worker
