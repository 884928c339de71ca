/*
 * Checks the text of the content security policy in its two stages.
 * configured_content_security_policy builds the base from service domain, service origin and a
 * development flag, and page_content_security_policy then adds script hashes to it. Most results
 * are compared as whole strings, so a change in order or spacing fails as well.
 */
#include <gtest/gtest.h>

#include <array>

#include "config/content_security_policy.h"

namespace sarvo::config {
namespace {

constexpr const char* kConnect =
    "connect-src 'self' ipc://localhost http://ipc.localhost http://localhost:9000 "
    "https://*.cloudfront.net https://sarvo.example https://*.sarvo.example "
    "https://*.s3.eu-west-3.amazonaws.com https://s3.eu-west-3.amazonaws.com "
    "https://*.ingest.de.sentry.io wss://sarvo.example wss://*.sarvo.example";

// Only the connect directive varies between the cases; the rest of the policy is fixed here.
std::string expected_policy(const std::string& connect) {
  return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src "
         "'self' data:; " +
         connect + "; img-src 'self' data:; media-src 'self' blob:";
}

// Six semicolons mean seven directives with none trailing. The domain occurs four times in the
// policy, so each extra character in it adds four: 11 characters give 426, and the 13 of
// sarvo.example give 434.
TEST(ConfiguredPolicy, ExactTextForAProductionOrigin) {
  auto policy = configured_content_security_policy("sarvo.example", "https://sarvo.example", true);
  EXPECT_EQ(policy, expected_policy(kConnect));
  // Seven directives, twelve connect sources.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 6);
  std::string connect = kConnect;
  // One space follows the directive's name and eleven separate the sources, so twelve spaces stand
  // for twelve sources.
  EXPECT_EQ(std::count(connect.begin(), connect.end(), ' '), 12);
  // A domain of eleven characters gives the 426 characters of the shipped policy.
  EXPECT_EQ(configured_content_security_policy("abcdefg.com", "https://abcdefg.com", false).size(), 426u);
}

TEST(ConfiguredPolicy, LocalDevelopmentServiceIsAddedOnlyForLoopbackHttp) {
  struct Row {
    const char* origin;
    std::string extra;
  };
  // A loopback http origin adds itself and its ws twin, with a trailing slash removed. Another
  // host, a path, https or an empty origin adds nothing.
  const Row rows[] = {
      {"http://127.0.0.1:9000", " http://127.0.0.1:9000 ws://127.0.0.1:9000"},
      {"http://127.0.0.1:9000/", " http://127.0.0.1:9000 ws://127.0.0.1:9000"},
      {"http://localhost:9000", " ws://localhost:9000"},  // already listed
      {"http://[::1]:8080", " http://[::1]:8080 ws://[::1]:8080"},
      {"http://evil.test:9000", ""},
      {"http://127.0.0.1:9000/api", ""},
      {"https://127.0.0.1:9000", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    // Names the origin in a failure message, as the rows share the same checks.
    SCOPED_TRACE(row.origin);
    EXPECT_EQ(configured_content_security_policy("sarvo.example", row.origin, true),
              expected_policy(kConnect + row.extra));
    // A release build never lets the development service in.
    EXPECT_EQ(configured_content_security_policy("sarvo.example", row.origin, false),
              expected_policy(kConnect));
  }
}

TEST(PagePolicy, HashesFollowTheConfiguredScriptSources) {
  auto policy = configured_content_security_policy("sarvo.example", "https://sarvo.example", true);
  std::array<std::string_view, 3> hashes = {"'sha256-AAAA'", "'sha256-BBBB'", "'sha256-CCCC'"};
  // The hashes keep the order in which they are passed.
  EXPECT_EQ(page_content_security_policy(policy, hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB' 'sha256-CCCC'; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; " +
                std::string(kConnect) + "; img-src 'self' data:; media-src 'self' blob:");
  // No hash: the configured policy as it stands.
  EXPECT_EQ(page_content_security_policy(policy, {}), policy);
}

TEST(PagePolicy, ScriptDirectiveIsCreatedOrCompleted) {
  std::array<std::string_view, 1> hash = {"'sha256-AAAA'"};
  EXPECT_EQ(page_content_security_policy("default-src 'self'", hash),
            "default-src 'self'; script-src 'self' 'sha256-AAAA'");
  // A script directive without 'self' gets it in front, and the hash goes after the existing
  // sources.
  EXPECT_EQ(page_content_security_policy("script-src https://cdn.test;img-src data:", hash),
            "script-src 'self' https://cdn.test 'sha256-AAAA'; img-src data:");
  // Extra spaces and empty directives vanish, and the result is joined with a semicolon and one
  // space.
  EXPECT_EQ(page_content_security_policy("  script-src   'self'  ;; style-src 'self' ", hash),
            "script-src 'self' 'sha256-AAAA'; style-src 'self'");
}

}  // namespace
}  // namespace sarvo::config
