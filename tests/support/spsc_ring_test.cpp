// The single-producer single-consumer ring and the channel on it. Built twice: in the support
// tests and, alone, under ThreadSanitizer (tests_support_tsan), where the two-thread cases show
// that what a producer wrote into a buffer before handing it over is what the consumer reads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "support/spsc_channel.h"
#include "support/spsc_ring.h"

namespace sarvo {
namespace {

using namespace std::chrono_literals;

// A ring whose counters start `before_wrap` steps short of their limit.
template <class T, std::size_t N>
struct RingNearWrap : SpscRing<T, N> {
  explicit RingNearWrap(std::size_t before_wrap)
      : SpscRing<T, N>(std::numeric_limits<std::size_t>::max() - before_wrap + 1) {}
};

TEST(SpscRing, EmptyFullAndOrderAcrossTheArrayEndAndTheCounterWrap) {
  struct Case {
    const char* name;
    std::size_t before_wrap;  // 0: counters start at 0
  };
  for (const Case& c : {Case{"from zero", 0}, Case{"counters wrap", 3}, Case{"wrap at once", 1}}) {
    SCOPED_TRACE(c.name);
    SpscRing<int, 4> from_zero;
    RingNearWrap<int, 4> near_wrap(c.before_wrap == 0 ? 1 : c.before_wrap);
    SpscRing<int, 4>& ring = c.before_wrap == 0 ? from_zero : near_wrap;

    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_FALSE(ring.try_pop());

    // Ten rounds of filling and draining carry both counters past the array's end (and past
    // their own limit where they start near it).
    int next_in = 0, next_out = 0;
    for (int round = 0; round < 10; ++round) {
      const int fill = 1 + round % 4;
      for (int i = 0; i < fill; ++i) ASSERT_TRUE(ring.try_push(next_in++));
      EXPECT_EQ(ring.size(), static_cast<std::size_t>(fill));
      if (fill == 4) {
        int refused = 99;
        EXPECT_FALSE(ring.try_push(refused));
        EXPECT_EQ(refused, 99);
        EXPECT_EQ(ring.size(), 4u);
      }
      for (int i = 0; i < fill; ++i) {
        auto item = ring.try_pop();
        ASSERT_TRUE(item);
        EXPECT_EQ(*item, next_out++);
      }
      EXPECT_TRUE(ring.empty());
      EXPECT_FALSE(ring.try_pop());
    }
    EXPECT_EQ(next_in, next_out);
  }
}

TEST(SpscRing, MovesItemsInLeavesARefusedOneAloneAndKeepsNothingTaken) {
  SpscRing<std::shared_ptr<int>, 2> ring;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  auto c = std::make_shared<int>(3);
  std::weak_ptr<int> watch_a = a;
  ASSERT_TRUE(ring.try_push(a));
  ASSERT_TRUE(ring.try_push(b));
  EXPECT_FALSE(a);  // moved in
  EXPECT_FALSE(ring.try_push(c));
  ASSERT_TRUE(c);  // refused: still the caller's
  EXPECT_EQ(*c, 3);

  auto taken = ring.try_pop();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, 1);
  taken.reset();
  EXPECT_TRUE(watch_a.expired());  // the ring's slot let go of it too
  EXPECT_TRUE(ring.try_push(std::move(c)));
  EXPECT_EQ(ring.size(), 2u);
}

// The audio hand-off's shape: a pool ring of buffer numbers towards the producer and a work ring
// back, the producer writing a buffer between taking and sending it, the consumer reading it.
// Every number must come through in order with the contents written for it.
TEST(SpscRing, TwoThreadsHandBuffersBackAndForth) {
  constexpr std::size_t kBuffers = 8;
  constexpr std::size_t kSamples = 64;
  constexpr uint32_t kBlocks = 200'000;
  std::array<std::array<uint32_t, kSamples>, kBuffers> buffers{};
  SpscRing<uint8_t, 8> pool;
  SpscRing<uint8_t, 8> work;
  for (uint8_t i = 0; i < kBuffers; ++i) ASSERT_TRUE(pool.try_push(i));

  std::atomic<uint64_t> pool_misses{0};
  std::thread producer([&] {
    uint32_t block = 0;
    while (block < kBlocks) {
      auto index = pool.try_pop();
      if (!index) {  // the consumer is behind: a callback would drop this block
        pool_misses.fetch_add(1, std::memory_order_relaxed);
        std::this_thread::yield();
        continue;
      }
      for (auto& x : buffers[*index]) x = block;
      uint8_t sent = *index;
      while (!work.try_push(sent)) std::this_thread::yield();
      ++block;
    }
  });

  uint32_t expected = 0;
  uint64_t wrong = 0;
  while (expected < kBlocks) {
    auto index = work.try_pop();
    if (!index) {
      std::this_thread::yield();
      continue;
    }
    for (uint32_t x : buffers[*index]) wrong += x != expected;
    ++expected;
    uint8_t back = *index;
    while (!pool.try_push(back)) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(work.empty());
  EXPECT_EQ(pool.size(), kBuffers);
}

TEST(SpscChannel, ClosedChannelRefusesSendsAndStillHandsOverWhatWasQueued) {
  SpscChannel<std::unique_ptr<int>, 4> channel;
  auto first = std::make_unique<int>(1);
  ASSERT_TRUE(channel.try_send(first));
  EXPECT_FALSE(first);
  channel.close();
  EXPECT_TRUE(channel.closed());
  auto late = std::make_unique<int>(2);
  EXPECT_FALSE(channel.try_send(late));
  ASSERT_TRUE(late);

  std::optional<std::unique_ptr<int>> out;
  ASSERT_EQ(channel.recv_for(1ms, out), decltype(channel)::RecvStatus::Item);
  EXPECT_EQ(**out, 1);
  EXPECT_EQ(channel.recv_for(1ms, out), decltype(channel)::RecvStatus::Closed);
  EXPECT_FALSE(channel.recv());
}

TEST(SpscChannel, FullChannelRefusesAndAnOpenEmptyOneTimesOut) {
  SpscChannel<int, 2> channel;
  std::optional<int> out;
  EXPECT_EQ(channel.recv_for(1ms, out), decltype(channel)::RecvStatus::Timeout);
  EXPECT_FALSE(out);
  EXPECT_TRUE(channel.try_send(1));
  EXPECT_TRUE(channel.try_send(2));
  EXPECT_FALSE(channel.try_send(3));
  EXPECT_EQ(channel.size(), 2u);
  EXPECT_EQ(channel.try_recv(), 1);
  EXPECT_EQ(channel.try_recv(), 2);
  EXPECT_FALSE(channel.try_recv());
}

// A consumer that sleeps in recv() is woken by every send and by the close: nothing is lost or
// reordered, and the last recv() ends once the channel is closed and drained.
TEST(SpscChannel, WaitingConsumerGetsEverySendAndTheClose) {
  constexpr uint32_t kItems = 100'000;
  SpscChannel<uint32_t, 8> channel;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kItems; ++i) {
      uint32_t item = i;
      while (!channel.try_send(item)) std::this_thread::yield();
      if (i % 1024 == 0) std::this_thread::sleep_for(50us);  // lets the consumer fall asleep
    }
    channel.close();
  });
  uint32_t expected = 0;
  uint64_t out_of_order = 0;
  while (auto item = channel.recv()) out_of_order += *item != expected++;
  producer.join();
  EXPECT_EQ(expected, kItems);
  EXPECT_EQ(out_of_order, 0u);
}

// The same with a bounded wait, as a capture loop uses it: timeouts come and go, items do not get
// lost among them.
TEST(SpscChannel, BoundedWaitsLoseNothing) {
  constexpr uint32_t kItems = 20'000;
  SpscChannel<uint32_t, 16> channel;
  std::thread producer([&] {
    for (uint32_t i = 0; i < kItems; ++i) {
      uint32_t item = i;
      while (!channel.try_send(item)) std::this_thread::yield();
      if (i % 512 == 0) std::this_thread::sleep_for(200us);
    }
    channel.close();
  });
  uint32_t expected = 0;
  uint64_t out_of_order = 0;
  for (;;) {
    std::optional<uint32_t> item;
    auto status = channel.recv_for(100us, item);
    if (status == decltype(channel)::RecvStatus::Closed) break;
    if (status == decltype(channel)::RecvStatus::Item) out_of_order += *item != expected++;
  }
  producer.join();
  EXPECT_EQ(expected, kItems);
  EXPECT_EQ(out_of_order, 0u);
}

}  // namespace
}  // namespace sarvo
