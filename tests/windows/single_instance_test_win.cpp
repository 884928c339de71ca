// The single-instance guard with two processes: this test executable started again acts as the
// later launch, with its own arguments and working directory.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/shell/single_instance_win.h"
#include "windows/win_test_support_win.h"

namespace sarvo::platform::shell {
namespace {

using namespace std::chrono_literals;
namespace tw = testing::win;

// Must be the first argument of the started process: main compares argv[1] with it to choose
// between acting as a later launch and running the tests.
constexpr const char* kSecondLaunchFlag = "--sarvo-second-launch";
// Exit codes of the later launch.
constexpr DWORD kHandedOver = 10, kBecamePrimary = 11, kNotAnswered = 12, kClaimFailed = 13;

// A name of this run's own, so that runs in parallel never meet.
std::string identifier() {
  // The process id keeps runs going on at the same time apart, and the tick count separates a
  // later process that happens to get the same id.
  return "app.korvane.desktop.test." + std::to_string(GetCurrentProcessId()) + "." +
         std::to_string(GetTickCount64());
}

// Collects the launches handed to the primary's callback and lets the test wait for them. The
// mutex and condition variable allow the callback to run on another thread than the test.
struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Launch> launches;
  void add(const Launch& l) {
    std::lock_guard lock(mutex);
    launches.push_back(l);
    changed.notify_all();
  }
  // Waits for a total of n launches since the start, not for n new ones, so the second wait in a
  // test asks for 2. It returns at once if they have already arrived, and false when the time runs
  // out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return launches.size() >= n; });
  }
};

TEST(SingleInstance, LaterLaunchIsHandedToTheFirstWithItsArgumentsAndFolder) {
  const std::string id = identifier();
  Received received;
  // The callback refers to received, which is declared first and so is destroyed after the guard.
  // The guard has to stay alive while the child runs, or the child would become primary itself.
  auto primary = SingleInstanceGuard::claim(id, current_launch(), [&](const Launch& l) { received.add(l); });
  ASSERT_TRUE(primary) << primary.error();
  ASSERT_EQ((*primary)->role(), SingleInstanceGuard::Role::Primary);

  tw::TempFolder folder;
  // Runs the child in the temporary folder, so that its working directory can be told from this
  // process's own.
  auto child = tw::run_self({kSecondLaunchFlag, id, "an argument", "caf\xC3\xA9 \"quoted\""}, folder.path());
  ASSERT_FALSE(child.start_error) << "the later launch did not start: error " << *child.start_error;
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exit_code, kHandedOver);
  ASSERT_TRUE(received.wait_for(1, 5s));
  const Launch& later = received.launches[0];
  // The executable, the flag, the identifier and the two extra arguments.
  ASSERT_EQ(later.args.size(), 5u);
  EXPECT_EQ(std::filesystem::path(later.args[0]).filename(), tw::self_path().filename());
  EXPECT_EQ(later.args[1], kSecondLaunchFlag);
  EXPECT_EQ(later.args[3], "an argument");
  // The accent and the inner quotes must survive both the quoting of the command line and the
  // handover between the processes.
  EXPECT_EQ(later.args[4], "caf\xC3\xA9 \"quoted\"");
  // Checks that both paths lead to the same folder, since their spelling may differ.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(later.working_directory), folder.path()))
      << later.working_directory;

  // Another later launch is handed over too, one after the other.
  auto again = tw::run_self({kSecondLaunchFlag, id, "again"}, std::nullopt);
  ASSERT_FALSE(again.start_error) << "the later launch did not start: error " << *again.start_error;
  ASSERT_TRUE(again.finished);
  EXPECT_EQ(again.exit_code, kHandedOver);
  ASSERT_TRUE(received.wait_for(2, 5s));
  EXPECT_EQ(received.launches[1].args.back(), "again");
}

TEST(SingleInstance, ReleasedClaimGoesToTheNextLaunch) {
  const std::string id = identifier();
  {
    // The inner block ends the guard's life, and its destruction is what gives the claim up. An
    // empty callback will do, as no launch is handed over here.
    auto primary = SingleInstanceGuard::claim(id, current_launch(), {});
    ASSERT_TRUE(primary) << primary.error();
    ASSERT_EQ((*primary)->role(), SingleInstanceGuard::Role::Primary);
  }
  // The first process gave its claim up: the next launch runs the application itself.
  auto child = tw::run_self({kSecondLaunchFlag, id}, std::nullopt);
  ASSERT_FALSE(child.start_error) << "the later launch did not start: error " << *child.start_error;
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.exit_code, kBecamePrimary);
  // The child has finished by now, so its own claim is gone and the identifier is free again.
  auto here = SingleInstanceGuard::claim(id, current_launch(), {});
  ASSERT_TRUE(here);
  EXPECT_EQ((*here)->role(), SingleInstanceGuard::Role::Primary);
}

TEST(SingleInstance, ClaimFromTheSameProcessIsALaterLaunchToo) {
  const std::string id = identifier();
  Received received;
  auto primary = SingleInstanceGuard::claim(id, current_launch(), [&](const Launch& l) { received.add(l); });
  ASSERT_TRUE(primary) << primary.error();
  // The launch is made up, so the values received below can only have come from this call and not
  // from current_launch().
  auto secondary = SingleInstanceGuard::claim(id, Launch{{"first"}, "C:\\"}, {});
  ASSERT_TRUE(secondary);
  // The role depends on whether the identifier is already claimed, not on which process asks.
  EXPECT_EQ((*secondary)->role(), SingleInstanceGuard::Role::Secondary);
  EXPECT_TRUE((*secondary)->handed_over());
  ASSERT_TRUE(received.wait_for(1, 5s));
  EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"first"});
  EXPECT_EQ(received.launches[0].working_directory, "C:\\");
}

}  // namespace
}  // namespace sarvo::platform::shell

// The later launch: claims the identifier given on the command line and reports its role.
int main(int argc, char** argv) {
  // Checked before GoogleTest starts, because a child that ran the tests would start children of
  // its own. At least three arguments are needed, as argv[2] is the identifier to claim.
  if (argc >= 3 && std::strcmp(argv[1], sarvo::platform::shell::kSecondLaunchFlag) == 0) {
    using sarvo::platform::shell::SingleInstanceGuard;
    auto guard = SingleInstanceGuard::claim(argv[2], sarvo::platform::shell::current_launch(), {});
    // The codes 10 to 13 stay clear of the 0 and 1 that a normal test run returns, so the parent
    // can tell the outcomes apart.
    if (!guard) return static_cast<int>(sarvo::platform::shell::kClaimFailed);
    if ((*guard)->role() == SingleInstanceGuard::Role::Primary)
      return static_cast<int>(sarvo::platform::shell::kBecamePrimary);
    // Reached only as a secondary: 10 when the primary took the launch over, 12 when it did not.
    return static_cast<int>((*guard)->handed_over() ? sarvo::platform::shell::kHandedOver
                                                    : sarvo::platform::shell::kNotAnswered);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
