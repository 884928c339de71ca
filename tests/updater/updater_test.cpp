/*
 * Exercises an updater from signature check to restart: minisign verification, version ordering,
 * release descriptions, the plugin's commands, the replacement of the program's file and the start
 * of the new one. A Signer generates Ed25519 keys at run time and writes key and signature files
 * for them, and a FakeClient answers requests from a map, so no network is needed. The plugin test
 * joins both and reads the target file after each step. The restart test runs a copy of this
 * binary as a child, and the two take turns through the files "ready" and "go" in a shared
 * temporary folder.
 */
#include "platform/updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "bridge/updater_plugin.h"
#include "platform/updater/restart.h"
#include "support/process.h"

#include "support/app_fixture.h"
#include "support/temp_dir.h"

namespace sarvo::platform::updater {
namespace {

std::string b64(std::string_view bytes) {
  // Base64 turns each started group of 3 bytes into 4 characters: the 42 bytes of a public key (2
  // + 8 + 32) give 4 * (44 / 3) = 56.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock also writes a terminating NUL, which falls on the string's own terminator; the
  // count it returns leaves that NUL out.
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// A minisign key made for the test, and signatures in minisign's file format.
struct Signer {
  // Owned by the Signer and freed in its destructor. It must start as null, since EVP_PKEY_keygen
  // allocates a key only then.
  EVP_PKEY* key = nullptr;
  std::string key_id;
  // Signers made without an id share the same 8 bytes but never the same key, which lets a test
  // tell a wrong key from a wrong key id.
  explicit Signer(std::string id = "\x11\x22\x33\x44\x55\x66\x77\x88") : key_id(std::move(id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key); }
  std::string sign_raw(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, so the digest argument stays null and the message is
    // signed in one call rather than in updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    // Goes in as the room in `sig` and comes back as the length written, 64 for Ed25519.
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  std::string public_key() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key, pk, &len);
    // The comment line shows the default key id with its bytes reversed (11 22 ... 88 becomes 88
    // ... 2211). It is fixed text and stays the same for a Signer with another id.
    std::string file = "untrusted comment: minisign public key 8877665544332211\n" +
                       b64("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), 32)) + "\n";
    // The whole file is encoded once more, so the key inside it is base64 within base64.
    // `signature` wraps its file the same way.
    return b64(file);
  }
  // With `prehashed` the signed message is the 64-byte BLAKE2b-512 digest of `data` and the
  // algorithm tag is "ED"; without it the data itself is signed and the tag is "Ed". Tag and
  // message must change together, as the tag tells the verifier which of the two to check.
  std::string signature(std::string_view data, bool prehashed = true,
                        std::string trusted = "timestamp:1 file:sarvo-desktop version:0.6.0") const {
    std::string message(data);
    if (prehashed) {
      unsigned char d[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), d, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(d), n);
    }
    std::string sig = sign_raw(message);
    // The second signature covers the first one followed by the trusted comment, which ties the
    // comment to this package: neither can be exchanged alone.
    std::string global = sign_raw(sig + trusted);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64((prehashed ? "ED" : "Ed") + key_id + sig) + "\ntrusted comment: " + trusted +
                       "\n" + b64(global) + "\n";
    return b64(file);
  }
};

TEST(Minisign, AcceptsOnlyTheSignedPackageUnderTheConfiguredKey) {
  // Both have the default key id, so a signature by `other` gets past the id comparison and fails
  // only on the signature itself.
  Signer signer, other;
  const std::string package = "new program bytes";
  EXPECT_TRUE(verify_minisign(package, signer.signature(package), signer.public_key()));
  EXPECT_TRUE(verify_minisign(package, signer.signature(package, false), signer.public_key()));
  struct Case {
    const char* name;
    std::string data, signature, key;
  } cases[] = {
      {"tampered package", package + "!", signer.signature(package), signer.public_key()},
      {"other key", package, other.signature(package), signer.public_key()},
      {"garbage signature", package, b64("nothing here"), signer.public_key()},
      {"not base64", package, "%%%", signer.public_key()},
  };
  for (auto& c : cases) EXPECT_FALSE(verify_minisign(c.data, c.signature, c.key)) << c.name;
  // A key with another key id is told apart before any signature check.
  Signer other_id("\x99\x88\x77\x66\x55\x44\x33\x22");
  auto mismatch = verify_minisign(package, other_id.signature(package), signer.public_key());
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "signature was made with another key");
  // The same key id but another key fails on the signature itself.
  auto forged = verify_minisign(package, other.signature(package), signer.public_key());
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), "signature does not match the package");
  // What the signature vouches for comes back.
  EXPECT_EQ(verify_minisign(package, signer.signature(package), signer.public_key()).value(),
            "timestamp:1 file:sarvo-desktop version:0.6.0");
  // A trusted comment changed after signing fails the global signature.
  std::string sig_file = signer.signature(package);
  // Larger than needed, as decoding gives 3 bytes for every 4 characters; the resize below cuts it
  // down.
  std::string decoded(sig_file.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(sig_file.data()), static_cast<int>(sig_file.size()));
  // EVP_DecodeBlock counts the padding as zero bytes, so they are taken off next. The file's text
  // ends in a newline, so nothing of its own is lost.
  decoded.resize(n);
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  auto pos = decoded.find("file:sarvo-desktop");
  // Both texts are 18 characters long, so only the comment's words change while the layout and
  // both signatures stay as they were.
  decoded.replace(pos, 18, "file:other-program");
  EXPECT_FALSE(verify_minisign(package, b64(decoded), signer.public_key()));
}

