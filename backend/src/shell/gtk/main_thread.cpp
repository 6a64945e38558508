#include "shell/gtk/main_thread.hpp"

#include <glib.h>

namespace tidewatch::shell::gtk {

void run_on_main_thread(std::function<void()> task) {
  // An idle source rather than g_main_context_invoke(), which may run the
  // task on a worker that manages to acquire the default context. The destroy
  // notify frees the task whether or not it ran.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tidewatch::shell::gtk
