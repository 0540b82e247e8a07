#include "recorder/screens/portal/portal_video.h"

#include <fcntl.h>
#include <glib.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "recorder/capture/pipewire/pipewire_ptr.h"
#include "recorder/common/glib_ptr.h"
#include "recorder/common/memory_map.h"
#include "recorder/screens/portal/portal_frame.h"
#include "recorder/screens/stream_failure.h"

namespace pellora::portal {

namespace {

constexpr std::string_view kDomain = "pellora.screens.portal";
// Damage rectangles a buffer may carry; more are merged by the desktop into fewer.
constexpr uint32_t kDamageRegions = 16;
// Pictures lent out of the stream's buffers at a time: the newest, and the one before it that a
// holder has not let go yet. Any more are copies, so the producer always has buffers to draw in.
constexpr size_t kLoans = 2;
// Buffers the producer must have for any to be lent: the loans, one held back by the spacing,
// and at least one to draw in.
constexpr size_t kLeastBuffersToLend = kLoans + 2;
// A desktop draws a window's stream when the window changes and when the stream starts; the
// picture of the start can be lost (drawn before this side had buffers), and a window that
// does not change then sends nothing. Without a first picture this long after the stream
// (re)started streaming, it is paused and resumed, which makes the desktop draw one; at most
// kAsks times. Nothing is asked of a stream the desktop paused.
constexpr guint kAskAfterSeconds = 2;
constexpr int kAsks = 4;
// An ask's own pause and resume follow it within milliseconds. A pause that is not followed by
// the resume this long after is the desktop's, and is reported then.
constexpr guint kAskSettleMs = 1000;

StreamFailure failure(int status, const std::string& what) {
  return StreamFailure(std::string(kDomain), status, what + " (" + std::strerror(-status) + ")");
}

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

// The highest rate worth drawing for pictures `spacing` apart, as a fraction of frames per
// second; at least one a second, because compositors offer their rate limit from 1/1 up and an
// empty intersection would fail the negotiation. {0, 1}: no limit.
spa_fraction maxRateFor(std::chrono::microseconds spacing) {
  if (spacing.count() <= 0) return {0, 1};
  if (spacing >= std::chrono::seconds(1)) return {1, 1};
  return {1'000'000, static_cast<uint32_t>(spacing.count())};
}

// Raw video in the four formats, any size and rate; without a modifier property, so the
// desktop offers shared memory rather than DMA-BUF. With a rate limit, the desktop is asked not
// to draw more pictures than that: a frame it skips costs neither side any copy.
const spa_pod* enumFormat(spa_pod_builder& b, spa_fraction maxRate) {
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

struct LoopSource {
  GSource base;
  pw_loop* loop;
};

GSourceFuncs kLoopSourceFuncs = {
    .prepare = nullptr,
    .check = nullptr,
    .dispatch = [](GSource* source, GSourceFunc, gpointer) -> gboolean {
      pw_loop_iterate(reinterpret_cast<LoopSource*>(source)->loop, 0);
      return G_SOURCE_CONTINUE;
    },
    .finalize = nullptr,
    .closure_callback = nullptr,
    .closure_marshal = nullptr,
};

}  // namespace

struct PortalVideo::Impl {
  Callbacks callbacks;
  pipewire::LoopPtr loop;
  pipewire::ContextPtr context;
  pipewire::CorePtr core;
  pipewire::Hook coreListener;
  pipewire::StreamPtr stream;
  pipewire::Hook streamListener;
  GSourcePtr loopSource;

  std::optional<FrameFormat> format;
  int32_t width = 0;
  int32_t height = 0;
  bool streamed = false;   // reached "streaming" once
  bool streaming = false;  // in "streaming" now
  GSourcePtr askTimer;     // while streaming without a picture, when asks are left
  int asks = 0;            // made so far
  // An ask's pause and resume are still to come: they are this side's, not the desktop's news.
  bool asking = false;
  // A pause while asking, reported when the stream has not resumed after kAskSettleMs.
  GSourcePtr askPause;
  bool haveFrame = false;
  // Pictures closer together than this are not wanted; 0: every one.
  std::chrono::microseconds spacing{0};
  gint64 lastPicture = 0;     // g_get_monotonic_time() of the last picture read; 0 before
  pw_buffer* held = nullptr;  // the newest changed buffer, kept until the spacing is over
  GSourcePtr holdTimer;

