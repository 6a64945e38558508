#pragma once

#include <webkit2/webkit2.h>

namespace tidewatch::shell::gtk {

// Keeps `web_view` on the page: navigation leaves only for the page's own
// origin, new windows are refused, and nothing is downloaded.
void keep_on_page(WebKitWebView* web_view);

}  // namespace tidewatch::shell::gtk
