#pragma once

#include <webkit2/webkit2.h>

namespace tidewatch::shell::gtk {

// Without a GPU, WebKit composites through a software GL that costs the web
// process about 100 MiB and slows the first paint; plain software drawing is
// cheaper for this page. Turns hardware acceleration off in `settings` when
// there is no usable GPU render node or software GL is asked for.
void apply_drawing_policy(WebKitSettings* settings);

}  // namespace tidewatch::shell::gtk
