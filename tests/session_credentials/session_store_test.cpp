/*
 * Drives the session credential commands through the plugin's command table against an in-memory
 * vault, so a case takes the route of a real call: argument parsing, token check, origin check,
 * then the vault. The fixture installs an opener for its own vault; tests plant or read records
 * there directly to see what a command left behind, or arm the vault to fail at a chosen
 * operation. Failures are compared by their code string. The last test poisons the storage lock,
 * which outlives a call, so it runs in a child process without the fixture.
 */
#include <gtest/gtest.h>

#include "build_settings.h"

#include <future>
#include <thread>

#include "bridge/plugin.h"
#include "platform/credentials/memory_vault.h"
#include "session_credentials/plugin.h"
#include "session_credentials/session_store.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"

namespace sarvo::session_credentials {
namespace {

using platform::credentials::CredentialErrorKind;
using platform::credentials::GenericCredential;
using platform::credentials::MemoryVault;
using platform::credentials::Persist;
using platform::credentials::VaultOperation;

constexpr const char* kProd = "https://sarvo.example";
constexpr const char* kDev = "https://dev.sarvo.example";
constexpr const char* kStaging = "https://staging.sarvo.example";

// The name a record is filed under: the origin with a fixed suffix straight after it, no
// separator. Tests use it to reach the record behind a command.
std::string target_of(const std::string& origin) { return origin + ".app.korvane.desktop.session.v1"; }

// Low byte first, two bytes per code unit: "a" gives 61 00, and a character outside the basic
// plane gives its two surrogates, four bytes. The blobs in the vault are compared with this form.
std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// Each test gets a fresh vault and plugin, since gtest builds a new fixture object per test.
// Nothing stored by one test is seen by the next.
class SessionStore : public ::testing::Test {
 protected:
  sarvo::testing::LogCapture logs;
  sarvo::testing::AppFixture fx;
  app::Plugin plugin = session_store_plugin_init();
  std::shared_ptr<MemoryVault> vault = std::make_shared<MemoryVault>();
  // Declared after vault because its initialiser reads it, and members are built in declaration
  // order. In teardown it goes before the fixture's own hold on the vault.
  platform::credentials::ScopedStoreOpener installed{memory_store_opener(vault)};

  // Goes through the command table rather than calling the store directly, so the argument names
  // and their parsing are under test as well.
  app::CommandResult run(const std::string& name, Json args) {
    return sarvo::testing::call(plugin.commands, fx.runtime, fx.request(name, std::move(args)));
  }
  app::CommandResult load(const std::string& origin) {
    return run("session_credentials_load", Json{{"apiOrigin", origin}});
  }
  // The token is a Json, not a string, so that a test can pass null, which means delete.
  app::CommandResult store(const std::string& origin, Json token) {
    return run("session_credentials_store", Json{{"apiOrigin", origin}, {"token", std::move(token)}});
  }
  // A failed call becomes a marked string instead of an invalid access, so a comparison with the
  // expected value fails and prints the error.
  static Json value(const app::CommandResult& r) {
    return r ? std::get<Json>(*r) : Json("<error " + r.error().dump() + ">");
  }
  // Storage failures are objects with a code, while the shell's argument errors are plain strings.
  // The latter come back as their JSON text, quotes included, so a mismatch shows what was really
  // returned.
  static std::string code(const app::CommandResult& r) {
    if (r) return "<success>";
    return r.error().is_object() ? r.error()["code"].get<std::string>() : r.error().dump();
  }
};

TEST_F(SessionStore, PluginOffersItsTwoCommandsOnly) {
  EXPECT_EQ(plugin.name, "session-store");
  // The comparison covers the order of the names too, and a further command would make the lists
  // differ.
  EXPECT_EQ(plugin.commands.names(),
            (std::vector<std::string>{"session_credentials_load", "session_credentials_store"}));
  EXPECT_FALSE(plugin.setup);
  EXPECT_FALSE(plugin.on_run_event);
}

// The record is read straight from the vault as well as through load: a round trip alone would
// also pass if store and load shared the same wrong layout.
TEST_F(SessionStore, StoresAndLoadsTheTokenInTheCredentialRecordLayout) {
  // An origin with nothing stored loads as null, which is a success and not an error.
  EXPECT_EQ(value(load(kProd)), Json(nullptr));
  ASSERT_TRUE(store(kProd, " abc ").has_value());
  EXPECT_EQ(value(load(kProd)), Json(" abc "));  // kept as given, spaces included

  auto record = vault->record(target_of(kProd));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->target_name, "https://sarvo.example.app.korvane.desktop.session.v1");
  EXPECT_EQ(record->user_name, kProd);
  EXPECT_EQ(record->service, "app.korvane.desktop.session.v1");
  EXPECT_EQ(record->comment, "");
  EXPECT_EQ(record->target_alias, "");
  EXPECT_EQ(record->persist, Persist::LocalMachine);
  EXPECT_EQ(record->blob, utf16le(u" abc "));

