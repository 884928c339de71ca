/*
 * Carries out the delivery worker's HTTP exchanges: JSON calls to the service API and the upload
 * of audio to a presigned address. An API call builds its URL and body, and api_exchange then adds
 * the headers, sends through delivery_send, classifies the status and parses the answer. The
 * client's credential lease is the shared state: it supplies the token and is checked around the
 * send and again after the parse, so an answer that arrives after a revoke is not passed on as a
 * success. The upload also goes through delivery_send, but carries only the headers named by its
 * target and leaves the lease in place on a 401.
 */
#include "audio_v3/recording/delivery/worker/api.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "support/log.h"

namespace sarvo::audio_v3::recording::delivery::worker {

namespace http = platform::http;

namespace {

// The fixed reason given when a token, version or header value is refused, so that the error
// message does not repeat the value itself.
constexpr const char* kUnusable = "failed to parse header value";

// Used for message texts only; the error kind is decided from the number. A status missing from
// the table still gives a readable text: 599 becomes "599 <unknown status code>".
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Marks failures that come from the lease or from the client's own header values, as opposed to a
// 401, which is the server's verdict and has its own kind.
DeliveryError credentials(std::string message) { return DeliveryError{std::move(message), DeliveryErrorKind::Credentials}; }

// The kind that a status alone decides; nullopt for statuses that the body's code may refine.
std::optional<DeliveryErrorKind> kind_of_status(int status) {
  if (status == 401) return DeliveryErrorKind::Unauthenticated;
  if (status == 429) return DeliveryErrorKind::RateLimited;
  if (status == 403) return DeliveryErrorKind::Forbidden;
  if (status >= 500 && status <= 599) return DeliveryErrorKind::ServerError;
  // A 408 gets the same kind as a send that brought no response at all. Statuses such as 404 or
  // 409 fall through to nullopt.
  if (status == 408) return DeliveryErrorKind::Network;
  return std::nullopt;
}

// An array or a bare value is refused even when it is valid JSON, so callers can look up keys in
// the result without checking its type again.
std::expected<Json, std::string> parse_object(std::string_view body) {
  auto j = parse_json_strict(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return std::unexpected(fmt::format("expected an object, found {}", json_type_name(*j)));
  return j;
}

// For required fields: a null is refused like a number, because the key is present but holds no
// string.
std::expected<std::string, std::string> string_field(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("field `{}`: expected a string, found {}", key, json_type_name(*it)));
  return it->get<std::string>();
}

// The base must come without a trailing "/", since one is added here. The id "r1" and the action
// "stop/" give the base followed by "/api/v3/recordings/r1/stop/".
std::string api_url(const DeliveryClient& client, std::string_view recording_id, std::string_view action) {
  return fmt::format("{}/api/v3/recordings/{}/{}", client.api_base_url, recording_id, action);
}

// One service API exchange: headers, body, send under the lease, classify, read, final check.
template <class T, class Read>
DeliveryResult<T> api_exchange(const DeliveryClient& client, const char* method, std::string url,
                               std::optional<std::string> body, Read&& read) {
  // Built first, so a revoked lease or an unusable token ends the call before anything is sent.
  auto headers = delivery_request_headers(client);
  if (!headers) return std::unexpected(headers.error());
  http::Request request{method, std::move(url), std::move(*headers), std::move(body)};
  // True because the session token was sent with this request, so a 401 is a verdict on that
  // token.
  auto sent = delivery_send(client, request, true);
  if (!sent) return std::unexpected(sent.error());
  DeliveryResult<T> result = [&]() -> DeliveryResult<T> {
    // Only 200 to 299 reaches the reader; a 304 handed back by the client is an error here too.
    if (sent->status < 200 || sent->status > 299) return std::unexpected(delivery_error_from_response(sent->status, *sent));
    return read(sent->body);
  }();
  // The outcome is held back until this last check. A revoke during the parse replaces a good
  // result, and also an error that was already classified, with a Credentials error.
  if (auto active = config::credential_lease_ensure_active(*client.lease); !active)
    return std::unexpected(credentials(active.error()));
  return result;
}

// Turns a parser that reports plain text errors into the reader that api_exchange calls. A 2xx
// answer whose body does not parse ends as kind Other, even though the server has accepted the
// request.
template <class T, class Parse>
auto json_reader(Parse&& parse) {
  return [parse](const std::string& body) -> DeliveryResult<T> {
    auto parsed = parse(body);
    if (!parsed)
      return std::unexpected(DeliveryError{fmt::format("Native delivery response JSON parse failed: {}", parsed.error()),
                                           DeliveryErrorKind::Other});
    return std::move(*parsed);
  };
}

// For calls where the status is the whole answer: the body is not looked at, so an empty or
// malformed one still counts as success after a 2xx.
auto status_only() {
  return [](const std::string&) -> DeliveryResult<void> { return {}; };
}

}  // namespace

std::string_view delivery_error_kind_name(DeliveryErrorKind kind) {
  // There is no default case, so a compiler that checks switches over enums can point out an
  // enumerator missing here. The return at the end covers a value that matches no case.
  switch (kind) {
    case DeliveryErrorKind::Credentials: return "Credentials";
    case DeliveryErrorKind::Network: return "Network";
    case DeliveryErrorKind::Unauthenticated: return "Unauthenticated";
    case DeliveryErrorKind::Forbidden: return "Forbidden";
    case DeliveryErrorKind::RateLimited: return "RateLimited";
    case DeliveryErrorKind::ServerError: return "ServerError";
    case DeliveryErrorKind::SegmentsClosed: return "SegmentsClosed";
    case DeliveryErrorKind::Other: return "Other";
  }
  return "?";
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// ---- bodies ----

std::string to_body(const ClientInstanceRequest& r) {
  Json j = Json::object();
  j["client_instance_id"] = r.client_instance_id;
  return j.dump();
}
std::string to_body(const StopManifestRequest& r) {
  Json j = Json::object();
  j["client_instance_id"] = r.client_instance_id;
  j["segment_count"] = r.segment_count;
  return j.dump();
}
// Serves both the request for an upload address and the confirmation, so passing the same record
// to both calls makes them name the same index, size and checksum.
std::string to_body(const SegmentUploadRequest& r) {
  Json j = Json::object();
  j["client_instance_id"] = r.client_instance_id;
  j["segment_index"] = r.segment_index;
  j["byte_size"] = r.byte_size;
  j["checksum_sha256"] = r.checksum_sha256;
  return j.dump();
}

// ---- answers ----

std::expected<SegmentManifestStatus, std::string> parse_segment_manifest_status(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  SegmentManifestStatus out;
  auto status = string_field(*j, "recording_status");
  if (!status) return std::unexpected(status.error());
  out.recording_status = std::move(*status);
  auto it = j->find("confirmed_segment_indexes");
  if (it == j->end()) return std::unexpected(std::string("missing field `confirmed_segment_indexes`"));
  if (!it->is_array()) return std::unexpected(fmt::format("field `confirmed_segment_indexes`: expected an array, found {}", json_type_name(*it)));
  // The indexes keep the server's order and any duplicates; nothing here sorts them or compares
  // them with a segment count.
  out.confirmed_segment_indexes.reserve(it->size());
  for (const auto& v : *it) {
    // A non-negative number passes whether the JSON value is stored as signed or unsigned. 7 is
    // accepted, while -1, 7.0 and "7" are refused, and one bad entry refuses the whole answer.
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0))
      return std::unexpected(fmt::format("field `confirmed_segment_indexes`: expected an unsigned integer, found {}", v.dump()));
    out.confirmed_segment_indexes.push_back(v.get<uint64_t>());
  }
  auto closed = j->find("audio_segments_closed_at");
  // A missing key and a null both leave the field unset, so the caller cannot tell them apart.
  if (closed != j->end() && !closed->is_null()) {
    if (!closed->is_string())
      return std::unexpected(fmt::format("field `audio_segments_closed_at`: expected a string or null, found {}", json_type_name(*closed)));
    out.audio_segments_closed_at = closed->get<std::string>();
  }
  return out;
}

