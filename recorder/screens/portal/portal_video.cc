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
#include "recorder/screens/portal/buffer_loans.h"
#include "recorder/screens/portal/portal_frame.h"
#include "recorder/screens/portal/portal_video_params.h"
#include "recorder/screens/stream_failure.h"

namespace pellora::portal {

namespace {

constexpr std::string_view kDomain = "pellora.screens.portal";
// Buffers the producer must have for any to be lent: the loans, one held back by the spacing,
// and at least one to draw in.
constexpr size_t kLeastBuffersToLend = BufferLoans<pw_buffer>::kMost + 2;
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

// Runs `work` on the main thread: holders of lent pictures may let go on any thread, and the
// stream is touched on the main thread only (at once when this is it).
void onMainThread(std::function<void()> work) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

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
  // Buffers lent out with a picture and not yet given back. Reset first when the stream goes:
  // pictures let go after that keep only their mappings.
  std::optional<BufferLoans<pw_buffer>> loans{
      std::in_place, [this](pw_buffer* buffer) { pw_stream_queue_buffer(stream.get(), buffer); },
      onMainThread};

  // Outcomes waiting for the main loop, delivered in this order.
  std::optional<bool> pendingPaused;
  std::shared_ptr<const PixelBuffer> pendingFrame;
  std::optional<std::string> pendingFailure;
  bool failed = false;
  GSourcePtr delivery;
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  ~Impl() {
    loans.reset();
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

  // Attaches `source` to the main context as `slot`'s, to run `then` once: `slot` is empty by
  // then, and resetting it first cancels the call.
  void runOnce(GSourcePtr& slot, GSource* source, void (Impl::*then)()) {
    struct Call {
      Impl* impl;
      GSourcePtr* slot;
      void (Impl::*then)();
    };
    slot.reset(source);
    g_source_set_callback(
        source,
        [](gpointer data) {
          // Copied out: emptying the slot may free `data`.
          const Call call = *static_cast<Call*>(data);
          call.slot->reset();
          (call.impl->*call.then)();
          return G_SOURCE_REMOVE;
        },
        new Call{this, &slot, then}, [](gpointer data) { delete static_cast<Call*>(data); });
    g_source_attach(source, nullptr);
  }

  void schedule() {
    if (!delivery) runOnce(delivery, g_idle_source_new(), &Impl::deliver);
  }

  // A callback may destroy the owner: nothing of `this` is touched after one that did.
  void deliver() {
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
    auto params = bufferParams(b);
    if (const int res = pw_stream_update_params(stream.get(), params.data(), params.size());
        res < 0) {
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
          runOnce(askPause, g_timeout_source_new(kAskSettleMs), &Impl::askPauseWasTheDesktops);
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
      runOnce(holdTimer, g_timeout_source_new(static_cast<guint>(std::max<gint64>(waitMs, 0))),
              &Impl::spacingOver);
    }
  }

  void spacingOver() {
    if (held != nullptr) take(std::exchange(held, nullptr));
  }

  // Asks the desktop for a picture kAskAfterSeconds from now, if none has come by then and the
  // stream still streams. The ask's resume arms the next one.
  void askLater() { runOnce(askTimer, g_timeout_source_new_seconds(kAskAfterSeconds), &Impl::ask); }

  void askPauseWasTheDesktops() {
    asking = false;
    reportPaused(true);
  }

  // Pauses and resumes the stream: a start the desktop draws. A stream that cannot be paused or
  // resumed is broken (it has no node); one paused and not resumed would never show anything.
  void ask() {
    if (haveFrame || failed || !streaming) return;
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
    loans->removed(buffer);
  }

  // The picture in `pixels` of the mapped buffer, handed out without a copy; the buffer stays
  // out of the stream until the picture's last holder lets go.
  std::shared_ptr<const PixelBuffer> lend(pw_buffer* buffer, std::shared_ptr<const MemoryMap> map,
                                          const FramePixels& pixels) {
    // The mapping is read-only; a handed-out picture is never written.
    auto* first = const_cast<uint8_t*>(map->data() + pixels.first);
    // The mapping lives while the picture does, also after the stream dropped the buffer.
    auto letGo = [giveBack = loans->lend(buffer), map = std::move(map)] { giveBack(); };
    return PixelBuffer::wrap(pixels.region.width, pixels.region.height, pixels.stride,
                             kPixelFormatBGRX, first, std::move(letGo));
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
                                            loans->mayLend() &&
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

  impl.loopSource = pipewire::attachLoopSource(impl.loop.get());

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
  const spa_pod* params[] = {enumFormat(b, spacing)};
  const int connected = pw_stream_connect(
      impl.stream.get(), PW_DIRECTION_INPUT, node,
      pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  if (connected < 0) throw failure(connected, "connecting to the window's stream");
}

PortalVideo::~PortalVideo() = default;

}  // namespace pellora::portal