TEST(Release, TheSignedVersionMustBeTheOfferedOneAndNewer) {
  // Fields are parted by spaces or tabs, a leading "v" is accepted, and "myversion:" does not
  // count as "version:". Two version fields are refused even when one of them is the offered
  // version.
  struct Case {
    const char* comment;
    const char* offered;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"timestamp:1 file:sarvo-desktop version:0.6.0", "0.6.0", nullptr},
      {"version:v0.6.0\tfile:sarvo-desktop", "0.6.0", nullptr},
      {"timestamp:1 file:sarvo-desktop version:0.5.0", "0.6.0",
       "the package was signed as version 0.5.0, not the offered 0.6.0"},
      {"timestamp:1 file:sarvo-desktop", "0.6.0", "the signature names no version"},
      {"timestamp:1\tfile:sarvo-desktop\thashed", "0.6.0", "the signature names no version"},
      {"version:0.6.0 version:0.7.0", "0.6.0", "the signature names more than one version"},
      {"version:0.6", "0.6.0", "the signature's version is not a version"},
      {"myversion:0.6.0", "0.6.0", "the signature names no version"},
      // Offered and signed alike, but not newer than the running 0.5.2: a downgrade.
      {"version:0.5.1", "0.5.1", "version 0.5.1 is not newer than the running version 0.5.2"},
      {"version:0.5.2", "0.5.2", "version 0.5.2 is not newer than the running version 0.5.2"},
  };
  for (const auto& c : cases) {
    auto r = check_signed_version(c.comment, c.offered, "0.5.2");
    if (!c.error) {
      // The message is evaluated only when the expectation fails, so `error()` is not called on an
      // accepted result.
      EXPECT_TRUE(r) << c.comment << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.comment;
      EXPECT_EQ(r.error(), c.error) << c.comment;
    }
  }
}

