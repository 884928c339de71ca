// The command bridge as every shell backend reaches it: a request as the backend read it off its
// web view, and the reply the backend sends back unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge/command_bridge.h"
#include "support/app_fixture.h"

namespace sarvo::bridge {
namespace {

using namespace std::chrono_literals;
using app::CommandRequest;
using app::CommandResult;
using app::Mode;
using platform::shell::CallReply;
using platform::shell::IncomingCall;

// Serves as the origin the bridge is set up with, the sender origin that `call` fills in, and the
// value expected in the reply's allow-origin header.
constexpr const char* kOrigin = "sarvo://localhost";

// Grants "plugin:demo|echo" and "plugin:demo|unknown" (with a scope) and "plugin:absent|x";
// refuses everything else with the access check's own sentence.
std::expected<Json, std::string> stub_access(std::string_view command, std::string_view window, bool local) {
  // The echo command is matched by prefix, so "plugin:demo|echo|ignored" is granted as well, while
  // the other two names must match exactly. The scope repeats the name the check was given, which
  // lets a test tell the full name from the shortened one the command sees.
  if (window == "main" && local &&
      (command.starts_with("plugin:demo|echo") || command == "plugin:demo|unknown" || command == "plugin:absent|x"))
    return Json{{"granted", std::string(command)}};
  // This sentence differs from the bridge's own "not allowed by ACL", so a reply shows which of
  // the two refused the call.
  return std::unexpected(fmt::format("refused {} for {}", command, window));
}

// What a command saw of its request: the name, the payload, its headers, the granted scope.
CommandResult echo_request(CommandRequest& req) {
  // Raw bytes are reported by their count alone, so a three byte body shows up as {"bytes": 3}.
  // That also makes it visible whether the body arrived as JSON or as raw bytes.
  Json payload = std::holds_alternative<Json>(req.payload)
                     ? std::get<Json>(req.payload)
                     : Json{{"bytes", std::get<app::Bytes>(req.payload).size()}};
  // A missing payload error becomes an empty string, so table rows can compare it directly. The
  // scope is copied as it is and reads as null for an application command.
  Json out{{"name", req.name},  {"payload", payload}, {"scope", req.acl_scope},
           {"has_app", req.app != nullptr}, {"payload_error", req.payload_error.value_or("")}};
  for (const auto& [k, v] : req.headers) out["headers"][k] = v;
  return app::reply_value(out);
}

// Members are destroyed in reverse order, so `fx`, declared first, still holds the app while the
// bridge attached to it is torn down. The handlers capture `this`, so a fixture has to stay where
// it was built.
struct BridgeFixture {
  testing::AppFixture fx;
  CommandBridge bridge{BridgeSettings{kOrigin, "main", stub_access}, 2};
  // Atomic because handlers raise it away from the test's thread. It counts the two application
  // echoes, `raw` and the plugin's echo; the remaining commands leave it alone.
  std::atomic<int> ran{0};
  // A plain field: it is written before the command's reply is made and read after `send` has
  // received that reply through its future, which orders the two. The application's `echo` is the
  // one handler that sets it.
  std::thread::id command_thread;

