#include "recorder/screens/x11/shared_memory_use.h"

#include <gtest/gtest.h>
#include <xcb/xproto.h>

#include <vector>

namespace pellora::x11 {
namespace {

// Attach outcomes in turn: kAttached, else the X error code of a failed attach (kLocal: the
// kernel would not make the segment); after the last one shared memory is still used or not.
constexpr uint8_t kAttached = 0xff;
constexpr uint8_t kLocal = 0;

TEST(SharedMemoryUse, OnlyAServerRefusingAgainAndAgainTurnsItOff) {
  const struct {
    const char* name;
    std::vector<uint8_t> attaches;
    bool stillUsed;
  } cases[] = {
      {"one refusal falls back for that read only", {XCB_ACCESS}, true},
      {"the kernel's limits, however often", {kLocal, kLocal, kLocal, kLocal, kLocal}, true},
      {"a server short of memory, however often",
       {XCB_ALLOC, XCB_ALLOC, XCB_ALLOC, XCB_ALLOC},
       true},
      {"refusals with a success between",
       {XCB_ACCESS, XCB_ACCESS, kAttached, XCB_ACCESS, XCB_ACCESS},
       true},
      {"refusals with other failures between count on",
       {XCB_ACCESS, kLocal, XCB_REQUEST, XCB_ALLOC, XCB_ACCESS},
       false},
      {"a remote display refuses every time", {XCB_ACCESS, XCB_ACCESS, XCB_ACCESS}, false},
      {"a server without working requests", {XCB_REQUEST, XCB_REQUEST, XCB_REQUEST}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedMemoryUse use(true);
    for (const uint8_t attach : c.attaches) {
      ASSERT_TRUE(use.enabled());
      if (attach == kAttached) {
        use.attached();
      } else {
        use.attachFailed(attach);
      }
    }
    EXPECT_EQ(use.enabled(), c.stillUsed);
  }
}

// A segment as the pool sees it: a size, and a number to tell segments apart.
struct FakeSegment {
  size_t bytes = 0;
  int number = 0;
  size_t size() const { return bytes; }
  explicit operator bool() const { return bytes != 0; }
};

TEST(SegmentPool, GivenBackSegmentsAreTakenAgainWhileTheyFitAndAtMostTwoWait) {
  SegmentPool<FakeSegment> pool;
  EXPECT_FALSE(pool.take(100));  // nothing to reuse yet: the reader attaches one
  pool.give({100, 1});
  pool.give({100, 2});
  pool.give({100, 3});  // a third frame let go: dropped
  EXPECT_EQ(pool.freeCount(), 2u);
  const FakeSegment first = pool.take(100);
  const FakeSegment second = pool.take(100);
  EXPECT_EQ(first.number + second.number, 3);
  EXPECT_FALSE(pool.take(100));  // both are out with their frames

  // A window that shrinks keeps its segments down to a quarter of their size; one that grows
  // makes new ones.
  pool.give(first);
  EXPECT_EQ(pool.take(90).number, first.number);
  pool.give(first);
  EXPECT_FALSE(pool.take(101));
  EXPECT_EQ(pool.freeCount(), 0u);
  pool.give({1000, 4});
  EXPECT_FALSE(pool.take(200));  // 1000 is over four times 200
  pool.give({800, 5});
  EXPECT_EQ(pool.take(200).number, 5);

  pool.give({200, 6});
  pool.clear();
  EXPECT_FALSE(pool.take(200));
}

}  // namespace
}  // namespace pellora::x11
