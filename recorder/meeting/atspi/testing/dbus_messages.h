#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "recorder/common/dbus_ptr.h"
#include "recorder/common/glib_ptr.h"

// libdbus messages for tests, their arguments written in GVariant text: "(uint32 43,)" is a
// reply of one uint32, "({'Name': <'Join'>},)" one of an a{sv}. Every D-Bus type GVariant text
// can write maps to the D-Bus type of the same signature.
namespace pellora::atspi::testing {

// Appends `value` to `iter` as the D-Bus value of the same type.
inline void appendValue(DBusMessageIter* iter, GVariant* value) {
  const char* type = g_variant_get_type_string(value);
  const auto basic = [&](int code, const void* data) {
    if (!dbus_message_iter_append_basic(iter, code, data)) throw std::bad_alloc();
  };
  const auto container = [&](int code, const char* signature) {
    DBusMessageIter inner;
    if (!dbus_message_iter_open_container(iter, code, signature, &inner)) throw std::bad_alloc();
    for (gsize i = 0; i < g_variant_n_children(value); ++i) {
      GVariantPtr child(g_variant_get_child_value(value, i));
      appendValue(&inner, child.get());
    }
    dbus_message_iter_close_container(iter, &inner);
  };
  switch (type[0]) {
    case 'b': {
      const dbus_bool_t truth = g_variant_get_boolean(value);
      return basic(DBUS_TYPE_BOOLEAN, &truth);
    }
    case 'y':
    case 'n':
    case 'q':
    case 'i':
    case 'u':
    case 'x':
    case 't':
    case 'd': {
      // A number is held in the machine's own layout by both, so its bytes carry over.
      DBusBasicValue number{};
      std::memcpy(&number, g_variant_get_data(value), g_variant_get_size(value));
      return basic(type[0], &number);
    }
    case 's':
    case 'o':
    case 'g': {
      const char* text = g_variant_get_string(value, nullptr);
      return basic(type[0], &text);
    }
    case 'v': {
      GVariantPtr inner(g_variant_get_variant(value));
      DBusMessageIter content;
      if (!dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT,
                                            g_variant_get_type_string(inner.get()), &content)) {
        throw std::bad_alloc();
      }
      appendValue(&content, inner.get());
      dbus_message_iter_close_container(iter, &content);
      return;
    }
    case 'a':
      return container(DBUS_TYPE_ARRAY, type + 1);
    case '(':
      return container(DBUS_TYPE_STRUCT, nullptr);
    case '{':
      return container(DBUS_TYPE_DICT_ENTRY, nullptr);
    default:
      throw std::invalid_argument(std::string("no D-Bus type for ") + type);
  }
}

// A method return whose arguments are the members of the tuple `arguments`.
inline dbus::MessagePtr methodReturn(const std::string& arguments, std::uint32_t replySerial = 1) {
  GError* error = nullptr;
  GVariant* parsed = g_variant_parse(nullptr, arguments.c_str(), nullptr, nullptr, &error);
  GErrorPtr owned(error);
  if (parsed == nullptr) throw std::invalid_argument(arguments + ": " + error->message);
  const GVariantPtr tuple(g_variant_take_ref(parsed));
  if (!g_variant_is_of_type(tuple.get(), G_VARIANT_TYPE_TUPLE)) {
    throw std::invalid_argument(arguments + ": not a tuple");
  }
  dbus::MessagePtr message(dbus_message_new(DBUS_MESSAGE_TYPE_METHOD_RETURN));
  dbus_message_set_reply_serial(message.get(), replySerial);
  DBusMessageIter iter;
  dbus_message_iter_init_append(message.get(), &iter);
  for (gsize i = 0; i < g_variant_n_children(tuple.get()); ++i) {
    GVariantPtr child(g_variant_get_child_value(tuple.get(), i));
    appendValue(&iter, child.get());
  }
  return message;
}

// An error of the peer's own (not one that says no answer came).
inline dbus::MessagePtr errorReply(std::uint32_t replySerial = 1,
                                   const char* name = "org.a11y.atspi.Error.Failed",
                                   const char* text = "refused") {
  dbus::MessagePtr message(dbus_message_new(DBUS_MESSAGE_TYPE_ERROR));
  dbus_message_set_error_name(message.get(), name);
  dbus_message_set_reply_serial(message.get(), replySerial);
  dbus_message_append_args(message.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
  return message;
}

}  // namespace pellora::atspi::testing