// Only the status text is required; other keys in the object are ignored.
std::expected<RecordingStatusResponse, std::string> parse_recording_status(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  auto status = string_field(*j, "status");
  if (!status) return std::unexpected(status.error());
  return RecordingStatusResponse{std::move(*status)};
}

// Checks only that the fields are present and have the right types. Whether the method, the
// address and the headers can be used for a request is decided in presigned_upload_from.
std::expected<UploadUrlResponse, std::string> parse_upload_url(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return std::unexpected(j.error());
  UploadUrlResponse out;
  auto url = string_field(*j, "upload_url");
  if (!url) return std::unexpected(url.error());
  auto method = string_field(*j, "method");
  if (!method) return std::unexpected(method.error());
  out.upload_url = std::move(*url);
  out.method = std::move(*method);
  auto it = j->find("headers");
  if (it == j->end()) return std::unexpected(std::string("missing field `headers`"));
  if (!it->is_object()) return std::unexpected(fmt::format("field `headers`: expected an object, found {}", json_type_name(*it)));
  for (const auto& [k, v] : it->items()) {
    // Values are not converted: a header given as the number 1024 instead of "1024" refuses the
    // whole answer.
    if (!v.is_string()) return std::unexpected(fmt::format("field `headers.{}`: expected a string, found {}", k, json_type_name(v)));
    out.headers[k] = v.get<std::string>();
  }
  return out;
}

