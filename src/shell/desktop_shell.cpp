#include "shell/desktop_shell.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/logging.h"
#include "core/ui_events.h"
#include "core/version.h"
#include "shell/event_queue.h"
#include "shell/facilities.h"
#include "shell/links.h"
#include "shell/page_source.h"
#include "shell/tray.h"
#include "shell/web_settings.h"

namespace orvane::shell {
namespace {

constexpr const char* kScheme = kPageScheme;
constexpr const char* kMessageHandler = "orvane";
constexpr const char* kBridgeResource = "/ai/orvane/agent/shell/bridge.js";
// Where the bridge script holds its key; replaced with the key of this run before it is injected.
constexpr std::string_view kBridgeKeySlot = "@BRIDGE_KEY@";
// The largest request text the bridge reads; a larger one is refused before it is parsed.
constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
constexpr const char* kWindowIconResource = "/ai/orvane/agent/config/icons/128x128.png";

// A GObject reference released when it goes out of scope.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

}  // namespace

Result<Manifest> load_manifest() {
  GBytes* bytes =
      g_resources_lookup_data("/ai/orvane/agent/config/manifest.json", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return make_error("manifest: not found in the executable");
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  auto manifest = parse_manifest(std::string_view(data, size));
  g_bytes_unref(bytes);
  return manifest;
}

// A call from the page waiting for its answer: the reply and the script context to build it in.
// Both are touched on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // `json_text` is JSON made by our own writer. It crosses to the page as a string, which the bridge
  // parses there: a value built here would be serialised again on its way to the web process, which
  // reorders object keys, whereas the text keeps the exact keys, key order and number forms.
  void resolve(const std::string& json_text) {
    JSCValue* value = jsc_value_new_string(context, json_text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  void reject(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
};

struct DesktopShell::Impl {
  Manifest manifest;
  ShellOptions options;
  PageSource page;
  std::shared_ptr<CommandHandler> commands;
  net::any_io_executor executor;
  std::function<void()> on_toggle_pause;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  std::unique_ptr<Tray> tray;
  int exit_code = 0;

  // Made at start and known only to the bridge script in the page's top frame: a request without it
  // comes from another frame.
  std::string bridge_key;

  // Events waiting for the page to ask for them (each a JSON array [name, payload]).
  EventQueue events;
  std::unique_ptr<PendingReply> event_poll;  // the page's outstanding request for events
  bool dropped_warned = false;

  Impl(Manifest m, ShellOptions o, PageSource p)
      : manifest(std::move(m)), options(std::move(o)), page(std::move(p)) {}

  // ---- events (main thread) ----
  void queue_event(std::string text) {
    if (events.push(std::move(text)) && !dropped_warned) {
      log::agent()->warn("The page is not taking UI events; the oldest queued events are dropped");
      dropped_warned = true;
    }
    flush_events();
  }

  void flush_events() {
    if (!event_poll) return;
    auto batch = events.take_batch();
    if (!batch) return;
    auto poll = std::move(event_poll);
    poll->resolve(*batch);
  }

  // ---- page requests (main thread) ----
  // A request is [key, JSON text]. Only the page's own document in the top frame is answered: the
  // window must show our origin, and the key is known only to the bridge injected into that frame
  // (every frame can reach the message handler, but no other frame has the script).
  bool from_page(JSCValue* message) const {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri == nullptr || !is_page_url(uri) || !jsc_value_is_array(message)) return false;
    JSCValue* key = jsc_value_object_get_property_at_index(message, 0);
    bool ok = false;
    if (key != nullptr && jsc_value_is_string(key)) {
      char* text = jsc_value_to_string(key);
      ok = text != nullptr && bridge_key == text;
      g_free(text);
    }
    if (key != nullptr) g_object_unref(key);
    return ok;
  }

  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    JSCContext* ctx = jsc_value_get_context(message);
    auto pending = std::make_unique<PendingReply>(reply, ctx);
    if (!from_page(message)) {
      pending->reject("bridge: requests are answered only for the agent's own page");
      return;
    }
    JSCValue* body = jsc_value_object_get_property_at_index(message, 1);
    char* raw = body != nullptr && jsc_value_is_string(body) ? jsc_value_to_string(body) : nullptr;
    if (body != nullptr) g_object_unref(body);
    if (raw == nullptr) {
      pending->reject("bridge: a request must be JSON text");
      return;
    }
    const std::size_t size = std::strlen(raw);
    if (size > kMaxRequestBytes) {
      g_free(raw);
      pending->reject("bridge: a request may hold at most 1 MiB of JSON text; this one holds " +
                      std::to_string(size) + " bytes");
      return;
    }
    auto request = parse_json(std::string_view(raw, size));
    g_free(raw);
    if (!request || !request->is_object()) {
      pending->reject("bridge: a request must be a JSON object");
      return;
    }
    const std::string kind = string_member(*request, "kind").value_or("");
    if (kind == "invoke") {
      invoke(std::move(*request), std::move(pending));
    } else if (kind == "listen") {
      const std::string event = string_member(*request, "event").value_or("");
      if (ui_event::is_ui_event(event))
        pending->resolve("null");
      else
        pending->reject("event \"" + event + "\" cannot be subscribed: only the agent's UI events can");
    } else if (kind == "events") {
      // A newer request replaces an older one, which answers empty.
      if (event_poll) event_poll->resolve("[]");
      event_poll = std::move(pending);
      flush_events();
    } else if (kind == "open-url") {
      open_url(string_member(*request, "url").value_or(""), std::move(pending));
    } else {
      pending->reject("bridge: unknown request");
    }
  }

  void invoke(json request, std::unique_ptr<PendingReply> pending) {
    auto command = string_member(request, "command");
    if (!command) {
      pending->reject("invoke: the command name must be a string");
      return;
    }
    json args = json::object();
    if (member(request, "args") != nullptr) args = std::move(request["args"]);
    if (!commands) {
      pending->reject("command " + *command + " not found");
      return;
    }
    // The call runs as a task of the runtime; its answer comes back to the main loop. The reply
    // crosses as a plain pointer and is only touched again on the main thread.
    spawn_detached(executor, run_call(commands, std::move(*command), std::move(args), pending.release()),
                   "Command call");
  }

  struct CallDone {
    PendingReply* pending;
    bool ok;
    std::string text;  // JSON result or error text
  };

  static awaitable<void> run_call(std::shared_ptr<CommandHandler> commands, std::string name, json args,
                                  PendingReply* pending) {
    auto* done = new CallDone{pending, false, "internal error"};
    try {
      CommandOutcome outcome = co_await commands->call(std::move(name), std::move(args));
      done->ok = outcome.ok();
      done->text = outcome.ok() ? dump_compact(*outcome) : outcome.error_text();
    } catch (const std::exception& e) {
      log::agent()->error("Command call failed: {}", e.what());
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          std::unique_ptr<CallDone> call(static_cast<CallDone*>(data));
          std::unique_ptr<PendingReply> reply(call->pending);
          if (call->ok)
            reply->resolve(call->text);
          else
            reply->reject(call->text);
          return G_SOURCE_REMOVE;
        },
        done, nullptr);
  }

  void open_url(const std::string& url, std::unique_ptr<PendingReply> pending) {
    auto link = web_link(url);
    if (!link) {
      pending->reject(
          "openUrl: only https: links with a host and no user name, spaces or control characters "
          "can be opened");
      return;
    }
    g_app_info_launch_default_for_uri_async(
        link->c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<PendingReply> reply(static_cast<PendingReply*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            reply->resolve("null");
          } else {
            reply->reject(std::string("openUrl: ") + (error ? error->message : "cannot open the link"));
            g_clear_error(&error);
          }
        },
        pending.release());
  }

