#pragma once

#include <wayland-client.h>

#include <memory>

#include "recorder/screens/wayland/xdg-output-unstable-v1-client-protocol.h"

// Owners of libwayland-client objects: the display connection and the protocol objects this
// client bound or created. The one place where their release calls are named; every other
// file of the back end holds them through these.
namespace pellora::wayland {

namespace detail {
struct DisplayDisconnect {
  void operator()(wl_display* display) const { wl_display_disconnect(display); }
};
struct RegistryDestroy {
  void operator()(wl_registry* registry) const { wl_registry_destroy(registry); }
};
struct CallbackDestroy {
  void operator()(wl_callback* callback) const { wl_callback_destroy(callback); }
};
// wl_output.release (version 3) tells the compositor; older outputs are only forgotten here.
struct OutputRelease {
  void operator()(wl_output* output) const {
    if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(output);
    } else {
      wl_output_destroy(output);
    }
  }
};
struct XdgOutputManagerDestroy {
  void operator()(zxdg_output_manager_v1* manager) const {
    zxdg_output_manager_v1_destroy(manager);
  }
};
struct XdgOutputDestroy {
  void operator()(zxdg_output_v1* output) const { zxdg_output_v1_destroy(output); }
};
}  // namespace detail

using DisplayPtr = std::unique_ptr<wl_display, detail::DisplayDisconnect>;
using RegistryPtr = std::unique_ptr<wl_registry, detail::RegistryDestroy>;
using CallbackPtr = std::unique_ptr<wl_callback, detail::CallbackDestroy>;
using OutputPtr = std::unique_ptr<wl_output, detail::OutputRelease>;
using XdgOutputManagerPtr =
    std::unique_ptr<zxdg_output_manager_v1, detail::XdgOutputManagerDestroy>;
using XdgOutputPtr = std::unique_ptr<zxdg_output_v1, detail::XdgOutputDestroy>;

}  // namespace pellora::wayland
