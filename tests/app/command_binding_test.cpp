/*
 * Checks the way of a command call from raw body to reply: the body is read from a stream under a
 * size limit, turned into a payload by its content type, bound to typed arguments, dispatched by
 * name and encoded as a response. Many error sentences are compared whole, so a changed wording
 * fails here. Two small GObject streams imitate bodies of unknown length and bodies still
 * arriving, and read_body() drives the main loop until such a read completes.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "bridge/command.h"
#include "bridge/command_body.h"
#include "platform/shell/request_body.h"
#include "app/command_table.h"
#include "audio_v3/dictation/dictation.h"
#include "support/app_fixture.h"

namespace sarvo::app::command_binding {
namespace {

using testing::AppFixture;

// Options type for these tests, with one required and one optional field. from_json() hands back
// the first field error unchanged, and required_arg() puts the argument and command in front of
// it, which is how the "missing field" text ends up behind kPrefix.
struct Record {
  std::string id;
  std::optional<std::string> device;
  static std::expected<Record, std::string> from_json(const Json& j) {
    auto id = read_field<std::string>(j, "recording_id");
    if (!id) return std::unexpected(id.error());
    auto device = read_optional_field<std::string>(j, "device_id");
    if (!device) return std::unexpected(device.error());
    return Record{*id, *device};
  }
};

struct BindCase {
  const char* name;
  Payload payload;
  bool ok;
  std::string error;  // exact sentence when !ok
};

class RequiredRecordArg : public ::testing::TestWithParam<BindCase> {};

TEST_P(RequiredRecordArg, BindsOrExplains) {
  AppFixture fx;
  auto req = fx.request("audio_v3_recorder_start");
  req.payload = GetParam().payload;
  auto bound = required_arg<Record>(req, "options");
  EXPECT_EQ(bound.has_value(), GetParam().ok);
  if (!GetParam().ok) {
    EXPECT_EQ(bound.error(), GetParam().error);
  }
}

const std::string kPrefix = "invalid args `options` for command `audio_v3_recorder_start`: ";

// An array or null payload reads like an object without the key, so these three rows share one
// sentence, while a key holding null is found and fails on its type instead. The extra key in
// extra_keys_ignored sits beside `options`, not inside it. The last argument turns the row's name
// into the test's suffix, so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequiredRecordArg,
    ::testing::Values(
        BindCase{"present", Json{{"options", {{"recording_id", "r1"}}}}, true, ""},
        BindCase{"extra_keys_ignored", Json{{"options", {{"recording_id", "r1"}}}, {"x", 1}}, true, ""},
        BindCase{"missing", Json::object(), false,
                 kPrefix + "command audio_v3_recorder_start missing required key options"},
        BindCase{"not_an_object_payload", Json::array({1, 2}), false,
                 kPrefix + "command audio_v3_recorder_start missing required key options"},
        BindCase{"null_payload", Json(nullptr), false,
                 kPrefix + "command audio_v3_recorder_start missing required key options"},
        BindCase{"bytes", Bytes{1, 2, 3}, false,
                 kPrefix + "command audio_v3_recorder_start expected a value for key options but "
                           "the IPC call used a bytes payload"},
        BindCase{"null_value", Json{{"options", nullptr}}, false,
                 kPrefix + "invalid type: null, expected a map"},
        BindCase{"field_missing", Json{{"options", Json::object()}}, false,
                 kPrefix + "missing field `recording_id`"},
        BindCase{"field_wrong_type", Json{{"options", {{"recording_id", 5}}}}, false,
                 kPrefix + "invalid type: integer `5`, expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body as the bridge hands it over: its content type decides the payload, and a JSON body
// that does not parse is told as such, never as a missing key.
TEST(RequestBody, ContentTypeAndUnreadableJson) {
  AppFixture fx;
  const std::string not_json = kPrefix + std::string(body_not_json_text);
  // The bytes row carries valid JSON and is still refused, since its content type alone makes it a
  // bytes payload. An empty body is unreadable when announced as JSON, but counts as missing
  // arguments when no type is given.
  struct Row {
    const char* name;
    const char* content_type;
    std::string body;
    std::string error;  // empty: binds
  } rows[] = {
      {"json", "application/json", R"({"options":{"recording_id":"r1"}})", ""},
      {"json_with_charset", "application/json; charset=utf-8", R"({"options":{"recording_id":"r1"}})", ""},
      {"truncated_json", "application/json", R"({"options":{"recording_id":"r1")", not_json},
      {"text_as_json", "application/json", "options=r1", not_json},
      {"empty_json", "application/json", "", not_json},
      {"json_array", "application/json", "[1]",
       kPrefix + "command audio_v3_recorder_start missing required key options"},
      {"no_body", "", "", kPrefix + "command audio_v3_recorder_start missing required key options"},
      {"bytes", "application/octet-stream", R"({"options":{"recording_id":"r1"}})",
       kPrefix + "command audio_v3_recorder_start expected a value for key options but the IPC call "
                 "used a bytes payload"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto req = fx.request("audio_v3_recorder_start");
    set_payload(req, row.content_type, Bytes(row.body.begin(), row.body.end()));
    auto bound = required_arg<Record>(req, "options");
    if (row.error.empty()) {
      EXPECT_TRUE(bound.has_value()) << bound.error();
    } else {
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error(), row.error);
    }
  }
  // An optional argument of an unreadable body fails too: it was not absent, only unreadable.
  auto req = fx.request("dictation_start");
  set_payload(req, "application/json", Bytes{'{'});
  auto device = optional_arg<std::string>(req, "deviceId");
  ASSERT_FALSE(device.has_value());
  EXPECT_EQ(device.error(), "invalid args `deviceId` for command `dictation_start`: " + std::string(body_not_json_text));
}

// Reads a stream as the shell does, running the main loop until the body is in.
std::expected<Bytes, platform::shell::IncomingCall::BodyError> read_body(GInputStream* stream,
                                                                         std::optional<uint64_t> declared,
                                                                         std::size_t limit) {
  // The outer optional tells whether the callback has run, the inner expected how the read ended.
  // The callback writes to this local by reference, so the function must not return before it has
  // run; a callback that runs at once skips the loop.
  std::optional<std::expected<Bytes, platform::shell::IncomingCall::BodyError>> result;
  platform::shell::read_request_body(stream, declared, limit, [&](auto body) { result = std::move(body); });
  while (!result) g_main_context_iteration(nullptr, TRUE);
  return std::move(*result);
}

// A stream that reads from another but cannot tell its length (no seeking), as a body of unknown
// length would arrive.
struct PlainStream {
  // GObject casts between a type and its parent by address, so the parent has to be the first
  // member, here and in the class struct.
  GInputStream parent;
  GInputStream* inner;
};
struct PlainStreamClass {
  GInputStreamClass parent_class;
};
GType plain_stream_get_type() {
  // The static local registers the type once per process; GObject does not accept the same type
  // name a second time.
  static GType type = g_type_register_static_simple(
      G_TYPE_INPUT_STREAM, "SarvoTestPlainStream", sizeof(PlainStreamClass),
      [](gpointer klass, gpointer) {
        auto* stream_class = G_INPUT_STREAM_CLASS(klass);
        // Only read_fn is supplied and no seekable interface is added, so the length cannot be
        // asked for and has to be found by reading to the end.
        stream_class->read_fn = [](GInputStream* s, void* buffer, gsize count, GCancellable* c, GError** e) -> gssize {
          return g_input_stream_read(reinterpret_cast<PlainStream*>(s)->inner, buffer, count, c, e);
        };
        G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
          g_object_unref(reinterpret_cast<PlainStream*>(o)->inner);
          // Chains up so that GInputStream can release its own part. The parent is looked up from
          // the object's own class, which holds as long as no type derives from this one.
          G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
        };
      },
      sizeof(PlainStream), nullptr, GTypeFlags(0));
  return type;
}
GInputStream* unseekable(GInputStream* inner) {
  auto* s = reinterpret_cast<PlainStream*>(g_object_new(plain_stream_get_type(), nullptr));
  // Takes a reference of its own, so the caller keeps `inner` and can ask its position after the
  // read to learn how much was taken.
  s->inner = G_INPUT_STREAM(g_object_ref(inner));
  return G_INPUT_STREAM(s);
}

// A stream that knows its length and can be polled, but has only its first `ready` bytes to give
// without waiting (a body still arriving): reads past them wait, as a blocking read does.
struct PartlyReadyStream {
  GInputStream parent;
  GInputStream* inner;  // a memory stream
  std::size_t ready;
};
struct PartlyReadyStreamClass {
  GInputStreamClass parent_class;
};
// The inner stream's offset is the only position kept, so blocking reads, non-blocking reads and
// seeks move together.
std::size_t partly_ready_at(GObject* o) {
  return static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(reinterpret_cast<PartlyReadyStream*>(o)->inner)));
}
GType partly_ready_stream_get_type() {
  static GType type = [] {
    GType t = g_type_register_static_simple(
        G_TYPE_INPUT_STREAM, "SarvoTestPartlyReadyStream", sizeof(PartlyReadyStreamClass),
        [](gpointer klass, gpointer) {
          // The blocking read ignores `ready` and can hand over the bytes past it, as if the wait
          // were over.
          G_INPUT_STREAM_CLASS(klass)->read_fn = [](GInputStream* s, void* buffer, gsize count, GCancellable* c,
                                                    GError** e) -> gssize {
            return g_input_stream_read(reinterpret_cast<PartlyReadyStream*>(s)->inner, buffer, count, c, e);
          };
          G_OBJECT_CLASS(klass)->finalize = [](GObject* o) {
            g_object_unref(reinterpret_cast<PartlyReadyStream*>(o)->inner);
            G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(o)))->finalize(o);
          };
        },
        sizeof(PartlyReadyStream), nullptr, GTypeFlags(0));
    static const GInterfaceInfo seekable = {
        [](gpointer iface, gpointer) {
          auto* i = static_cast<GSeekableIface*>(iface);
          i->tell = [](GSeekable* s) { return g_seekable_tell(G_SEEKABLE(reinterpret_cast<PartlyReadyStream*>(s)->inner)); };
          i->can_seek = [](GSeekable*) -> gboolean { return TRUE; };
          i->seek = [](GSeekable* s, goffset offset, GSeekType type, GCancellable* c, GError** e) {
            return g_seekable_seek(G_SEEKABLE(reinterpret_cast<PartlyReadyStream*>(s)->inner), offset, type, c, e);
          };
          i->can_truncate = [](GSeekable*) -> gboolean { return FALSE; };
        },
        nullptr, nullptr};
    static const GInterfaceInfo pollable = {
        [](gpointer iface, gpointer) {
          auto* i = static_cast<GPollableInputStreamInterface*>(iface);
          i->can_poll = [](GPollableInputStream*) -> gboolean { return TRUE; };
          i->is_readable = [](GPollableInputStream* s) -> gboolean {
            return partly_ready_at(G_OBJECT(s)) < reinterpret_cast<PartlyReadyStream*>(s)->ready;
          };
          i->read_nonblocking = [](GPollableInputStream* s, void* buffer, gsize count, GError** e) -> gssize {
            auto* self = reinterpret_cast<PartlyReadyStream*>(s);
            std::size_t at = partly_ready_at(G_OBJECT(s));
            // At `ready` this reports would-block instead of 0, even when the body is complete. A
            // reader therefore cannot take the end of the body from this call; it needs the known
            // length or a blocking read.
            if (at >= self->ready) {
              g_set_error_literal(e, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "not yet");
              return -1;
            }
            // Stops at `ready`: with 150 of 300 bytes there, a first request for 300 gets 150 and
            // the next one gets would-block.
            return g_input_stream_read(self->inner, buffer, std::min<gsize>(count, self->ready - at), nullptr, e);
          };
        },
        nullptr, nullptr};
    g_type_add_interface_static(t, G_TYPE_SEEKABLE, &seekable);
    g_type_add_interface_static(t, G_TYPE_POLLABLE_INPUT_STREAM, &pollable);
    return t;
  }();
  return type;
}

// A short body is read at once when all of it is there, and from where that read stopped when
// the rest must be waited for: either way whole, in order, and within the limit.
TEST(RequestBody, AShortBodyIsWholeWhetherItIsThereOrStillComing) {
  constexpr std::size_t limit = 1000;
  // The expected result is the full body in each row; `ready` only moves the point where
  // non-blocking reads give out. Bodies of 1000 bytes equal the limit and must still be accepted,
  // with the last byte there or still to come.
  struct Row {
    const char* name;
    std::size_t size;
    std::size_t ready;  // bytes there without waiting
  } rows[] = {
      {"all_there", 300, 300},          {"empty", 0, 0},
      {"none_there_yet", 300, 0},       {"half_there", 300, 150},
      {"all_but_one_byte", limit, limit - 1}, {"at_the_limit_all_there", limit, limit},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string data(row.size, 'x');
    // The repeating alphabet exposes lost or repeated bytes: offset 150 holds 'u' (150 % 26 = 20),
    // so a second read that began again at 0 would put an 'a' there.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto* stream = reinterpret_cast<PartlyReadyStream*>(g_object_new(partly_ready_stream_get_type(), nullptr));
    // The memory stream reads straight from `data`, which must outlive it. Its only reference goes
    // to `stream`, whose finalize releases it.
    stream->inner = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
    stream->ready = row.ready;
    auto body = read_body(G_INPUT_STREAM(stream), std::nullopt, limit);
    g_object_unref(stream);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(std::string(body->begin(), body->end()), data);
  }
}

TEST(RequestBody, ALargeBodyIsRefusedWithoutReadingIt) {
  constexpr std::size_t limit = 1000;
  using BodyError = platform::shell::IncomingCall::BodyError;
  // most_read shows what caused a refusal. 0 means a length was enough, either the declared one or
  // the stream's own; limit + 1 means the reader had to go on until one byte too many proved it. A
  // declared length of 10 does not get a 50,000-byte body accepted: its bytes or the stream's own
  // length still decide.
  struct Row {
    const char* name;
    std::size_t size;
    std::optional<uint64_t> declared;
    bool knows_length;  // the stream can tell its length (as the web view's can)
    bool accepted;
    std::size_t most_read;  // bytes taken from the stream at most
  } rows[] = {
      {"at_the_limit", limit, std::nullopt, true, true, limit},
      {"declared_at_the_limit", limit, limit, true, true, limit},
      {"one_byte_over", limit + 1, std::nullopt, false, false, limit + 1},
      {"far_over_undeclared", 50 * limit, std::nullopt, false, false, limit + 1},
      {"declared_over", 50 * limit, 50 * limit, false, false, 0},
      {"declared_short_but_longer", 50 * limit, 10, false, false, limit + 1},
      {"over_by_the_streams_own_length", 50 * limit, std::nullopt, true, false, 0},
      {"over_by_the_streams_own_length_declared_short", 50 * limit, 10, true, false, 0},
      {"large_in_many_reads", 5 * 1024 * 1024 + 3, std::nullopt, false, true, 5 * 1024 * 1024 + 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string data(row.size, 'x');
    // Marks 4099 bytes apart change letter from one to the next (offset 0 'a', 4099 'r', 8198
    // 'i'), so that blocks joined in the wrong order can show up.
    for (std::size_t i = 0; i < data.size(); i += 4099) data[i] = static_cast<char>('a' + i % 26);
    GInputStream* memory = g_memory_input_stream_new_from_data(data.data(), static_cast<gssize>(data.size()), nullptr);
    GInputStream* stream = row.knows_length ? G_INPUT_STREAM(g_object_ref(memory)) : unseekable(memory);
    // Only the 5 MiB row is over 50,000 bytes and gets its own size as the limit; rows of exactly
    // 50,000 keep the limit of 1000 and are refused.
    std::size_t row_limit = row.size > 50 * limit ? row.size : limit;
    auto body = read_body(stream, row.declared, row_limit);
    // Both kinds of stream read from `memory`, so its position is the number of bytes taken. A
    // reader that seeks to the end to learn the length has to seek back, or the rows allowing 0
    // fail.
    auto consumed = static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(memory)));
    g_object_unref(stream);
    g_object_unref(memory);
    EXPECT_LE(consumed, row.most_read);
    if (row.accepted) {
      ASSERT_TRUE(body.has_value());
      EXPECT_EQ(std::string(body->begin(), body->end()), data);
      // The body is kept for as long as its command needs it: in a buffer of its own size (a
      // buffer grown while reading kept up to twice as much).
      EXPECT_LE(body->capacity(), body->size() + 1);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error(), BodyError::TooLarge);
    }
  }
  EXPECT_EQ(body_too_large_text(), "The request body is larger than the limit of 256 MiB");
  EXPECT_TRUE(read_body(nullptr, std::nullopt, max_request_body_bytes).value().empty());
}

// A JSON body's long arrays of byte values wait as bytes in the payload until an argument that
// holds them is read: each reader (the value itself, its type, an error text, a channel) sees
// what was sent, and arguments nobody reads stay as bytes.
TEST(RequestBody, LongByteArraysReadAsSent) {
  AppFixture fx;
  // Each array is 5000 numbers in 17,801 characters, so the 1000-byte pieces below cut it many
  // times and may split a number between two of them.
  std::string bytes = "[";
  for (int i = 0; i < 5000; ++i) bytes += std::to_string(i % 256) + ",";
  bytes.back() = ']';
  const std::string text = R"({"onPcm":)" + bytes + R"(,"deviceId":)" + bytes + R"(,"nested":{"a":[)" + bytes +
                           R"(,1]},"unread":)" + bytes + R"(,"active":true})";
  const Json sent = parse_json(text).value();
  auto req = fx.request("dictation_start");
  std::vector<Bytes> pieces;
  for (std::size_t at = 0; at < text.size(); at += 1000)
    pieces.emplace_back(text.begin() + at, text.begin() + std::min(text.size(), at + 1000));
  set_payload(req, "application/json", std::move(pieces));
  // One run for each long array: `onPcm`, `deviceId`, the one inside `nested`, and `unread`.
  EXPECT_EQ(req.payload_byte_runs, 4u);

  // The readers of a request built from the text as it stands, beside those of the request read
  // from the body.
  auto plain = fx.request("dictation_start", sent);
  EXPECT_EQ(optional_arg<std::string>(req, "deviceId").error(), optional_arg<std::string>(plain, "deviceId").error());
  EXPECT_EQ(channel_arg(req, "onPcm").error(), channel_arg(plain, "onPcm").error());
  auto nested = required_arg<Json>(req, "nested");
  ASSERT_TRUE(nested.has_value());
  EXPECT_TRUE(*nested == sent["nested"]);
  EXPECT_EQ(required_arg<bool>(req, "active").value(), true);
  // Reading `onPcm`, `deviceId` and `nested` took the count from 4 to 1, although the first two
  // reads ended in errors; `active` held no run.
  EXPECT_EQ(req.payload_byte_runs, 1u) << "the argument nobody read is still bytes";
  EXPECT_TRUE(std::get<Json>(req.payload)["unread"].is_binary());
  auto unread = optional_json_arg(req, "unread");
  ASSERT_TRUE(unread.has_value());
  EXPECT_TRUE(**unread == sent["unread"]);
  EXPECT_EQ(req.payload_byte_runs, 0u);
  // Reading restores the arrays within the payload itself, so after the last one it equals the
  // text parsed whole.
  EXPECT_TRUE(std::get<Json>(req.payload) == sent);

  // A body that does not parse leaves no byte runs behind.
  std::vector<Bytes> cut;
  cut.emplace_back(text.begin(), text.end() - 1);
  set_payload(req, "application/json", std::move(cut));
  EXPECT_EQ(req.payload_byte_runs, 0u);
  EXPECT_EQ(optional_arg<std::string>(req, "deviceId").error(),
            "invalid args `deviceId` for command `dictation_start`: " + std::string(body_not_json_text));
}

// An error text carries a short prefix of a value, never the whole of it.
TEST(ErrorTexts, EchoedValuesAreCut) {
  AppFixture fx;
  const std::string huge(1 << 20, 'a');
  auto req = fx.request("dictation_set_active", Json{{"active", huge}});
  auto bound = required_arg<bool>(req, "active");
  ASSERT_FALSE(bound.has_value());
  // The 64 counts characters of the value only; the quotes stand around the cut text and the
  // ellipsis comes after them.
  EXPECT_EQ(bound.error(), "invalid args `active` for command `dictation_set_active`: invalid type: string \"" +
                               std::string(64, 'a') + "\"\u2026, expected a boolean");
  auto channel = channel_arg(fx.request("dictation_start", Json{{"onPcm", huge}}), "onPcm");
  ASSERT_FALSE(channel.has_value());
  EXPECT_LT(channel.error().size(), 300u);
  auto channel_array = channel_arg(fx.request("dictation_start", Json{{"onPcm", Json::array({huge})}}), "onPcm");
  ASSERT_FALSE(channel_array.has_value());
  EXPECT_LT(channel_array.error().size(), 300u);
  EXPECT_LT(command_not_found_text(huge).size(), 100u);
  // The cut never splits a character: the text stays valid UTF-8.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\u00e9";
  std::string cut = echo_prefix("a" + accents);
  // 63 bytes are kept: the 'a' and 31 two-byte characters. The next one would end at byte 65, past
  // the limit of 64, so it is dropped whole.
  EXPECT_EQ(cut, "a" + accents.substr(0, 62) + "\u2026");
  EXPECT_NO_THROW((void)Json(cut).dump());
  EXPECT_EQ(echo_prefix("short"), "short");
}

// A value nested far deeper than any reader accepts (built here by hand) still gets a short error
// text: the text is written without recursion over the value.
TEST(ErrorTexts, ADeeplyNestedValueIsShownByAShortPrefix) {
  AppFixture fx;
  Json nested = Json::array();
  for (int i = 0; i < 100000; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(nested));
    nested = std::move(outer);
  }
  Json payload = Json::object();
  payload["onPcm"] = std::move(nested);
  auto channel = channel_arg(fx.request("dictation_start", std::move(payload)), "onPcm");
  ASSERT_FALSE(channel.has_value());
  EXPECT_EQ(channel.error(), "invalid args `onPcm` for command `dictation_start`: invalid channel value `" +
                                 std::string(64, '[') + "\u2026`, expected a string in the `__CHANNEL__:ID` format");
  // The same excerpt for small values as their whole serialisation.
  EXPECT_EQ(json_excerpt(Json{{"a", Json::array({1, "x", nullptr, true})}, {"b", Json::object()}}),
            R"({"a":[1,"x",null,true],"b":{}})");
  // The limit counts the serialised text: the opening quote and nine letters make 10, and no
  // closing quote follows.
  EXPECT_EQ(json_excerpt(Json(std::string(100, 'z')), 10), "\"zzzzzzzzz\u2026");
}

TEST(OptionalArg, AbsentAndNullBindAsNone) {
  AppFixture fx;
  for (Json payload : {Json::object(), Json{{"deviceId", nullptr}}}) {
    auto req = fx.request("dictation_start", payload);
    auto bound = optional_arg<std::string>(req, "deviceId");
    ASSERT_TRUE(bound.has_value());
    EXPECT_FALSE(bound->has_value());
  }
  auto req = fx.request("dictation_start");
  req.payload = Bytes{1};
  // A bytes payload has no keys to look up, so the outer result is an error here, not an empty
  // optional.
  EXPECT_FALSE(optional_arg<std::string>(req, "deviceId").has_value());
}

TEST(ChannelArg, AcceptsOnlyChannelReferences) {
  AppFixture fx;
  auto ok = fx.request("dictation_start", Json{{"onPcm", "__CHANNEL__:7"}});
  auto sender = channel_arg(ok, "onPcm");
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ((*sender)->id(), 7u);
  // In turn, the prefix is missing, the id is missing, the id is not a number, and the value is
  // not a string. Only the start of the error is fixed here.
  for (Json bad : {Json("7"), Json("__CHANNEL__:"), Json("__CHANNEL__:x"), Json(7)}) {
    auto req = fx.request("dictation_start", Json{{"onPcm", bad}});
    auto r = channel_arg(req, "onPcm");
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_TRUE(r.error().starts_with("invalid args `onPcm` for command `dictation_start`: "));
  }
}

TEST(Dispatch, UnknownAndCaseMismatchedNamesAreNotHandled) {
  AppFixture fx;
  auto table = build_app_command_table();
  bool called = false;
  // An unknown name returns false and leaves the callback unused, so the caller has to answer the
  // request itself.
  EXPECT_FALSE(dispatch_command(table, fx.runtime, fx.request("Dictation_set_active"),
                                [&](CommandResult) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(command_not_found_text("Dictation_set_active"), "Command Dictation_set_active not found");
}

TEST(Dispatch, DictationSetActiveStoresTheValueAsGiven) {
  AppFixture fx;
  auto table = build_app_command_table();
  auto* state = fx.states.find<audio_v3::dictation::DictationCaptureManager>();
  // The repeated true tells storing from toggling: starting at false, three toggles would end at
  // true, while storing the last value leaves false.
  for (bool v : {true, true, false}) {
    auto r = testing::call(table, fx.runtime, fx.request("dictation_set_active", Json{{"active", v}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<Json>(*r), Json(nullptr));
  }
  EXPECT_FALSE(state->dictation_active.load());
  // Starts from true so that a string "false" taken as a boolean would be noticed: it would clear
  // the flag.
  state->dictation_active.store(true);
  auto r = testing::call(table, fx.runtime, fx.request("dictation_set_active", Json{{"active", "false"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Json("invalid args `active` for command `dictation_set_active`: invalid "
                            "type: string \"false\", expected a boolean"));
  EXPECT_TRUE(state->dictation_active.load());
}

TEST(EncodeReply, FormsOfReplies) {
  EXPECT_EQ(encode_reply(reply_null()).body, "null");
  auto bytes = encode_reply(reply_bytes({0, 1, 255}));
  EXPECT_EQ(bytes.content_type, "application/octet-stream");
  // The length is given because the text begins with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(bytes.body, std::string("\x00\x01\xff", 3));
  auto err = encode_reply(reply_error("No active recorder."));
  EXPECT_EQ(err.status, 400);
  // An error text is sent as a JSON string, quotes included, while the error object below is sent
  // as it is.
  EXPECT_EQ(err.body, "\"No active recorder.\"");
  auto obj = encode_reply(reply_error_json(Json{{"code", "store_failed"}, {"message", "m"}}));
  EXPECT_EQ(obj.body, R"({"code":"store_failed","message":"m"})");
  // A value that cannot be serialized (invalid UTF-8) becomes an error reply.
  auto bad = encode_reply(reply_value(Json(std::string("\xff\xfe"))));
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace sarvo::app::command_binding
