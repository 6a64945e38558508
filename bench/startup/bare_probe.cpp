// The engine's floor: a plain WebKitGTK window showing an empty page from a
// custom URI scheme, with WebKit's defaults. Depends on gtk+-3.0 and webkit2gtk-4.1.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

#include "probe.hpp"

// Serves the page from memory, starts its load in a shown window and lets report_when_settled run
// the main loop, which answers the scheme request; without a display it returns 1.
int main() {
  g_set_prgname("bare-probe");
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, "bare",
      [](WebKitURISchemeRequest* request, gpointer) {
        // Static because the stream reads these bytes in place, with no copy and no destroy
        // function, and WebKit may still read them after this callback returns.
        static const char page[] = "<!DOCTYPE html><html><head><title>bare</title></head><body></body></html>";
        GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
        webkit_uri_scheme_request_finish(request, stream, std::strlen(page), "text/html");
        g_object_unref(stream);
      },
      nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 700);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/");
  const int status = tidewatch::bench::report_when_settled(WEBKIT_WEB_VIEW(view), std::chrono::seconds(3));
  // _exit flushes no stdio buffers, so this has to come first.
  std::fflush(nullptr);
  _exit(status);
}
