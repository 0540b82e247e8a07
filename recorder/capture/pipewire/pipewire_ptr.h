#pragma once

// Owners of PipeWire's C handles, one of each, used by every file of this back end and by the
// screens library's portal video; and the GLib source that runs a PipeWire loop on a GLib main
// context.
//
// Order matters where handles depend on each other: a listener hook must be removed before
// the object it listens to is destroyed, so an owner that holds both declares the handle
// first and the hook after it (members are destroyed in reverse order).

#include <glib.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <pipewire/stream.h>

#include <functional>
#include <memory>
#include <utility>

#include "recorder/common/glib_ptr.h"

namespace pellora::pipewire {

namespace detail {
struct LoopLeaveDestroy {
  void operator()(pw_loop* loop) const {
    pw_loop_leave(loop);
    pw_loop_destroy(loop);
  }
};
struct ContextDestroy {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDisconnect {
  void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct ProxyDestroy {
  void operator()(pw_proxy* proxy) const { pw_proxy_destroy(proxy); }
};
struct FilterDestroy {
  // Disconnects first when still connected.
  void operator()(pw_filter* filter) const { pw_filter_destroy(filter); }
};
struct StreamDestroy {
  // Disconnects first when still connected.
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
struct PropertiesFree {
  void operator()(pw_properties* properties) const { pw_properties_free(properties); }
};

struct LoopSource {
  GSource base;
  pw_loop* loop;
  std::function<void()>* afterIteration;  // owned; null when there is nothing to run
};

inline gboolean dispatchLoop(GSource* source, GSourceFunc, gpointer) {
  const auto* self = reinterpret_cast<LoopSource*>(source);
  pw_loop_iterate(self->loop, 0);
  if (self->afterIteration != nullptr) (*self->afterIteration)();
  return G_SOURCE_CONTINUE;
}

inline void finalizeLoop(GSource* source) {
  auto* self = reinterpret_cast<LoopSource*>(source);
  delete std::exchange(self->afterIteration, nullptr);
}

// No prepare or check: the fd alone says when to dispatch. GLib takes the table as mutable
// but never writes it.
inline GSourceFuncs loopSourceFuncs = [] {
  GSourceFuncs funcs{};
  funcs.dispatch = dispatchLoop;
  funcs.finalize = finalizeLoop;
  return funcs;
}();
}  // namespace detail

// A loop entered by this thread since its creation (see `enterNewLoop`).
using LoopPtr = std::unique_ptr<pw_loop, detail::LoopLeaveDestroy>;
inline LoopPtr enterNewLoop() {
  pw_loop* loop = pw_loop_new(nullptr);
  if (loop != nullptr) pw_loop_enter(loop);
  return LoopPtr(loop);
}
using ContextPtr = std::unique_ptr<pw_context, detail::ContextDestroy>;
using CorePtr = std::unique_ptr<pw_core, detail::CoreDisconnect>;
// Any proxy: a bound node, client, metadata or registry, a link we asked for.
using ProxyPtr = std::unique_ptr<pw_proxy, detail::ProxyDestroy>;
using FilterPtr = std::unique_ptr<pw_filter, detail::FilterDestroy>;
using StreamPtr = std::unique_ptr<pw_stream, detail::StreamDestroy>;
using PropertiesPtr = std::unique_ptr<pw_properties, detail::PropertiesFree>;

// Runs `loop` on GLib's default main context: each time the loop's fd is readable, one
// non-blocking iteration (so its events arrive on the main thread like every other event), then
// `afterIteration` when given. The loop must outlive the source; once
// the owner is gone, neither runs again.
inline GSourcePtr attachLoopSource(pw_loop* loop, std::function<void()> afterIteration = {}) {
  GSourcePtr source(g_source_new(&detail::loopSourceFuncs, sizeof(detail::LoopSource)));
  auto* self = reinterpret_cast<detail::LoopSource*>(source.get());
  self->loop = loop;
  self->afterIteration =
      afterIteration ? new std::function<void()>(std::move(afterIteration)) : nullptr;
  g_source_add_unix_fd(source.get(), pw_loop_get_fd(loop), G_IO_IN);
  g_source_attach(source.get(), nullptr);
  return source;
}

// A listener hook, removed from its list when the owner goes or on `reset`. Not movable:
// the list points at it.
class Hook {
 public:
  Hook() = default;
  ~Hook() { reset(); }
  Hook(const Hook&) = delete;
  Hook& operator=(const Hook&) = delete;

  spa_hook* get() { return &hook_; }
  void reset() {
    // A hook never added has a zeroed link, which spa_hook_remove leaves alone.
    spa_hook_remove(&hook_);
    hook_ = {};
  }

 private:
  spa_hook hook_{};
};

}  // namespace pellora::pipewire
