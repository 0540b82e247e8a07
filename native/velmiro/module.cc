// The Node-API face of the module: two functions taking the desktop shell's native window
// handle, a Buffer whose first four bytes are the X window id, little-endian.
#include <node_api.h>

#include <cstdint>
#include <optional>

#include "native/velmiro/input_hint.h"

namespace {

// The window named by the call's only argument; nothing for any other argument count, a value
// that is not a Buffer, or a Buffer too short to hold a window id.
std::optional<std::uint32_t> windowOf(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argument = nullptr;
  if (napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr) != napi_ok || argc != 1) {
    return std::nullopt;
  }
  void* data = nullptr;
  size_t length = 0;
  if (napi_get_buffer_info(env, argument, &data, &length) != napi_ok || length < 4) {
    return std::nullopt;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

napi_value truth(napi_env env, bool flag) {
  napi_value result = nullptr;
  napi_get_boolean(env, flag, &result);
  return result;
}

napi_value preventActivation(napi_env env, napi_callback_info info) {
  const auto window = windowOf(env, info);
  return truth(env, window && velmiro::preventActivation(*window));
}

napi_value preventsActivation(napi_env env, napi_callback_info info) {
  const auto window = windowOf(env, info);
  return truth(env, window && velmiro::preventsActivation(*window));
}

bool exportFunction(napi_env env, napi_value exports, const char* name, napi_callback callback) {
  napi_value function = nullptr;
  return napi_create_function(env, name, NAPI_AUTO_LENGTH, callback, nullptr, &function) ==
             napi_ok &&
         napi_set_named_property(env, exports, name, function) == napi_ok;
}

}  // namespace

NAPI_MODULE_INIT() {
  if (!exportFunction(env, exports, "preventActivation", preventActivation) ||
      !exportFunction(env, exports, "preventsActivation", preventsActivation)) {
    // A half-built module object would fail later and less clearly; make the load fail instead.
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
      napi_throw_error(env, nullptr, "velmiro: could not create its functions");
    }
    return nullptr;
  }
  return exports;
}
