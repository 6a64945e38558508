/*
 * Connects two signal handlers that hold a web view to its page. Navigations and responses go
 * through decide_policy, which either returns FALSE so that WebKit carries on by its default, or
 * ignores the decision and returns TRUE to mark it settled. Requests to create another view get
 * none.
 */
#include "shell/gtk/navigation_policy.hpp"

#include "shell/gtk/page_scheme.hpp"

namespace tidewatch::shell::gtk {
namespace {

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // A link to an https address fails this test, so the navigation is dropped and the current
      // page stays.
      if (is_page_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
        return FALSE;
      }
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // WebKit would download what it cannot show; the page never asks for that.
      if (!webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

// The null widget tells WebKit that no view was made.
GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

}  // namespace

void keep_on_page(WebKitWebView* web_view) {
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // window.open() reaches only "create", never "decide-policy".
  g_signal_connect(web_view, "create", G_CALLBACK(refuse_new_window), nullptr);
}

}  // namespace tidewatch::shell::gtk
