#pragma once

#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "recorder/common/xcb_ptr.h"

// Owners of the server-side resources this client makes (pixmaps, damage objects, cursors,
// shared-memory segments): the one place where their release requests are named. The client's
// own XCB values (replies, errors, events, the connection) are owned through
// recorder/common/xcb_ptr.h.
namespace pellora::x11 {

// A server-side resource id of this client, released with `Free` when the owner goes. The
// release request is not checked: the server may have dropped the resource already when the
// window it belonged to went away, and the resulting error is harmless.
template <void (*Free)(xcb_connection_t*, uint32_t)>
class ServerResource {
 public:
  ServerResource() = default;
  ServerResource(xcb_connection_t* connection, uint32_t id) : connection_(connection), id_(id) {}
  ServerResource(ServerResource&& other) noexcept
      : connection_(other.connection_), id_(std::exchange(other.id_, 0)) {}
  ServerResource& operator=(ServerResource&& other) noexcept {
    if (this != &other) {
      reset();
      connection_ = other.connection_;
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ServerResource(const ServerResource&) = delete;
  ServerResource& operator=(const ServerResource&) = delete;
  ~ServerResource() { reset(); }

  uint32_t get() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  void reset() {
    if (id_ != 0) Free(connection_, id_);
    id_ = 0;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  uint32_t id_ = 0;
};

namespace detail {
inline void freePixmap(xcb_connection_t* c, uint32_t id) { xcb_free_pixmap(c, id); }
inline void destroyDamage(xcb_connection_t* c, uint32_t id) { xcb_damage_destroy(c, id); }
inline void detachShm(xcb_connection_t* c, uint32_t id) { xcb_shm_detach(c, id); }
inline void freeCursor(xcb_connection_t* c, uint32_t id) { xcb_free_cursor(c, id); }
}  // namespace detail

using PixmapId = ServerResource<detail::freePixmap>;
using DamageId = ServerResource<detail::destroyDamage>;
using CursorId = ServerResource<detail::freeCursor>;

// A System V shared-memory segment mapped here and attached to the server. The segment id is
// removed as soon as the server has attached it, so the kernel frees the memory once both
// sides let go, even if this process dies.
class ShmSegment {
 public:
  ShmSegment() = default;
  ShmSegment(ShmSegment&& other) noexcept
      : seg_(std::move(other.seg_)),
        memory_(std::exchange(other.memory_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  ShmSegment& operator=(ShmSegment&& other) noexcept {
    if (this != &other) {
      reset();
      seg_ = std::move(other.seg_);
      memory_ = std::exchange(other.memory_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ShmSegment(const ShmSegment&) = delete;
  ShmSegment& operator=(const ShmSegment&) = delete;
  ~ShmSegment() { reset(); }

  // A segment of `size` bytes attached read-write to the server; an empty owner when the
  // kernel or the server refuses (a remote display cannot attach local memory). The server's
  // error code goes to `serverError` when given (0: the kernel refused, or no failure).
  static ShmSegment attach(xcb_connection_t* connection, size_t size,
                           uint8_t* serverError = nullptr) {
    ShmSegment segment;
    if (serverError != nullptr) *serverError = 0;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) return segment;
    void* memory = shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return segment;
    }
    const uint32_t seg = xcb_generate_id(connection);
    xcb::Error error(xcb_request_check(
        connection, xcb_shm_attach_checked(connection, seg, static_cast<uint32_t>(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
      if (serverError != nullptr) *serverError = error->error_code;
      shmdt(memory);
      return segment;
    }
    segment.seg_ = SegmentId(connection, seg);
    segment.memory_ = static_cast<uint8_t*>(memory);
    segment.size_ = size;
    return segment;
  }

  uint32_t seg() const { return seg_.get(); }
  uint8_t* memory() const { return memory_; }
  size_t size() const { return size_; }
  explicit operator bool() const { return memory_ != nullptr; }

  void reset() {
    seg_.reset();
    if (memory_ != nullptr) shmdt(memory_);
    memory_ = nullptr;
    size_ = 0;
  }

 private:
  using SegmentId = ServerResource<detail::detachShm>;
  SegmentId seg_;
  uint8_t* memory_ = nullptr;
  size_t size_ = 0;
};

}  // namespace pellora::x11