TEST(Release, VersionsAndDescriptions) {
  // Parts compare as numbers: 2 is below 10, although as text "0.5.10" would sort before "0.5.2".
  EXPECT_EQ(compare_versions("0.5.2", "0.5.10"), -1);
  EXPECT_EQ(compare_versions("1.0.0", "0.9.9"), 1);
  EXPECT_EQ(compare_versions("v0.5.2", "0.5.2"), 0);
  // Two parts instead of three, and on the next line a part with a leading zero: neither counts as
  // a version, so there is no order to report.
  EXPECT_FALSE(compare_versions("0.5", "0.5.2"));
  EXPECT_FALSE(compare_versions("0.05.2", "0.5.2"));
  // The accepted description; the refused ones below are copies of it with one thing changed, so
  // each refusal has a single cause.
  Json good = {{"version", "0.6.0"},
               {"notes", "n"},
               {"pub_date", "2026-12-01T00:00:00Z"},
               {"platforms", {{platform_key, {{"url", "https://releases.test/p"}, {"signature", "s"}}}}}};
  auto r = parse_release(good);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.6.0");
  // Plain HTTP to a named host is refused, while the plugin test below is served over plain HTTP
  // from 127.0.0.1.
  Json plain_http = good;
  plain_http["platforms"][platform_key]["url"] = "http://releases.test/p";
  Json other_platform = good;
  // The entry itself is still complete, only filed under another platform, so the case holds as
  // long as `platform_key` is not this name.
  other_platform["platforms"] = {{"windows-x86_64", good["platforms"][platform_key]}};
  Json bad_version = good;
  bad_version["version"] = "latest";
  for (const Json& bad : {plain_http, other_platform, bad_version, Json::array()})
    EXPECT_FALSE(parse_release(bad)) << bad.dump();
}

// Answers by the exact URL, and a URL without an entry fails as a refused connection. A test may
// replace an entry between commands to change what the server offers next.
class FakeClient : public http::Client {
 public:
  std::map<std::string, http::Response> answers;
  std::expected<http::Response, http::Error> send(const http::Request& r) override {
    auto it = answers.find(r.url);
    if (it == answers.end()) return std::unexpected(http::Error{http::ErrorKind::Connect, "refused"});
    return it->second;
  }
};