  // A link of the page (clicked, or window.open): the system browser gets GLib's form of it.
  static void open_external(const char* url) {
    auto link = url ? web_link(url) : std::nullopt;
    if (!link) return;
    g_app_info_launch_default_for_uri_async(
        link->c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            log::agent()->warn("Cannot open the link in the browser: {}",
                               error ? error->message : "unknown error");
            g_clear_error(&error);
          }
        },
        nullptr);
  }

  // ---- window (main thread) ----
  void close_request() {
    if (tray && tray->has_host()) {
      gtk_widget_hide(window);
    } else {
      // Without a tray host a hidden window could never be shown again: minimise instead.
      gtk_window_iconify(GTK_WINDOW(window));
    }
  }

  void show_window() {
    gtk_widget_show(window);
    gtk_window_present(GTK_WINDOW(window));
  }

  void quit(int code) {
    exit_code = code;
    gtk_main_quit();
  }

  void toggle_pause() {
    // The toggle runs on the runtime, never on the main thread.
    if (!executor || !on_toggle_pause) return;
    net::post(executor, on_toggle_pause);
  }

  // The window and its page, step by step (main thread, once).
  Result<void> build_window();
  void serve_page_scheme();
  Result<WebKitUserContentManager*> inject_bridge();
  void make_view(WebKitUserContentManager* content);
  void make_toplevel(const WindowSettings& settings);
  Result<void> build_tray();
};

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DesktopShell::Impl*>(data)->close_request();
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<DesktopShell::Impl*>(data)->on_message(message, reply);
  return TRUE;
}

