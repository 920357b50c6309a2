#include "host/app.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/version.h"
#include "host/bridge.h"
#include "host/bridge_js.h"
#include "host/context.h"
#include "host/opener.h"
#include "sync/sync.h"

namespace corvane::host {
namespace {

using nlohmann::json;

constexpr char kProductName[] = "Corvane Systems";
constexpr char kOrigin[] = "app://localhost/";
// Holds what the GTK and WebKit callbacks need; it lives on run_window's stack for the whole main
// loop.
struct App {
  AppOptions options;
  InstallationSettings settings;
  HostContext host;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
};

// Set before any callback is connected and cleared after gtk_main returns; deliver_event_on_main
// checks it for null.
App* g_app = nullptr;

// A reply that may be completed from any thread; the JavaScript value is
// always created on the GTK main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string text;
};

gboolean finish_on_main(gpointer data) {
  // Takes ownership of what complete allocated, and releases the reply and context references that
  // on_script_message took.
  std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
  JSCValue* v = jsc_value_new_string(p->js, p->text.c_str());
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  return G_SOURCE_REMOVE;
}

// From the thread that owns the default main context, finish_on_main runs at once; from any other
// thread it is queued, so the reply is always returned on the main thread.
void complete(WebKitScriptMessageReply* reply, JSCContext* js, std::string text) {
  auto* p = new PendingReply{reply, js, std::move(text)};
  g_main_context_invoke(nullptr, finish_on_main, p);
}

// Chosen by the path's ending, in this order; for example "/main.mjs" gives the JavaScript type
// and "/data.bin" falls through to octet-stream.
std::string content_type_for(const std::string& path) {
  auto ends = [&](const char* ext) {
    std::size_t n = std::strlen(ext);
    return path.size() >= n && path.compare(path.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".json")) return "application/json";
  if (ends(".wasm")) return "application/wasm";
  return "application/octet-stream";
}

// app://localhost/<path> -> the embedded, compressed asset, decompressed from
// memory. Nothing is ever read from disk or the network.
void on_app_scheme(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // A request under the app scheme for any host other than localhost is refused before any asset
  // is looked up.
  if (std::strncmp(uri, kOrigin, std::strlen(kOrigin)) != 0) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "unknown host");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The bare origin serves index.html.
  if (path.empty() || path == "/") path = "/index.html";
  // Assets live under the "/app" prefix of the registered resources, so "/css/a.css" is looked up
  // as "/app/css/a.css".
  std::string key = "/app" + path;
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(key.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    // The lookup's own error is discarded; the page sees a not-found that names the path.
    g_clear_error(&error);
    return;
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, content_type_for(path).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Every asset carries the host's Content-Security-Policy and is never cached.
  soup_message_headers_append(headers, "Content-Security-Policy", g_app->host.csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The local references are dropped once the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_our_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri != nullptr && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0;
}

void open_externally(const std::string& uri) {
  if (auto opened = open_url(g_app->settings.opener_command(), uri); !opened) {
    std::cerr << "Could not open " << uri << ": " << opened.error() << std::endl;
  }
}

// The view never leaves the app:// origin. https/http links a person clicks
// go to the system browser; everything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions get WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Both remaining decision types, navigation and new-window, carry a navigation policy decision.
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = webkit_uri_request_get_uri(req);
  bool ours = uri.rfind(kOrigin, 0) == 0;
  // Only a plain navigation to our origin is allowed; a new-window request to it is still ignored
  // below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  bool web = uri.rfind("https://", 0) == 0 || uri.rfind("http://", 0) == 0;
  // A link needs a user gesture to reach the system browser; navigation started by script is
  // ignored without a trace.
  if (web && webkit_navigation_action_is_user_gesture(action)) open_externally(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Every permission request (camera, location and the rest) is denied.
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // Both references are held until finish_on_main releases them, because the bridge may answer
  // later and from another thread.
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // The bridge serves our own page only; a page from anywhere else (it
  // should never load, but a policy slip must not hand out the store).
  if (!is_our_page(g_app->view)) {
    complete(reply, js, answer_error("The shell bridge is not available to this page"));
    return TRUE;
  }
  // The page sends its message as JSON text: handing WebKit a structured
  // object makes it clone large byte arrays number by number (seconds for an
  // image). Any other value is still read, so a foreign shape gets an answer.
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  std::string text = raw ? raw : "null";
  g_free(raw);
  // The captured raw pointers stay valid because of the references taken at the top.
  g_app->host.bridge->handle(text, [reply, js](std::string envelope) { complete(reply, js, std::move(envelope)); });
  return TRUE;
}

// ---- Events: backend -> page -------------------------------------------------

struct PendingEvent {
  std::string script;
};

gboolean deliver_event_on_main(gpointer data) {
  std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
  // Only our own page hears events; one that is gone or elsewhere drops them.
  if (g_app == nullptr || g_app->view == nullptr || !is_our_page(g_app->view)) return G_SOURCE_REMOVE;
  // The script's result is not awaited and no callback runs.
  webkit_web_view_evaluate_javascript(g_app->view, e->script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  return G_SOURCE_REMOVE;
}

// The host's EventSink: callable from any thread, never waits for the page.
// Events keep the order in which one thread sent them.
void emit_event(const std::string& event, const json& payload) {
  // The script text is built on the caller's thread; only the evaluation waits for the main loop.
  auto* e = new PendingEvent{event_script(event, payload)};
  g_main_context_invoke(nullptr, deliver_event_on_main, e);
}

// A WebDriver session drives the existing view instead of getting a new one.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_app->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  webkit_application_info_set_version(info, kVersionMajor, kVersionMinor, kVersionMicro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

}  // namespace

int run_window(const AppOptions& options, const InstallationSettings& settings) {
  App app;
  g_app = &app;
  app.options = options;
  app.settings = settings;

  // The host context is built before GTK starts; emit_event and open_externally are its ways back
  // to the page and the system browser.
  app.host = build_host_context(options, settings, emit_event, open_externally);
  std::string bridge_script = kBridgeScript;
  const std::string placeholder = "__CORVANE_BRIDGE_TOKEN__";
  // The page token is written into the bridge script in place of the first occurrence of the
  // placeholder.
  bridge_script.replace(bridge_script.find(placeholder), placeholder.size(), app.host.page_token);

  gtk_init(nullptr, nullptr);

  app.context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(app.context, "app", on_app_scheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.context);
  // The app scheme is treated as secure and may take part in CORS, so the page can use features
  // limited to secure origins.
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  if (options.automation) {
    std::cerr << "WARNING: automation is enabled (--automation). This mode is for tests only: any local "
                 "WebDriver client can drive this window."
              << std::endl;
    webkit_web_context_set_automation_allowed(app.context, TRUE);
    g_signal_connect(app.context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const gchar* const own_page[] = {"app://localhost/*", nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, own_page, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The "::shell" detail limits this callback to messages sent to the handler named "shell".
  g_signal_connect(ucm, "script-message-with-reply-received::shell", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "shell", nullptr);

  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.context, "user-content-manager", ucm,
                                          "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr));
  WebKitSettings* ws = webkit_web_view_get_settings(app.view);
  // Developer tools are available only in automation mode.
  webkit_settings_set_enable_developer_extras(ws, options.automation ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(ws, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(ws, FALSE);
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(app.view, "permission-request", G_CALLBACK(on_permission_request), nullptr);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(app.window, "main");
  gtk_window_set_title(GTK_WINDOW(app.window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(app.window), 800, 600);
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  // Closing the window ends gtk_main, which leads to the process exit below.
  g_signal_connect(app.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(app.window);
  webkit_web_view_load_uri(app.view, "app://localhost/index.html");

  // After the window is up: the background sync task.
  sync::start_background_sync([](const std::string& line) { std::cout << line << std::endl; });

  gtk_main();
  g_object_unref(ucm);
  g_app = nullptr;
  // Commands still running end with the process, as closing the window means.
  std::cout.flush();
  // _exit runs no destructors or atexit handlers and does not wait for background threads, which
  // is why standard output is flushed by hand first.
  _exit(0);
}

}  // namespace corvane::host