  // Non-ASCII text travels as UTF-16 code units.
  ASSERT_TRUE(store(kProd, "é😀").has_value());
  // Three code units, six bytes: one unit for the first character and a surrogate pair for the
  // second.
  EXPECT_EQ(vault->record(target_of(kProd))->blob, utf16le(u"é😀"));
  EXPECT_EQ(value(load(kProd)), Json("é😀"));
}

// Starts from a record that the command did not write. A store may change only the blob; the user
// name, comment and alias of a record already there must survive, even when the user name is not
// the origin.
TEST_F(SessionStore, SecondStoreReplacesInPlaceAndKeepsTheRecordsOwnFields) {
  GenericCredential existing;
  existing.target_name = target_of(kProd);
  existing.service = "app.korvane.desktop.session.v1";
  existing.user_name = "someone-else";
  existing.comment = "kept comment";
  existing.target_alias = "kept alias";
  existing.blob = utf16le(u"old");
  vault->put_record(existing);
  // Two stores in a row: the first meets the planted record, the second one that the command has
  // itself rewritten. Both must leave the other fields alone.
  ASSERT_TRUE(store(kProd, "first").has_value());
  ASSERT_TRUE(store(kProd, "second").has_value());
  // Still one record, so the stores found the planted one by its target name instead of adding
  // another beside it.
  EXPECT_EQ(vault->size(), 1u);
  auto record = vault->record(target_of(kProd));
  EXPECT_EQ(record->user_name, "someone-else");
  EXPECT_EQ(record->comment, "kept comment");
  EXPECT_EQ(record->target_alias, "kept alias");
  EXPECT_EQ(value(load(kProd)), Json("second"));
  EXPECT_EQ(vault->calls(VaultOperation::Remove), 0);  // nothing is deleted first
}

// A null token and a missing token key both mean delete. The three origins hold one record each,
// and deleting one must not touch the others.
TEST_F(SessionStore, NullOrAbsentTokenDeletesAndOriginsAreSeparate) {
  // Deleting what does not exist succeeds.
  EXPECT_EQ(value(store(kProd, nullptr)), Json(nullptr));
  EXPECT_EQ(value(run("session_credentials_store", Json{{"apiOrigin", kDev}})), Json(nullptr));

  ASSERT_TRUE(store(kProd, "prod-token").has_value());
  ASSERT_TRUE(store(kDev, "dev-token").has_value());
  ASSERT_TRUE(store(kStaging, "staging-token").has_value());
  // The count shows three separate records; loads alone are checked further down, after one has
  // gone.
  EXPECT_EQ(vault->size(), 3u);
  ASSERT_TRUE(run("session_credentials_store", Json{{"apiOrigin", kDev}}).has_value());
  EXPECT_EQ(value(load(kDev)), Json(nullptr));
  EXPECT_EQ(value(load(kProd)), Json("prod-token"));
  EXPECT_EQ(value(load(kStaging)), Json("staging-token"));
  ASSERT_TRUE(store(kProd, nullptr).has_value());
  EXPECT_EQ(value(load(kProd)), Json(nullptr));
}

// Tokens are refused when blank or when they hold a control character, origins when they are not
// exactly an approved string. A refused call must leave the vault as it was.
TEST_F(SessionStore, TokenRulesAndOriginRules) {
  ASSERT_TRUE(store(kProd, "previous").has_value());
  // Blank covers Unicode spaces too: U+3000 and U+00A0 are whitespace outside ASCII. Control
  // characters include U+0085 and 0x7F, not just those below 0x20.
  for (const char* bad : {"", "   ", "\u3000\u00A0", "a\tb", "a\nb", "a\u0085b", "\x7f", "tok\x01"}) {
    EXPECT_EQ(code(store(kProd, bad)), "invalid_session_token") << bad;
  }
  // The refused stores neither replaced nor deleted the earlier token. An empty string in
  // particular is an error, not another way to delete.
  EXPECT_EQ(value(load(kProd)), Json("previous"));

  // Origins are compared as given, without normalising: a trailing slash, an upper-case host
  // letter or the default port 443 spelled out is enough to be refused, although a URL parser
  // would treat some of these as the same origin.
  for (const char* origin : {"https://sarvo.example/", "https://Sarvo.example", "http://sarvo.example",
                             "https://sarvo.example:443", "https://evil.example", ""}) {
    EXPECT_EQ(code(load(origin)), "invalid_api_origin") << origin;
    EXPECT_EQ(code(store(origin, "token")), "invalid_api_origin") << origin;
  }
  // A development build also keeps the token of its own local development service, and only that.
  if (std::string_view(config::build::service_origin) == "http://127.0.0.1:9000") {
    EXPECT_TRUE(store("http://127.0.0.1:9000", "dev-token").has_value());
    EXPECT_EQ(value(load("http://127.0.0.1:9000")), Json("dev-token"));
    // Removed again so that the record count at the end of the test is the same in both kinds of
    // build.
    ASSERT_TRUE(store("http://127.0.0.1:9000", nullptr).has_value());
    for (const char* other : {"http://127.0.0.1:9001", "http://localhost:9000", "http://127.0.0.1:9000/"})
      EXPECT_EQ(code(load(other)), "invalid_api_origin") << other;
  }
  // The token is checked before the origin.
  EXPECT_EQ(code(store("https://evil.example", "")), "invalid_session_token");
  // Null passes the token check because it asks for a delete, so here the origin is what gets
  // refused.
  EXPECT_EQ(code(store("https://evil.example", nullptr)), "invalid_api_origin");
  // Only the record of kProd is left: none of the refused stores created one.
  EXPECT_EQ(vault->size(), 1u);
}

// The limit counts UTF-16 code units, not characters: 1280 units are 2560 bytes of blob. It is
// reached by 1280 letters or by 640 emoji, and both are still accepted.
TEST_F(SessionStore, SizeLimitIs1280Utf16CodeUnits) {
  ASSERT_TRUE(store(kProd, "previous").has_value());
  EXPECT_TRUE(store(kDev, std::string(1280, 'a')).has_value());
  std::string astral;
  for (int i = 0; i < 640; ++i) astral += "😀";  // two code units each
  EXPECT_TRUE(store(kStaging, astral).has_value());
  EXPECT_EQ(vault->record(target_of(kStaging))->blob.size(), 2560u);

  // One unit too many for the letters, two for the emoji (1282). Being too long is reported as
  // storage_unavailable, not as an invalid token, and the token already stored stays.
  EXPECT_EQ(code(store(kProd, std::string(1281, 'a'))), "storage_unavailable");
  EXPECT_EQ(code(store(kProd, astral + "😀")), "storage_unavailable");
  EXPECT_EQ(value(load(kProd)), Json("previous"));
}

// Two kinds of bad record are told apart. A blob that does not decode as UTF-16, being three bytes
// long or holding half a surrogate pair, is corrupted; one that decodes but breaks the token rules
// gives the same code as a bad argument. Load deletes neither.
TEST_F(SessionStore, StoredDataThatIsNotAValidTokenIsReportedAndKept) {
  struct Case {
    const char* name;
    std::vector<uint8_t> blob;
    const char* code;
  };
  const Case cases[] = {
      {"odd_length", {0x61, 0x00, 0x62}, "storage_corrupted"},
      {"lone_surrogate", utf16le(std::u16string(1, static_cast<char16_t>(0xD800)) + u"a"), "storage_corrupted"},
      {"empty", {}, "invalid_session_token"},
      {"blank", utf16le(u"  "), "invalid_session_token"},
      {"control", utf16le(u"a\u0009b"), "invalid_session_token"},
  };
  for (const auto& c : cases) {
    GenericCredential record;
    record.target_name = target_of(kProd);
    record.user_name = kProd;
    record.blob = c.blob;
    // Planted past the command, which would refuse to write such a token. Each round replaces the
    // record of the round before, as the target name is the same.
    vault->put_record(record);
    EXPECT_EQ(code(load(kProd)), c.code) << c.name;
    ASSERT_TRUE(vault->record(target_of(kProd)).has_value()) << c.name;  // not deleted
    EXPECT_EQ(vault->record(target_of(kProd))->blob, c.blob) << c.name;
  }
}

// Each row arms one vault operation with one error kind and runs a load or a store. Only denied
// access and bad formats have codes of their own; the other kinds listed end as
// storage_unavailable. A failure to open follows the same mapping as one to read or write.
TEST_F(SessionStore, StoreFailuresMapToTheirCodesAndAreLoggedOnceWithoutSecrets) {
  struct Case {
    const char* name;
    VaultOperation op;
    CredentialErrorKind kind;
    bool load;  // else a store of a token
    const char* code;
  };
  const Case cases[] = {
      {"read_denied", VaultOperation::Read, CredentialErrorKind::NoStorageAccess, true, "storage_access_denied"},
      {"read_bad_format", VaultOperation::Read, CredentialErrorKind::BadDataFormat, true, "storage_corrupted"},
      {"read_bad_store", VaultOperation::Read, CredentialErrorKind::BadStoreFormat, true, "storage_corrupted"},
      {"read_platform", VaultOperation::Read, CredentialErrorKind::PlatformFailure, true, "storage_unavailable"},
      {"read_ambiguous", VaultOperation::Read, CredentialErrorKind::Ambiguous, true, "storage_unavailable"},
      {"open_no_store", VaultOperation::Open, CredentialErrorKind::NoDefaultStore, true, "storage_unavailable"},
      {"open_denied", VaultOperation::Open, CredentialErrorKind::NoStorageAccess, false, "storage_access_denied"},
      {"write_denied", VaultOperation::Write, CredentialErrorKind::NoStorageAccess, false, "storage_access_denied"},
      {"write_platform", VaultOperation::Write, CredentialErrorKind::PlatformFailure, false, "storage_unavailable"},
      {"write_unsupported", VaultOperation::Write, CredentialErrorKind::NotSupportedByStore, false, "storage_unavailable"},
  };
  const std::string token = "sk-session-4f1c2d9e";
  for (const auto& c : cases) {
    // A capture per row, so that the count of one record below belongs to this call alone.
    sarvo::testing::LogCapture case_logs;
    vault->fail(c.op, c.kind);
    auto result = c.load ? load(kProd) : store(kProd, token);
    EXPECT_EQ(code(result), c.code) << c.name;
    // The reply is the {code, message} object, keys in this order.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().begin().key(), "code");
    std::string expected_log = std::string("Native session storage failed: ") + c.code;
    auto records = case_logs.records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].message, expected_log);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(records[0].target, "sarvo_desktop_lib::session_credentials");
    // Neither the token nor the origin may reach the log; the line carries the code only.
    EXPECT_FALSE(case_logs.leaked(token));
    EXPECT_FALSE(case_logs.leaked(kProd));
    // Otherwise this row's failure would still be armed when the next row runs.
    vault->clear_failures();
  }
}

