#include "recorder/screens/x11/x_window_reader.h"

#include <byteswap.h>
#include <xcb/composite.h>
#include <xcb/shm.h>

#include <algorithm>
#include <string>

#include "recorder/screens/stream_failure.h"

namespace pellora::x11 {

StreamFailure captureFailure(const std::string& what, const xcb_generic_error_t* error) {
  std::string description = "the window could not be captured: " + what + " failed";
  if (error != nullptr) description += " with " + errorText(*error);
  return StreamFailure(std::string(kCaptureDomain), error != nullptr ? error->error_code : -1,
                       std::move(description));
}

namespace {

// Pixels of a server of the other byte order, swapped into memory of their own.
std::shared_ptr<const PixelBuffer> swapped(const uint8_t* source, uint16_t width, uint16_t height,
                                           uint32_t format) {
  auto buffer = PixelBuffer::create(width, height, format);
  const auto* from = reinterpret_cast<const uint32_t*>(source);
  auto* to = reinterpret_cast<uint32_t*>(buffer->mutableData());
  const size_t pixels = size_t(width) * height;
  for (size_t i = 0; i < pixels; ++i) to[i] = bswap_32(from[i]);
  return buffer;
}

// Through a shared segment of the pool (attaching one when none is free); null when shared
// memory is not used now, or this read could not go through it.
std::shared_ptr<const PixelBuffer> readShared(
    Connection& connection, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
    uint16_t height, uint32_t format, const std::shared_ptr<SegmentPool<ShmSegment>>& pool) {
  SharedMemoryUse& sharedMemory = connection.sharedMemory();
  if (!sharedMemory.enabled() || !pool) {
    if (pool) pool->clear();
    return nullptr;
  }
  xcb_connection_t* c = connection.raw();
  const size_t bytes = size_t(width) * height * 4;
  ShmSegment segment = pool->take(bytes);
  if (!segment) {
    uint8_t serverError = 0;
    segment = ShmSegment::attach(c, bytes, &serverError);
    // Without a segment this read goes through GetImage; the next one tries again unless the
    // server has refused shared memory for good.
    if (!segment) {
      sharedMemory.attachFailed(serverError);
      return nullptr;
    }
    sharedMemory.attached();
  }
  xcb_generic_error_t* raw = nullptr;
  xcb::Reply<xcb_shm_get_image_reply_t> reply(
      xcb_shm_get_image_reply(c,
                              xcb_shm_get_image(c, drawable, x, y, width, height, ~0u,
                                                XCB_IMAGE_FORMAT_Z_PIXMAP, segment.seg(), 0),
                              &raw));
  xcb::Error error(raw);
  // GetImage says whether the drawable itself cannot be read; the segment is dropped, and the
  // next read attaches a fresh one.
  if (!reply) return nullptr;
  if (!connection.lsbFirst()) {
    auto copy = swapped(segment.memory(), width, height, format);
    pool->give(std::move(segment));
    return copy;
  }
  // The server wrote the segment before it replied and writes it again only when it is taken
  // from the pool, which it is not while anybody holds this frame.
  uint8_t* memory = segment.memory();
  auto lent = std::make_shared<ShmSegment>(std::move(segment));
  return PixelBuffer::wrap(width, height, size_t(width) * 4, format, memory,
                           [lent, back = std::weak_ptr<SegmentPool<ShmSegment>>(pool)] {
                             if (const auto alive = back.lock()) alive->give(std::move(*lent));
                           });
}

}  // namespace

std::shared_ptr<const PixelBuffer> readPixels(
    Connection& connection, xcb_drawable_t drawable, int16_t x, int16_t y, uint16_t width,
    uint16_t height, uint8_t depth, const std::shared_ptr<SegmentPool<ShmSegment>>& pool) {
  if ((depth != 24 && depth != 32) || connection.bitsPerPixel(depth) != 32) {
    throw captureFailure("reading a window of depth " + std::to_string(depth), nullptr);
  }
  // Depth 24 leaves the fourth byte undefined (usually 0).
  const uint32_t format = depth == 32 ? kPixelFormatBGRA : kPixelFormatBGRX;
  if (auto shared = readShared(connection, drawable, x, y, width, height, format, pool)) {
    return shared;
  }
  xcb_connection_t* c = connection.raw();
  xcb_generic_error_t* raw = nullptr;
  xcb::Reply<xcb_get_image_reply_t> image(xcb_get_image_reply(
      c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, x, y, width, height, ~0u), &raw));
  xcb::Error error(raw);
  if (!image) throw captureFailure("reading the window's pixels", error.get());
  if (size_t(xcb_get_image_data_length(image.get())) < size_t(width) * height * 4) {
    throw captureFailure("reading the window's pixels (short image)", nullptr);
  }
  uint8_t* data = xcb_get_image_data(image.get());
  if (!connection.lsbFirst()) return swapped(data, width, height, format);
  // The reply is the frame's memory: it goes with the last holder.
  std::shared_ptr<xcb_get_image_reply_t> reply(std::move(image));
  return PixelBuffer::wrap(width, height, size_t(width) * 4, format, data, [reply] {});
}

