/*
 * Pins how a recording's delivery context reaches disk and how the in-memory disavowal slot
 * answers. The context tests write through the registered command or by hand, then read the folder
 * back both as raw text and through the storage reader, so the file format and its parser are
 * checked against each other. The disavowal test works on a bare ServerDisavowal with no app
 * behind it, and its steps depend on order because each one builds on the id held so far.
 */
#include "audio_v3/recording/server_disavowal/server_disavowal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/command_table.h"
#include "audio_v3/recording/storage/storage.h"
#include "support/app_fixture.h"

namespace sarvo::audio_v3::recording::server_disavowal {
namespace {

namespace st = storage;
using sarvo::testing::AppFixture;

TEST(DeliveryContext, CommandWritesTheFileAndTheLastCallStands) {
  AppFixture fx;
  auto table = app::build_app_command_table();
  auto set = [&](Json options) {
    return sarvo::testing::call(table, fx.runtime,
                                fx.request("audio_v3_recording_set_delivery_context",
                                           Json{{"options", std::move(options)}}));
  };
  auto first = set({{"recording_id", "r1"}, {"session_uuid", "s-1"}, {"client_instance_id", "c-1"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Json>(*first), Json(nullptr));
  auto folder = *st::v3_recording_dir(fx.app, "r1");
  // A folder created by the context alone holds only "delivery.json".
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename());
  EXPECT_EQ(names, (std::vector<std::string>{"delivery.json"}));

  // Empty strings are valid values and are stored as given. The unknown key x is accepted in the
  // options but does not reach the file, and the file is replaced as a whole, so nothing of s-1 or
  // c-1 remains.
  ASSERT_TRUE(set({{"recording_id", "r1"}, {"session_uuid", ""}, {"client_instance_id", ""}, {"x", 1}}));
  std::ifstream in(folder / "delivery.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"session_uuid":"","client_instance_id":""})");
  auto read = st::v3_read_delivery_context(folder);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, (st::DeliveryContext{"", ""}));

  // 65 characters is one more than an id may have. The id is refused before a folder is made for
  // it, which the exists check below confirms.
  auto too_long = set({{"recording_id", std::string(65, 'a')}, {"session_uuid", "s"}, {"client_instance_id", "c"}});
  EXPECT_EQ(too_long.error(), Json("Invalid recording id: empty or too long."));
  EXPECT_FALSE(std::filesystem::exists(*st::v3_storage_root(fx.app) / std::string(65, 'a')));
  auto missing = set({{"recording_id", "r1"}, {"session_uuid", "s"}});
  EXPECT_EQ(missing.error(), Json("invalid args `options` for command "
                                  "`audio_v3_recording_set_delivery_context`: missing field "
                                  "`client_instance_id`"));
}

TEST(DeliveryContext, ReadRefusesIncompleteRecords) {
  AppFixture fx;
  auto folder = *st::v3_recording_dir(fx.app, "r");
  std::filesystem::create_directories(folder);
  // An absent file is a success that holds an empty optional; only a file that is present but
  // incomplete is an error, as below.
  EXPECT_FALSE(st::v3_read_delivery_context(folder)->has_value());
  std::ofstream(folder / "delivery.json") << R"({"session_uuid":"s"})";
  auto r = st::v3_read_delivery_context(folder);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to parse delivery context: "));
  EXPECT_NE(r.error().find("client_instance_id"), std::string::npos);
}

TEST(ServerDisavowal, HoldsTheLastDisownedId) {
  ServerDisavowal d;
  EXPECT_FALSE(server_disavowal_matches(d, ""));
  EXPECT_FALSE(server_disavowal_matches(d, "a"));
  // The result says whether the held id changed: true for a new id, false when the same one is set
  // again.
  EXPECT_TRUE(server_disavowal_set(d, "a"));
  EXPECT_FALSE(server_disavowal_set(d, "a"));
  EXPECT_TRUE(server_disavowal_matches(d, "a"));
  EXPECT_FALSE(server_disavowal_matches(d, "ab"));
  EXPECT_TRUE(server_disavowal_set(d, "b"));
  EXPECT_FALSE(server_disavowal_matches(d, "a"));
  EXPECT_TRUE(server_disavowal_matches(d, "b"));
  // Once the held state is poisoned, set reports no change and matching fails even for b, which
  // was held a moment before.
  d.held->poison();
  EXPECT_FALSE(server_disavowal_set(d, "c"));
  EXPECT_FALSE(server_disavowal_matches(d, "b"));
}

}  // namespace
}  // namespace sarvo::audio_v3::recording::server_disavowal
