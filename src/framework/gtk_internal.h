#pragma once
// Framework-internal helpers shared by the GTK/WebKit sources.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/types.h"

// G_CALLBACK for a lambda whose body holds commas.
#define MURMEX_CB(...) G_CALLBACK((__VA_ARGS__))

namespace murmex::fw {

// The one web context of the process (scheme registered, sandbox on).
WebKitWebContext* shared_web_context();
// A GDK monitor in physical pixels.
Monitor monitor_from_gdk(GdkMonitor* m);

}  // namespace murmex::fw