// Has no failure result, because it runs while another error is being reported: an unreadable body
// gives an empty record and the caller falls back on the status. Null fields count as absent. With
// {"code":"a","message":5} the code that was already read is dropped as well.
ErrorBody parse_error_body(std::string_view body) {
  auto j = parse_object(body);
  if (!j) return {};
  ErrorBody out;
  for (const char* key : {"code", "message"}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return {};  // an unreadable body counts as no body at all
    (std::string_view(key) == "code" ? out.code : out.message) = it->get<std::string>();
  }
  return out;
}

// ---- exchanges ----

std::expected<http::Headers, DeliveryError> delivery_request_headers(const DeliveryClient& client) {
  http::Headers headers;
  headers.push_back({"accept", "application/json"});
  headers.push_back({"content-type", "application/json"});
  // This is a copy, and the lease's lock is free again once the call returns. A revoke can
  // therefore happen between here and the send, which is why delivery_send checks the lease again.
  auto token = config::credential_lease_read_token(*client.lease);
  if (!token) return std::unexpected(credentials(token.error()));
  if (!http::is_header_value(*token))
    return std::unexpected(credentials(fmt::format("Invalid session token header: {}", kUnusable)));
  headers.push_back({"x-session-token", std::move(*token)});
  if (!http::is_header_value(client.desktop_version))
    return std::unexpected(credentials(fmt::format("Invalid desktop version header: {}", kUnusable)));
  headers.push_back({"x-desktop-version", client.desktop_version});
  return headers;
}

// The common path of API calls and uploads. A response with an error status is still returned as a
// response, except a 401 when revoke_on_401 is set; judging the others is left to the caller.
DeliveryResult<http::Response> delivery_send(const DeliveryClient& client, const http::Request& request,
                                             bool revoke_on_401) {
  // Stops a request whose lease was revoked after its headers were built. The check does not keep
  // the lock, so a revoke need not wait for the network.
  if (auto active = config::credential_lease_ensure_active(*client.lease); !active)
    return std::unexpected(credentials(active.error()));
  auto response = client.http->send(request);
  // Comes before the second lease check, so a failed send is reported as Network even if the lease
  // was revoked meanwhile.
  if (!response)
    return std::unexpected(DeliveryError{fmt::format("Native delivery network error: {}", response.error().message),
                                         DeliveryErrorKind::Network});
  // Must stay ahead of the lease check below: once the lease is revoked that check fails, and the
  // caller would get Credentials instead of Unauthenticated.
  if (revoke_on_401 && response->status == 401) {
    // Takes the token away from every holder of this lease. A newer configuration has a lease of
    // its own, so a late 401 for an old token does not touch it.
    config::revoke_credential_lease(*client.lease);
    return std::unexpected(DeliveryError{"Native delivery session is no longer authenticated.",
                                         DeliveryErrorKind::Unauthenticated});
  }
  // Catches a revoke that came while the request was under way. The response is dropped, although
  // the server may already have acted on the request.
  if (auto active = config::credential_lease_ensure_active(*client.lease); !active)
    return std::unexpected(credentials(active.error()));
  return std::move(*response);
}