// A delete that finds no entry has reached its goal and succeeds; another failure of the delete is
// reported.
TEST_F(SessionStore, DeleteFailures) {
  ASSERT_TRUE(store(kProd, "token").has_value());
  vault->fail(VaultOperation::Remove, CredentialErrorKind::NoEntry);
  EXPECT_TRUE(store(kProd, nullptr).has_value());
  vault->fail(VaultOperation::Remove, CredentialErrorKind::PlatformFailure);
  EXPECT_EQ(code(store(kProd, nullptr)), "storage_unavailable");
  // Both removals were made to fail, so the token is still there. The load works with the failure
  // still armed because that concerns Remove only.
  EXPECT_EQ(value(load(kProd)), Json("token"));
}

// Callers see both the code and the message, so the texts are pinned here. Comparing the dumps
// checks the exact JSON text, not just equal contents.
TEST_F(SessionStore, TheFivePairs) {
  struct Pair {
    SessionCredentialsErrorCode code;
    const char* text;
    const char* message;
  };
  const Pair pairs[] = {
      {SessionCredentialsErrorCode::InvalidApiOrigin, "invalid_api_origin",
       "Native session storage requires an approved API origin."},
      {SessionCredentialsErrorCode::InvalidSessionToken, "invalid_session_token",
       "Native session storage requires a non-empty session token without control characters."},
      {SessionCredentialsErrorCode::StorageAccessDenied, "storage_access_denied",
       "Access to native session storage was denied."},
      {SessionCredentialsErrorCode::StorageCorrupted, "storage_corrupted",
       "Native session storage contains invalid data."},
      {SessionCredentialsErrorCode::StorageUnavailable, "storage_unavailable",
       "Native session storage is unavailable."},
  };
  for (const auto& p : pairs) {
    auto error = make_session_credentials_error(p.code);
    EXPECT_EQ(serialize_session_credentials_error(error).dump(),
              Json({{"code", p.text}, {"message", p.message}}).dump());
  }
}

