// The main window: a GtkApplicationWindow holding the web view, the custom
// scheme that serves the embedded interface, and the page's bridge.

#include <libsoup/soup.h>

#include "logging/log.h"
#include "platform/gtk/gtk_shell.h"

namespace hostdesk::platform::gtk {

namespace {

constexpr std::string_view kTarget = "platform::gtk";
constexpr std::string_view kAppOrigin = "hostdesk://app/";

bool is_app_uri(const char* uri) { return uri != nullptr && std::string_view(uri).starts_with(kAppOrigin); }

// Answers one load of the custom scheme. A foreign or null URI ends in a not-found error;
// otherwise resolve_asset picks the body, status and type, which are wrapped in a stream and a
// response. Each path finishes the request once.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_app_uri(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const auto answer = shell::resolve_asset(path != nullptr ? path : "/");
  // The assets are compiled in and live for the whole process: no copy.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  const std::string mime(answer.mime);
  // The content type is set without parameters, while the header below keeps the full value:
  // "text/html; charset=utf-8" becomes "text/html". With no semicolon, find gives npos and substr
  // returns the whole string.
  const std::string base = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(response, base.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(shell::content_security_policy()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers object, so it is not released here. The stream and the
  // response are different: the local references to them are dropped once the request is finished.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// TRUE tells WebKit that the reply is taken care of, even if it comes later. page_message either
// answers at once or holds its own reference until it can.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer self) {
  static_cast<GtkShell*>(self)->page_message(value, reply);
  return TRUE;
}

// A new load, a reload included, replaces the page that was listening for events. The queue is
// therefore marked not ready as soon as loading starts, until page_message receives the new page's
// ready message.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(self)->page_load_started();
}

// The window shows only the program's own pages; links elsewhere never load
// inside it (the page opens them with open_url).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  // Other decisions, such as those about a response, keep WebKit's default handling. The cast
  // below is valid just for the two types let through here.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // FALSE leaves the decision to WebKit, which goes on with the load. A new-window request fails
  // the first half of the test, so it is refused even for the program's own address.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(uri)) return FALSE;
  log::debug(kTarget, "blocked a navigation away from the interface", {{"uri", uri != nullptr ? uri : ""}});
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// For "delete-event", TRUE stops GTK from destroying the window and FALSE lets it go on, after
// which on_destroy reports the end. window_close_requested thus returns true to keep the window.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return static_cast<GtkShell*>(self)->window_close_requested() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkShell*>(self)->window_destroyed(); }

}  // namespace

// Builds from the inside out: the web context and its scheme, the content manager with its scripts
// and message handler, the view, then the window around it. Loading starts last, so the scheme,
// the bridge and the signal handlers are all in place before the first page runs.
void GtkShell::build_window() {
  // The interface keeps nothing in web storage, caches or cookies, so the view
  // gets an ephemeral data manager: WebKit then writes no storage, HSTS or
  // cache folders under the user's XDG folders (nor anywhere else).
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, std::string(shell::kScheme).c_str(), on_scheme_request,
                                         this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [content](std::string_view source) {
    WebKitUserScript* script =
        webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // The bridge script is added ahead of the configured extras. All are injected at document start,
  // before the page's own scripts can look for the bridge.
  add_script(shell::bridge_script());
  for (const auto& extra : config_.extra_user_scripts) add_script(extra);
  const std::string handler(shell::kBridgeHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  // The part after "::" is the signal's detail and must equal the name registered above, or
  // on_message would not be called for it.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_message), this);

  // Both properties can be set only at construction, hence g_object_new. The view takes its own
  // references, so the local ones are dropped right after.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);

  window_ = gtk_application_window_new(app_);
  gtk_widget_set_name(window_, std::string(shell::kMainWindow).c_str());
  gtk_window_set_role(GTK_WINDOW(window_), std::string(shell::kMainWindow).c_str());
  gtk_window_set_title(GTK_WINDOW(window_), config_.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), config_.width, config_.height);
  GdkGeometry hints{};
  hints.min_width = config_.min_width;
  hints.min_height = config_.min_height;
  // The flag names the fields of hints that count, here the minimum size; the zeroed rest is
  // ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (auto icon = write_app_icon(icon_dir(), "corvanithhostdesk-window")) {
    gtk_window_set_icon_from_file(GTK_WINDOW(window_), icon->c_str(), nullptr);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Created hidden: set-up decides whether it is shown.
  webkit_web_view_load_uri(view_, std::string(shell::kAppUrl).c_str());
}

// Checks the sender, the value's type and the message in turn, then acts on the kind of message.
// Ready and clipboard messages are answered before this returns; an invoke is answered through a
// Reply, which may be used later and from another thread.
void GtkShell::page_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Only the program's own page may use the bridge.
  if (view_ == nullptr || !is_app_uri(webkit_web_view_get_uri(view_))) {
    webkit_script_message_reply_return_error_message(reply, "the bridge serves only the program's own page");
    return;
  }
  // Tested before the conversion because jsc_value_to_string turns other types into text as well:
  // an object would reach the parser as "[object Object]".
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "the bridge message is not a JSON text");
    return;
  }
  char* text = jsc_value_to_string(value);
  auto message = shell::parse_page_message(text);
  g_free(text);
  JSCContext* js = jsc_value_get_context(value);
  if (!message) {
    webkit_script_message_reply_return_error_message(reply, message.error().c_str());
    return;
  }
  if (std::holds_alternative<shell::ReadyMessage>(*message)) {
    JSCValue* null_value = jsc_value_new_null(js);
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
    log::debug(kTarget, "the page is ready");
    // The page's ready call is answered first; then the events that mark_ready hands back are
    // delivered in the order it gives them.
    for (const auto& e : events_.mark_ready()) deliver(e);
    return;
  }
  if (auto* clip = std::get_if<shell::ClipboardMessage>(&*message)) {
    auto r = write_clipboard(std::move(clip->text));
    if (!r) {
      webkit_script_message_reply_return_error_message(reply, r.error().c_str());
      return;
    }
    JSCValue* null_value = jsc_value_new_null(js);
    webkit_script_message_reply_return_value(reply, null_value);
    g_object_unref(null_value);
    return;
  }
  // The one kind left after the two tests above. The reply and its context must outlive this call,
  // so a reference to each is taken here and released in the closure that sends the answer.
  auto& call = std::get<shell::Invoke>(*message);
  webkit_script_message_reply_ref(reply);
  g_object_ref(js);
  shell::Reply answer([reply, js](bool ok, std::string text) {
    // WebKit objects belong to the main thread: answer from there.
    post_to_main([reply, js, envelope = shell::reply_envelope(ok, text)] {
      JSCValue* v = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
  if (!handlers_.invoke) {
    // Rejecting through answer, not on the reply directly, runs the same closure and so also
    // releases the two references taken above.
    answer.reject("Command " + call.command + " not found");
    return;
  }
  handlers_.invoke(std::move(call), std::move(answer));
}

}  // namespace hostdesk::platform::gtk
