// The compositor's outputs through libwayland-client, read with a private connection and a
// bounded number of round trips: one for the globals, one for the outputs' own events.
#include "recorder/screens/wayland/wayland_outputs.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "recorder/screens/wayland/wayland_ptr.h"

namespace pellora::wayland {

namespace {

using Clock = std::chrono::steady_clock;

// wl_output 4 adds the name and description events; xdg-output 3 drops its done event in favour
// of wl_output's.
constexpr uint32_t kOutputVersion = 4;
constexpr uint32_t kXdgOutputManagerVersion = 3;

struct Output {
  SystemDisplay display;
  OutputPtr output;
  XdgOutputPtr xdg;
  int32_t modeWidth = 0;
  int32_t modeHeight = 0;
  int32_t scale = 1;
  bool quarterTurned = false;  // rotated by 90 or 270 degrees: the mode is upright
  bool hasLogicalPosition = false;
  bool hasLogicalSize = false;
};

struct Outputs {
  // Listeners keep the address of each element: unique_ptr keeps them still as the list grows.
  std::vector<std::unique_ptr<Output>> list;
  XdgOutputManagerPtr manager;
};

const wl_output_listener kOutputListener = {
    .geometry =
        [](void* data, wl_output*, int32_t x, int32_t y, int32_t, int32_t, int32_t,
           const char* make, const char* model, int32_t transform) {
          auto* out = static_cast<Output*>(data);
          if (!out->hasLogicalPosition) {
            out->display.x = x;
            out->display.y = y;
          }
          if (out->display.description.empty()) {
            out->display.description = std::string(make) + " " + model;
          }
          // The odd transforms (90, 270 and their flipped forms) turn the output a quarter.
          out->quarterTurned = (transform & 1) != 0;
        },
    .mode =
        [](void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t) {
          if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
          auto* out = static_cast<Output*>(data);
          out->modeWidth = width;
          out->modeHeight = height;
        },
    .done = [](void*, wl_output*) {},
    .scale = [](void* data, wl_output*,
                int32_t factor) { static_cast<Output*>(data)->scale = factor > 0 ? factor : 1; },
    .name = [](void* data, wl_output*,
               const char* name) { static_cast<Output*>(data)->display.name = name; },
    .description =
        [](void* data, wl_output*, const char* description) {
          static_cast<Output*>(data)->display.description = description;
        },
};

const zxdg_output_v1_listener kXdgOutputListener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, int32_t x, int32_t y) {
          auto* out = static_cast<Output*>(data);
          out->display.x = x;
          out->display.y = y;
          out->hasLogicalPosition = true;
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, int32_t width, int32_t height) {
          auto* out = static_cast<Output*>(data);
          out->display.width = width;
          out->display.height = height;
          out->hasLogicalSize = true;
        },
    .done = [](void*, zxdg_output_v1*) {},
    .name =
        [](void* data, zxdg_output_v1*, const char* name) {
          auto* out = static_cast<Output*>(data);
          if (out->display.name.empty()) out->display.name = name;
        },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const wl_registry_listener kRegistryListener = {
    .global =
        [](void* data, wl_registry* registry, uint32_t name, const char* interface,
           uint32_t version) {
          auto* outputs = static_cast<Outputs*>(data);
          if (std::strcmp(interface, wl_output_interface.name) == 0) {
            auto out = std::make_unique<Output>();
            out->display.id = name;
            out->output.reset(static_cast<wl_output*>(wl_registry_bind(
                registry, name, &wl_output_interface, std::min(version, kOutputVersion))));
            wl_output_add_listener(out->output.get(), &kOutputListener, out.get());
            outputs->list.push_back(std::move(out));
          } else if (std::strcmp(interface, zxdg_output_manager_v1_interface.name) == 0) {
            outputs->manager.reset(static_cast<zxdg_output_manager_v1*>(
                wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface,
                                 std::min(version, kXdgOutputManagerVersion))));
          }
        },
    .global_remove = [](void*, wl_registry*, uint32_t) {},
};

// One wl_display.sync round trip, dispatching what arrives, within the deadline. The connection
// is polled rather than read blocking, so a compositor that stops answering costs no more than
// the budget.
bool roundTrip(wl_display* display, Clock::time_point deadline) {
  bool done = false;
  static const wl_callback_listener kDone = {
      .done = [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }};
  CallbackPtr callback(wl_display_sync(display));
  if (!callback) return false;
  wl_callback_add_listener(callback.get(), &kDone, &done);
  while (!done) {
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    if (done) {
      wl_display_cancel_read(display);
      break;
    }
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd fd{wl_display_get_fd(display), POLLIN, 0};
    const int ready = left > 0 ? poll(&fd, 1, static_cast<int>(left)) : 0;
    if (ready <= 0) {
      wl_display_cancel_read(display);
      if (ready < 0 && errno == EINTR) continue;
      return false;
    }
    if (wl_display_read_events(display) < 0) return false;
    if (wl_display_dispatch_pending(display) < 0) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<SystemDisplay>> outputs(std::chrono::milliseconds budget) {
  const Clock::time_point deadline = Clock::now() + budget;
  DisplayPtr display(wl_display_connect(nullptr));
  if (!display) return std::nullopt;
  Outputs found;
  RegistryPtr registry(wl_display_get_registry(display.get()));
  wl_registry_add_listener(registry.get(), &kRegistryListener, &found);
  if (!roundTrip(display.get(), deadline)) return std::nullopt;
  if (found.manager) {
    for (auto& out : found.list) {
      out->xdg.reset(zxdg_output_manager_v1_get_xdg_output(found.manager.get(), out->output.get()));
      zxdg_output_v1_add_listener(out->xdg.get(), &kXdgOutputListener, out.get());
    }
  }
  if (!roundTrip(display.get(), deadline)) return std::nullopt;

  std::vector<SystemDisplay> displays;
  for (auto& out : found.list) {
    SystemDisplay d = out->display;
    d.scale = out->scale;
    if (!out->hasLogicalSize) {
      const int32_t width = out->quarterTurned ? out->modeHeight : out->modeWidth;
      const int32_t height = out->quarterTurned ? out->modeWidth : out->modeHeight;
      d.width = width / out->scale;
      d.height = height / out->scale;
    }
    displays.push_back(std::move(d));
  }
  return displays;
}

}  // namespace pellora::wayland
