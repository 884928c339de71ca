// Device listing and selection against the in-process audio host.
#include <gtest/gtest.h>

#include "app/command_table.h"
#include "audio_v3/input_devices/input_devices.h"
#include "platform/audio_input/fake_audio.h"
#include "support/app_fixture.h"

namespace sarvo::audio_v3::input_devices {
namespace {

namespace ai = platform::audio_input;
using ai::SampleFormat;
using ai::fake::FakeHost;

// Builds a host whose devices differ in one fault each, so a test can tell which read makes a
// device drop out. Registration order matters: the listing numbers its skip messages by position,
// so adding or moving an entry here changes the numbers the tests expect.
std::shared_ptr<FakeHost> mixed_host() {
  auto host = std::make_shared<FakeHost>();
  host->add_device({.endpoint = "usb-mic", .name = "USB microphone",
                    .default_config = {2, 48000, SampleFormat::F32},
                    .supported_configs = {{2, 8000, 96000, SampleFormat::F32},
                                          {1, 8000, 96000, SampleFormat::I32}}});
  host->add_device({.endpoint = "no-ranges", .supported_configs_error = "ranges gone"});
  // An endpoint that doesn't capture leaves no trace in the listing: no entry, no skip message and
  // no number used up. Counting from zero, usb-mic is 0, no-ranges 1, no-config 2, no-id 3 and
  // no-name 4, which is why the unreadable id is reported as #3 although it was added fifth.
  host->add_device({.endpoint = "speakers", .captures = false});
  // An unreadable default config doesn't drop the device, unlike unreadable ranges, id or name: it
  // stays listed with a null config and the error text beside it.
  host->add_device({.endpoint = "no-config", .name = "Broken config",
                    .supported_configs = {{1, 44100, 44100, SampleFormat::I16}},
                    .default_config_error = "config unreadable"});
  host->add_device({.endpoint = "no-id", .id_error = "id unreadable"});
  host->add_device({.endpoint = "no-name", .name_error = "name unreadable"});
  host->set_default("usb-mic");
  return host;
}

TEST(InputDeviceListing, ReplyShapeSkipsAndDefault) {
  auto host = mixed_host();
  auto list = list_input_devices(*host);
  ASSERT_TRUE(list);
  Json expected = parse_json_strict(R"({
    "supported": true, "platform": "linux",
    "devices": [
      {"id": "pulse:usb-mic", "name": "USB microphone", "is_default": true,
       "default_config": {"channels": 2, "sample_rate_hz": 48000, "sample_format": "f32"},
       "default_config_error": null,
       "supported_configs": [
         {"channels": 2, "min_sample_rate_hz": 8000, "max_sample_rate_hz": 96000, "sample_format": "f32"},
         {"channels": 1, "min_sample_rate_hz": 8000, "max_sample_rate_hz": 96000, "sample_format": "i32"}]},
      {"id": "pulse:no-config", "name": "Broken config", "is_default": false,
       "default_config": null, "default_config_error": "config unreadable",
       "supported_configs": [
         {"channels": 1, "min_sample_rate_hz": 44100, "max_sample_rate_hz": 44100, "sample_format": "i16"}]}
    ],
    "skipped_device_errors": [
      "input device #1: Failed to read supported input configs: ranges gone",
      "input device #3: Failed to read device id: id unreadable",
      "input device #4: name unreadable"
    ]})").value();
  // Comparing the dumped text also pins the order of the members, not just their values.
  EXPECT_EQ(list->to_json().dump(), expected.dump());
}

TEST(InputDeviceListing, EmptyNoDefaultAndEnumerationFailure) {
  auto host = std::make_shared<FakeHost>();
  auto empty = list_input_devices(*host);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->to_json().dump(),
            R"({"supported":true,"platform":"linux","devices":[],"skipped_device_errors":[]})");

  host = mixed_host();
  // Without a default the two usable devices are still listed; only the flag changes.
  host->set_default(std::nullopt);
  auto no_default = list_input_devices(*host);
  ASSERT_TRUE(no_default);
  EXPECT_EQ(no_default->devices.size(), 2u);
  for (const auto& d : no_default->devices) EXPECT_FALSE(d.is_default);
  host->set_default("no-id");  // the default's id cannot be read: no default at all
  auto unreadable = list_input_devices(*host);
  ASSERT_TRUE(unreadable);
  for (const auto& d : unreadable->devices) EXPECT_FALSE(d.is_default);