// These errors are plain strings, unlike the {code, message} objects of the store. A token of the
// wrong type is refused here and not taken for null, which would have deleted the record.
TEST_F(SessionStore, ArgumentErrorsComeFromTheShellBeforeAnyStorageWork) {
  EXPECT_EQ(run("session_credentials_load", Json::object()).error(),
            Json("invalid args `apiOrigin` for command `session_credentials_load`: command "
                 "session_credentials_load missing required key apiOrigin"));
  EXPECT_EQ(run("session_credentials_store", Json{{"apiOrigin", kProd}, {"token", 5}}).error(),
            Json("invalid args `token` for command `session_credentials_store`: invalid type: "
                 "integer `5`, expected a string"));
  EXPECT_EQ(run("session_credentials_store", Json{{"apiOrigin", true}}).error(),
            Json("invalid args `apiOrigin` for command `session_credentials_store`: invalid type: "
                 "boolean `true`, expected a string"));
  // Not even an open took place, so a malformed call cannot touch a stored token.
  EXPECT_EQ(vault->calls(VaultOperation::Open), 0);
}

// Four stores and four loads start together on one origin. A load that wins the race finds nothing
// and returns null, which still counts as success, so the order does not matter.
TEST_F(SessionStore, LoadsAndStoresNeverOverlap) {
  // Makes each vault call last long enough for an overlap to show; with instant calls the threads
  // could miss each other by luck.
  vault->set_call_delay(std::chrono::milliseconds(20));
  std::vector<std::future<app::CommandResult>> results;
  for (int i = 0; i < 8; ++i) {
    // The async policy is needed: a deferred task would run inside get(), one after the other, and
    // the test would prove nothing.
    results.push_back(std::async(std::launch::async, [this, i] {
      return i % 2 ? load(kProd) : store(kProd, "token-" + std::to_string(i));
    }));
  }
  // Waits for all eight calls, so the highest count read afterwards is final.
  for (auto& r : results) EXPECT_TRUE(r.get().has_value());
  EXPECT_EQ(vault->max_concurrent_calls(), 1);
}