  // The stream's MemFd buffers, each mapped again by this process. A picture lent out of a
  // buffer reads through this mapping, which lives while anybody holds the picture: when the
  // stream drops the buffer (it renegotiates or ends) the pixels stay readable, and nothing
  // writes them, as a producer draws only in buffers given back to it.
  std::unordered_map<pw_buffer*, std::shared_ptr<const MemoryMap>> maps;
  // Buffers lent out with a picture and not yet given back, by loan number: a picture let go
  // after its buffer was removed never gives back a new buffer that happens to have its address.
  std::unordered_map<pw_buffer*, uint64_t> loans;
  uint64_t loansMade = 0;

  // Outcomes waiting for the main loop, delivered in this order.
  std::optional<bool> pendingPaused;
  std::shared_ptr<const PixelBuffer> pendingFrame;
  std::optional<std::string> pendingFailure;
  bool failed = false;
  GSourcePtr delivery;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    // Pictures let go from here on find the stream gone and keep only their mappings.
    alive.reset();
    pendingFrame.reset();
    delivery.reset();
    holdTimer.reset();
    askTimer.reset();
    askPause.reset();
    held = nullptr;  // the stream frees its buffers
    loopSource.reset();
    streamListener.reset();
    stream.reset();
    coreListener.reset();
    core.reset();
    context.reset();
    loop.reset();
  }

