#include "recorder/screens/x11/shared_memory_use.h"

#include <xcb/xproto.h>

namespace pellora::x11 {

void SharedMemoryUse::attachFailed(uint8_t errorCode) {
  if (errorCode != XCB_ACCESS && errorCode != XCB_REQUEST) return;
  if (++refusals_ >= kRefusalsToGiveUp) enabled_ = false;
}

}  // namespace pellora::x11