bool has_scheme(const char* uri, const char* scheme) {
  const char* colon = uri ? std::strchr(uri, ':') : nullptr;
  if (!colon) return false;
  return static_cast<std::size_t>(colon - uri) == std::strlen(scheme) &&
         g_ascii_strncasecmp(uri, scheme, colon - uri) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && has_scheme(uri, kScheme)) {
    // Our scheme serves any host alike; only the page's own origin is ever shown.
    if (is_page_url(uri)) {
      webkit_policy_decision_use(decision);
    } else {
      log::agent()->warn("Navigation to {} refused: the window shows only {}",
                         std::string_view(uri).substr(0, 200), kPageOrigin);
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  // The window never leaves the page: a link to the web opens in the system browser, anything else
  // is dropped.
  const bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (clicked || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    DesktopShell::Impl::open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // window.open: never a second window; a web link goes to the system browser.
  DesktopShell::Impl::open_external(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log::agent()->warn("The page's web process ended ({}); reloading the page",
                     reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's request for events is gone with it; events queue until the
    // new page asks.
    if (impl->event_poll) impl->event_poll->resolve("[]");
    impl->event_poll.reset();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    log::agent()->info("Page loaded");
  }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  PageSource::Response res = impl->page.serve(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = g_bytes_new_take(g_memdup2(res.body.data(), res.body.size()), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, res.status, res.status == 200 ? "OK" : "Not Found");
  // Content-Type goes into the same headers as the policy; WebKit ignores set_content_type once
  // headers are given.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", impl->manifest.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<DesktopShell::Impl*>(data);
  impl->show_window();
  return GTK_WIDGET(impl->view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "orvane-agent");
  webkit_application_info_set_version(info, build::kVersionMajor, build::kVersionMinor, build::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}

void on_view_close(WebKitWebView*, gpointer data) {
  // Only automation closes the view (window.close() of a page that was not opened by script does
  // nothing); the session's end ends the agent.
  static_cast<DesktopShell::Impl*>(data)->quit(0);
}

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  static_cast<DesktopShell::Impl*>(data)->quit(0);
  return TRUE;
}

gboolean on_close_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  static_cast<DesktopShell::Impl*>(data)->close_request();
  return TRUE;
}

void add_ctrl_key(GtkAccelGroup* accels, guint key, GCallback action, gpointer data) {
  gtk_accel_group_connect(accels, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(action, data, nullptr));
}

}  // namespace

// The handler of the page's own scheme, and the automation session when asked for.
void DesktopShell::Impl::serve_page_scheme() {
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// The bridge: window.orvane with this run's key, defined before any script of the page runs, and
// the message handler that answers it. Returns the content manager that carries both.
Result<WebKitUserContentManager*> DesktopShell::Impl::inject_bridge() {
  GBytes* bridge = g_resources_lookup_data(kBridgeResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bridge) return make_error("the page bridge is missing from the executable");
  std::string bridge_source(static_cast<const char*>(g_bytes_get_data(bridge, nullptr)),
                            g_bytes_get_size(bridge));
  g_bytes_unref(bridge);
  auto key = make_bridge_key();
  if (!key) return make_error("cannot make the page bridge's key: no random source");
  const auto slot = bridge_source.find(kBridgeKeySlot);
  if (slot == std::string::npos)
    return make_error("the page bridge in the executable has no place for its key");
  bridge_source.replace(slot, kBridgeKeySlot.size(), *key);
  bridge_key = std::move(*key);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(bridge_source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::orvane", G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  return content;
}

// The view of the page and the signals through which the shell watches it.
void DesktopShell::Impl::make_view(WebKitUserContentManager* content) {
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      content, "is-controlled-by-automation",
                                      options.automation ? TRUE : FALSE, nullptr));
  apply_web_settings(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  if (options.automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
}

// The window as the manifest describes it, with its icon, its close button and its keys: Ctrl+Q
// quits like the tray's Quit; Ctrl+W is a close request.
void DesktopShell::Impl::make_toplevel(const WindowSettings& settings) {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window), settings.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  if (settings.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kWindowIconResource, nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);

  GtkAccelGroup* accels = gtk_accel_group_new();
  add_ctrl_key(accels, GDK_KEY_q, G_CALLBACK(on_quit_key), this);
  add_ctrl_key(accels, GDK_KEY_w, G_CALLBACK(on_close_key), this);
  gtk_window_add_accel_group(GTK_WINDOW(window), accels);
  g_object_unref(accels);
}

Result<void> DesktopShell::Impl::build_window() {
  const WindowSettings& settings = *manifest.window("main");
  context = make_web_context();
  serve_page_scheme();
  auto content = inject_bridge();
  if (!content) return content.error();
  make_view(*content);
  g_object_unref(*content);
  make_toplevel(settings);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const std::string start = std::string(kPageOrigin) + "/" + settings.url;
  webkit_web_view_load_uri(view, start.c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (settings.visible) gtk_widget_show(window);
  return {};
}

Result<void> DesktopShell::Impl::build_tray() {
  TrayHandlers handlers;
  handlers.show = [this] { show_window(); };
  handlers.pause = [this] { toggle_pause(); };
  handlers.quit = [this] { quit(0); };
  auto made = Tray::create(manifest, std::move(handlers));
  if (!made) return made.error();
  tray = std::move(*made);
  return {};
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopShell::~DesktopShell() = default;

Result<std::shared_ptr<DesktopShell>> DesktopShell::open(Manifest manifest, ShellOptions options) {
  auto page = PageSource::from_environment();
  if (!page) return page.error();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::string where = display && *display   ? std::string("DISPLAY=") + display
                        : wayland && *wayland ? std::string("WAYLAND_DISPLAY=") + wayland
                                              : std::string("neither DISPLAY nor WAYLAND_DISPLAY is set");
    return make_error("cannot open a graphical display (" + where +
                      "); to run the agent without window or tray, start it with --headless");
  }
  // The session bus connection is made here, once, on the main thread: the tray item and the
  // credential store (on another thread) then share it instead of racing to create it.
  GError* bus_error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error)) {
    g_object_set_data_full(G_OBJECT(gdk_display_get_default()), "orvane-session-bus", bus, g_object_unref);
  } else {
    log::agent()->warn("No session bus: {}", bus_error ? bus_error->message : "unknown error");
    g_clear_error(&bus_error);
  }
  auto impl = std::make_unique<Impl>(std::move(manifest), std::move(options), std::move(*page));
  return std::shared_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

void DesktopShell::emit(const std::string& event, const json& payload) {
  struct Pending {
    Impl* impl;
    std::string text;
  };
  std::string text;
  try {
    text = dump_compact(json::array({event, payload}));
  } catch (const std::exception&) {
    return;  // a failure to emit is passed over
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        p->impl->queue_event(std::move(p->text));
        return G_SOURCE_REMOVE;
      },
      new Pending{impl_.get(), std::move(text)}, nullptr);
}

void DesktopShell::serve(std::shared_ptr<CommandHandler> commands, net::any_io_executor executor,
                         std::function<void()> toggle_pause) {
  impl_->commands = std::move(commands);
  impl_->executor = std::move(executor);
  impl_->on_toggle_pause = std::move(toggle_pause);
}

Result<int> DesktopShell::run(const std::function<void()>& setup) {
  register_facilities(impl_->manifest);
  if (auto built = impl_->build_window(); !built) return built.error();
  // The setup hook: the tray item first; if it cannot be made, nothing starts.
  if (auto tray = impl_->build_tray(); !tray) return tray.error();
  if (setup) setup();
  gtk_main();
  return impl_->exit_code;
}

}  // namespace orvane::shell
