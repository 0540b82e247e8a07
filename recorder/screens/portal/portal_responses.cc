#include "recorder/screens/portal/portal_responses.h"

#include <utility>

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

// Qt's QDataStream encoding (big-endian) of the QVariant types KDE's portal writes into its
// restore data. Every read is bounds-checked; a value out of shape, of a type not read here or
// nested too deep stops the reading, so any blob costs at most one pass over its bytes.
class QtStream {
 public:
  // What one QVariant held, as far as the window's entry needs it.
  struct Value {
    uint32_t type = 0;
    size_t items = 0;                  // of a list, string list or map
    std::vector<std::string> strings;  // a string list's strings; a string as one
  };

  QtStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool atEnd() const { return offset_ == size_; }

  std::optional<uint32_t> u32() {
    if (size_ - offset_ < 4) return std::nullopt;
    const uint8_t* p = data_ + offset_;
    offset_ += 4;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  }

  bool skip(size_t bytes) {
    if (size_ - offset_ < bytes) return false;
    offset_ += bytes;
    return true;
  }

  // A QString: its length in bytes (0xFFFFFFFF for a null string, read as empty), then UTF-16BE.
  std::optional<std::string> string() {
    const std::optional<uint32_t> bytes = u32();
    if (!bytes) return std::nullopt;
    if (*bytes == 0xFFFFFFFF) return std::string();
    if (*bytes % 2 != 0 || size_ - offset_ < *bytes) return std::nullopt;
    std::vector<gunichar2> units(*bytes / 2);
    for (gunichar2& unit : units) {
      unit = gunichar2(data_[offset_] << 8 | data_[offset_ + 1]);
      offset_ += 2;
    }
    GCharPtr text(g_utf16_to_utf8(units.data(), glong(units.size()), nullptr, nullptr, nullptr));
    if (!text) return std::nullopt;  // a lone surrogate
    return std::string(text.get());
  }

  // A QVariant: its type id, a null flag, then the value.
  std::optional<Value> variant(int depth = 0) {
    constexpr int kDeepest = 8;
    const std::optional<uint32_t> type = u32();
    if (!type || depth > kDeepest || !skip(1)) return std::nullopt;
    Value value{*type, 0, {}};
    switch (*type) {
      case 1:  // bool
        return skip(1) ? std::optional(value) : std::nullopt;
      case 2:  // int
      case 3:  // uint
        return skip(4) ? std::optional(value) : std::nullopt;
      case 4:  // qlonglong
      case 5:  // qulonglong
      case 6:  // double
        return skip(8) ? std::optional(value) : std::nullopt;
      case 8:     // QVariantMap
      case 9:     // QVariantList
      case 11: {  // QStringList
        const std::optional<uint32_t> count = u32();
        if (!count) return std::nullopt;
        // Every item takes bytes, so a count beyond what is left runs out of them.
        for (value.items = 0; value.items < *count; ++value.items) {
          if (*type == 9) {
            if (!variant(depth + 1)) return std::nullopt;
            continue;
          }
          std::optional<std::string> text = string();
          if (!text) return std::nullopt;
          if (*type == 11) {
            value.strings.push_back(std::move(*text));
          } else if (!variant(depth + 1)) {
            return std::nullopt;
          }
        }
        return value;
      }
      case 10: {  // QString
        std::optional<std::string> text = string();
        if (!text) return std::nullopt;
        value.strings.push_back(std::move(*text));
        return value;
      }
      case 12: {  // QByteArray
        const std::optional<uint32_t> bytes = u32();
        if (!bytes) return std::nullopt;
        if (*bytes == 0xFFFFFFFF || skip(*bytes)) return value;
        return std::nullopt;
      }
      default:
        return std::nullopt;
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t offset_ = 0;
};

// An application's id from the name of its desktop file: "org.example.App.desktop" is
// "org.example.App"; a name without the suffix is the id already.
std::string withoutSuffix(std::string name) {
  if (name.size() > 8 && name.ends_with(".desktop")) name.resize(name.size() - 8);
  return name;
}

// KDE's restore data: a QVariantMap whose "windows" (a QStringList of KWin's window uuids) and
// "outputs" (a list of screens) are what was shared. One window and no screen name the window.
std::optional<std::string> kdeSharedWindow(const uint8_t* data, size_t size) {
  QtStream stream(data, size);
  const std::optional<uint32_t> count = stream.u32();
  if (!count) return std::nullopt;
  std::optional<QtStream::Value> windows;
  std::optional<QtStream::Value> outputs;
  for (uint32_t i = 0; i < *count; ++i) {
    std::optional<std::string> key = stream.string();
    if (!key) return std::nullopt;
    std::optional<QtStream::Value> value = stream.variant();
    if (!value) return std::nullopt;
    if (*key == "windows") windows = std::move(value);
    if (*key == "outputs") outputs = std::move(value);
  }
  if (!stream.atEnd() || !windows || windows->type != 11 || windows->strings.size() != 1 ||
      windows->strings.front().empty() || (outputs && outputs->items != 0)) {
    return std::nullopt;
  }
  return windows->strings.front();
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
  // GNOME: ('GNOME', version, <(created, last used, [(monitor or window, source type, <data>)])>)
  // KDE: ('KDE', version, <the Qt-serialised map as bytes>)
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
  if (version != 1) return std::nullopt;
  if (std::string(vendor) == "KDE") {
    if (!g_variant_is_of_type(state, G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
    gsize size = 0;
    const auto* bytes =
        static_cast<const uint8_t*>(g_variant_get_fixed_array(state, &size, sizeof(uint8_t)));
    std::optional<std::string> id = kdeSharedWindow(bytes, size);
    if (!id) return std::nullopt;
    return GrantedWindow{std::nullopt, std::nullopt, std::move(id)};
  }
  if (std::string(vendor) != "GNOME") return std::nullopt;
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
  // Its application's id is the desktop file's name ("org.example.App.desktop"); the app is
  // the id without the suffix, as a window manager names it.
  if (*appId != '\0' && !g_str_has_prefix(appId, "window:")) window.appId = withoutSuffix(appId);
  if (*title != '\0') window.title = title;
  return window;
}

GrantedWindow withWindowManagerInfo(
    GrantedWindow window, GVariant* info,
    const std::function<bool(const std::string& appId)>& isInstalled) {
  if (!window.title) {
    if (GVariantPtr caption = member(info, "caption", G_VARIANT_TYPE_STRING)) {
      window.title = nonEmpty(caption.get());
    }
  }
  if (window.appId || !isInstalled) return window;
  GVariantPtr file = member(info, "desktopFile", G_VARIANT_TYPE_STRING);
  std::optional<std::string> id = file ? nonEmpty(file.get()) : std::nullopt;
  if (!id) return window;
  // An id, not a file: the suffix is dropped, a path is none.
  id = withoutSuffix(std::move(*id));
  if (id->find('/') == std::string::npos && isInstalled(*id)) window.appId = std::move(id);
  return window;
}

}  // namespace pellora::portal