// The message prefers the body's message, then its code, then the status text; the kind prefers
// the status. A 409 with the code "recording_segments_closed" and no message gives that code as
// its text and the kind SegmentsClosed, while a 503 with the same body stays ServerError.
DeliveryError delivery_error_from_response(int status, const http::Response& response) {
  ErrorBody body = parse_error_body(response.body);
  std::string message = body.message   ? *body.message
                        : body.code    ? *body.code
                                       : fmt::format("Native delivery request failed with {}.", status_text(status));
  DeliveryErrorKind kind = kind_of_status(status).value_or(
      body.code && *body.code == "recording_segments_closed" ? DeliveryErrorKind::SegmentsClosed : DeliveryErrorKind::Other);
  return DeliveryError{std::move(message), kind};
}

DeliveryResult<SegmentManifestStatus> fetch_segment_status(const DeliveryClient& client, std::string_view id) {
  return api_exchange<SegmentManifestStatus>(client, "GET", api_url(client, id, "segments/status/"), std::nullopt,
                                             json_reader<SegmentManifestStatus>(parse_segment_manifest_status));
}

DeliveryResult<RecordingStatusResponse> send_heartbeat(const DeliveryClient& client, std::string_view id,
                                                       const ClientInstanceRequest& body) {
  return api_exchange<RecordingStatusResponse>(client, "POST", api_url(client, id, "heartbeat/"), to_body(body),
                                               json_reader<RecordingStatusResponse>(parse_recording_status));
}

DeliveryResult<void> declare_stop(const DeliveryClient& client, std::string_view id, const StopManifestRequest& body) {
  return api_exchange<void>(client, "POST", api_url(client, id, "stop/"), to_body(body), status_only());
}

DeliveryResult<void> send_cancel(const DeliveryClient& client, std::string_view id, const ClientInstanceRequest& body) {
  return api_exchange<void>(client, "POST", api_url(client, id, "cancel/"), to_body(body), status_only());
}

// The answer is the target that presigned_upload and presigned_upload_from take.
DeliveryResult<UploadUrlResponse> request_upload_url(const DeliveryClient& client, std::string_view id,
                                                     const SegmentUploadRequest& body) {
  return api_exchange<UploadUrlResponse>(client, "POST", api_url(client, id, "segments/upload-url/"), to_body(body),
                                         json_reader<UploadUrlResponse>(parse_upload_url));
}

DeliveryResult<void> confirm_segment(const DeliveryClient& client, std::string_view id, const SegmentUploadRequest& body) {
  return api_exchange<void>(client, "POST", api_url(client, id, "segments/complete/"), to_body(body), status_only());
}

// Takes the audio by value: the buffer that the other function hands back lands in this local copy
// and is freed on return.
DeliveryResult<void> presigned_upload(const DeliveryClient& client, const UploadUrlResponse& target, std::string pcm) {
  return presigned_upload_from(client, target, pcm);
}

