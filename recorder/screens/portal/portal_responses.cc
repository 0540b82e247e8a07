#include "recorder/screens/portal/portal_responses.h"

#include "recorder/common/glib_ptr.h"

namespace pellora::portal {

namespace {

std::string pathPart(const std::string& uniqueName) {
  std::string part = uniqueName;
  if (!part.empty() && part.front() == ':') part.erase(0, 1);
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}

// A member of an a{sv} dictionary of the given type, else null.
GVariantPtr member(GVariant* dictionary, const char* key, const GVariantType* type) {
  if (dictionary == nullptr || !g_variant_is_of_type(dictionary, G_VARIANT_TYPE_VARDICT)) {
    return nullptr;
  }
  return GVariantPtr(g_variant_lookup_value(dictionary, key, type));
}

std::optional<std::string> nonEmpty(GVariant* string) {
  if (string == nullptr) return std::nullopt;
  std::string value = g_variant_get_string(string, nullptr);
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

ResponseCode responseCode(uint32_t code) {
  switch (code) {
    case 0:
      return ResponseCode::success;
    case 1:
      return ResponseCode::cancelled;
    default:
      return ResponseCode::ended;
  }
}

StartResults parseStartResults(GVariant* results) {
  StartResults parsed;
  if (GVariantPtr token = member(results, "restore_token", G_VARIANT_TYPE_STRING)) {
    parsed.restoreToken = nonEmpty(token.get());
  }
  GVariantPtr streams = member(results, "streams", G_VARIANT_TYPE("a(ua{sv})"));
  if (!streams) return parsed;
  const gsize count = g_variant_n_children(streams.get());
  for (gsize i = 0; i < count; ++i) {
    GVariantPtr entry(g_variant_get_child_value(streams.get(), i));
    CastStream stream;
    GVariantPtr properties(g_variant_get_child_value(entry.get(), 1));
    GVariantPtr node(g_variant_get_child_value(entry.get(), 0));
    stream.node = g_variant_get_uint32(node.get());
    if (GVariantPtr size = member(properties.get(), "size", G_VARIANT_TYPE("(ii)"))) {
      int32_t width = 0;
      int32_t height = 0;
      g_variant_get(size.get(), "(ii)", &width, &height);
      if (width > 0 && height > 0) {
        stream.width = width;
        stream.height = height;
      }
    }
    if (GVariantPtr type = member(properties.get(), "source_type", G_VARIANT_TYPE_UINT32)) {
      stream.sourceType = g_variant_get_uint32(type.get());
    }
    parsed.streams.push_back(stream);
  }
  return parsed;
}

std::optional<std::string> parseSessionHandle(GVariant* results) {
  if (GVariantPtr handle = member(results, "session_handle", G_VARIANT_TYPE_STRING)) {
    return nonEmpty(handle.get());
  }
  if (GVariantPtr handle = member(results, "session_handle", G_VARIANT_TYPE_OBJECT_PATH)) {
    return nonEmpty(handle.get());
  }
  return std::nullopt;
}

std::string requestPath(const std::string& uniqueName, const std::string& token) {
  return "/org/freedesktop/portal/desktop/request/" + pathPart(uniqueName) + "/" + token;
}

std::string sessionPath(const std::string& uniqueName, const std::string& token) {
  return "/org/freedesktop/portal/desktop/session/" + pathPart(uniqueName) + "/" + token;
}

std::optional<GrantedWindow> parseGrantedWindow(GVariant* data) {
  // ('GNOME', version, <(created, last used, [(monitor or window, source type, <data>)])>)
  if (data == nullptr) return std::nullopt;
  GVariantPtr unboxed;
  if (g_variant_is_of_type(data, G_VARIANT_TYPE_VARIANT)) {
    unboxed.reset(g_variant_get_variant(data));
    data = unboxed.get();
  }
  if (!g_variant_is_of_type(data, G_VARIANT_TYPE("(suv)"))) return std::nullopt;
  const gchar* vendor = nullptr;
  uint32_t version = 0;
  GVariant* state = nullptr;
  g_variant_get(data, "(&suv)", &vendor, &version, &state);
  GVariantPtr ownedState(state);
  if (std::string(vendor) != "GNOME" || version != 1) return std::nullopt;
  if (!g_variant_is_of_type(state, G_VARIANT_TYPE("(xxa(uuv))"))) return std::nullopt;
  GVariantPtr sources(g_variant_get_child_value(state, 2));
  if (g_variant_n_children(sources.get()) != 1) return std::nullopt;
  GVariantPtr source(g_variant_get_child_value(sources.get(), 0));
  uint32_t kind = 0;
  uint32_t type = 0;
  GVariant* windowData = nullptr;
  g_variant_get(source.get(), "(uuv)", &kind, &type, &windowData);
  GVariantPtr ownedWindow(windowData);
  if (type != 2 || !g_variant_is_of_type(windowData, G_VARIANT_TYPE("(ss)"))) return std::nullopt;
  const gchar* appId = nullptr;
  const gchar* title = nullptr;
  g_variant_get(windowData, "(&s&s)", &appId, &title);
  GrantedWindow window;
  // The shell names a window it matches to no installed application "window:N": no app id.
  if (*appId != '\0' && !g_str_has_prefix(appId, "window:")) window.appId = appId;
  if (*title != '\0') window.title = title;
  return window;
}

}  // namespace pellora::portal
