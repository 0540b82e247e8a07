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
  spa_pod_frame object;
  spa_pod_frame choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaType, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_TYPE_video);
  spa_pod_builder_prop(&b, SPA_FORMAT_mediaSubtype, 0);
  spa_pod_builder_id(&b, SPA_MEDIA_SUBTYPE_raw);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_format, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Enum, 0);
  spa_pod_builder_id(&b, SPA_VIDEO_FORMAT_BGRx);
  for (const uint32_t format : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_BGRA,
                                SPA_VIDEO_FORMAT_RGBA}) {
    spa_pod_builder_id(&b, format);
  }
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_size, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_rectangle(&b, 1280, 720);
  spa_pod_builder_rectangle(&b, 1, 1);
  spa_pod_builder_rectangle(&b, 16384, 16384);
  spa_pod_builder_pop(&b, &choice);
  spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_framerate, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 0, 1);
  spa_pod_builder_fraction(&b, 1000, 1);
  spa_pod_builder_pop(&b, &choice);
  if (maxRate.num > 0) {
    spa_pod_builder_prop(&b, SPA_FORMAT_VIDEO_maxFramerate, 0);
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_fraction(&b, maxRate.num, maxRate.denom);
    spa_pod_builder_fraction(&b, 0, 1);
    spa_pod_builder_fraction(&b, maxRate.num, maxRate.denom);
    spa_pod_builder_pop(&b, &choice);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

const spa_pod* metaParam(spa_pod_builder& b, uint32_t type, int32_t size, int32_t least) {
  spa_pod_frame object;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta);
  spa_pod_builder_prop(&b, SPA_PARAM_META_type, 0);
  spa_pod_builder_id(&b, type);
  spa_pod_builder_prop(&b, SPA_PARAM_META_size, 0);
  if (least == size) {
    spa_pod_builder_int(&b, size);
  } else {
    spa_pod_frame choice;
    spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Range, 0);
    spa_pod_builder_int(&b, size);
    spa_pod_builder_int(&b, least);
    spa_pod_builder_int(&b, size);
    spa_pod_builder_pop(&b, &choice);
  }
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
}

// Shared memory the process can map: a memfd or plain memory, never DMA-BUF.
const spa_pod* buffersParam(spa_pod_builder& b) {
  spa_pod_frame object;
  spa_pod_frame choice;
  spa_pod_builder_push_object(&b, &object, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_prop(&b, SPA_PARAM_BUFFERS_dataType, 0);
  spa_pod_builder_push_choice(&b, &choice, SPA_CHOICE_Flags, 0);
  spa_pod_builder_int(&b, (1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr));
  spa_pod_builder_pop(&b, &choice);
  return static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &object));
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
