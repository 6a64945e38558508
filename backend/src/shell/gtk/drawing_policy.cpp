#include "shell/gtk/drawing_policy.hpp"

#include <glib/gstdio.h>
#include <unistd.h>

namespace tidewatch::shell::gtk {
namespace {

// A DRM render node is what a hardware GL driver needs; without one only
// software GL is left. Decided from the device files, so no GL context is made.
bool has_gpu_render_node() {
  GDir* directory = g_dir_open("/dev/dri", 0, nullptr);
  if (directory == nullptr) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(directory)) {
    if (g_str_has_prefix(name, "renderD")) {
      gchar* path = g_build_filename("/dev/dri", name, nullptr);
      found = g_access(path, R_OK | W_OK) == 0;
      g_free(path);
      if (found) break;
    }
  }
  g_dir_close(directory);
  return found;
}

}  // namespace

void apply_drawing_policy(WebKitSettings* settings) {
  if (g_getenv("LIBGL_ALWAYS_SOFTWARE") != nullptr || !has_gpu_render_node()) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
}

}  // namespace tidewatch::shell::gtk
