/*
 * Gives std::unique_ptr deleters for GLib reference-counted objects, byte buffers, main loops,
 * allocated memory, errors and string vectors, so each is released when its owner leaves scope.
 */
#pragma once

// Ownership of GLib objects, errors and strings (internal to the GTK/GIO backends).

#include <glib-object.h>

#include <memory>
#include <string>

namespace kelvara::platform {

struct GObjectUnref {
  void operator()(gpointer object) const {
    // g_object_unref warns on null, so null is skipped; g_free and g_strfreev accept null and are
    // called directly.
    if (object) g_object_unref(object);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GBytesUnref {
  void operator()(GBytes* bytes) const {
    if (bytes) g_bytes_unref(bytes);
  }
};
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

struct GMainLoopUnref {
  void operator()(GMainLoop* loop) const {
    if (loop) g_main_loop_unref(loop);
  }
};
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GChars = std::unique_ptr<char, GFree>;

struct GErrorFree {
  void operator()(GError* error) const {
    if (error) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GStrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

// Takes ownership of a GLib-allocated string, copies it, then frees it; null yields an empty
// string.
inline std::string take_string(char* text) {
  GChars owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

}  // namespace kelvara::platform
