/*
 * Converts the recording store's records between C++ structs and JSON, and holds the rules for
 * their ids, timestamps and checksums. Text read from a file goes through the strict parser, then
 * through the type's from_json, which checks types and presence but not whether the fields agree
 * with each other. That agreement is tested separately by the validate functions, so a caller that
 * needs it must call them after parsing. Failures travel as text in a Result, and the first one
 * found ends the work. The functions share no mutable state.
 */
#include "recording/storage/records.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <ctime>

#include "bridge/command.h"

namespace sarvo::recording::storage {
namespace {

using app::read_field;
using app::read_optional_field;

// Evaluates expr once, and on failure returns its error from the enclosing function; otherwise var
// holds the moved value. It expands to several statements, so it must stand in a plain block, not
// as the unbraced body of an if, and each var must be unique within its scope.
#define SARVO_READ(var, expr)                               \
  auto var##_read_ = (expr);                                \
  if (!var##_read_) return std::unexpected(var##_read_.error()); \
  auto var = std::move(*var##_read_)

Result<void> expect_object(const Json& j, std::string_view record) {
  if (!j.is_object())
    return std::unexpected(app::type_mismatch_text(j, fmt::format("struct {}", record)));
  return {};
}

// An empty optional becomes an explicit null, so the key stays present in the written object.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// "line L column C" of the end of the text's last non-blank character, as a streaming reader
// reports where it stopped.
std::string end_position(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\r'))
    --end;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// Plain comparisons do not depend on the locale and accept negative char values, which
// std::isxdigit does not without a cast.
bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Syntax errors pass through as the parser words them. Errors from T::from_json get the position
// of the end of the text, because the parsed tree no longer knows where a field stood; the
// position therefore does not point at the bad field.
template <class T>
Result<T> parse_record_text(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto record = T::from_json(*parsed);
  if (!record) return std::unexpected(fmt::format("{} at {}", record.error(), end_position(text)));
  return record;
}

}  // namespace

// ---- records ----

Result<StoredRecording> StoredRecording::from_json(const Json& j) {
  // The reads run in a fixed order and stop at the first failure, so that order decides which
  // error a caller sees when several fields are bad. The record is filled after the last read has
  // succeeded.
  if (auto ok = expect_object(j, "StoredRecording"); !ok) return std::unexpected(ok.error());
  StoredRecording r;
  SARVO_READ(id, read_field<std::string>(j, "id"));
  SARVO_READ(session, read_field<std::string>(j, "sessionUuid"));
  SARVO_READ(recording, read_field<std::string>(j, "recordingUuid"));
  SARVO_READ(owner, read_field<std::string>(j, "ownerClientId"));
  SARVO_READ(status, read_field<std::string>(j, "status"));
  SARVO_READ(created, read_field<std::string>(j, "createdAt"));
  SARVO_READ(updated, read_field<std::string>(j, "updatedAt"));
  SARVO_READ(heartbeat, read_field<std::string>(j, "lastHeartbeatAt"));
  SARVO_READ(last_error, read_field<std::string>(j, "lastError"));
  SARVO_READ(stop_requested, read_optional_field<std::string>(j, "stopRequestedAt"));
  SARVO_READ(capture_closed, read_optional_field<std::string>(j, "captureClosedAt"));
  SARVO_READ(expected, read_optional_field<uint64_t>(j, "expectedSegmentCount"));
  SARVO_READ(declared, read_optional_field<std::string>(j, "stopManifestDeclaredAt"));
  r.id = std::move(id);
  r.session_uuid = std::move(session);
  r.recording_uuid = std::move(recording);
  r.owner_client_id = std::move(owner);
  r.status = std::move(status);
  r.created_at = std::move(created);
  r.updated_at = std::move(updated);
  r.last_heartbeat_at = std::move(heartbeat);
  r.last_error = std::move(last_error);
  r.stop_requested_at = std::move(stop_requested);
  r.capture_closed_at = std::move(capture_closed);
  r.expected_segment_count = expected;
  r.stop_manifest_declared_at = std::move(declared);
  return r;
}

// The keys must match the ones from_json reads; a key renamed on one side alone makes stored
// records unreadable.
Json StoredRecording::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sessionUuid"] = session_uuid;
  j["recordingUuid"] = recording_uuid;
  j["ownerClientId"] = owner_client_id;
  j["status"] = status;
  j["createdAt"] = created_at;
  j["updatedAt"] = updated_at;
  j["lastHeartbeatAt"] = last_heartbeat_at;
  j["lastError"] = last_error;
  j["stopRequestedAt"] = optional_text(stop_requested_at);
  j["captureClosedAt"] = optional_text(capture_closed_at);
  j["expectedSegmentCount"] = expected_segment_count ? Json(*expected_segment_count) : Json(nullptr);
  j["stopManifestDeclaredAt"] = optional_text(stop_manifest_declared_at);
  return j;
}

// The keys mix two spellings: camelCase for the UUIDs and createdAt, snake_case for the index,
// sizes and checksum. Both are part of the stored form, so do not unify them. Whether id agrees
// with recordingUuid and segment_index is not tested here.
Result<StoredAudioSegmentMetadata> StoredAudioSegmentMetadata::from_json(const Json& j) {
  if (auto ok = expect_object(j, "StoredAudioSegmentMetadata"); !ok)
    return std::unexpected(ok.error());
  StoredAudioSegmentMetadata m;
  SARVO_READ(id, read_field<std::string>(j, "id"));
  SARVO_READ(session, read_field<std::string>(j, "sessionUuid"));
  SARVO_READ(recording, read_field<std::string>(j, "recordingUuid"));
  SARVO_READ(index, read_field<uint64_t>(j, "segment_index"));
  SARVO_READ(size, read_field<uint64_t>(j, "byte_size"));
  SARVO_READ(duration, read_field<uint64_t>(j, "duration_ms"));
  SARVO_READ(checksum, read_field<std::string>(j, "checksum_sha256"));
  SARVO_READ(created, read_field<std::string>(j, "createdAt"));
  m.id = std::move(id);
  m.session_uuid = std::move(session);
  m.recording_uuid = std::move(recording);
  m.segment_index = index;
  m.byte_size = size;
  m.duration_ms = duration;
  m.checksum_sha256 = std::move(checksum);
  m.created_at = std::move(created);
  return m;
}

Json StoredAudioSegmentMetadata::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sessionUuid"] = session_uuid;
  j["recordingUuid"] = recording_uuid;
  j["segment_index"] = segment_index;
  j["byte_size"] = byte_size;
  j["duration_ms"] = duration_ms;
  j["checksum_sha256"] = checksum_sha256;
  j["createdAt"] = created_at;
  return j;
}

Result<StoredAudioSegment> StoredAudioSegment::from_json(const Json& j) {
  if (auto ok = expect_object(j, "StoredAudioSegment"); !ok) return std::unexpected(ok.error());
  StoredAudioSegment s;
  SARVO_READ(id, read_field<std::string>(j, "id"));
  SARVO_READ(session, read_field<std::string>(j, "sessionUuid"));
  SARVO_READ(recording, read_field<std::string>(j, "recordingUuid"));
  SARVO_READ(index, read_field<uint64_t>(j, "segment_index"));
  SARVO_READ(size, read_field<uint64_t>(j, "byte_size"));
  SARVO_READ(duration, read_field<uint64_t>(j, "duration_ms"));
  SARVO_READ(checksum, read_field<std::string>(j, "checksum_sha256"));
  // The bytes arrive in one of two forms: a binary value, copied whole, or an array of numbers,
  // checked one by one.
  auto bytes_it = j.find("bytes");
  if (bytes_it == j.end()) return std::unexpected(std::string("missing field `bytes`"));
  std::vector<uint8_t> bytes;
  if (bytes_it->is_binary()) {
    bytes = bytes_it->get_binary();  // read as bytes already (a command's byte array)
  } else {
    if (!bytes_it->is_array()) return std::unexpected(app::type_mismatch_text(*bytes_it, "a sequence"));
    bytes.reserve(bytes_it->size());
    for (const auto& b : *bytes_it) {
      uint64_t v = 0;
      // The unsigned test comes first because the integer test is true for unsigned values too,
      // and a number above the int64_t range would turn negative in the signed branch.
      if (b.is_number_unsigned()) {
        v = b.get<uint64_t>();
      } else if (b.is_number_integer()) {
        int64_t signed_value = b.get<int64_t>();
        if (signed_value < 0)
          return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", signed_value));
        v = static_cast<uint64_t>(signed_value);
      } else {
        return std::unexpected(app::type_mismatch_text(b, "u8"));
      }
      // Checked before the narrowing cast, which would otherwise wrap: 255 is kept, while 256
      // would become 0.
      if (v > 255) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u8", v));
      bytes.push_back(static_cast<uint8_t>(v));
    }
  }
  SARVO_READ(created, read_field<std::string>(j, "createdAt"));
  s.id = std::move(id);
  s.session_uuid = std::move(session);
  s.recording_uuid = std::move(recording);
  s.segment_index = index;
  s.byte_size = size;
  s.duration_ms = duration;
  s.checksum_sha256 = std::move(checksum);
  s.bytes = std::move(bytes);
  s.created_at = std::move(created);
  return s;
}

Json StoredAudioSegment::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["sessionUuid"] = session_uuid;
  j["recordingUuid"] = recording_uuid;
  j["segment_index"] = segment_index;
  j["byte_size"] = byte_size;
  j["duration_ms"] = duration_ms;
  j["checksum_sha256"] = checksum_sha256;
  Json arr = Json::array();
  // Reserves the array's storage up front, since a full segment adds 320,000 elements.
  arr.get_ref<Json::array_t&>().reserve(bytes.size());
  for (uint8_t b : bytes) arr.push_back(b);
  j["bytes"] = std::move(arr);
  j["createdAt"] = created_at;
  return j;
}

// Positional initialisation: the values must follow the member order of
// StoredAudioSegmentMetadata. Several neighbours share a type, so swapping two of them would still
// compile.
StoredAudioSegmentMetadata StoredAudioSegment::metadata() const {
  return {id, session_uuid, recording_uuid, segment_index, byte_size, duration_ms, checksum_sha256,
          created_at};
}

// Joins the two halves without comparing them. byte_size keeps the metadata's value even if bytes
// has another length; validate_stored_segment is the function that compares the two.
StoredAudioSegment StoredAudioSegment::from_parts(StoredAudioSegmentMetadata m,
                                                  std::vector<uint8_t> bytes) {
  StoredAudioSegment s;
  s.id = std::move(m.id);
  s.session_uuid = std::move(m.session_uuid);
  s.recording_uuid = std::move(m.recording_uuid);
  s.segment_index = m.segment_index;
  s.byte_size = m.byte_size;
  s.duration_ms = m.duration_ms;
  s.checksum_sha256 = std::move(m.checksum_sha256);
  s.bytes = std::move(bytes);
  s.created_at = std::move(m.created_at);
  return s;
}

// Tests presence and type only; the form of the UUIDs and a non-empty owner are the business of
// validate_storage_options.
Result<NativeCaptureStorageOptions> NativeCaptureStorageOptions::from_json(const Json& j) {
  if (auto ok = expect_object(j, "NativeCaptureStorageOptions"); !ok)
    return std::unexpected(ok.error());
  SARVO_READ(session, read_field<std::string>(j, "session_uuid"));
  SARVO_READ(recording, read_field<std::string>(j, "recording_uuid"));
  SARVO_READ(owner, read_field<std::string>(j, "owner_client_id"));
  return NativeCaptureStorageOptions{std::move(session), std::move(recording), std::move(owner)};
}

// ---- id rules ----

bool is_valid_recording_uuid(std::string_view text) {
  // Accepts a non-empty mix of hex digits and hyphens in either case, with no fixed length or
  // grouping. Dots, slashes and colons are refused, which matters because the text names a folder
  // and stands before the colon in a segment id: "ab-12" passes, "../ab" does not.
  if (text.empty()) return false;
  for (char c : text)
    if (c != '-' && !is_hex(c)) return false;
  return true;
}

Result<void> validate_recording_uuid(std::string_view text) {
  if (!is_valid_recording_uuid(text)) return std::unexpected(std::string(kInvalidUuid));
  return {};
}

Result<void> validate_storage_options(const NativeCaptureStorageOptions& options) {
  if (auto ok = validate_recording_uuid(options.session_uuid); !ok) return ok;
  if (auto ok = validate_recording_uuid(options.recording_uuid); !ok) return ok;
  if (options.owner_client_id.empty())
    return std::unexpected(std::string("Recording owner client id is required."));
  return {};
}

// Splits "uuid:index", where the index is exactly six digits: "ab-12:000042" gives "ab-12" and 42.
// The UUID is checked before the rest, so a text that is wrong in both parts reports the UUID.
Result<SegmentId> parse_segment_id(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (!is_valid_recording_uuid(text)) return std::unexpected(std::string(kInvalidUuid));
    return std::unexpected(std::string("Audio segment id is missing segment index."));
  }
  std::string_view uuid = text.substr(0, colon);
  if (!is_valid_recording_uuid(uuid)) return std::unexpected(std::string(kInvalidUuid));
  std::string_view rest = text.substr(colon + 1);
  // Comes before the length test so that a second colon gets its own message instead of an invalid
  // index.
  if (rest.find(':') != std::string_view::npos)
    return std::unexpected(std::string("Audio segment id has too many parts."));
  // Six digits cap the index at 999999, equal to kMaxSegmentIndex, so the sum below cannot
  // overflow.
  if (rest.size() != 6)
    return std::unexpected(std::string("Audio segment id segment index is invalid."));
  uint64_t index = 0;
  for (char c : rest) {
    if (c < '0' || c > '9')
      return std::unexpected(std::string("Audio segment id segment index is invalid."));
    index = index * 10 + static_cast<uint64_t>(c - '0');
  }
  return SegmentId{std::string(uuid), index};
}

