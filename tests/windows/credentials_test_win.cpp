// The Credential Manager store under the real CredReadW, CredWriteW and CredDeleteW: the session
// token entry of each approved origin, the record's fields as the system keeps them, the blob
// limit of 2,560 bytes, and corrupt records.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/credentials/credman_vault_win.h"
#include "support/win_text_win.h"

namespace sarvo {
namespace {

namespace cred = platform::credentials;

// Second half of every target name here. StoredTokenIsTheEntryOfTheExternalInterface spells the
// same text out as a literal, so changing it only here makes that test fail.
constexpr const char* kService = "app.korvane.desktop.session.v1";

std::wstring target_of(const std::string& origin) { return win::to_wide(origin + "." + kService); }

// The record as the Credential Manager returns it; nullopt when there is none.
struct RawRecord {
  // raw_read fills these members by position, so the order of the declarations must match its
  // initialiser.
  DWORD type, flags, persist, attribute_count;
  std::wstring target, user, comment, alias;
  std::vector<uint8_t> blob;
};

// Reads past the store under test, so the tests see what the system really holds. Any failure of
// CredReadW gives nullopt, not just a missing record.
std::optional<RawRecord> raw_read(const std::wstring& target) {
  PCREDENTIALW c = nullptr;
  if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  // Everything is copied out before CredFree, because the strings and the blob lie in the buffer
  // it releases. Null strings become empty ones, so a missing comment and an empty comment look
  // the same to the tests.
  RawRecord r{c->Type, c->Flags, c->Persist, c->AttributeCount, c->TargetName ? c->TargetName : L"",
              c->UserName ? c->UserName : L"", c->Comment ? c->Comment : L"", c->TargetAlias ? c->TargetAlias : L"",
              std::vector<uint8_t>(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize)};
  CredFree(c);
  return r;
}

// Plants a record directly, including blobs and user names that the store would not write itself.
bool raw_write(const std::wstring& target, const std::vector<uint8_t>& blob, const std::wstring& user,
               const std::wstring& comment = L"", const std::wstring& alias = L"") {
  // Zeroing leaves the flags and the attribute count at 0, and any field not set below null.
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  // CREDENTIALW declares its strings non-const, hence the casts. The pointers borrow from the
  // arguments, which outlive the CredWriteW call.
  c.TargetName = const_cast<wchar_t*>(target.c_str());
  c.UserName = const_cast<wchar_t*>(user.c_str());
  c.Comment = comment.empty() ? nullptr : const_cast<wchar_t*>(comment.c_str());
  c.TargetAlias = alias.empty() ? nullptr : const_cast<wchar_t*>(alias.c_str());
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  // The size is in bytes, not code units: utf16le(u"old") gives 6.
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = blob.empty() ? nullptr : const_cast<uint8_t*>(blob.data());
  return CredWriteW(&c, 0);
}

// Low byte first for each unit. U+1F511 is the pair D83D DD11 and becomes 3D D8 11 DD.
std::vector<uint8_t> utf16le(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t u : text) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// The three approved origins of the build's domain.
const std::vector<std::string>& origins() {
  static const std::vector<std::string> o{"https://sarvo.example", "https://dev.sarvo.example",
                                          "https://staging.sarvo.example"};
  return o;
}

// The session store's entry of an origin, opened as the session store opens it.
std::unique_ptr<cred::CredentialEntry> entry(const std::string& origin) {
  // Each call opens the store anew and makes a new entry, so a load after a set_password goes
  // through a different entry object. The returned entry is used after this local store handle is
  // gone.
  auto store = cred::open_default_store();
  EXPECT_TRUE(store);
  auto e = (*store)->create_entry(kService, origin, cred::EntryModifiers{"Local"});
  EXPECT_TRUE(e);
  return std::move(*e);
}

// Only NoEntry counts as "no token". Any other error kind is recorded as a test failure, although
// nullopt is still returned.
std::optional<std::string> load(const std::string& origin) {
  auto got = entry(origin)->get_password();
  if (!got) {
    EXPECT_EQ(got.error().kind, cred::CredentialErrorKind::NoEntry) << got.error().detail;
    return std::nullopt;
  }
  return *got;
}

class CredentialManager : public ::testing::Test {
 protected:
  void SetUp() override {
    cred::install_store_opener({});  // the system's store: the Credential Manager
    // Clears what an interrupted run may have left behind. The result is ignored because usually
    // there is nothing to delete.
    for (const auto& o : origins()) CredDeleteW(target_of(o).c_str(), CRED_TYPE_GENERIC, 0);
  }
  void TearDown() override {
    for (const auto& o : origins()) CredDeleteW(target_of(o).c_str(), CRED_TYPE_GENERIC, 0);
  }
  // Picks by position, so the order of the list in origins() matters.
  static std::string production() { return origins()[0]; }
  static std::string staging() { return origins()[2]; }
};

TEST_F(CredentialManager, StoredTokenIsTheEntryOfTheExternalInterface) {
  // The spaces at both ends show that nothing is trimmed. The token mixes one-byte, two-byte and
  // four-byte UTF-8 characters, so the conversion to UTF-16 and back is covered as well.
  const std::string token = " tok\u00e9n \xF0\x9F\x94\x91 ";
  ASSERT_TRUE(entry(production())->set_password(token));
  auto record = raw_read(target_of(production()));
  ASSERT_TRUE(record) << "no credential under origin + \".\" + service";
  EXPECT_EQ(record->type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(record->flags, 0u);
  EXPECT_EQ(record->persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(record->attribute_count, 0u);
  EXPECT_EQ(record->target, win::to_wide(production() + ".app.korvane.desktop.session.v1"));
  EXPECT_EQ(record->user, win::to_wide(production()));
  EXPECT_EQ(record->comment, L"");
  EXPECT_EQ(record->alias, L"");
  // UTF-16 code units, little-endian, no terminating zero; the key is a surrogate pair.
  EXPECT_EQ(record->blob, utf16le(u" tok\u00e9n \U0001F511 "));
  EXPECT_EQ(load(production()), std::optional<std::string>(token));
}

TEST_F(CredentialManager, PerOriginEntriesReplaceAndDeleteIndependently) {
  // Holds because SetUp removed the entries of all the origins.
  EXPECT_EQ(load(production()), std::nullopt);
  ASSERT_TRUE(entry(production())->set_password("first"));
  ASSERT_TRUE(entry(staging())->set_password("other"));
  // A second write to the same target replaces the record, while the staging entry written in
  // between must stay as it was.
  ASSERT_TRUE(entry(production())->set_password("second"));
  EXPECT_EQ(load(production()), std::optional<std::string>("second"));
  EXPECT_EQ(load(staging()), std::optional<std::string>("other"));

  ASSERT_TRUE(entry(production())->delete_credential());
  // Asks the system directly, so the check does not rest on the store's own account of the
  // deletion.
  EXPECT_FALSE(raw_read(target_of(production())));
  EXPECT_EQ(load(production()), std::nullopt);
  EXPECT_EQ(load(staging()), std::optional<std::string>("other"));
  // Deleting what is not there: no such credential (the session store counts it as success).
  auto again = entry(production())->delete_credential();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, cred::CredentialErrorKind::NoEntry);
}

TEST_F(CredentialManager, RewriteKeepsTheUserNameCommentAndAliasOfAnExistingRecord) {
  // The planted values differ from what the store writes for a new record, where the user name is
  // the origin and the other two are empty. A field that was overwritten would therefore show.
  ASSERT_TRUE(raw_write(target_of(production()), utf16le(u"old"), L"someone else", L"a comment", L"an alias"));
  // CredWriteW replaces a record as a whole, so the user name, comment and alias survive only if
  // the write carries them over from the old record.
  ASSERT_TRUE(entry(production())->set_password("new"));
  auto record = raw_read(target_of(production()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->user, L"someone else");
  EXPECT_EQ(record->comment, L"a comment");
  EXPECT_EQ(record->alias, L"an alias");
  EXPECT_EQ(record->blob, utf16le(u"new"));
}

TEST_F(CredentialManager, BlobLimitIsTheSystemsNotTheHeaders) {
  // Windows takes 2,560 bytes (1,280 code units); mingw's header says 512.
  const std::string at_limit(1280, 'a');
  // 1,280 ASCII characters are 1,280 units, or 2,560 bytes: exactly the limit, and accepted.
  ASSERT_TRUE(entry(production())->set_password(at_limit));
  auto record = raw_read(target_of(production()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->blob.size(), 2560u);
  EXPECT_EQ(load(production()), std::optional<std::string>(at_limit));

  // One unit more is refused before the system is asked; the stored token stays.
  auto over = entry(production())->set_password(std::string(1281, 'b'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, cred::CredentialErrorKind::TooLong);
  // 1,281 units would be 2,562 bytes. Reading the earlier token back shows that the refused write
  // changed nothing.
  EXPECT_EQ(load(production()), std::optional<std::string>(at_limit));

  // A character outside the basic plane counts as two units: 1,279 + 2 is over the limit.
  auto pair_over = entry(production())->set_password(std::string(1279, 'c') + "\xF0\x9F\x94\x91");
  ASSERT_FALSE(pair_over);
  EXPECT_EQ(pair_over.error().kind, cred::CredentialErrorKind::TooLong);
  // 1,278 + 2 units fill the limit exactly. The same text is 1,282 bytes in UTF-8, so the limit is
  // measured in UTF-16 units and not in the length of the input string.
  ASSERT_TRUE(entry(production())->set_password(std::string(1278, 'c') + "\xF0\x9F\x94\x91"));

  // The vault itself refuses a blob over the limit as too long.
  auto vault = cred::make_credman_vault();
  // Builds the vault's own record type, which bypasses the length check made when a password is
  // set through an entry.
  cred::GenericCredential big;
  big.target_name = production() + "." + kService;
  big.user_name = production();
  // 2,562 bytes is the smallest whole number of code units over the limit.
  big.blob.assign(2562, 0x61);
  auto written = vault->write(big);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, cred::CredentialErrorKind::TooLong);
}

TEST_F(CredentialManager, CorruptRecordsAreReportedAndLeftInPlace) {
  struct Case {
    const char* what;
    std::vector<uint8_t> blob;
  };
  // Units are stored low byte first, so 3D D8 is the high surrogate D83D and 11 DD the low
  // surrogate DD11. In the second row D83D is followed by 0061, which cannot complete a pair.
  const std::vector<Case> cases = {
      {"odd length", {0x61, 0x00, 0x62}},
      {"unpaired high surrogate", {0x3D, 0xD8, 0x61, 0x00}},
      {"lone low surrogate", {0x11, 0xDD}},
      {"high surrogate at the end", {0x61, 0x00, 0x3D, 0xD8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round overwrites the record of the round before, so no cleanup is needed between cases.
    ASSERT_TRUE(raw_write(target_of(production()), c.blob, win::to_wide(production())));
    auto loaded = entry(production())->get_password();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, cred::CredentialErrorKind::BadEncoding);
    auto still = raw_read(target_of(production()));
    ASSERT_TRUE(still) << "the record must not be deleted";
    // Comparing the bytes shows that the failed read neither deleted nor rewrote the record.
    EXPECT_EQ(still->blob, c.blob);
  }
  // An empty blob is the empty text (the session store then refuses it as no token).
  ASSERT_TRUE(raw_write(target_of(production()), {}, win::to_wide(production())));
  // The optional holds an empty string, which is distinct from the nullopt that load gives for a
  // missing entry.
  EXPECT_EQ(load(production()), std::optional<std::string>(""));
}

TEST_F(CredentialManager, VaultMapsTheSystemsErrors) {
  auto vault = cred::make_credman_vault();
  // No test writes this target, so both the read and the removal fail in the system call itself.
  // The detail text must name the call that failed.
  auto missing = vault->read("sarvo.test.missing.target");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, cred::CredentialErrorKind::NoEntry);
  auto removed = vault->remove("sarvo.test.missing.target");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, cred::CredentialErrorKind::NoEntry);
  EXPECT_NE(missing.error().detail.find("CredReadW failed: "), std::string::npos) << missing.error().detail;
  EXPECT_NE(removed.error().detail.find("CredDeleteW failed: "), std::string::npos) << removed.error().detail;
}

TEST_F(CredentialManager, PersistenceNamesAndTheirRecords) {
  struct Case {
    const char* name;
    DWORD persist;
  };
  // "local" and "SESSION" check that the case of the name does not matter.
  for (const Case c : {Case{"Local", CRED_PERSIST_LOCAL_MACHINE}, Case{"local", CRED_PERSIST_LOCAL_MACHINE},
                       Case{"SESSION", CRED_PERSIST_SESSION}, Case{"Enterprise", CRED_PERSIST_ENTERPRISE}}) {
    SCOPED_TRACE(c.name);
    // Starts each round without a record, so the persistence read back comes from this round's
    // write and not from an earlier one.
    CredDeleteW(target_of(production()).c_str(), CRED_TYPE_GENERIC, 0);
    auto store = cred::open_default_store();
    ASSERT_TRUE(store);
    auto e = (*store)->create_entry(kService, production(), cred::EntryModifiers{c.name});
    ASSERT_TRUE(e);
    ASSERT_TRUE((*e)->set_password("t"));
    auto record = raw_read(target_of(production()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->persist, c.persist);
  }
  auto store = cred::open_default_store();
  // An unknown name is already refused by create_entry, before there is an entry to write through.
  auto unknown = (*store)->create_entry(kService, production(), cred::EntryModifiers{"forever"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, cred::CredentialErrorKind::Invalid);
}

}  // namespace
}  // namespace sarvo