// An exception that escapes while the storage lock is held poisons it. From then on load, store
// and delete are refused with storage_unavailable, even after a working opener is back, and the
// vault is not opened at all. A child process takes the damage, so the other tests keep a usable
// lock.
TEST(SessionStorePoisoned, AFaultInsideTheStoreLeavesItUnavailableUntilRestart) {
  // This style starts the test program anew for the child instead of only forking it, so threads
  // of the parent cannot leave locks held in it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto vault = std::make_shared<MemoryVault>();
        platform::credentials::install_store_opener(
            []() -> std::expected<std::unique_ptr<platform::credentials::CredentialStore>,
                                  platform::credentials::CredentialError> {
              // Thrown, not returned as a CredentialError: a returned error is an ordinary failure
              // with a code and does not poison the lock.
              throw std::runtime_error("store fault");
            });
        sarvo::testing::AppFixture fx;
        app::Plugin plugin = session_store_plugin_init();
        auto call = [&](const char* name, Json args) {
          // The checks on these calls are gathered in ok and leave the child as its exit status; 0
          // is the one value the parent accepts.
          return sarvo::testing::call(plugin.commands, fx.runtime, fx.request(name, std::move(args)));
        };
        auto first = call("session_credentials_store", Json{{"apiOrigin", kProd}, {"token", "t"}});
        bool ok = !first && first.error()["code"] == "storage_unavailable" && storage_lock().is_poisoned();
        platform::credentials::install_store_opener(memory_store_opener(vault));
        auto second = call("session_credentials_load", Json{{"apiOrigin", kProd}});
        ok = ok && !second && second.error()["code"] == "storage_unavailable";
        auto third = call("session_credentials_store", Json{{"apiOrigin", kProd}, {"token", nullptr}});
        ok = ok && !third && third.error()["code"] == "storage_unavailable";
        ok = ok && vault->calls(VaultOperation::Open) == 0;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sarvo::session_credentials