  void schedule() {
    if (delivery) return;
    delivery.reset(g_idle_source_new());
    g_source_set_callback(
        delivery.get(),
        [](gpointer data) {
          static_cast<Impl*>(data)->deliver();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(delivery.get(), nullptr);
  }

  // A callback may destroy the owner: nothing of `this` is touched after one that did.
  void deliver() {
    delivery.reset();
    const std::weak_ptr<bool> living = alive;
    const Callbacks calls = callbacks;
    const auto paused = std::exchange(pendingPaused, std::nullopt);
    auto frame = std::exchange(pendingFrame, nullptr);
    const auto failure = std::exchange(pendingFailure, std::nullopt);
    if (paused && calls.paused) {
      calls.paused(*paused);
      if (living.expired()) return;
    }
    if (frame && calls.frame) {
      calls.frame(std::move(frame));
      if (living.expired()) return;
    }
    if (failure && calls.failed) calls.failed(*failure);
  }

  void fail(std::string description) {
    if (failed) return;
    failed = true;
    pendingFailure = std::move(description);
    schedule();
  }

  void paramChanged(uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) return;
    uint32_t mediaType = 0;
    uint32_t mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 ||
        mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
      return;
    }
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    format = frameFormat(info.format);
    width = static_cast<int32_t>(info.size.width);
    height = static_cast<int32_t>(info.size.height);
    if (!format) return fail("the desktop offered an unknown pixel format");

    uint8_t memory[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(memory, sizeof memory);
    const int32_t region = sizeof(spa_meta_region);
    const spa_pod* params[] = {
        buffersParam(b),
        metaParam(b, SPA_META_Header, sizeof(spa_meta_header), sizeof(spa_meta_header)),
        metaParam(b, SPA_META_VideoCrop, region, region),
        metaParam(b, SPA_META_VideoDamage, region * kDamageRegions, region),
    };
    if (const int res = pw_stream_update_params(stream.get(), params, 4); res < 0) {
      fail(std::string("the stream refused its buffer parameters (") + std::strerror(-res) + ")");
    }
  }

  void reportPaused(bool paused) {
    pendingPaused = paused;
    schedule();
  }

  void stateChanged(pw_stream_state state, const char* error) {
    switch (state) {
      case PW_STREAM_STATE_ERROR:
        return fail(std::string("the stream failed: ") + (error != nullptr ? error : "error"));
      case PW_STREAM_STATE_UNCONNECTED:
        return fail("the stream ended");
      case PW_STREAM_STATE_PAUSED:
        streaming = false;
        askTimer.reset();
        if (!streamed) return;
        if (asking && !askPause) {
          // Most likely the ask's own pause; the desktop's when no resume follows.
          askPause.reset(g_timeout_source_new(kAskSettleMs));
          g_source_set_callback(
              askPause.get(),
              [](gpointer data) {
                auto* impl = static_cast<Impl*>(data);
                impl->askPause.reset();
                impl->asking = false;
                impl->reportPaused(true);
                return G_SOURCE_REMOVE;
              },
              this, nullptr);
          g_source_attach(askPause.get(), nullptr);
          return;
        }
        asking = false;
        askPause.reset();
        return reportPaused(true);
      case PW_STREAM_STATE_STREAMING:
        streaming = true;
        if (asking) {
          // The ask's own resume (and its pause, if one came, with it).
          asking = false;
          askPause.reset();
        } else if (streamed) {
          reportPaused(false);
        }
        streamed = true;
        if (!haveFrame && !failed && asks < kAsks) askLater();
        return;
      default:
        return;
    }
  }

  void process() {
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* next = pw_stream_dequeue_buffer(stream.get())) {
      if (newest != nullptr) pw_stream_queue_buffer(stream.get(), newest);
      newest = next;
    }
    if (newest == nullptr) return;
    if (!changed(*newest->buffer)) {
      pw_stream_queue_buffer(stream.get(), newest);
      return;
    }
    const gint64 due = lastPicture + spacing.count();
    if (spacing.count() <= 0 || lastPicture == 0 || g_get_monotonic_time() >= due) {
      if (held != nullptr) pw_stream_queue_buffer(stream.get(), std::exchange(held, nullptr));
      holdTimer.reset();
      take(newest);
      return;
    }
    // Too soon after the last picture for anybody to want it: the newest is kept, unread, until
    // the spacing is over (a newer one replaces it meanwhile), so each picture passed on costs
    // one conversion. The producer has buffers enough to go on with one held.
    if (held != nullptr) pw_stream_queue_buffer(stream.get(), held);
    held = newest;
    if (!holdTimer) {
      const gint64 waitMs = (due - g_get_monotonic_time() + 999) / 1000;
      holdTimer.reset(g_timeout_source_new(static_cast<guint>(std::max<gint64>(waitMs, 0))));
      g_source_set_callback(
          holdTimer.get(),
          [](gpointer data) {
            auto* impl = static_cast<Impl*>(data);
            impl->holdTimer.reset();
            if (impl->held != nullptr) impl->take(std::exchange(impl->held, nullptr));
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
      g_source_attach(holdTimer.get(), nullptr);
    }
  }

  // Asks the desktop for a picture kAskAfterSeconds from now, if none has come by then and the
  // stream still streams. The ask's resume arms the next one.
  void askLater() {
    askTimer.reset(g_timeout_source_new_seconds(kAskAfterSeconds));
    g_source_set_callback(
        askTimer.get(),
        [](gpointer data) {
          auto* impl = static_cast<Impl*>(data);
          impl->askTimer.reset();
          if (!impl->haveFrame && !impl->failed && impl->streaming) impl->ask();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(askTimer.get(), nullptr);
  }

  // Pauses and resumes the stream: a start the desktop draws. A stream that cannot be paused or
  // resumed is broken (it has no node); one paused and not resumed would never show anything.
  void ask() {
    ++asks;
    if (const int res = pw_stream_set_active(stream.get(), false); res < 0) {
      return fail(std::string("the stream could not be paused to ask for a picture (") +
                  std::strerror(-res) + ")");
    }
    asking = true;
    if (const int res = pw_stream_set_active(stream.get(), true); res < 0) {
      return fail(std::string("the stream could not be resumed after asking for a picture (") +
                  std::strerror(-res) + ")");
    }
  }

  // Reads the buffer's picture for the main loop and gives the buffer back, unless the picture
  // was lent out of it.
  void take(pw_buffer* buffer) {
    bool lent = false;
    if (auto picture = read(buffer, lent)) {
      haveFrame = true;
      askTimer.reset();
      lastPicture = g_get_monotonic_time();
      // The picture before, if nobody took it yet, is let go here: its loan ends at once.
      pendingFrame = std::move(picture);
      schedule();
    }
    if (!lent) pw_stream_queue_buffer(stream.get(), buffer);
  }

  // Maps the buffer again when its pictures may be lent; any other buffer's are copied.
  void added(pw_buffer* buffer) {
    const spa_buffer& b = *buffer->buffer;
    if (b.n_datas < 1 || b.datas[0].type != SPA_DATA_MemFd) return;
    const int fd = static_cast<int>(b.datas[0].fd);
    // Only memory its producer has sealed against shrinking: reading a held picture from a
    // file cut short under it would fault the process.
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return;
    if (auto map = MemoryMap::readOnly(fd, b.datas[0].mapoffset, b.datas[0].maxsize)) {
      maps.emplace(buffer, std::move(map));
    }
  }

  void removed(pw_buffer* buffer) {
    if (held == buffer) held = nullptr;
    maps.erase(buffer);
    loans.erase(buffer);
  }

  // The last holder of a lent picture let it go.
  void giveBack(pw_buffer* buffer, uint64_t loan) {
    const auto it = loans.find(buffer);
    if (it == loans.end() || it->second != loan) return;
    loans.erase(it);
    pw_stream_queue_buffer(stream.get(), buffer);
  }

  // The picture in `pixels` of the mapped buffer, handed out without a copy; the buffer stays
  // out of the stream until the picture's last holder lets go.
  std::shared_ptr<const PixelBuffer> lend(pw_buffer* buffer, std::shared_ptr<const MemoryMap> map,
                                          const FramePixels& pixels) {
    const uint64_t loan = ++loansMade;
    loans[buffer] = loan;
    struct Return {
      std::weak_ptr<bool> living;
      Impl* impl;
      pw_buffer* buffer;
      uint64_t loan;
    };
    auto giveBackLater = [ret = Return{alive, this, buffer, loan}, map] {
      // Holders may let go on any thread; the stream is touched on the main thread only (at
      // once when this is it).
      g_main_context_invoke_full(
          nullptr, G_PRIORITY_DEFAULT,
          [](gpointer data) {
            const auto* r = static_cast<const Return*>(data);
            if (!r->living.expired()) r->impl->giveBack(r->buffer, r->loan);
            return G_SOURCE_REMOVE;
          },
          new Return(ret), [](gpointer data) { delete static_cast<Return*>(data); });
    };
    // The mapping is read-only; a handed-out picture is never written.
    auto* first = const_cast<uint8_t*>(map->data() + pixels.first);
    return PixelBuffer::wrap(pixels.region.width, pixels.region.height, pixels.stride,
                             kPixelFormatBGRX, first, std::move(giveBackLater));
  }

  // Whether the buffer may hold a new picture: it has one, and after the first picture, damage
  // metadata (when the producer sends it) says that something changed.
  bool changed(const spa_buffer& buffer) const {
    if (!format || buffer.n_datas < 1) return false;
    const spa_data& data = buffer.datas[0];
    // A buffer that only moves the cursor, or that the producer marks broken, has no picture.
    if (data.data == nullptr || data.chunk == nullptr || data.chunk->size == 0 ||
        data.maxsize == 0 || (data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
      return false;
    }
    if (haveFrame) {
      if (const spa_meta* damage = spa_buffer_find_meta(&buffer, SPA_META_VideoDamage)) {
        spa_meta_region* region = nullptr;
        spa_meta_for_each(region, damage) {
          if (!spa_meta_region_is_valid(region)) break;
          return true;
        }
        return false;
      }
    }
    return true;
  }

  // The picture of a buffer `changed` accepted: lent out of the buffer when its bytes serve as
  // they are (`lent` set), else copied.
  std::shared_ptr<const PixelBuffer> read(pw_buffer* source, bool& lent) {
    const spa_buffer& buffer = *source->buffer;
    const spa_data& data = buffer.datas[0];
    std::optional<PixelRect> crop;
    if (const auto* region = static_cast<const spa_meta_region*>(
            spa_buffer_find_meta_data(&buffer, SPA_META_VideoCrop, sizeof(spa_meta_region)));
        region != nullptr && spa_meta_region_is_valid(region)) {
      crop = PixelRect::makeXYWH(region->region.position.x, region->region.position.y,
                                 static_cast<int32_t>(region->region.size.width),
                                 static_cast<int32_t>(region->region.size.height));
    }
    FrameLayout layout;
    layout.format = *format;
    layout.width = width;
    layout.height = height;
    layout.stride = data.chunk->stride > 0 ? data.chunk->stride : width * 4;
    layout.offset = data.chunk->offset % data.maxsize;
    layout.size = data.chunk->size;
    if (const auto map = maps.find(source); map != maps.end() && lendable(layout.format) &&
                                            loans.size() < kLoans &&
                                            maps.size() >= kLeastBuffersToLend) {
      const auto pixels = locateFrame(map->second->size(), layout, crop);
      if (!pixels) return nullptr;
      lent = true;
      return lend(source, map->second, *pixels);
    }
    return convertFrame(static_cast<const uint8_t*>(data.data), data.maxsize, layout, crop);
  }
};

PortalVideo::PortalVideo(UniqueFd remote, uint32_t node, Callbacks callbacks,
                         std::chrono::microseconds spacing)
    : impl_(std::make_unique<Impl>()) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  Impl& impl = *impl_;
  impl.callbacks = std::move(callbacks);
  impl.spacing = spacing;
  impl.loop = pipewire::enterNewLoop();
  if (!impl.loop) throw failure(-errno, "PipeWire loop");
  impl.context.reset(pw_context_new(impl.loop.get(), nullptr, 0));
  if (!impl.context) throw failure(-errno, "PipeWire context");
  // The context owns the fd from here on, also when connecting fails.
  impl.core.reset(pw_context_connect_fd(impl.context.get(), remote.release(), nullptr, 0));
  if (!impl.core) throw failure(-errno, "connecting to the portal's PipeWire remote");

  static const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = [](void* data, uint32_t id, int, int res, const char* message) {
      if (id != PW_ID_CORE) return;
      static_cast<Impl*>(data)->fail(std::string("PipeWire connection: ") +
                                     (message != nullptr ? message : std::strerror(-res)));
    };
    return events;
  }();
  pw_core_add_listener(impl.core.get(), impl.coreListener.get(), &coreEvents, &impl);

  impl.loopSource.reset(g_source_new(&kLoopSourceFuncs, sizeof(LoopSource)));
  reinterpret_cast<LoopSource*>(impl.loopSource.get())->loop = impl.loop.get();
  g_source_add_unix_fd(impl.loopSource.get(), pw_loop_get_fd(impl.loop.get()), G_IO_IN);
  g_source_attach(impl.loopSource.get(), nullptr);

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                           "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  impl.stream.reset(pw_stream_new(impl.core.get(), "Pellora window", props));
  if (!impl.stream) throw failure(-errno, "PipeWire video stream");
  static const pw_stream_events streamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                              const char* error) {
      static_cast<Impl*>(data)->stateChanged(state, error);
    };
    events.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
      static_cast<Impl*>(data)->paramChanged(id, param);
    };
    events.process = [](void* data) { static_cast<Impl*>(data)->process(); };
    events.add_buffer = [](void* data, pw_buffer* buffer) {
      static_cast<Impl*>(data)->added(buffer);
    };
    events.remove_buffer = [](void* data, pw_buffer* buffer) {
      static_cast<Impl*>(data)->removed(buffer);
    };
    return events;
  }();
  pw_stream_add_listener(impl.stream.get(), impl.streamListener.get(), &streamEvents, &impl);

  uint8_t memory[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(memory, sizeof memory);
  const spa_pod* params[] = {enumFormat(b, maxRateFor(spacing))};
  const int connected = pw_stream_connect(
      impl.stream.get(), PW_DIRECTION_INPUT, node,
      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (connected < 0) throw failure(connected, "connecting to the window's stream");
}

PortalVideo::~PortalVideo() = default;

}  // namespace pellora::portal
