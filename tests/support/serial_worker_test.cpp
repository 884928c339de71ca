// SerialWorker: tasks run one at a time, in the order handed over, on a thread of their own that
// starts with the first task; the end runs what is still queued.
#include "support/serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sarvo {
namespace {

TEST(SerialWorker, RunsTasksInOrderOneAtATimeBesideTheCaller) {
  SerialWorker worker("test-serial");
  EXPECT_FALSE(worker.threaded());  // nothing handed over, no thread
  const auto caller = std::this_thread::get_id();
  std::vector<int> order;  // written by the worker only, read after the last future
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> release{false};
  std::vector<std::future<std::thread::id>> done;
  for (int i = 0; i < 50; ++i) {
    done.push_back(worker.submit([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      // The first task holds the line: submit must not wait for it.
      while (i == 0 && !release.load()) std::this_thread::yield();
      order.push_back(i);
      running.fetch_sub(1);
      return std::this_thread::get_id();
    }));
  }
  EXPECT_TRUE(worker.threaded());
  release = true;
  for (auto& f : done) EXPECT_NE(f.get(), caller);
  std::vector<int> expected(50);
  for (int i = 0; i < 50; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(overlapped.load());
}

TEST(SerialWorker, AThrowingTaskReachesItsFutureAndTheNextStillRuns) {
  SerialWorker worker("test-serial");
  auto bad = worker.submit([]() -> int { throw std::runtime_error("no"); });
  auto good = worker.submit([] { return 7; });
  EXPECT_THROW(bad.get(), std::runtime_error);
  EXPECT_EQ(good.get(), 7);
}

TEST(SerialWorker, TheEndRunsWhatIsStillQueued) {
  std::atomic<int> ran{0};
  {
    SerialWorker worker("test-serial");
    for (int i = 0; i < 20; ++i)
      (void)worker.submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ran.fetch_add(1);
      });
  }
  EXPECT_EQ(ran.load(), 20);
}

}  // namespace
}  // namespace sarvo
