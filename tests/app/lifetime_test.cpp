#include "app/lifetime.h"

#include <gtest/gtest.h>

#include "audio_v3/dictation/dictation.h"
#include "support/app_fixture.h"
#include "support/log_capture.h"

namespace sarvo::app {
namespace {

struct ExitCase {
  const char* name;
  std::optional<int> code;
  bool dictation;
  bool window;
  bool fail_close;
  bool held;
  int close_requests;
  bool error_logged;
};

class ExitGuard : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitGuard, HoldsOnlyAnExitWithoutCodeDuringADictation) {
  const auto& c = GetParam();
  testing::AppFixture fx;
  testing::LogCapture logs;
  fx.states.find<audio_v3::dictation::DictationCaptureManager>()->dictation_active = c.dictation;
  fx.shell.window_exists = c.window;
  fx.shell.fail_close_request = c.fail_close;
  bool hold = false;
  RunEvent event{RunEvent::Kind::ExitRequested, c.code, ""};
  on_run_event(fx.app, event, &hold);
  EXPECT_EQ(hold, c.held);
  EXPECT_EQ(fx.shell.close_requests, c.close_requests);
  EXPECT_EQ(logs.count("dictation quit confirmation could not be requested"), c.error_logged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitGuard,
    ::testing::Values(ExitCase{"explicit_code_proceeds", 0, true, true, false, false, 0, false},
                      ExitCase{"flag_clear_proceeds", std::nullopt, false, true, false, false, 0, false},
                      ExitCase{"no_window_proceeds", std::nullopt, true, false, false, false, 0, false},
                      ExitCase{"held_and_close_requested", std::nullopt, true, true, false, true, 1, false},
                      ExitCase{"close_request_fails", std::nullopt, true, true, true, true, 0, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExitGuard, OtherEventsAreIgnored) {
  testing::AppFixture fx;
  fx.states.find<audio_v3::dictation::DictationCaptureManager>()->dictation_active = true;
  for (auto kind : {RunEvent::Kind::Ready, RunEvent::Kind::Exit, RunEvent::Kind::WindowDestroyed}) {
    bool hold = false;
    on_run_event(fx.app, RunEvent{kind, std::nullopt, ""}, &hold);
    EXPECT_FALSE(hold);
  }
  EXPECT_EQ(fx.shell.close_requests, 0);
}

TEST(SecondInstance, BringsTheWindowBackInOrder) {
  testing::AppFixture fx;
  on_second_instance(fx.app);
  EXPECT_EQ(fx.shell.window_calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
  fx.shell.window_calls.clear();
  fx.shell.window_exists = false;
  on_second_instance(fx.app);
  EXPECT_TRUE(fx.shell.window_calls.empty());
}

TEST(AppSetup, LogsOnlyWhenThePurgeRemovedSomething) {
  for (std::size_t removed : {0u, 3u}) {
    testing::AppFixture fx;
    testing::LogCapture logs;
    app_setup(fx.app, [removed](AppHandle&) { return removed; });
    auto records = logs.records();
    if (removed == 0) {
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, log::Level::Info);
      EXPECT_EQ(records[0].target, "sarvo_desktop_lib");
      EXPECT_EQ(records[0].message, "audio_v3 startup purge: removed 3 orphan recording(s).");
    }
  }
}

}  // namespace
}  // namespace sarvo::app
