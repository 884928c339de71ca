/*
 * Checks a table of origins against is_approved_api_origin, which takes the origin asked for, the
 * build's own service origin and whether this is a development build.
 */
#include "session_credentials/origins.h"

#include <gtest/gtest.h>

namespace sarvo::session_credentials {
namespace {

TEST(ApprovedOrigins, TheDevelopmentServiceOnlyInADevelopmentBuild) {
  // A loopback origin passes only if it equals own and development is true: port 9001 against own
  // port 9000 is refused.
  struct Row {
    const char* origin;
    const char* own;
    bool development;
    bool approved;
  } rows[] = {
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", true, true},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", false, false},
      {"http://127.0.0.1:9001", "http://127.0.0.1:9000", true, false},
      {"http://evil.test", "http://evil.test", true, false},
      {"https://api.other.test", "https://api.other.test", true, false},
      {approved_api_origins()[0].c_str(), "", false, true},
      {approved_api_origins()[2].c_str(), "http://127.0.0.1:9000", false, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(is_approved_api_origin(row.origin, row.own, row.development), row.approved)
        << row.origin << " own " << row.own << " development " << row.development;
}

}  // namespace
}  // namespace sarvo::session_credentials
