#pragma once
// Ownership of one GObject reference (GLib, GTK, GdkPixbuf, GMime, GDBus): dropped with
// g_object_unref when the owner goes.
#include <glib-object.h>

#include <memory>

namespace quorvane::common {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace quorvane::common