std::string format_segment_id(std::string_view recording_uuid, uint64_t index) {
  // The width is a minimum, not a limit: 42 gives "000042", but 1000000 gives seven digits, which
  // parse_segment_id refuses. Callers must keep the index within kMaxSegmentIndex.
  return fmt::format("{}:{:06}", recording_uuid, index);
}

// Uses the same padding as the segment id, so up to kMaxSegmentIndex the file names sort in index
// order.
std::string segment_file_stem(uint64_t index) { return fmt::format("{:06}", index); }

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_hex(c)) return false;
  return true;
}

// Checks that the parts of a segment agree: the id with the UUID and index, and byte_size with the
// real length. The checksum is tested for its form alone; the digest is not computed again from
// the bytes.
Result<void> validate_stored_segment(const StoredAudioSegment& segment) {
  auto id = parse_segment_id(segment.id);
  if (!id) return std::unexpected(id.error());
  if (id->recording_uuid != segment.recording_uuid || id->index != segment.segment_index)
    return std::unexpected(std::string("Audio segment id does not match metadata."));
  if (segment.byte_size != segment.bytes.size())
    return std::unexpected(std::string("Audio segment byte_size does not match bytes length."));
  if (!is_sha256_hex(segment.checksum_sha256))
    return std::unexpected(std::string("Audio segment checksum must be a SHA-256 hex digest."));
  return {};
}

