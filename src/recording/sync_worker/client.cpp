/*
 * Sends the sync worker's requests to the recording API and uploads segment audio to the address
 * the API hands out. API calls go through api_exchange, which builds the headers, sends under the
 * lease and turns a refusal into an error with a kind; read_reply or status_only then shapes the
 * result. A segment needs three requests in order: ask for an upload address, send the bytes
 * there, report completion. The lease is shared with the configuration, so a revocation on either
 * side stops the other. Callers decide by the error's kind whether to try again.
 */
#include "recording/sync_worker/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

#include "bridge/command.h"
#include "audio_v3/recording/delivery/worker/api.h"

namespace sarvo::recording::sync_worker {
namespace http = platform::http;
namespace lease = audio_v3::recording::delivery::config;
using audio_v3::recording::delivery::worker::parse_error_body;
using audio_v3::recording::delivery::worker::SegmentUploadRequest;
using audio_v3::recording::delivery::worker::status_text;
using audio_v3::recording::delivery::worker::to_body;

namespace {

// Stands in error texts where the refused value would be, so a bad session token is not echoed
// into a message.
constexpr const char* kUnusableHeader = "failed to parse header value";

NativeSyncError credentials(std::string message) { return {std::move(message), NativeSyncErrorKind::Credentials}; }
NativeSyncError other(std::string message) { return {std::move(message), NativeSyncErrorKind::Other}; }

// A JSON object whose own keys may not repeat; keys of nested objects may (the last one wins).
std::expected<Json, std::string> parse_reply_object(std::string_view body) {
  // Not derived from std::exception, so its own handler below can tell a repeated key from a
  // syntax error.
  struct DuplicateKey {
    std::string key;
  };
  // One set per object currently open, so the stack's size tells how deep a key lies. Size 1 means
  // the outermost object: {"a":1,"a":2} is refused, while {"h":{"x":1,"x":2}} passes with x = 2.
  std::vector<std::set<std::string>> keys;
  try {
    auto cb = [&keys](int, Json::parse_event_t event, Json& parsed) {
      switch (event) {
        case Json::parse_event_t::object_start: keys.emplace_back(); break;
        case Json::parse_event_t::object_end: keys.pop_back(); break;
        case Json::parse_event_t::key:
          if (keys.size() == 1 && !keys.back().insert(parsed.get<std::string>()).second)
            throw DuplicateKey{parsed.get<std::string>()};
          break;
        default: break;
      }
      // Returning true keeps the parsed value; the callback watches the keys and filters nothing
      // out.
      return true;
    };
    // The last two arguments make syntax errors throw, which the handler below turns into text,
    // and make comments in the body a syntax error.
    Json j = Json::parse(body.begin(), body.end(), cb, true, false);
    if (!j.is_object()) return std::unexpected(app::type_mismatch_text(j, "a map"));
    return j;
  } catch (const DuplicateKey& d) {
    return std::unexpected(fmt::format("duplicate field `{}`", d.key));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Puts the key in front of the reader's error, so a failed reply names the field at fault.
template <class T>
std::expected<T, std::string> field(const Json& j, const char* key) {
  auto v = app::read_field<T>(j, key);
  if (!v) return std::unexpected(fmt::format("field `{}`: {}", key, v.error()));
  return v;
}
template <class T>
std::expected<std::optional<T>, std::string> optional_field(const Json& j, const char* key) {
  auto v = app::read_optional_field<T>(j, key);
  if (!v) return std::unexpected(fmt::format("field `{}`: {}", key, v.error()));
  return v;
}

// Joins by plain text: the base must come without a trailing slash, and the action brings its own,
// as in "stop/". The id is not escaped, which is why api_exchange checks it first.
std::string api_url(const NativeSyncClient& client, std::string_view id, std::string_view action) {
  return fmt::format("{}/api/recordings/{}/{}", client.api_base_url, id, action);
}

NativeSyncResult<http::Headers> native_sync_headers(const NativeSyncClient& client) {
  http::Headers headers;
  headers.push_back({"accept", "application/json"});
  headers.push_back({"content-type", "application/json"});
  // The token is read from the lease for each request rather than kept in the client, so a revoked
  // lease fails here before any header carries it.
  auto token = lease::credential_lease_read_token(*client.lease);
  if (!token) return std::unexpected(credentials(token.error()));
  // A value that cannot stand in a header is reported as a credentials error, since sending the
  // same configuration again would fail the same way.
  if (!http::is_header_value(*token))
    return std::unexpected(credentials(fmt::format("Invalid native sync session token header: {}", kUnusableHeader)));
  headers.push_back({"x-session-token", std::move(*token)});
  if (!http::is_header_value(client.desktop_version))
    return std::unexpected(credentials(fmt::format("Invalid native sync desktop version header: {}", kUnusableHeader)));
  headers.push_back({"x-desktop-version", client.desktop_version});
  return headers;
}

// Wraps one blocking request in two lease checks. Without the second, a reply that arrives after
// the configuration was replaced or cleared would still be acted on. A transport failure returns
// at once as Network, and other HTTP statuses are left to the caller.
NativeSyncResult<http::Response> send_native_sync_request(const NativeSyncClient& client, const http::Request& request,
                                                          bool revoke_on_401) {
  if (auto active = lease::credential_lease_ensure_active(*client.lease); !active)
    return std::unexpected(credentials(active.error()));
  auto response = client.http->send(request);
  if (!response)
    return std::unexpected(NativeSyncError{fmt::format("Native recording HTTP network error: {}", response.error().message),
                                           NativeSyncErrorKind::Network});
  // Comes before the closing lease check, because revoking makes that check fail and the caller
  // would see Credentials instead of Unauthenticated. Uploads to the presigned address pass false:
  // a 401 from there says nothing about the session token.
  if (revoke_on_401 && response->status == 401) {
    lease::revoke_credential_lease(*client.lease);
    return std::unexpected(
        NativeSyncError{"Native delivery session is no longer authenticated.", NativeSyncErrorKind::Unauthenticated});
  }
  if (auto active = lease::credential_lease_ensure_active(*client.lease); !active)
    return std::unexpected(credentials(active.error()));
  return std::move(*response);
}

// One API request: the four headers, the lease around it, the status, and the lease once more at
// the end. Returns the reply body of a 2xx answer.
NativeSyncResult<std::string> api_exchange(const NativeSyncClient& client, const char* method, std::string_view id,
                                           std::string_view action, std::optional<std::string> body) {
  // The id names a request path: only a recording UUID may stand there.
  if (!storage::is_valid_recording_uuid(id)) return std::unexpected(other(storage::kInvalidUuid));
  auto headers = native_sync_headers(client);
  if (!headers) return std::unexpected(headers.error());
  http::Request request{method, api_url(client, id, action), std::move(*headers), std::move(body)};
  auto sent = send_native_sync_request(client, request, /*revoke_on_401=*/true);
  if (!sent) return std::unexpected(sent.error());
  // The result is built first but handed out after one more lease check, so a lease that ended
  // meanwhile outranks both a good body and a refusal.
  NativeSyncResult<std::string> result =
      sent->status >= 200 && sent->status <= 299
          ? NativeSyncResult<std::string>(std::move(sent->body))
          : NativeSyncResult<std::string>(std::unexpect, native_sync_status_error(sent->status, sent->body));
  if (auto active = lease::credential_lease_ensure_active(*client.lease); !active)
    return std::unexpected(credentials(active.error()));
  return result;
}

// A failed exchange passes through with its kind intact. A 2xx body that does not parse becomes
// Other, which the sync pass counts as retryable rather than as a reason to block the recording.
template <class T, class Parse>
NativeSyncResult<T> read_reply(NativeSyncResult<std::string> body, Parse&& parse) {
  if (!body) return std::unexpected(body.error());
  auto parsed = parse(*body);
  if (!parsed) return std::unexpected(other(fmt::format("Native recording HTTP response JSON parse failed: {}", parsed.error())));
  return std::move(*parsed);
}

// For calls whose 2xx answer is enough: the body is dropped unread, so an empty or non-JSON reply
// counts as success.
NativeSyncResult<void> status_only(NativeSyncResult<std::string> body) {
  if (!body) return std::unexpected(body.error());
  return {};
}

std::string client_instance_body(std::string_view client_instance_id) {
  Json j = Json::object();
  j["client_instance_id"] = std::string(client_instance_id);
  return j.dump();
}

// Texts of different length are unequal, as both ends are given to std::equal. The cast matters
// because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::string_view native_sync_error_kind_name(NativeSyncErrorKind kind) {
  switch (kind) {
    case NativeSyncErrorKind::Credentials: return "Credentials";
    case NativeSyncErrorKind::Network: return "Network";
    case NativeSyncErrorKind::Unauthenticated: return "Unauthenticated";
    case NativeSyncErrorKind::Forbidden: return "Forbidden";
    case NativeSyncErrorKind::RateLimited: return "RateLimited";
    case NativeSyncErrorKind::ServerError: return "ServerError";
    case NativeSyncErrorKind::Terminal: return "Terminal";
    case NativeSyncErrorKind::Other: return "Other";
  }
  // Reached by a value outside the enumeration, for example one cast from a number. With no
  // default case, compilers can warn when a new kind lacks a name.
  return "?";
}

// Fills the result after the required fields have been read, and the first missing or mistyped one
// decides the error. The two counts are taken as sent and not compared with the index list.
std::expected<SegmentManifestStatus, std::string> parse_native_segment_status_reply(std::string_view body) {
  auto j = parse_reply_object(body);
  if (!j) return std::unexpected(j.error());
  SegmentManifestStatus s;
  auto uuid = field<std::string>(*j, "recording_uuid");
  if (!uuid) return std::unexpected(uuid.error());
  auto status = field<std::string>(*j, "recording_status");
  if (!status) return std::unexpected(status.error());
  auto expected = optional_field<uint64_t>(*j, "expected_segment_count");
  if (!expected) return std::unexpected(expected.error());
  auto closed = optional_field<std::string>(*j, "audio_segments_closed_at");
  if (!closed) return std::unexpected(closed.error());
  // Looked up by hand so that an absent list, a value that is no list and a bad element each get
  // their own error. An empty list is valid and means nothing is confirmed yet.
  auto it = j->find("confirmed_segment_indexes");
  if (it == j->end()) return std::unexpected(std::string("missing field `confirmed_segment_indexes`"));
  if (!it->is_array())
    return std::unexpected(fmt::format("field `confirmed_segment_indexes`: {}", app::type_mismatch_text(*it, "a sequence")));
  for (const auto& v : *it) {
    auto index = app::read_json<uint64_t>(v);
    if (!index) return std::unexpected(fmt::format("field `confirmed_segment_indexes`: {}", index.error()));
    s.confirmed_segment_indexes.push_back(*index);
  }
  auto count = field<uint64_t>(*j, "confirmed_segment_count");
  if (!count) return std::unexpected(count.error());
  auto contiguous = field<uint64_t>(*j, "contiguous_confirmed_segment_count");
  if (!contiguous) return std::unexpected(contiguous.error());
  s.recording_uuid = std::move(*uuid);
  s.recording_status = std::move(*status);
  s.expected_segment_count = *expected;
  s.audio_segments_closed_at = std::move(*closed);
  s.confirmed_segment_count = *count;
  s.contiguous_confirmed_segment_count = *contiguous;
  return s;
}

// Checks shape alone. Whether the method, address and headers may be used is decided in
// upload_native_segment before anything is sent.
std::expected<UploadUrlResponse, std::string> parse_native_upload_url_reply(std::string_view body) {
  auto j = parse_reply_object(body);
  if (!j) return std::unexpected(j.error());
  UploadUrlResponse out;
  auto url = field<std::string>(*j, "upload_url");
  if (!url) return std::unexpected(url.error());
  auto method = field<std::string>(*j, "method");
  if (!method) return std::unexpected(method.error());
  auto it = j->find("headers");
  if (it == j->end()) return std::unexpected(std::string("missing field `headers`"));
  if (!it->is_object()) return std::unexpected(fmt::format("field `headers`: {}", app::type_mismatch_text(*it, "a map")));
  // One value that is no string fails the whole reply: leaving that header out would change the
  // upload the service described.
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string())
      return std::unexpected(fmt::format("field `headers.{}`: {}", name, app::type_mismatch_text(value, "a string")));
    out.headers[name] = value.get<std::string>();
  }
  out.upload_url = std::move(*url);
  out.method = std::move(*method);
  return out;
}

// The status is judged before the text. A 409 whose text contains "recording_already_finalized" is
// Terminal, but a 503 with the same text is ServerError and may be tried again. Markers are
// matched as case-sensitive substrings, and an empty text matches none.
NativeSyncErrorKind classify_native_sync_error(int status, std::string_view text) {
  if (status == 401) return NativeSyncErrorKind::Unauthenticated;
  if (status == 403) return NativeSyncErrorKind::Forbidden;
  if (status == 429) return NativeSyncErrorKind::RateLimited;
  if (status >= 500 && status <= 599) return NativeSyncErrorKind::ServerError;
  static constexpr std::string_view kMarkers[] = {
      "audio_segment_manifest_closed", "recording_already_finalized", "recording_not_accepting_segments",
      "not accepting audio segments",  "not recoverable",             "recovery window expired",
  };
  for (auto marker : kMarkers)
    if (text.find(marker) != std::string_view::npos) return NativeSyncErrorKind::Terminal;
  return NativeSyncErrorKind::Other;
}

NativeSyncError native_sync_status_error(int status, std::string_view body) {
  auto parsed = parse_error_body(body);
  // Prefers the reply's message, then its code, then a text made from the status. The chosen text
  // is both reported and searched for markers, so the code is not searched when a message is
  // present.
  std::string text = parsed.message ? *parsed.message
                     : parsed.code  ? *parsed.code
                                    : fmt::format("Native recording HTTP request failed with {}.", status_text(status));
  // Must run before the text is moved into the error on the next line.
  auto kind = classify_native_sync_error(status, text);
  return NativeSyncError{std::move(text), kind};
}

// The client takes over the snapshot's lease handle, so it stops working once that lease is
// revoked, and a new configuration needs a new client. Failure to create the HTTP client is
// reported as Credentials.
NativeSyncResult<NativeSyncClient> build_native_sync_client(const sync_config::NativeRecordingSyncConfig& snapshot) {
  auto made = http::make_http_client(http::ClientOptions{});
  if (!made) return std::unexpected(credentials(fmt::format("Native recording HTTP client creation failed: {}", made.error())));
  return NativeSyncClient{snapshot.api_base_url, snapshot.desktop_version, snapshot.lease, std::move(*made)};
}

NativeSyncResult<void> post_native_heartbeat(const NativeSyncClient& client, std::string_view id,
                                             std::string_view client_instance_id) {
  return status_only(api_exchange(client, "POST", id, "heartbeat/", client_instance_body(client_instance_id)));
}

NativeSyncResult<void> post_native_stop_request(const NativeSyncClient& client, std::string_view id,
                                                std::string_view client_instance_id) {
  return status_only(api_exchange(client, "POST", id, "stop-request/", client_instance_body(client_instance_id)));
}

NativeSyncResult<SegmentManifestStatus> get_native_segment_status(const NativeSyncClient& client, std::string_view id) {
  return read_reply<SegmentManifestStatus>(api_exchange(client, "GET", id, "segments/status/", std::nullopt),
                                           parse_native_segment_status_reply);
}

// Declares how many segments the recording has and when capture closed. The count is the highest
// index plus one, not the number still on disk; the pass works it out before calling.
NativeSyncResult<void> post_native_stop_manifest(const NativeSyncClient& client, std::string_view id,
                                                 std::string_view client_instance_id, uint64_t segment_count,
                                                 std::string_view capture_closed_at) {
  Json j = Json::object();
  j["client_instance_id"] = std::string(client_instance_id);
  j["segment_count"] = segment_count;
  j["capture_closed_at"] = std::string(capture_closed_at);
  return status_only(api_exchange(client, "POST", id, "stop/", j.dump()));
}

NativeSyncResult<void> upload_native_segment(const NativeSyncClient& client, std::string_view id,
                                             const storage::StoredAudioSegment& segment,
                                             std::string_view client_instance_id) {
  // The same description is sent when asking for the address and when reporting completion, so
  // both requests name the same index, size and checksum.
  SegmentUploadRequest body{std::string(client_instance_id), segment.segment_index, segment.byte_size,
                            segment.checksum_sha256};
  auto target = read_reply<UploadUrlResponse>(api_exchange(client, "POST", id, "segments/upload-url/", to_body(body)),
                                              parse_native_upload_url_reply);
  if (!target) return std::unexpected(target.error());

  // Method, address and headers come from the reply, so each is checked before it goes into a
  // request.
  if (!http::is_token(target->method)) return std::unexpected(other("Invalid presigned upload method: invalid HTTP method"));
  // Session audio goes only over TLS, or in the clear to this machine.
  if (!http::is_secure_or_loopback(target->upload_url))
    return std::unexpected(other("Invalid presigned upload URL: the address must use https, or http to a loopback host"));
  // Starts empty and takes the headers the reply names. The session token and desktop version are
  // not added, so they stay out of the upload request.
  http::Headers headers;
  for (const auto& [name, value] : target->headers) {
    if (!http::is_token(name)) return std::unexpected(other("Invalid presigned upload header name: invalid HTTP header name"));
    if (!http::is_header_value(value))
      return std::unexpected(other(fmt::format("Invalid presigned upload header value: {}", kUnusableHeader)));
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Names that differ in case alone are merged, since HTTP treats them as the same header. The
    // map yields "Content-Type" before "content-type", so the second one's value replaces the
    // first and one header is sent.
    auto same = std::find_if(headers.begin(), headers.end(), [&](const http::Header& h) { return iequals(h.name, lower); });
    if (same != headers.end()) same->value = value;
    else headers.push_back({lower, value});
  }
  http::Request upload{target->method, target->upload_url, std::move(headers),
                       std::string(segment.bytes.begin(), segment.bytes.end())};
  // The lease still guards the upload, although the token is not part of it: audio stops flowing
  // once the configuration is cleared.
  auto sent = send_native_sync_request(client, upload, /*revoke_on_401=*/false);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status < 200 || sent->status > 299) {
    std::string text = fmt::format("Audio segment S3 upload failed with {}.", status_text(sent->status));
    // Classified without text, so the upload step cannot yield Terminal: 403 gives Forbidden, 503
    // ServerError and 400 Other. A refused upload therefore does not block the recording by
    // itself.
    auto kind = classify_native_sync_error(sent->status, "");
    return std::unexpected(NativeSyncError{std::move(text), kind});
  }
  // The caller may delete its local copy after this succeeds. If it fails, the bytes were sent but
  // the segment must stay on disk for a later attempt.
  return status_only(api_exchange(client, "POST", id, "segments/complete/", to_body(body)));
}

}  // namespace sarvo::recording::sync_worker
