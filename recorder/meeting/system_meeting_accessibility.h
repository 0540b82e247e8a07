#pragma once

#include <memory>

#include "recorder/meeting/meeting_accessibility.h"

namespace pellora {

// The desktop's accessibility service (the AT-SPI bus). Connects lazily: creating it never
// fails, and isTrusted() answers whether the bus is reachable.
std::unique_ptr<MeetingAccessibility> makeSystemMeetingAccessibility();

}  // namespace pellora