TEST(UpdaterPlugin, ChecksDownloadsVerifiesAndInstallsInPlace) {
  testing::AppFixture fx;
  Signer signer;
  auto target = fx.dir.path() / "sarvo-desktop";
  std::ofstream(target) << "old program";
  const std::string package = "#!/bin/sh\necho new\n";
  auto client = std::make_shared<FakeClient>();
  Json manifest = {{"version", "0.6.0"},
                   {"platforms",
                    {{platform_key, {{"url", "http://127.0.0.1:1/pkg"}, {"signature", signer.signature(package)}}}}}};
  client->answers["http://127.0.0.1:1/latest.json"] = http::Response{200, {}, manifest.dump()};
  client->answers["http://127.0.0.1:1/pkg"] = http::Response{200, {}, package};
  // The factory hands out the same client every time, so later changes to `answers` reach the
  // plugin. The running version stays 0.5.2 throughout, even after an install.
  auto plugin = bridge::updater_plugin(UpdaterSettings{"http://127.0.0.1:1/latest.json", signer.public_key(), "0.5.2",
                                               target, [client](auto) { return client; }});
  auto checked = testing::call(plugin.commands, fx.runtime, fx.request("check", Json{{"timeout", 15000}}));
  ASSERT_TRUE(checked.has_value()) << checked.error().dump();
  Json update = std::get<Json>(*checked);
  EXPECT_EQ(update["version"], "0.6.0");
  EXPECT_EQ(update["currentVersion"], "0.5.2");
  // `rid` ties the download to the update the check returned, and the events go to channel 3. The
  // result is another id, for the downloaded bytes, and the install below needs both.
  auto downloaded = testing::call(plugin.commands, fx.runtime,
                                  fx.request("download", Json{{"rid", update["rid"]}, {"onEvent", "__CHANNEL__:3"}}));
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().dump();
  auto events = fx.shell.fake_channel(3)->messages();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "Started");
  EXPECT_EQ(events[2]["event"], "Finished");
  auto installed = testing::call(
      plugin.commands, fx.runtime,
      fx.request("install", Json{{"updateRid", update["rid"]}, {"bytesRid", std::get<Json>(*downloaded)}}));
  ASSERT_TRUE(installed.has_value()) << installed.error().dump();
  std::ifstream in(target);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, package);
  struct stat st{};
  ::stat(target.c_str(), &st);
  // The old file was written through an ofstream, which sets no execute bit, so this one comes
  // from the install.
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // A package whose signature does not verify never reaches the disk.
  client->answers["http://127.0.0.1:1/pkg"] = http::Response{200, {}, package + "tampered"};
  auto again = testing::call(plugin.commands, fx.runtime, fx.request("check"));
  ASSERT_TRUE(again.has_value());
  // The description still carries the signature of the untampered package, so the bytes no longer
  // match it.
  auto refused = testing::call(plugin.commands, fx.runtime,
                               fx.request("download_and_install", Json{{"rid", std::get<Json>(*again)["rid"]}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get<std::string>().find("signature"), std::string::npos);
  // The file still holds the package from the first install, not the "old program" it began with.
  std::ifstream in2(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), {}), package);

  // An older release's package, correctly signed, served under the newer description: the
  // signature's version gives it away and nothing is installed.
  const std::string old_package = "#!/bin/sh\necho old release\n";
  client->answers["http://127.0.0.1:1/pkg"] = http::Response{200, {}, old_package};
  // The signature is valid for the old package and the description still offers 0.6.0, so only the
  // version in the trusted comment disagrees.
  manifest["platforms"][platform_key]["signature"] =
      signer.signature(old_package, true, "timestamp:1 file:sarvo-desktop version:0.5.0");
  client->answers["http://127.0.0.1:1/latest.json"] = http::Response{200, {}, manifest.dump()};
  // The check succeeds because it goes by the description; the refusal comes once the package is
  // downloaded and its signature read.
  auto replayed = testing::call(plugin.commands, fx.runtime, fx.request("check"));
  ASSERT_TRUE(replayed.has_value());
  auto downgrade = testing::call(plugin.commands, fx.runtime,
                                 fx.request("download_and_install", Json{{"rid", std::get<Json>(*replayed)["rid"]}}));
  ASSERT_FALSE(downgrade.has_value());
  EXPECT_EQ(downgrade.error(),
            "The update is refused: the package was signed as version 0.5.0, not the offered 0.6.0");
  std::ifstream in3(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in3)), {}), package);

  // Same or older version: no update.
  manifest["version"] = "0.5.2";
  client->answers["http://127.0.0.1:1/latest.json"] = http::Response{200, {}, manifest.dump()};
  auto none = testing::call(plugin.commands, fx.runtime, fx.request("check"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(std::get<Json>(*none), Json(nullptr));
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Finds the install's temporary files by the ".update-" in their names, directly in `dir` and not
// in folders below it.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(".update-") != std::string::npos)
      names.push_back(e.path().filename().string());
  return names;
}

TEST(InstallExecutable, NeverFollowsAPlantedLinkAndKeepsTheTargetsMode) {
  testing::TempDir dir;
  auto target = dir.path() / "sarvo-desktop";
  auto victim = dir.path() / "victim";
  std::ofstream(target) << "old program";
  ::chmod(target.c_str(), 0750);
  std::ofstream(victim) << "precious";
  // Someone guessed the first temporary name and put a link there.
  auto planted = dir.path() / ".sarvo-desktop.update-guessed";
  std::filesystem::create_symlink(victim, planted);
  std::vector<std::string> names = {"guessed", "second"};
  size_t next = 0;
  // `at` throws on a third request, so the install may ask for a new name only once.
  auto installed = install_executable("new program", target, [&] { return names.at(next++); });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(next, 2u);  // the taken name was skipped, not opened
  EXPECT_EQ(read_text(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  EXPECT_EQ(read_text(target), "new program");
  // lstat looks at the target itself; stat would follow a link and report a regular file behind
  // it.
  struct stat st{};
  ASSERT_EQ(::lstat(target.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // 0750 is neither the usual 0755 nor what a newly written file gets, so it can only have been
  // carried over from the old file.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The planted link's name contains ".update-" too and would be counted as a leftover.
  std::filesystem::remove(planted);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(InstallExecutable, AFailedInstallLeavesNoTemporaryFile) {
  testing::TempDir dir;
  // The target is a folder with content: the rename over it fails after the write.
  auto target = dir.path() / "sarvo-desktop";
  std::filesystem::create_directories(target / "busy");
  auto failed = install_executable("new program", target);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Failed to install the update"), std::string::npos);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The restart probe: a copy of this test program, started by the test below, that plays the
// installed program. It reads its path at start-up as the shell does, waits until the test has
// installed an update over its file, then restarts through the shell's restart call.
TEST(RestartProbe, RestartsThePathReadAtStartUp) {
  // In an ordinary run of the whole suite the variable is unset and the probe skips itself.
  const char* dir = std::getenv("SARVO_RESTART_PROBE");
  if (!dir) GTEST_SKIP() << "runs only as the restart test's child";
  const auto& exe = startup_executable();
  std::ofstream(std::filesystem::path(dir) / "ready") << exe.string();
  bool go = testing::eventually([&] { return std::filesystem::exists(std::filesystem::path(dir) / "go"); },
                                std::chrono::seconds(20));
  ASSERT_TRUE(go);
  // Returns only on failure; otherwise the new program has taken this process's place and the line
  // below is never reached.
  std::string failure = restart_executable(exe);
  FAIL() << failure;
}

TEST(Restart, AfterAnUpdateTheNewProgramStarts) {
  testing::TempDir dir;
  auto installed = dir.path() / "sarvo-desktop";
  // A copy, so that the update replaces this file and not the test binary that is running.
  std::filesystem::copy_file(std::filesystem::read_symlink("/proc/self/exe"), installed);
  ::chmod(installed.c_str(), 0755);
  testing::ChildProcess child({installed.string(), "--gtest_filter=RestartProbe.*"},
                              {{"SARVO_RESTART_PROBE", dir.path().string()}}, dir.path() / "output");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(dir.path() / "ready"); },
                                  std::chrono::seconds(20)))
      << child.output();
  EXPECT_EQ(read_text(dir.path() / "ready"), installed.string());

  // The update replaces the file; the running process's own link now names a deleted file.
  const std::string script = "#!/bin/sh\necho \"restarted as $0\" > \"$SARVO_RESTART_PROBE/marker\"\n";
  ASSERT_TRUE(install_executable(script, installed));
  // The probe is still waiting for "go" here, so the link can be read while the old program runs.
  auto proc_exe = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe").string();
  EXPECT_TRUE(proc_exe.ends_with(" (deleted)")) << proc_exe;

  // Only the file's existence matters; it is created after the install, so the probe cannot
  // restart into the old program.
  std::ofstream(dir.path() / "go") << "";
  auto status = child.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(status) << child.output();
  // A failed restart would end in the probe's FAIL and a non-zero status.
  EXPECT_EQ(*status, 0) << child.output();
  EXPECT_EQ(read_text(dir.path() / "marker"), "restarted as " + installed.string() + "\n") << child.output();
}

TEST(Restart, ExecutesTheGivenPathAndReportsAFailure) {
  // Static because the fake must convert to a plain function pointer and so cannot capture a local
  // variable.
  static std::string seen;
  auto fake = +[](const char* path, char* const argv[]) -> int {
    seen = std::string(path) + " " + argv[0];
    errno = ENOENT;
    return -1;
  };
  std::string failure = restart_executable("/opt/sarvo/sarvo-desktop", fake);
  // The full path is executed, while argv[0] is only its file name.
  EXPECT_EQ(seen, "/opt/sarvo/sarvo-desktop sarvo-desktop");
  EXPECT_NE(failure.find("/opt/sarvo/sarvo-desktop"), std::string::npos);
  // An empty path must also give a message rather than an empty string, which would read as no
  // failure.
  EXPECT_FALSE(restart_executable("", fake).empty());
}

}  // namespace
}  // namespace sarvo::platform::updater
