#pragma once

// Owning handles for GLib objects, errors and strings, for the facilities' backends.

#include <glib-object.h>

#include <memory>

namespace kelvara::platform::glib {

struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, Unref>;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct StrvFree {
  void operator()(gchar** v) const { g_strfreev(v); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

}  // namespace kelvara::platform::glib
