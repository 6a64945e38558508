#pragma once

#include <functional>

namespace tidewatch::shell::gtk {

// The one hop from any thread to the main thread, where everything that
// touches GTK or WebKit runs: `task` runs once on the default main context,
// and is freed there whether it ran or its source was removed first.
void run_on_main_thread(std::function<void()> task);

}  // namespace tidewatch::shell::gtk
