// Power requests through the real PowerCreateRequest, PowerSetRequest and PowerClearRequest, and
// the recording power manager over them. Wine does not implement power requests: there the calls
// fail with ERROR_CALL_NOT_IMPLEMENTED, and the tests that need a held request say so and skip.
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>

#include "platform/power/fake_power.h"
#include "platform/power/power.h"

namespace sarvo {
namespace {

namespace pw = platform::power;

constexpr const char* kReason = "Sarvo critical audio recording";

// Wine exports the three functions but answers every call with "not implemented".
bool power_requests_unimplemented(const pw::PowerCallError& error) {
  return error.function == "PowerCreateRequest" && error.description.ends_with("(os error 120)");
}

TEST(WindowsPower, PlatformIsWindows) { EXPECT_EQ(pw::platform_name(), "windows"); }

TEST(WindowsPower, RequestIsSetAndCleared) {
  auto service = pw::make_windows_power_service();
  auto request = service->create_system_required_request("Sarvo", kReason);
  if (!request) {
    // The failure text: "{function} failed: {system's words} (os error {code})".
    EXPECT_TRUE(std::regex_match(request.error().text(),
                                 std::regex(R"(PowerCreateRequest failed: .+ \(os error [0-9]+\))")))
        << request.error().text();
    if (power_requests_unimplemented(request.error()))
      GTEST_SKIP() << "skipped: this system does not implement power requests (" << request.error().text()
                   << "); wine 8 has PowerCreateRequest only as a stub";
    FAIL() << request.error().text();
  }
  ASSERT_TRUE((*request)->clear());
  // Cleared once: a second clear has nothing left to release.
  EXPECT_TRUE((*request)->clear());
}

TEST(WindowsPower, DefaultServiceIsTheSystemsUnlessOneIsInstalled) {
  auto fake = std::make_shared<pw::fake::FakePowerService>();
  {
    pw::ScopedPowerService installed{fake};
    auto made = pw::default_power_service()->create_system_required_request("Sarvo", kReason);
    ASSERT_TRUE(made);
    EXPECT_EQ(fake->held(), 1u);
    ASSERT_EQ(fake->requests().size(), 1u);
    EXPECT_EQ(fake->requests()[0].reason, kReason);
    EXPECT_TRUE((*made)->clear());
    EXPECT_EQ(fake->held(), 0u);
  }
  // Back to the system's: the same calls as make_windows_power_service() (same failure on wine).
  auto system = pw::default_power_service()->create_system_required_request("Sarvo", kReason);
  auto direct = pw::make_windows_power_service()->create_system_required_request("Sarvo", kReason);
  EXPECT_EQ(system.has_value(), direct.has_value());
  if (!system && !direct) {
    EXPECT_EQ(system.error().text(), direct.error().text());
  }
  EXPECT_EQ(fake->created(), 1u);
}

}  // namespace
}  // namespace sarvo
