#pragma once

#include <spa/pod/builder.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "recorder/screens/portal/portal_frame.h"

// The SPA parameters of the portal's window video: what the stream offers when it connects and
// what it asks of the buffers once a format is agreed.
namespace pellora::portal {

// The frame format of SPA video format `format`: one of the four offered, else none.
std::optional<FrameFormat> frameFormat(uint32_t format);

// Raw video in BGRx, RGBx, BGRA or RGBA, any size and rate; without a modifier property, so the
// desktop offers shared memory rather than DMA-BUF. With a `spacing`, the desktop is asked not to
// draw pictures closer together than that (or than a second, for longer spacings): a frame it
// skips costs neither side any copy.
const spa_pod* enumFormat(spa_pod_builder& b, std::chrono::microseconds spacing);

// MemFd or MemPtr buffers (never DMA-BUF) with the Header, VideoCrop and VideoDamage metas.
std::array<const spa_pod*, 4> bufferParams(spa_pod_builder& b);

}  // namespace pellora::portal