std::shared_ptr<const PixelBuffer> readOnScreen(Connection& connection, xcb_window_t window) {
  xcb_connection_t* c = connection.raw();
  xcb_generic_error_t* raw = nullptr;
  xcb::Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &raw));
  xcb::Error error(raw);
  if (!geometry) throw captureFailure("reading the window's size", error.get());
  return readPixels(connection, window, 0, 0, geometry->width, geometry->height, geometry->depth,
                    nullptr);
}

WindowReader::WindowReader(Connection& connection, xcb_window_t window)
    : connection_(connection), window_(window) {}

WindowReader::~WindowReader() { reset(); }

void WindowReader::reset() {
  pixmap_.reset();
  pool_->clear();
  if (redirected_) {
    xcb_composite_unredirect_window(connection_.raw(), window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  redirected_ = false;
}

void WindowReader::redirect() {
  if (redirected_) return;
  if (connection_.lost()) throw captureFailure("the display connection", nullptr);
  if (!connection_.hasComposite()) throw captureFailure("finding Composite 0.2", nullptr);
  xcb_connection_t* c = connection_.raw();
  xcb::Error error(xcb_request_check(
      c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
  if (error) throw captureFailure("redirecting the window", error.get());
  redirected_ = true;
}

void WindowReader::namePixmap() {
  xcb_connection_t* c = connection_.raw();
  const uint32_t id = xcb_generate_id(c);
  xcb::Error error(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_, id)));
  if (error) throw captureFailure("naming the window's pixmap", error.get());
  PixmapId pixmap(c, id);
  // The pixmap covers the border too; the window's own pixels start inside it.
  xcb_generic_error_t* raw = nullptr;
  xcb::Reply<xcb_get_geometry_reply_t> window(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), &raw));
  xcb::Error windowError(raw);
  xcb::Reply<xcb_get_geometry_reply_t> whole(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, id), &raw));
  xcb::Error pixmapError(raw);
  if (!window || !whole) {
    throw captureFailure("reading the window's size",
                         windowError ? windowError.get() : pixmapError.get());
  }
  border_ = window->border_width;
  width_ = static_cast<uint16_t>(std::max(1, int(whole->width) - 2 * int(border_)));
  height_ = static_cast<uint16_t>(std::max(1, int(whole->height) - 2 * int(border_)));
  depth_ = whole->depth;
  pixmap_ = std::move(pixmap);
}

std::shared_ptr<const PixelBuffer> WindowReader::read() {
  redirect();
  if (!pixmap_) namePixmap();
  return readPixels(connection_, pixmap_.get(), int16_t(border_), int16_t(border_), width_, height_,
                    depth_, pool_);
}

}  // namespace pellora::x11