// ---- file forms ----

Result<std::string> pretty_json(const Json& value) {
  // dump throws when a string is not valid UTF-8; the catch turns that into an error Result, so
  // callers need no handler.
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

Result<StoredRecording> parse_stored_recording(std::string_view text) {
  return parse_record_text<StoredRecording>(text);
}

Result<StoredAudioSegmentMetadata> parse_segment_metadata(std::string_view text) {
  return parse_record_text<StoredAudioSegmentMetadata>(text);
}

// ---- time ----

Result<std::string> rfc3339_from_unix_nanos(int64_t seconds, uint32_t nanos) {
  std::time_t secs = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // Converts to UTC, which the final "Z" promises. A null result means the year does not fit in
  // std::tm.
  if (!gmtime_r(&secs, &tm)) return std::unexpected(std::string("time is out of range"));
  int year = tm.tm_year + 1900;
  // RFC 3339 has exactly four year digits, so other years are refused instead of being written
  // wider.
  if (year < 0 || year > 9999)
    return std::unexpected(fmt::format("year {} cannot be formatted as RFC 3339", year));
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // nanos must be below 1,000,000,000. It is padded to nine digits before the zeros are cut, since
  // the leading zeros carry the scale: 120,000,000 becomes ".12" and 5 becomes ".000000005".
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<std::string> now_rfc3339() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Integer division rounds towards zero, so a clock before 1970 leaves a negative remainder. One
  // second is borrowed: -1 ns starts as 0 s and -1 ns and becomes -1 s and 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    secs -= 1;
  }
  return rfc3339_from_unix_nanos(secs, static_cast<uint32_t>(rem));
}

std::string sha256_hex(const uint8_t* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, size, digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // Writes the high half of each byte first, so 0xa3 becomes "a3"; the 32 digest bytes give the 64
  // characters is_sha256_hex expects.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace sarvo::recording::storage
