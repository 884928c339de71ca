#include <gtest/gtest.h>

#include "app/command.h"
#include "app/command_table.h"
#include "audio_v3/dictation/dictation.h"
#include "support/app_fixture.h"

namespace sarvo::app {
namespace {

using testing::AppFixture;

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
  EXPECT_FALSE(optional_arg<std::string>(req, "deviceId").has_value());
}

TEST(ChannelArg, AcceptsOnlyChannelReferences) {
  AppFixture fx;
  auto ok = fx.request("dictation_start", Json{{"onPcm", "__CHANNEL__:7"}});
  auto sender = channel_arg(ok, "onPcm");
  ASSERT_TRUE(sender.has_value());
  EXPECT_EQ((*sender)->id(), 7u);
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
  EXPECT_FALSE(dispatch_command(table, fx.runtime, fx.request("Dictation_set_active"),
                                [&](CommandResult) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_EQ(command_not_found_text("Dictation_set_active"), "Command Dictation_set_active not found");
}

TEST(Dispatch, DictationSetActiveStoresTheValueAsGiven) {
  AppFixture fx;
  auto table = build_app_command_table();
  auto* state = fx.states.find<audio_v3::dictation::DictationCaptureManager>();
  for (bool v : {true, true, false}) {
    auto r = testing::call(table, fx.runtime, fx.request("dictation_set_active", Json{{"active", v}}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::get<Json>(*r), Json(nullptr));
  }
  EXPECT_FALSE(state->dictation_active.load());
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
  EXPECT_EQ(bytes.body, std::string("\x00\x01\xff", 3));
  auto err = encode_reply(reply_error("No active recorder."));
  EXPECT_EQ(err.status, 400);
  EXPECT_EQ(err.body, "\"No active recorder.\"");
  auto obj = encode_reply(reply_error_json(Json{{"code", "store_failed"}, {"message", "m"}}));
  EXPECT_EQ(obj.body, R"({"code":"store_failed","message":"m"})");
  // A value that cannot be serialized (invalid UTF-8) becomes an error reply.
  auto bad = encode_reply(reply_value(Json(std::string("\xff\xfe"))));
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace sarvo::app