// Borrows the caller's audio buffer for the request and gives it back afterwards, so that large
// audio is not copied. While the send runs, pcm has been moved from and must not be read
// elsewhere.
DeliveryResult<void> presigned_upload_from(const DeliveryClient& client, const UploadUrlResponse& target,
                                           std::string& pcm) {
  auto other = [](std::string message) { return std::unexpected(DeliveryError{std::move(message), DeliveryErrorKind::Other}); };
  // The checks of the target and its headers all run before the audio is moved, so a refused
  // target leaves pcm untouched.
  if (!http::is_token(target.method)) return other("Invalid presigned upload method: invalid HTTP method");
  // Audio goes only over TLS, or in the clear to this machine.
  if (!http::is_secure_or_loopback(target.upload_url))
    return other("Invalid presigned upload URL: the address must use https, or http to a loopback host");
  // Names are case-insensitive: of two that differ only in case, the later in byte order wins.
  http::Headers headers;
  for (const auto& [name, value] : target.headers) {
    if (!http::is_token(name)) return other("Invalid presigned header name: invalid HTTP header name");
    if (!http::is_header_value(value)) return other(fmt::format("Invalid presigned header value: {}", kUnusable));
    auto same = std::find_if(headers.begin(), headers.end(), [&](const http::Header& h) {
      // The form with both end iterators also compares lengths, so a name that is only a prefix of
      // another does not match.
      return std::equal(h.name.begin(), h.name.end(), name.begin(), name.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
    });
    if (same != headers.end()) {
      // Replacing the entry in place keeps one header per name. "Content-Type" followed by
      // "content-type" leaves the lower-case spelling and its value, since capitals come first in
      // byte order.
      same->name = name;
      same->value = value;
    } else {
      headers.push_back({name, value});
    }
  }
  // The session token and the desktop version are not added: the upload address receives only the
  // headers that the target lists.
  http::Request request{target.method, target.upload_url, std::move(headers), std::move(pcm)};
  // False because this request carries no session token: a 401 here says nothing about the
  // session, so it comes back as an ordinary response and is classified below.
  auto sent = delivery_send(client, request, false);
  // Done before the error check, so the caller has its audio back after a failed send too and can
  // try again with the same buffer. The request was passed by const reference, so its body is
  // still there.
  pcm = std::move(*request.body);
  if (!sent) return std::unexpected(sent.error());
  if (sent->status >= 200 && sent->status <= 299) return {};
  // The response body is not read here, so the status alone sets the kind: 503 gives ServerError,
  // 404 gives Other, and SegmentsClosed cannot occur.
  return std::unexpected(DeliveryError{fmt::format("Audio segment S3 upload failed with {}.", status_text(sent->status)),
                                       kind_of_status(sent->status).value_or(DeliveryErrorKind::Other)});
}

DeliveryResult<void> post_incident(const DeliveryClient& client, std::string_view id, std::string_view code,
                                   const DetailPairs& details) {
  DetailPairs sorted = details;
  // Fixes the order in which the keys are inserted, whatever order the caller used. Being stable,
  // it keeps equal keys in the given order, so the assignment below leaves the last one: a=1
  // followed by a=2 is sent as a=2.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json d = Json::object();
  for (const auto& [k, v] : sorted) d[k] = v;
  Json body = Json::object();
  body["source"] = "tauri";
  body["code"] = code;
  body["details"] = std::move(d);
  return api_exchange<void>(client, "POST", api_url(client, id, "incidents/"), body.dump(), status_only());
}

// Best effort: a failure is logged and goes no further, so reporting an incident does not disturb
// the caller's own work.
void report_incident_single(const DeliveryClient& client, std::string_view id, std::string_view code,
                            std::pair<std::string, std::string> detail) {
  auto r = post_incident(client, id, code, {std::move(detail)});
  if (!r) log::warn(kEngineTarget, "audio_v3 delivery: failed to report incident {} for {}: {}", code, id, r.error().message);
}

// Logs a failure like the single form, but also tells the caller. True means that the service
// answered with a 2xx and the lease was still active afterwards.
bool report_incident_pair(const DeliveryClient& client, std::string_view id, std::string_view code,
                          std::pair<std::string, std::string> first, std::pair<std::string, std::string> second) {
  auto r = post_incident(client, id, code, {std::move(first), std::move(second)});
  if (!r) log::warn(kEngineTarget, "audio_v3 delivery: failed to report incident {} for {}: {}", code, id, r.error().message);
  return r.has_value();
}

// A length of 0 passes as aligned, so a caller that needs audio must check for emptiness itself; 3
// is refused because it would cut a sample in half.
std::expected<void, std::string> check_pcm_int16_aligned(uint64_t length) {
  if (length % 2 != 0)
    return std::unexpected(fmt::format("PCM byte length {} is not aligned to {}-byte Int16 samples.", length, 2));
  return {};
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Writes the high half of each byte first and keeps leading zeros: 0x0A becomes "0a". The 32
  // digest bytes give 64 lower-case characters.
  for (unsigned i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace sarvo::audio_v3::recording::delivery::worker