  // A failed enumeration fails the whole call, whereas a fault in one device only adds a skip
  // message.
  host->set_enumeration_error("server gone");
  EXPECT_EQ(list_input_devices(*host).error(), "Failed to list input devices: server gone");
}

// One row of the selection table. An absent id and an empty one are separate rows because both
// must lead to the default device.
struct SelectCase {
  std::optional<std::string> id;
  std::string expect;  // endpoint selected, or the error sentence
};

TEST(InputDeviceSelection, Table) {
  auto host = mixed_host();
  // An endpoint may contain a colon itself. Only the first one in an id separates the host, so
  // "pulse:odd:name with spaces" gives host "pulse" and endpoint "odd:name with spaces".
  host->add_device({.endpoint = "odd:name with spaces"});
  // The host part matches in any case ("PULSE") but the endpoint must match exactly ("USB-MIC"
  // finds nothing). Three spaces don't count as empty: they are parsed as an id and rejected.
  const std::vector<SelectCase> cases = {
      {std::nullopt, "usb-mic"},
      {"", "usb-mic"},
      {"pulse:usb-mic", "usb-mic"},
      {"PULSE:usb-mic", "usb-mic"},
      {"pulse:odd:name with spaces", "odd:name with spaces"},
      {"pulse:speakers", "speakers"},  // an output endpoint is found; its config read fails later
      {"   ", "Selected input device id is invalid or stale: failed to parse device ID \"   \": "
              "expected \"host:device_id\" format"},
      {"wasapi:usb-mic",
       "Selected input device id is invalid or stale: host \"wasapi\" is not supported on this platform"},
      {"pulse:", "Selected input device is unavailable."},
      {"pulse:USB-MIC", "Selected input device is unavailable."},
      {"pulse:no-id", "Selected input device is unavailable."},
  };
  for (const auto& c : cases) {
    auto got = select_input_device(*host, c.id ? std::optional<std::string_view>(*c.id) : std::nullopt);
    // The id is read back unchecked, so a row that expects success must select a device whose id
    // is readable.
    std::string text = got ? (*got)->id()->endpoint : got.error();
    EXPECT_EQ(text, c.expect) << (c.id ? *c.id : "<absent>");
  }
  // The steps from here on change the host, so they have to follow the table, whose first two rows
  // need the default.
  host->set_default(std::nullopt);
  EXPECT_EQ(select_input_device(*host, std::nullopt).error(), "No default input device is available.");
  EXPECT_EQ(select_input_device(*host, "").error(), "No default input device is available.");
  host->remove_device("usb-mic");  // unplugged since it was listed
  EXPECT_EQ(select_input_device(*host, "pulse:usb-mic").error(), "Selected input device is unavailable.");
  // Selection hides the enumeration error behind the general sentence, where listing passes it on.
  // The id used is of a device still present, so the failure can't come from the removal above.
  host->set_enumeration_error("down");
  EXPECT_EQ(select_input_device(*host, "pulse:no-config").error(), "Selected input device is unavailable.");
}

TEST(InputDeviceCommands, BothCommandsReplyTheSameListing) {
  auto host = mixed_host();
  // The commands are given no host, so the fake one has to be installed before they are called and
  // stay so until the last call.
  ai::ScopedHost installed(host);
  testing::AppFixture fx;
  auto table = app::build_app_command_table();
  auto a = testing::call(table, fx.runtime, fx.request("audio_v3_audio_input_devices"));
  auto b = testing::call(table, fx.runtime, fx.request("recording_audio_input_devices"));
  ASSERT_TRUE(a && b);
  auto expected = list_input_devices(*host)->to_json();
  EXPECT_EQ(std::get<Json>(*a).dump(), expected.dump());
  EXPECT_EQ(std::get<Json>(*b).dump(), expected.dump());

  // The test and the installed host share one object, so this change reaches the next command
  // call.
  host->set_enumeration_error("no server");
  auto failed = testing::call(table, fx.runtime, fx.request("recording_audio_input_devices"));
  ASSERT_FALSE(failed);
  // The command's error is a bare JSON string holding the listing's own sentence, not an object.
  EXPECT_EQ(failed.error(), Json("Failed to list input devices: no server"));
}

}  // namespace
}  // namespace sarvo::audio_v3::input_devices
