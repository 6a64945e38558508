/*
 * Gets a port number to the page by one of two ways. install_start adds a script that runs before
 * the page's own, and load_changed removes it after the first finished load. show calls into a
 * loaded page, or parks the port until load_changed reports the load finished.
 */
#include "shell/gtk/port_requests.hpp"

namespace tidewatch::shell::gtk {

PortRequests::~PortRequests() {
  if (start_script_ != nullptr) webkit_user_script_unref(start_script_);
  if (content_ != nullptr) g_object_unref(content_);
}

void PortRequests::install_start(WebKitUserContentManager* content, std::uint16_t port) {
  if (port == 0) return;
  const std::string script =
      "Object.defineProperty(window, 'tidewatchStart', {value: "
      "Object.freeze({showPort: " +
      std::to_string(port) + "}), enumerable: true});";
  start_script_ =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // An own reference, since the manager is needed again when the script is removed.
  content_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
  webkit_user_content_manager_add_script(content_, start_script_);
}

std::string PortRequests::show_script(std::uint16_t port) {
  return "if (typeof window.showPort === 'function') window.showPort(" + std::to_string(port) +
         ");";
}

void PortRequests::show(std::uint16_t port) {
  if (port == 0) return;
  if (web_view_ == nullptr || !page_loaded_) {
    // One slot: show(80) and then show(443) during a load leave 443 alone to be shown.
    pending_ = port;
    return;
  }
  const std::string script = show_script(port);
  webkit_web_view_evaluate_javascript(web_view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void PortRequests::load_changed(WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_STARTED) page_loaded_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  page_loaded_ = true;
  // Only the first page starts on the port: a reload later, such as
  // resetWelcome's, starts as any other.
  if (start_script_ != nullptr) {
    webkit_user_content_manager_remove_script(content_, start_script_);
    webkit_user_script_unref(start_script_);
    start_script_ = nullptr;
  }
  if (pending_) {
    const std::uint16_t port = *pending_;
    // Emptied before show(), which stores the port again if no view is attached; a reset
    // afterwards would lose it.
    pending_.reset();
    show(port);
  }
}

}  // namespace tidewatch::shell::gtk