  // Fills the application table and one plugin, then attaches the app last, once all commands are
  // in place. Both the table and the plugin have a command called `echo`; the scope in the reply
  // tells which call was granted through the access check.
  BridgeFixture() {
    app::CommandTable commands;
    commands.add("echo", Mode::Sync, [this](CommandRequest& req) {
      ++ran;
      command_thread = std::this_thread::get_id();
      return echo_request(req);
    });
    commands.add("echo_async", Mode::Async, [this](CommandRequest& req) {
      ++ran;
      return echo_request(req);
    });
    commands.add("bytes", Mode::Sync, [](CommandRequest&) { return app::reply_bytes({0, 1, 255}); });
    // A command whose argument `b` is an array of byte values: what it takes out as bytes, and
    // what is left of the payload.
    commands.add(
        "byte_array", Mode::Sync,
        [](CommandRequest& req) {
          // Gives no value when `b` is absent or is not an array of numbers from 0 to 255. When it
          // succeeds, an empty array stays behind in the payload, so [0,1,255] comes back as the
          // bytes with "b": [] in what is left.
          auto bytes = app::take_byte_array(req, std::vector<std::string>{"b"});
          // For an unreadable body the error text stands in for the payload, so one field of the
          // reply shows either outcome.
          Json left = req.payload_error ? Json(*req.payload_error) : std::get<Json>(req.payload);
          return app::reply_value(Json{{"bytes", bytes ? Json(*bytes) : Json(nullptr)}, {"left", left}});
        },
        {{"b"}});
    // std::get throws if the payload is JSON, so calls to this command need a content type that
    // makes the body raw, such as application/octet-stream.
    commands.add("raw", Mode::Sync, [this](CommandRequest& req) {  // the raw payload, back unchanged
      ++ran;
      return app::reply_bytes(std::get<app::Bytes>(req.payload));
    });
    // The value is JSON text already, so it has to reach the reply as [1,2,3] and not be quoted
    // again as a JSON string.
    commands.add("text", Mode::Sync, [](CommandRequest&) -> CommandResult {
      return app::ReplyValue{app::JsonText{"[1,2,3]"}};
    });
    commands.add("fails", Mode::Sync, [](CommandRequest&) {
      return app::reply_error_json(Json{{"code", "store_failed"}, {"message", "m"}});
    });
    // The exception must not escape the bridge: its message becomes the JSON string of a 400
    // reply, "boom" in quotes.
    commands.add("throws", Mode::Sync, [](CommandRequest&) -> CommandResult { throw std::runtime_error("boom"); });
    // These two bytes are not valid UTF-8, so the value can be built as a Json string but fails
    // when it is written out, after the command itself has returned.
    commands.add("unserializable", Mode::Sync,
                 [](CommandRequest&) { return app::reply_value(Json(std::string("\xff\xfe"))); });
    bridge.set_app_commands(std::move(commands));
    app::Plugin demo;
    demo.name = "demo";
    demo.commands.add("echo", Mode::Sync, [this](CommandRequest& req) {
      ++ran;
      return echo_request(req);
    });
    bridge.register_plugin(std::move(demo));
    bridge.attach(fx.app);
  }

  // A call from window `main`'s own page, with a JSON body.
  static IncomingCall call(std::string path, std::string body = "{}", std::string content_type = "application/json") {
    IncomingCall c;
    c.method = "POST";
    c.path = std::move(path);
    c.sender = {"main", kOrigin};
    // An empty type leaves the header out altogether, which is a different case from a header with
    // an empty value.
    if (!content_type.empty()) c.headers["content-type"] = content_type;
    // Stands in for the backend's reader. It ignores the declared length, applies the limit it is
    // handed and answers before it returns. It copies from its captured body without using it up,
    // so wrappers in the tests can hold a copy and pass calls on to it.
    c.read_body = [body = std::move(body)](std::optional<uint64_t>, std::size_t limit, IncomingCall::BodyDone done) {
      if (body.size() > limit) return done(std::unexpected(IncomingCall::BodyError::TooLarge));
      done(std::vector<uint8_t>(body.begin(), body.end()));
    };
    return c;
  }

