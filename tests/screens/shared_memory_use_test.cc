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

}  // namespace
}  // namespace pellora::x11
