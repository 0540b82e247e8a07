#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>

// Owning pointers for GLib's reference-counted and allocated values. The one place where their
// release functions are named; every other file holds GLib objects through these.
namespace pellora {

namespace glib_detail {
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct Free {
  void operator()(gpointer data) const { g_free(data); }
};
struct SourceDestroy {
  // Removes the source from its context before dropping the reference.
  void operator()(GSource* source) const {
    g_source_destroy(source);
    g_source_unref(source);
  }
};
struct SourceUnref {
  void operator()(GSource* source) const { g_source_unref(source); }
};
struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct MainContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
}  // namespace glib_detail

// Any GObject (GDBusConnection, GCancellable, GAppInfo, GFile...).
template <class T>
using GObjectPtr = std::unique_ptr<T, glib_detail::ObjectUnref>;
using GVariantPtr = std::unique_ptr<GVariant, glib_detail::VariantUnref>;
using GErrorPtr = std::unique_ptr<GError, glib_detail::ErrorFree>;
using GCharPtr = std::unique_ptr<gchar, glib_detail::Free>;
using GStrvPtr = std::unique_ptr<gchar*, glib_detail::StrvFree>;
// An attached source: destroying the pointer detaches it, so its callback never runs again.
using GSourcePtr = std::unique_ptr<GSource, glib_detail::SourceDestroy>;
// A reference to a source that stays attached when the reference goes (the context keeps its
// own); for sources that remove themselves.
using GSourceRefPtr = std::unique_ptr<GSource, glib_detail::SourceUnref>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, glib_detail::MainLoopUnref>;
using GMainContextPtr = std::unique_ptr<GMainContext, glib_detail::MainContextUnref>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, glib_detail::KeyFileFree>;
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, glib_detail::NodeInfoUnref>;

// Takes a floating or returned-full GVariant reference (g_variant_ref_sink on a floating one).
inline GVariantPtr adoptVariant(GVariant* variant) {
  return GVariantPtr(variant != nullptr ? g_variant_ref_sink(variant) : nullptr);
}

}  // namespace pellora
