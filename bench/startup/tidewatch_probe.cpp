// Tidewatch built exactly as main() builds it, reporting its start-up.

#include <cstdio>

#include "main/application.hpp"
#include "probe.hpp"
#include "shell/gtk/gtk_shell.hpp"

// Measures the real window through report_when_settled; if it cannot open, prints why and returns
// 1.
int main() {
  tidewatch::Application application;
  auto shell = application.open_window();
  if (!shell) {
    std::fprintf(stderr, "%s%s\n", tidewatch::kFatalMessagePrefix.data(), shell.error().c_str());
    return 1;
  }
  auto& gtk = dynamic_cast<tidewatch::shell::gtk::GtkShell&>(**shell);
  const int status = tidewatch::bench::report_when_settled(gtk.web_view(), std::chrono::seconds(3));
  std::fflush(nullptr);
  // Ends without running the destructors of shell and application, so no teardown follows the
  // report.
  _exit(status);
}
