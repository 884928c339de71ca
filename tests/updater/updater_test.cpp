#include "platform/updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>

#include "support/app_fixture.h"
#include "support/temp_dir.h"

namespace sarvo::platform::updater {
namespace {

std::string b64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

// A minisign key made for the test, and signatures in minisign's file format.
struct Signer {
  EVP_PKEY* key = nullptr;
  std::string key_id = "\x11\x22\x33\x44\x55\x66\x77\x88";
  Signer() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
  }
  ~Signer() { EVP_PKEY_free(key); }
  std::string sign_raw(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }
  std::string public_key() const {
    unsigned char pk[32];
    size_t len = sizeof pk;
    EVP_PKEY_get_raw_public_key(key, pk, &len);
    std::string file = "untrusted comment: minisign public key 8877665544332211\n" +
                       b64("Ed" + key_id + std::string(reinterpret_cast<char*>(pk), 32)) + "\n";
    return b64(file);
  }
  std::string signature(std::string_view data, bool prehashed = true,
                        std::string trusted = "timestamp:1 file:sarvo-desktop") const {
    std::string message(data);
    if (prehashed) {
      unsigned char d[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), d, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(d), n);
    }
    std::string sig = sign_raw(message);
    std::string global = sign_raw(sig + trusted);
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       b64((prehashed ? "ED" : "Ed") + key_id + sig) + "\ntrusted comment: " + trusted +
                       "\n" + b64(global) + "\n";
    return b64(file);
  }
};

TEST(Minisign, AcceptsOnlyTheSignedPackageUnderTheConfiguredKey) {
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
  // A trusted comment changed after signing fails the global signature.
  std::string sig_file = signer.signature(package);
  std::string decoded(sig_file.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(sig_file.data()), static_cast<int>(sig_file.size()));
  decoded.resize(n);
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
  auto pos = decoded.find("file:sarvo-desktop");
  decoded.replace(pos, 18, "file:other-program");
  EXPECT_FALSE(verify_minisign(package, b64(decoded), signer.public_key()));
}

TEST(Release, VersionsAndDescriptions) {
  EXPECT_EQ(compare_versions("0.5.2", "0.5.10"), -1);
  EXPECT_EQ(compare_versions("1.0.0", "0.9.9"), 1);
  EXPECT_EQ(compare_versions("v0.5.2", "0.5.2"), 0);
  EXPECT_FALSE(compare_versions("0.5", "0.5.2"));
  EXPECT_FALSE(compare_versions("0.05.2", "0.5.2"));
  Json good = {{"version", "0.6.0"},
               {"notes", "n"},
               {"pub_date", "2026-12-01T00:00:00Z"},
               {"platforms", {{platform_key, {{"url", "https://releases.test/p"}, {"signature", "s"}}}}}};
  auto r = parse_release(good);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.6.0");
  Json plain_http = good;
  plain_http["platforms"][platform_key]["url"] = "http://releases.test/p";
  Json other_platform = good;
  other_platform["platforms"] = {{"windows-x86_64", good["platforms"][platform_key]}};
  Json bad_version = good;
  bad_version["version"] = "latest";
  for (const Json& bad : {plain_http, other_platform, bad_version, Json::array()})
    EXPECT_FALSE(parse_release(bad)) << bad.dump();
}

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
  auto plugin = updater_plugin(UpdaterSettings{"http://127.0.0.1:1/latest.json", signer.public_key(), "0.5.2",
                                               target, [client](auto) { return client; }});
  auto checked = testing::call(plugin.commands, fx.runtime, fx.request("check", Json{{"timeout", 15000}}));
  ASSERT_TRUE(checked.has_value()) << checked.error().dump();
  Json update = std::get<Json>(*checked);
  EXPECT_EQ(update["version"], "0.6.0");
  EXPECT_EQ(update["currentVersion"], "0.5.2");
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
  EXPECT_TRUE(st.st_mode & S_IXUSR);

  // A package whose signature does not verify never reaches the disk.
  client->answers["http://127.0.0.1:1/pkg"] = http::Response{200, {}, package + "tampered"};
  auto again = testing::call(plugin.commands, fx.runtime, fx.request("check"));
  ASSERT_TRUE(again.has_value());
  auto refused = testing::call(plugin.commands, fx.runtime,
                               fx.request("download_and_install", Json{{"rid", std::get<Json>(*again)["rid"]}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().get<std::string>().find("signature"), std::string::npos);
  std::ifstream in2(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in2)), {}), package);

  // Same or older version: no update.
  manifest["version"] = "0.5.2";
  client->answers["http://127.0.0.1:1/latest.json"] = http::Response{200, {}, manifest.dump()};
  auto none = testing::call(plugin.commands, fx.runtime, fx.request("check"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(std::get<Json>(*none), Json(nullptr));
}

}  // namespace
}  // namespace sarvo::platform::updater
