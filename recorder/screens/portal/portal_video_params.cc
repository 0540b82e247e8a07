#include "recorder/screens/portal/portal_video_params.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>

namespace pellora::portal {

namespace {

// Damage rectangles a buffer may carry; more are merged by the desktop into fewer.
constexpr uint32_t kDamageRegions = 16;

// The highest rate worth drawing for pictures `spacing` apart, as a fraction of frames per
// second; at least one a second, because compositors offer their rate limit from 1/1 up and an
// empty intersection would fail the negotiation. {0, 1}: no limit.
spa_fraction maxRateFor(std::chrono::microseconds spacing) {
  if (spacing.count() <= 0) return {0, 1};
  if (spacing >= std::chrono::seconds(1)) return {1, 1};
  return {1'000'000, static_cast<uint32_t>(spacing.count())};
}

const spa_pod* enumFormatWithRate(spa_pod_builder& b, spa_fraction maxRate) {
  // The builder reads these through non-const pointers; it never writes them.
  spa_rectangle size[] = {{1280, 720}, {1, 1}, {16384, 16384}};
  spa_fraction rate[] = {{0, 1}, {0, 1}, {1000, 1}};
  spa_fraction unlimited{0, 1};
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_add(
      &b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size[0], &size[1], &size[2]),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate[0], &rate[1], &rate[2]), 0);
  if (maxRate.num > 0) {
    spa_pod_builder_add(&b, SPA_FORMAT_VIDEO_maxFramerate,
                        SPA_POD_CHOICE_RANGE_Fraction(&maxRate, &unlimited, &maxRate), 0);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// A metadata block of `size` bytes; a producer may send as little as `least`.
const spa_pod* metaParam(spa_pod_builder& b, uint32_t type, int32_t size, int32_t least) {
  if (least == size) {
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(type),
        SPA_PARAM_META_size, SPA_POD_Int(size)));
  }
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(type),
      SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(size, least, size)));
}

// Shared memory the process can map: a memfd or plain memory, never DMA-BUF.
const spa_pod* buffersParam(spa_pod_builder& b) {
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
}

}  // namespace

std::optional<FrameFormat> frameFormat(uint32_t format) {
  switch (format) {
    case SPA_VIDEO_FORMAT_BGRx:
      return FrameFormat::bgrx;
    case SPA_VIDEO_FORMAT_RGBx:
      return FrameFormat::rgbx;
    case SPA_VIDEO_FORMAT_BGRA:
      return FrameFormat::bgra;
    case SPA_VIDEO_FORMAT_RGBA:
      return FrameFormat::rgba;
    default:
      return std::nullopt;
  }
}

const spa_pod* enumFormat(spa_pod_builder& b, std::chrono::microseconds spacing) {
  return enumFormatWithRate(b, maxRateFor(spacing));
}

std::array<const spa_pod*, 4> bufferParams(spa_pod_builder& b) {
  const int32_t region = sizeof(spa_meta_region);
  return {
      buffersParam(b),
      metaParam(b, SPA_META_Header, sizeof(spa_meta_header), sizeof(spa_meta_header)),
      metaParam(b, SPA_META_VideoCrop, region, region),
      metaParam(b, SPA_META_VideoDamage, region * kDamageRegions, region),
  };
}

}  // namespace pellora::portal