  // Turns the bridge's callback into a blocking call. The promise and counter are shared with the
  // callback, so a late second reply would still find them alive after this function has returned.
  CallReply send(IncomingCall c) {
    auto promise = std::make_shared<std::promise<CallReply>>();
    auto future = promise->get_future();
    auto calls = std::make_shared<std::atomic<int>>(0);
    bridge.handle(std::move(c), [promise, calls](CallReply r) {
      // Setting a promise twice throws, so a second reply is just counted here and left for the
      // check below to report.
      if (calls->fetch_add(1) == 0) promise->set_value(std::move(r));
    });
    // An EXPECT, because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    CallReply reply = future.get();
    // The counter rises before the promise is set, so it is at least 1 by now; a higher number
    // means the callback was called again.
    EXPECT_EQ(calls->load(), 1) << "one reply per request";
    return reply;
  }
};

// Every reply lets our pages, and only them, read it.
void expect_bridge_headers(const CallReply& r) {
  // The list is compared as a whole, so a missing, additional or reordered header fails too.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Access-Control-Allow-Origin", kOrigin},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
      {"Access-Control-Expose-Headers", "*"}};
  EXPECT_EQ(r.headers, expected);
}

// The rows follow a request through the checks in order. Sender and method come first: the window
// plugin's command with origin "null" gets the bridge's own sentence, not the stub's. Then the
// access check speaks for plugin commands, and last the name is looked up, so
// "plugin:demo|unknown" is granted and still not found. A preflight needs no sender and is
// answered with 204.
TEST(CommandBridge, WhoMayCallAndWhatRuns) {
  struct Row {
    const char* name;
    std::string method;
    std::string path;
    // No value means the backend could not name the window or the origin. That is refused just
    // like a wrong one, and differs from the text "null" that a sandboxed frame sends as its
    // origin.
    std::optional<std::string> window;
    std::optional<std::string> origin;
    int status;
    std::string body;  // exact reply body, or empty to check only that a command ran
    bool runs;
  } rows[] = {
      {"preflight", "OPTIONS", "/echo", std::nullopt, std::nullopt, 204, "", false},
      {"app_command", "POST", "/echo", "main", kOrigin, 200, "", true},
      {"other_origin", "POST", "/echo", "main", "https://elsewhere.invalid", 400,
       "\"Command echo not allowed by ACL\"", false},
      {"sandboxed_frame", "POST", "/echo", "main", "null", 400, "\"Command echo not allowed by ACL\"", false},
      {"no_origin", "POST", "/echo", "main", std::nullopt, 400, "\"Command echo not allowed by ACL\"", false},
      {"other_web_view", "POST", "/echo", std::nullopt, kOrigin, 400, "\"Command echo not allowed by ACL\"", false},
      {"other_window", "POST", "/echo", "second", kOrigin, 400, "\"Command echo not allowed by ACL\"", false},
      {"get", "GET", "/echo", "main", kOrigin, 400, "\"Command echo not allowed by ACL\"", false},
      {"no_method", "", "/echo", "main", kOrigin, 400, "\"Command echo not allowed by ACL\"", false},
      {"foreign_plugin_refused_by_name", "POST", "/plugin:window%7Cclose", "main", "null", 400,
       "\"Command plugin:window|close not allowed by ACL\"", false},
      {"unknown_app_command", "POST", "/no_such_command", "main", kOrigin, 400,
       "\"Command no_such_command not found\"", false},
      {"case_differs", "POST", "/Echo", "main", kOrigin, 400, "\"Command Echo not found\"", false},
      {"plugin_granted", "POST", "/plugin:demo%7Cecho", "main", kOrigin, 200, "", true},
      {"plugin_refused_by_the_check", "POST", "/plugin:demo%7Cother", "main", kOrigin, 400,
       "\"refused plugin:demo|other for main\"", false},
      {"plugin_granted_unknown_command", "POST", "/plugin:demo%7Cunknown", "main", kOrigin, 400,
       "\"Command plugin:demo|unknown not found\"", false},
      {"plugin_granted_unknown_plugin", "POST", "/plugin:absent%7Cx", "main", kOrigin, 400,
       "\"Command plugin:absent|x not found\"", false},
      {"long_name_is_cut", "POST", "/" + std::string(100, 'n'), "main", kOrigin, 400,
       "\"Command " + std::string(64, 'n') + "\u2026 not found\"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row, so `ran` starts at zero and the check below covers this request
    // alone.
    BridgeFixture b;
    auto c = BridgeFixture::call(row.path);
    c.method = row.method;
    c.sender = {row.window, row.origin};
    bool body_read = false;
    auto inner = c.read_body;
    // The locals are captured by reference, which holds because `send` waits for the reply before
    // they go out of scope.
    c.read_body = [&](std::optional<uint64_t> d, std::size_t l, IncomingCall::BodyDone done) {
      body_read = true;
      inner(d, l, std::move(done));
    };
    auto reply = b.send(std::move(c));
    EXPECT_EQ(reply.status, row.status);
    // An empty expected body is skipped for commands that run, whose echo other tests examine, but
    // still compared for the preflight, whose reply must really be empty.
    if (!row.body.empty() || !row.runs) { EXPECT_EQ(reply.body, row.body); }
    // Refusals are JSON as well: the sentence travels as a quoted string. The bodiless 204 is the
    // exception, with text/plain.
    EXPECT_EQ(reply.content_type, row.status == 204 ? "text/plain" : "application/json");
    EXPECT_EQ(b.ran.load(), row.runs ? 1 : 0);
    expect_bridge_headers(reply);
    // A request refused for its sender, its method or by the access check, or one whose command
    // no table knows, is refused before its body is read.
    if (!row.runs) { EXPECT_FALSE(body_read); }
  }
}

TEST(CommandBridge, WhatTheCommandReceives) {
  BridgeFixture b;
  // The plugin command by its name after "|" (a further "|" ends it), the scope granted with it,
  // headers in lower case as the backend gave them.
  auto c = BridgeFixture::call("/plugin%3Ademo%7Cecho%7Cignored", R"({"a":1})");
  c.headers["x-export-filename"] = "sarvo-a.pdf";
  auto reply = b.send(std::move(c));
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto seen = parse_json(reply.body).value();
  EXPECT_EQ(seen["name"], "echo");
  EXPECT_EQ(seen["payload"], (Json{{"a", 1}}));
  EXPECT_EQ(seen["scope"], (Json{{"granted", "plugin:demo|echo|ignored"}})) << "the check sees the full name";
  EXPECT_EQ(seen["headers"]["x-export-filename"], "sarvo-a.pdf");
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_TRUE(seen["has_app"].get<bool>());

  // An application command carries no scope.
  reply = b.send(BridgeFixture::call("/echo"));
  // The fixture is used a second time, so this also shows that the scope granted to the plugin
  // call before does not carry over.
  seen = parse_json(reply.body).value();
  EXPECT_EQ(seen["scope"], Json(nullptr));
  EXPECT_EQ(seen["name"], "echo");
}

TEST(CommandBridge, BodiesBecomePayloads) {
  // The content type decides the form: a JSON type, with or without a charset, is parsed, and any
  // other type gives raw bytes even if the text is "{}". With neither body nor type the payload is
  // an empty object. A body that cannot be parsed does not stop the command: it runs with an empty
  // object and the reason in `payload_error`.
  struct Row {
    const char* name;
    std::string body;
    std::string content_type;
    // For raw bodies this is the echo's summary, the byte count, not the bytes. In the row nested
    // too deep, the readable "y" is lost too, since the whole payload is replaced.
    Json payload;
    std::string payload_error;
  } rows[] = {
      {"json", R"({"active":true})", "application/json", Json{{"active", true}}, ""},
      {"json_with_charset", "[1,2]", "application/json; charset=utf-8", Json{1, 2}, ""},
      {"unreadable_json", "{", "application/json", Json::object(), "the request body is not JSON"},
      {"nested_deep", std::string(200, '[') + std::string(200, ']'), "application/json",
       parse_json(std::string(200, '[') + std::string(200, ']')).value(), ""},
      {"nested_too_deep", R"({"x":)" + std::string(70000, '[') + std::string(70000, ']') + R"(,"y":1})",
       "application/json", Json::object(), "the request body is nested deeper than 256 levels"},
      {"no_body_no_type", "", "", Json::object(), ""},
      {"raw_bytes", std::string("\x00\x01\x02", 3), "application/octet-stream", Json{{"bytes", 3}}, ""},
      {"empty_raw", "", "application/octet-stream", Json{{"bytes", 0}}, ""},
      {"text_without_json_type", "{}", "text/plain", Json{{"bytes", 2}}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BridgeFixture b;
    auto reply = b.send(BridgeFixture::call("/echo", row.body, row.content_type));
    // 200 holds for the unreadable bodies as well, because the bridge leaves it to the command to
    // act on the payload error.
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto seen = parse_json(reply.body).value();
    EXPECT_EQ(seen["payload"], row.payload);
    EXPECT_EQ(seen["payload_error"], row.payload_error);
  }
}

// A command's byte arrays reach it as bytes, whole or in pieces; anything else there, and every
// other command's arrays, as they stand.
TEST(CommandBridge, ACommandsByteArraysReachItAsBytes) {
  // One value that does not fit keeps the whole array as it was: [1,256] yields no bytes and stays
  // in the payload, the 1 included. The last row goes to `echo`, which declares no byte array
  // argument, so its numbers must stay numbers.
  struct Row {
    const char* name;
    std::string path;
    std::string body;
    Json bytes;  // what take_byte_array gave (null: none)
    Json left;   // the payload after it
  } rows[] = {
      {"bytes", "/byte_array", R"({"b":[0,1,255],"c":[1]})", Json{0, 1, 255}, Json{{"b", Json::array()}, {"c", {1}}}},
      {"empty", "/byte_array", R"({"b":[]})", Json::array(), Json{{"b", Json::array()}}},
      {"over_255", "/byte_array", R"({"b":[1,256]})", nullptr, Json{{"b", {1, 256}}}},
      {"a_text", "/byte_array", R"({"b":"AQI="})", nullptr, Json{{"b", "AQI="}}},
      {"absent", "/byte_array", R"({"c":[1]})", nullptr, Json{{"c", {1}}}},
      {"not_json", "/byte_array", R"({"b":[1,)", nullptr, "the request body is not JSON"},
      {"another_command", "/echo", R"({"b":[1,2]})", nullptr, nullptr},
  };
  auto piece = [](std::string path, std::string header, std::string body) {
    auto c = BridgeFixture::call(std::move(path), std::move(body));
    // The header reads id;offset;total, with offset and total counted in bytes of the undivided
    // body.
    c.headers["x-sarvo-body-piece"] = std::move(header);
    return c;
  };
  for (const auto& row : rows) {
    for (bool in_pieces : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (in_pieces ? " in pieces" : " whole"));
      BridgeFixture b;
      CallReply reply;
      if (!in_pieces) {
        reply = b.send(BridgeFixture::call(row.path, row.body));
      } else {
        // Cut inside the array, a number included.
        std::size_t cut = row.body.size() / 2, total = row.body.size();
        auto first = b.send(piece(row.path, "p-1;0;" + std::to_string(total), row.body.substr(0, cut)));
        EXPECT_EQ(first.status, 204);
        reply = b.send(piece(row.path, "p-1;" + std::to_string(cut) + ";" + std::to_string(total), row.body.substr(cut)));
      }
      ASSERT_EQ(reply.status, 200) << reply.body;
      auto seen = parse_json(reply.body).value();
      // `echo` has no "bytes" or "left" in its reply, so the row's last two columns do not apply
      // and the payload is compared with the plainly parsed body.
      if (row.path == "/echo") {
        EXPECT_EQ(seen["payload"], parse_json(row.body).value());
        continue;
      }
      EXPECT_EQ(seen["bytes"], row.bytes);
      EXPECT_EQ(seen["left"], row.left);
    }
  }
}

// The reader below reports the body as too large whatever its size, so no body of 256 MiB has to
// be built. What is checked is the length and limit the bridge hands to the reader, and the
// sentence it makes of the error.
TEST(CommandBridge, ABodyOverTheLimitIsRefusedWithTheDeclaredLength) {
  struct Row {
    const char* name;
    std::optional<std::string> content_length;
    // The content-length header as a number, or no value if it is absent or not wholly digits:
    // "12x" must not be taken as 12.
    std::optional<uint64_t> declared;
  } rows[] = {
      {"declared", "300000000", 300000000},
      {"not_a_number", "12x", std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BridgeFixture b;
    auto c = BridgeFixture::call("/echo");
    if (row.content_length) c.headers["content-length"] = *row.content_length;
    std::optional<uint64_t> seen_declared;
    std::size_t seen_limit = 0;
    c.read_body = [&](std::optional<uint64_t> declared, std::size_t limit, IncomingCall::BodyDone done) {
      seen_declared = declared;
      seen_limit = limit;
      done(std::unexpected(IncomingCall::BodyError::TooLarge));  // over the limit
    };
    auto reply = b.send(std::move(c));
    EXPECT_EQ(seen_declared, row.declared);
    // The reader is called with the full limit even when the declared 300000000 is already above
    // it; the refusal comes from the reader's answer.
    EXPECT_EQ(seen_limit, app::max_request_body_bytes);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "\"The request body is larger than the limit of 256 MiB\"");
    EXPECT_EQ(b.ran.load(), 0);
  }
}

// A body in pieces: one request per piece, each checked like any call; earlier pieces get 204,
// the last one the command's reply, with the body whole and the headers of an undivided call.
TEST(CommandBridge, ABodyInPiecesRunsItsCommandOnceWithTheWholeBody) {
  auto piece = [](std::string path, std::string header, std::string body, std::string type = "application/json") {
    auto c = BridgeFixture::call(std::move(path), std::move(body), std::move(type));
    c.headers["x-sarvo-body-piece"] = std::move(header);
    return c;
  };
  // The first cut, at byte 7, falls between the two bytes of "é", which take positions 6 and 7.
  // Neither half is valid UTF-8 alone, so the pieces have to be joined as bytes before anything is
  // parsed.
  const std::string text = R"({"a":"é€","b":[1,2,3],"c":"end"})";
  // The total counts bytes, not characters: 35 here, as the two accented signs take five bytes.
  const std::string whole = ";" + std::to_string(text.size());
  BridgeFixture b;
  // JSON cut inside a character, and a raw body, interleaved with each other and a plain call.
  std::string raw;
  // 300 bytes run through all 256 byte values, zero included, so a body handled as text or ended
  // at a zero would not come back equal.
  for (int i = 0; i < 300; ++i) raw.push_back(static_cast<char>(i % 256));
  // Pieces belong together by the id in their header, so two bodies can be open at once and an
  // undivided call can pass between them. The offsets follow on without gaps: 0, 7 and 27 for the
  // JSON, 0, 100 and 299 for the raw body, whose last piece is a single byte.
  auto j1 = b.send(piece("/echo", "j-1;0" + whole, text.substr(0, 7)));
  auto r1 = b.send(piece("/raw", "r-1;0;300", raw.substr(0, 100), "application/octet-stream"));
  auto plain = b.send(BridgeFixture::call("/echo", R"({"small":1})"));
  auto j2 = b.send(piece("/echo", "j-1;7" + whole, text.substr(7, 20)));
  auto r2 = b.send(piece("/raw", "r-1;100;300", raw.substr(100, 199), "application/octet-stream"));
  auto r3 = b.send(piece("/raw", "r-1;299;300", raw.substr(299), "application/octet-stream"));
  auto j3 = b.send(piece("/echo", "j-1;27" + whole, text.substr(27)));
  // The pieces before the last get an empty 204, still with the access headers, or the page could
  // not read the answer.
  for (auto* ack : {&j1, &j2, &r1, &r2}) {
    EXPECT_EQ(ack->status, 204);
    EXPECT_EQ(ack->body, "");
    expect_bridge_headers(*ack);
  }
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(parse_json(plain.body).value()["payload"], (Json{{"small", 1}}));
  ASSERT_EQ(j3.status, 200) << j3.body;
  auto seen = parse_json(j3.body).value();
  EXPECT_EQ(seen["payload"], parse_json(text).value());
  EXPECT_EQ(seen["headers"], (Json{{"content-type", "application/json"}})) << "no piece header for the command";
  ASSERT_EQ(r3.status, 200) << r3.body;
  EXPECT_EQ(r3.content_type, "application/octet-stream");
  EXPECT_EQ(r3.body, raw);
  // Three runs: the plain call, the JSON body and the raw body. The four acknowledged pieces add
  // none.
  EXPECT_EQ(b.ran.load(), 3) << "each command once, on its last piece";
}

// In each row the steps go to one bridge in turn, so a later step shows what an earlier one left
// behind. After a gap the right offset fails too, as the collected body is gone; starting again at
// offset 0 instead replaces it. A piece refused by the access check opens no body, so its
// successor is out of place. An empty piece is refused unless the declared total is zero, which
// completes the body at once.
TEST(CommandBridge, PiecesOutOfOrderOrOverTheLimitAreRefused) {
  const std::string unreadable = "\"The request body could not be read\"";
  const std::string too_large = "\"The request body is larger than the limit of 256 MiB\"";
  const std::string cap = std::to_string(app::max_request_body_bytes);
  struct Step {
    // Part of a pending body's identity: the same id continued under another command's path is
    // refused.
    std::string path;
    // The value of the piece header as id;offset;total. The total has to be the same in all pieces
    // of a body: "l;0;4" followed by "l;2;5" is refused.
    std::string header;
    std::string body;
    int status;
    std::string reply;  // exact when not empty
  };
  // Pending bodies are charged by their declared total, not by what has arrived. With "old" at the
  // cap less 2, the 4 bytes of "mid" go 2 over and push "old" out, though three bytes have been
  // received in all. "mid" and "new" then fit together: "mid" is still known, as it fails for its
  // size and not its place (2 + 3 is more than 4), and "new" completes as [23].
  struct Row {
    const char* name;
    std::vector<Step> steps;
  } rows[] = {
      {"a_gap", {{"/echo", "g;0;6", "[1,", 204, ""}, {"/echo", "g;4;6", "2]", 400, unreadable},
                 {"/echo", "g;3;6", "2]", 400, unreadable}}},  // the body is gone after the error
      {"a_piece_again", {{"/echo", "g;0;6", "[1,", 204, ""}, {"/echo", "g;0;6", "[1,", 204, ""},
                         {"/echo", "g;3;6", "2]]]", 400, too_large}}},  // a new start replaces; past the end
      {"another_command", {{"/echo", "c;0;4", "[1", 204, ""}, {"/echo_async", "c;2;4", ",2", 400, unreadable}}},
      {"another_length", {{"/echo", "l;0;4", "[1", 204, ""}, {"/echo", "l;2;5", ",2]", 400, unreadable}}},
      {"never_started", {{"/echo", "n;2;4", "1]", 400, unreadable}}},
      {"an_empty_piece", {{"/echo", "e;0;4", "", 400, unreadable}}},
      {"over_the_cap", {{"/echo", "o;0;" + std::to_string(app::max_request_body_bytes + 1), "[", 400, too_large}}},
      {"malformed_headers", {{"/echo", "", "{}", 400, unreadable}, {"/echo", "x;1", "{}", 400, unreadable},
                             {"/echo", "x;0;2;3", "{}", 400, unreadable}, {"/echo", "x y;0;2", "{}", 400, unreadable},
                             {"/echo", std::string(65, 'x') + ";0;2", "{}", 400, unreadable},
                             {"/echo", "x;2;2", "{}", 400, unreadable}, {"/echo", "x;-1;2", "{}", 400, unreadable}}},
      {"refused_sender_first", {{"/plugin:demo%7Cother", "r;0;2", "{}", 400, "\"refused plugin:demo|other for main\""},
                                {"/echo", "r;1;2", "}", 400, unreadable}}},
      // Pending bodies hold at most the cap together: a new one drops the oldest.
      {"the_oldest_is_dropped",
       {{"/echo", "old;0;" + std::to_string(app::max_request_body_bytes - 2), "[", 204, ""},
        {"/echo", "mid;0;4", "[1", 204, ""},
        {"/echo", "new;0;4", "[2", 204, ""},
        {"/echo", "old;1;" + std::to_string(app::max_request_body_bytes - 2), "1", 400, unreadable},
        {"/echo", "mid;2;4", ",3]", 400, too_large},
        {"/echo", "new;2;4", "3]", 200, ""}}},
      {"an_empty_body", {{"/echo", "z;0;0", "", 200, ""}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Created per row and not per step, because the pending bodies live in the bridge between
    // steps.
    BridgeFixture b;
    // Expected runs, raised with each 200 and compared at the end, so a piece answered with 204 or
    // 400 must not have run its command.
    int ran = 0;
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.header);
      auto c = BridgeFixture::call(step.path, step.body);
      c.headers["x-sarvo-body-piece"] = step.header;
      bool read = false;
      auto inner = c.read_body;
      c.read_body = [&](std::optional<uint64_t> d, std::size_t l, IncomingCall::BodyDone done) {
        read = true;
        inner(d, l, std::move(done));
      };
      auto reply = b.send(std::move(c));
      EXPECT_EQ(reply.status, step.status) << reply.body;
      if (!step.reply.empty()) { EXPECT_EQ(reply.body, step.reply); }
      expect_bridge_headers(reply);
      // A piece whose place or size is refused by its header is never read.
      if (step.reply == too_large && step.header.starts_with("o;")) { EXPECT_FALSE(read); }
      if (step.status == 200) ++ran;
    }
    EXPECT_EQ(b.ran.load(), ran);
  }
}

// The error kinds share status 400 and the JSON type. A structured error keeps its object form,
// while an exception turns into a plain JSON string, so a page has to expect either.
TEST(CommandBridge, RepliesInTheWireForm) {
  struct Row {
    const char* path;
    int status;
    std::string content_type;
    std::string body;
  } rows[] = {
      {"/bytes", 200, "application/octet-stream", std::string("\x00\x01\xff", 3)},
      {"/text", 200, "application/json", "[1,2,3]"},
      {"/fails", 400, "application/json", R"({"code":"store_failed","message":"m"})"},
      {"/throws", 400, "application/json", "\"boom\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    BridgeFixture b;
    auto reply = b.send(BridgeFixture::call(row.path));
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.content_type, row.content_type);
    EXPECT_EQ(reply.body, row.body);
    expect_bridge_headers(reply);
  }
  BridgeFixture b;
  // The failure comes while the reply is written, after the command succeeded. Its wording is left
  // open here: the reply just has to be a JSON error instead of a lost answer or a crash.
  auto bad = b.send(BridgeFixture::call("/unserializable"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.content_type, "application/json");
}

// Commands never run on the thread that handed the request over (the shell's main thread): a
// command that waits must not freeze the window. Synchronous and asynchronous ones alike.
TEST(CommandBridge, CommandsRunOffTheCallingThread) {
  BridgeFixture b;
  auto reply = b.send(BridgeFixture::call("/echo"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(b.command_thread, std::this_thread::get_id());
  // Without this the check above would also pass for a command that had not recorded its thread,
  // since a default id differs from the test's.
  EXPECT_NE(b.command_thread, std::thread::id());
  // `echo_async` does not record its thread, so here its reply and payload are what is checked.
  reply = b.send(BridgeFixture::call("/echo_async", R"({"x":"y"})"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(parse_json(reply.body).value()["payload"], (Json{{"x", "y"}}));
}

// Without an access check no plugin command passes; application commands still do.
TEST(CommandBridge, NoAccessCheckRefusesEveryPluginCommand) {
  BridgeFixture b;
  // An empty function replaces the stub, so the refusal below is the bridge's own sentence for a
  // command the stub would have granted.
  b.bridge.set_access_check({});
  auto reply = b.send(BridgeFixture::call("/plugin:demo%7Cecho"));
  EXPECT_EQ(reply.body, "\"Command plugin:demo|echo not allowed by ACL\"");
  EXPECT_EQ(b.send(BridgeFixture::call("/echo")).status, 200);
}

// One leading slash is dropped and percent escapes are decoded in either letter case, as bytes:
// %e2%80%a6 gives the three UTF-8 bytes of the ellipsis. An escape that is cut short or has other
// characters than hex digits stays as written, so a malformed path gives a name to look up and not
// an error.
TEST(CommandBridge, CommandNamesFromPaths) {
  struct Row {
    const char* path;
    const char* name;
  } rows[] = {
      {"/get_install_location_status", "get_install_location_status"},
      {"/plugin:window%7Cdestroy", "plugin:window|destroy"},
      {"/plugin%3Asession-store%7Csession_credentials_load", "plugin:session-store|session_credentials_load"},
      {"no_slash", "no_slash"},
      {"/%e2%80%a6", "\u2026"},
      {"/bad%zzescape", "bad%zzescape"},
      {"/cut%4", "cut%4"},
      {"/", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(command_name_from_path(row.path), row.name) << row.path;
}

// The shell's events reach the application first, then every plugin, in registration order; the
// ready step sets up before it reports Ready.
TEST(ShellEvents, OrderOfHooks) {
  testing::AppFixture fx;
  CommandBridge bridge{BridgeSettings{kOrigin, "main", {}}, 1};
  std::vector<std::string> seen;
  // All returns of the lambda must have the same type for it to be deduced, hence the explicit
  // std::string around the literals. The return after the switch covers a value outside the listed
  // kinds.
  auto name = [](const app::RunEvent& e) {
    switch (e.kind) {
      case app::RunEvent::Kind::Ready: return std::string("ready");
      case app::RunEvent::Kind::ExitRequested: return std::string("exit_requested");
      case app::RunEvent::Kind::Exit: return std::string("exit");
      case app::RunEvent::Kind::WindowDestroyed: return "destroyed:" + e.window_label;
    }
    return std::string();
  };
  for (const char* plugin_name : {"first", "second"}) {
    app::Plugin p;
    p.name = plugin_name;
    // `plugin_name` is captured by value because the loop variable is gone by the time the hook
    // runs; `seen` outlives the hooks and is shared by reference.
    p.setup = [&seen, plugin_name](app::AppHandle&) { seen.push_back(std::string(plugin_name) + ".setup"); };
    p.on_run_event = [&seen, plugin_name, name](app::AppHandle&, const app::RunEvent& e) {
      seen.push_back(std::string(plugin_name) + "." + name(e));
    };
    bridge.register_plugin(std::move(p));
  }
  LifeHooks hooks;
  hooks.setup = [&](app::AppHandle& a) {
    EXPECT_EQ(&a, &fx.app);
    seen.push_back("app.setup");
  };
  // The application's hook is the one that can hold back an exit: the plugin hooks above get no
  // such pointer.
  hooks.on_run_event = [&](app::AppHandle&, const app::RunEvent& e, bool* hold) {
    seen.push_back("app." + name(e));
    // The pointer may be null for an event that cannot be held, so it is tested before the write.
    if (hold) *hold = true;
  };
  hooks.on_second_instance = [&](app::AppHandle&) { seen.push_back("app.second_instance"); };
  auto events = shell_events(bridge, fx.app, std::move(hooks));
  // This one call accounts for the first six entries: all three setups finish before the first
  // Ready is reported, so a Ready hook can rely on the setup of the others.
  events.on_ready();
  bool hold = false;
  events.on_run_event(app::RunEvent{app::RunEvent::Kind::ExitRequested, std::nullopt, ""}, &hold);
  // The flag set in the application's hook has to come back through the events object, and the
  // plugins are told of the request even so.
  EXPECT_TRUE(hold);
  events.on_second_instance();
  // The second instance appears once, for the application alone, with no entry from the plugins.
  std::vector<std::string> expected = {"app.setup",          "first.setup",         "second.setup",
                                       "app.ready",          "first.ready",         "second.ready",
                                       "app.exit_requested", "first.exit_requested", "second.exit_requested",
                                       "app.second_instance"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace sarvo::bridge
