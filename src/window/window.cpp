#include "window/window.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string_view>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/channel.h"
#include "bridge/page_bridge.h"
#include "core/logging.h"
#include "core/version.h"
#include "shell/bundle.h"
#include "shell/links.h"
#include "shell/page_source.h"
#include "window/web_settings.h"

namespace orvane::window {
namespace {

using bridge::FrameReader;
using bridge::make_message;
using bridge::Message;
namespace kind = bridge::kind;
using shell::kPageOrigin;

constexpr const char* kScheme = shell::kPageScheme;
constexpr const char* kMessageHandler = "orvane";
constexpr const char* kBridgeResource = "/ai/orvane/agent/shell/bridge.js";
// Where the bridge script holds its key; replaced with the key of this window before it is injected.
constexpr std::string_view kBridgeKeySlot = "@BRIDGE_KEY@";
constexpr const char* kWindowIconResource = "/ai/orvane/agent/config/icons/128x128.png";
// How long a window that should be shown waits before it is mapped anyway, so that a page that never
// finishes loading, or never draws, does not leave the user without a window: from "show" while the
// page loads (a start on a busy machine takes several seconds), and from the end of the load for its
// first frame (two frames' time on a quiet one).
constexpr guint kLoadFallbackMs = 20000;
constexpr guint kPaintFallbackMs = 3000;
// The share of pixels in which the page drawn on the stage may differ from the web process's own
// picture of it and still count as drawn: a caret or a spinner that moved between the two.
constexpr double kPaintTolerance = 0.005;
// The window's own script world, which the page's scripts cannot reach, and its script: it tells the
// window when the document has loaded (its load event: WebKit's end of the load comes before the
// page's module scripts have run).
constexpr const char* kWindowWorld = "orvane-window";
constexpr const char* kLoadedHandler = "loaded";
constexpr const char* kLoadedScript =
    "(() => {"
    "  const done = () => window.webkit.messageHandlers.loaded.postMessage(0);"
    "  if (document.readyState === 'complete') done();"
    "  else window.addEventListener('load', done, {once: true});"
    "})();";

// A call from the page waiting for its answer: the reply and the script context to build it in.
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

  // `json_text` is JSON made by the agent's own writer. It crosses to the page as a string, which the
  // bridge parses there: a value built here would be serialised again on its way to the web process,
  // which reorders object keys, whereas the text keeps the exact keys, key order and number forms.
  void resolve(const std::string& json_text) {
    JSCValue* value = jsc_value_new_string(context, json_text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
  void reject(const std::string& text) {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
};

struct Window {
  shell::Manifest manifest;
  shell::PageSource page;
  bool automation = false;
  std::string key;

  GtkWidget* toplevel = nullptr;
  // An offscreen window where the view draws the page before the toplevel is mapped: WebKit draws a
  // page only while its view is mapped, and a toplevel mapped before that shows a blank, then a half
  // drawn window.
  GtkWidget* stage = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
  bool tray_host = false;
  bool loaded = false;
  bool want_shown = false;
  guint fallback = 0;
  // Whether the stage shows the page as the web process draws it now, and that picture (taken since
  // the view came to the stage or the page loaded) with whether one is being taken.
  bool painted = false;
  GdkPixbuf* expected = nullptr;
  bool picturing = false;

  // The channel.
  int fd = -1;
  FrameReader reader{bridge::kMaxFrameToWindow};
  std::string out;
  guint out_watch = 0;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::unique_ptr<PendingReply>> pending;

  Window(shell::Manifest m, shell::PageSource p, bool a)
      : manifest(std::move(m)), page(std::move(p)), automation(a) {}

  // ---- channel (main thread) ----
  void send(const Message& m) {
    auto frame = bridge::encode_frame(m, bridge::kMaxFrameToAgent);
    if (!frame) return;
    out += *frame;
    flush();
  }

  void flush() {
    while (!out.empty()) {
      const ssize_t n = ::write(fd, out.data(), out.size());
      if (n > 0) {
        out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!out_watch)
          out_watch = g_unix_fd_add(
              fd, G_IO_OUT,
              [](gint, GIOCondition, gpointer data) -> gboolean {
                auto* self = static_cast<Window*>(data);
                self->out_watch = 0;
                self->flush();
                return G_SOURCE_REMOVE;
              },
              this);
        return;
      }
      out.clear();  // the agent is gone; the read side ends the window
      return;
    }
  }

  // Reads what the channel holds; false at its end.
  bool read_some() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  // Handles every whole message; false when the channel is broken.
  bool dispatch() {
    while (auto next = reader.next()) {
      if (!*next) {
        log::agent()->error("Window: {}", next->error_text());
        return false;
      }
      handle(next->value());
    }
    return true;
  }

  void handle(const Message& m) {
    const std::string what = m.kind();
    if (what == kind::kAnswer) {
      auto it = pending.find(m.head.value("id", std::uint64_t{0}));
      if (it == pending.end()) return;
      auto reply = std::move(it->second);
      pending.erase(it);
      if (bool_member(m.head, "ok").value_or(false))
        reply->resolve(m.body);
      else
        reply->reject(m.body);
    } else if (what == kind::kShow) {
      show();
    } else if (what == kind::kTray) {
      tray_host = bool_member(m.head, "host").value_or(false);
    }
  }

  // ---- page requests (main thread) ----
  void on_message(JSCValue* message, WebKitScriptMessageReply* reply) {
    auto pending_reply = std::make_unique<PendingReply>(reply, jsc_value_get_context(message));
    const char* uri = webkit_web_view_get_uri(view);
    const bool own = uri != nullptr && shell::is_page_url(uri);
    json head = {{"id", ++next_id}, {"own", own}, {"key", nullptr}, {"text", false}};
    std::string body;
    if (jsc_value_is_array(message)) {
      JSCValue* k = jsc_value_object_get_property_at_index(message, 0);
      if (k != nullptr && jsc_value_is_string(k)) {
        char* text = jsc_value_to_string(k);
        if (text) head["key"] = std::string(text);
        g_free(text);
      }
      if (k) g_object_unref(k);
      JSCValue* b = jsc_value_object_get_property_at_index(message, 1);
      if (b != nullptr && jsc_value_is_string(b)) {
        if (GBytes* bytes = jsc_value_to_string_as_bytes(b)) {
          gsize size = 0;
          const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
          // Counted by its UTF-8 bytes, as the agent counts it; a larger one never crosses.
          if (size > bridge::kMaxRequestBytes) {
            g_bytes_unref(bytes);
            g_object_unref(b);
            pending_reply->reject(bridge::oversize_request_text(size));
            return;
          }
          body.assign(data, size);
          head["text"] = true;
          g_bytes_unref(bytes);
        }
      }
      if (b) g_object_unref(b);
    }
    pending.emplace(next_id, std::move(pending_reply));
    send(make_message(kind::kRequest, std::move(head), std::move(body)));
  }

  // A link of the page (clicked, or window.open): the agent checks it and opens it in the browser.
  void open_external(const char* url) {
    if (url && std::strlen(url) <= 64 * 1024) send(make_message(kind::kOpenLink, json::object(), url));
  }

  // ---- window (main thread) ----
  void close_request() {
    if (tray_host) {
      // The view stays in the hidden toplevel, where the page is hidden and stops drawing.
      gtk_widget_hide(toplevel);
      want_shown = false;
      cancel_fallback();
      send(make_message(kind::kHidden));
    } else {
      // Without a tray host a hidden window could never be shown again: minimise instead.
      gtk_window_iconify(GTK_WINDOW(toplevel));
    }
  }

  // Shows the window: one that is mapped comes forward at once; otherwise the view draws the page on
  // the stage first, and the toplevel is mapped once the stage shows the loaded page as the web process
  // draws it (or the fallback passed): never a blank or half-drawn window.
  void show() {
    want_shown = true;
    if (gtk_widget_get_visible(toplevel)) {
      present();
      return;
    }
    to_stage();
    if (painted) {
      present();
      return;
    }
    arm_fallback(loaded ? kPaintFallbackMs : kLoadFallbackMs);
  }

  void arm_fallback(guint ms) {
    cancel_fallback();
    fallback = g_timeout_add(
        ms,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Window*>(data);
          self->fallback = 0;
          log::agent()->warn("The page has not been drawn yet; showing the window anyway");
          if (self->want_shown) self->present();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void cancel_fallback() {
    if (fallback) {
      g_source_remove(fallback);
      fallback = 0;
    }
  }

  // Puts the view on the (mapped) stage, where the page draws anew.
  void to_stage() {
    if (gtk_widget_get_parent(GTK_WIDGET(view)) == stage) return;
    move_view(stage);
    forget_painted();
    watch_paint();
  }

  void forget_painted() {
    painted = false;
    if (expected) g_object_unref(expected);
    expected = nullptr;
  }

  // The web process draws a page in steps (the document's first lines, then what its scripts made), and
  // neither the end of the load nor the page's animation frames tell when the view has been handed the
  // last of them. A snapshot is the web process's picture of the page as it is; the page counts as drawn
  // once the stage shows that picture. A page that changed after the snapshot never matches it: each
  // new frame on the stage that does not match asks for a new snapshot.
  void watch_paint() {
    if (!loaded || painted || picturing || gtk_widget_get_parent(GTK_WIDGET(view)) != stage) return;
    picturing = true;
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, this);
  }

  static void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->picturing = false;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (!surface) return;  // the fallback shows the window
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, cairo_image_surface_get_width(surface),
                                                    cairo_image_surface_get_height(surface));
    cairo_surface_destroy(surface);
    if (!pixbuf) return;
    if (self->painted || gtk_widget_get_parent(GTK_WIDGET(self->view)) != self->stage) {
      g_object_unref(pixbuf);
      return;
    }
    if (self->expected) g_object_unref(self->expected);
    self->expected = pixbuf;
    self->compare_stage();
  }

  // A new frame on the stage.
  void stage_drawn() {
    if (painted || !expected) return;
    if (!compare_stage()) watch_paint();
  }

  bool compare_stage() {
    GdkPixbuf* shown = gtk_offscreen_window_get_pixbuf(GTK_OFFSCREEN_WINDOW(stage));
    if (!shown) return false;
    const bool same = nearly_equal(shown, expected);
    g_object_unref(shown);
    if (same) page_painted();
    return same;
  }

  static bool nearly_equal(GdkPixbuf* a, GdkPixbuf* b) {
    const int w = gdk_pixbuf_get_width(a), h = gdk_pixbuf_get_height(a);
    if (w != gdk_pixbuf_get_width(b) || h != gdk_pixbuf_get_height(b) || w == 0 || h == 0) return false;
    const int ca = gdk_pixbuf_get_n_channels(a), cb = gdk_pixbuf_get_n_channels(b);
    const guchar* pa = gdk_pixbuf_read_pixels(a);
    const guchar* pb = gdk_pixbuf_read_pixels(b);
    const int ra = gdk_pixbuf_get_rowstride(a), rb = gdk_pixbuf_get_rowstride(b);
    long differ = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* qa = pa + y * ra + x * ca;
        const guchar* qb = pb + y * rb + x * cb;
        if (qa[0] != qb[0] || qa[1] != qb[1] || qa[2] != qb[2]) ++differ;
      }
    return static_cast<double>(differ) <= kPaintTolerance * w * h;
  }

  void page_painted() {
    painted = true;
    if (expected) g_object_unref(expected);
    expected = nullptr;
    if (want_shown && !gtk_widget_get_visible(toplevel)) present();
  }

  void move_view(GtkWidget* to) {
    GtkWidget* widget = GTK_WIDGET(view);
    g_object_ref(widget);
    if (GtkWidget* from = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(from), widget);
    gtk_container_add(GTK_CONTAINER(to), widget);
    g_object_unref(widget);
  }

  void present() {
    cancel_fallback();
    // The view moves from the stage with what it has drawn, so the toplevel's first frame is the page.
    if (gtk_widget_get_parent(GTK_WIDGET(view)) != toplevel) move_view(toplevel);
    gtk_widget_show(toplevel);
    gtk_window_present(GTK_WINDOW(toplevel));
    send(make_message(kind::kShown));
  }

  void page_loaded() {
    loaded = true;
    log::agent()->info("Page loaded");
    send(make_message(kind::kLoaded));
    // A new document draws anew.
    forget_painted();
    if (gtk_widget_get_parent(GTK_WIDGET(view)) == stage) {
      watch_paint();
      if (want_shown) arm_fallback(kPaintFallbackMs);
    }
  }

  void quit() { send(make_message(kind::kQuit)); }

  Result<void> build();
  void serve_page_scheme();
  Result<WebKitUserContentManager*> inject_bridge();
  void make_view(WebKitUserContentManager* content);
  void make_toplevel(const shell::WindowSettings& settings);
};

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->close_request();
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<Window*>(data)->on_message(message, reply);
  return TRUE;
}

gboolean on_loaded_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  static_cast<Window*>(data)->page_loaded();
  return TRUE;
}

gboolean on_stage_damage(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<Window*>(data)->stage_drawn();
  return FALSE;
}

bool has_scheme(const char* uri, const char* scheme) {
  const char* colon = uri ? std::strchr(uri, ':') : nullptr;
  if (!colon) return false;
  return static_cast<std::size_t>(colon - uri) == std::strlen(scheme) &&
         g_ascii_strncasecmp(uri, scheme, colon - uri) == 0;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && has_scheme(uri, kScheme)) {
    // Our scheme serves any host alike; only the page's own origin is ever shown.
    if (shell::is_page_url(uri)) {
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
    static_cast<Window*>(data)->open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open: never a second window; a web link goes to the system browser.
  static_cast<Window*>(data)->open_external(
      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  log::agent()->warn("The page's web process ended ({}); reloading the page",
                     reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "terminated");
  webkit_web_view_reload(view);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    // A new document: the old page's request for events is gone with it, and it is drawn anew.
    self->loaded = false;
    self->forget_painted();
    self->send(make_message(kind::kDocument));
  }
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Window*>(data);
  shell::PageSource::Response res = self->page.serve(webkit_uri_scheme_request_get_path(request));
  GBytes* bytes = g_bytes_new_take(g_memdup2(res.body.data(), res.body.size()), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, res.status, res.status == 200 ? "OK" : "Not Found");
  // Content-Type goes into the same headers as the policy; WebKit ignores set_content_type once
  // headers are given.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", self->manifest.csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  self->show();
  return GTK_WIDGET(self->view);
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
  static_cast<Window*>(data)->quit();
}

gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  static_cast<Window*>(data)->quit();
  return TRUE;
}

gboolean on_close_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  static_cast<Window*>(data)->close_request();
  return TRUE;
}

void add_ctrl_key(GtkAccelGroup* accels, guint key, GCallback action, gpointer data) {
  gtk_accel_group_connect(accels, key, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE,
                          g_cclosure_new(action, data, nullptr));
}

// The handler of the page's own scheme, and the automation session when asked for.
void Window::serve_page_scheme() {
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, this, nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// The bridge: window.orvane with this window's key, defined before any script of the page runs, and
// the message handler that passes its requests on.
Result<WebKitUserContentManager*> Window::inject_bridge() {
  GBytes* script_bytes = g_resources_lookup_data(kBridgeResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!script_bytes) return make_error("the page bridge is missing from the executable");
  std::string source(static_cast<const char*>(g_bytes_get_data(script_bytes, nullptr)),
                     g_bytes_get_size(script_bytes));
  g_bytes_unref(script_bytes);
  const auto slot = source.find(kBridgeKeySlot);
  if (slot == std::string::npos)
    return make_error("the page bridge in the executable has no place for its key");
  source.replace(slot, kBridgeKeySlot.size(), key);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::orvane", G_CALLBACK(on_script_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  WebKitUserScript* loaded = webkit_user_script_new_for_world(
      kLoadedScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
      kWindowWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, loaded);
  webkit_user_script_unref(loaded);
  g_signal_connect(content, "script-message-with-reply-received::loaded", G_CALLBACK(on_loaded_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kLoadedHandler,
                                                                         kWindowWorld);
  return content;
}

void Window::make_view(WebKitUserContentManager* content) {
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                      content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                      nullptr));
  shell::apply_web_settings(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  if (automation) g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
}

// The window as the manifest describes it, with its icon, its close button and its keys: Ctrl+Q
// quits like the tray's Quit; Ctrl+W is a close request.
void Window::make_toplevel(const shell::WindowSettings& settings) {
  toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(toplevel), settings.title.c_str());
  gtk_window_set_role(GTK_WINDOW(toplevel), settings.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(toplevel), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(toplevel), settings.resizable);
  if (settings.center) gtk_window_set_position(GTK_WINDOW(toplevel), GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kWindowIconResource, nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(toplevel), icon);
    g_object_unref(icon);
  }
  g_signal_connect(toplevel, "delete-event", G_CALLBACK(on_delete_event), this);
  GtkAccelGroup* accels = gtk_accel_group_new();
  add_ctrl_key(accels, GDK_KEY_q, G_CALLBACK(on_quit_key), this);
  add_ctrl_key(accels, GDK_KEY_w, G_CALLBACK(on_close_key), this);
  gtk_window_add_accel_group(GTK_WINDOW(toplevel), accels);
  g_object_unref(accels);
}

Result<void> Window::build() {
  const shell::WindowSettings& settings = *manifest.window("main");
  context = shell::make_web_context();
  serve_page_scheme();
  auto content = inject_bridge();
  if (!content) return content.error();
  make_view(*content);
  g_object_unref(*content);
  make_toplevel(settings);
  // The page loads and draws on the stage, at the window's size; the toplevel stays unmapped until the
  // agent asks for it and the page has been drawn.
  stage = gtk_offscreen_window_new();
  gtk_window_set_default_size(GTK_WINDOW(stage), settings.width, settings.height);
  g_signal_connect(stage, "damage-event", G_CALLBACK(on_stage_damage), this);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(stage), GTK_WIDGET(view));
  gtk_widget_show(stage);
  const std::string start = std::string(kPageOrigin) + "/" + settings.url;
  webkit_web_view_load_uri(view, start.c_str());
  return {};
}

[[noreturn]] void end(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int run(int fd, bool automation) {
  // The first message is the agent's hello with the bridge's key; the window is made only then.
  Window* self = nullptr;
  {
    FrameReader first(bridge::kMaxFrameToWindow);
    std::optional<Message> hello;
    char buf[4096];
    while (!hello) {
      if (auto next = first.next()) {
        if (!*next || next->value().kind() != kind::kHello) return 1;
        hello = std::move(next->value());
        break;
      }
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;  // the agent went away before saying anything
      first.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    auto manifest = shell::load_manifest();
    if (!manifest) {
      log::agent()->error("Window: {}", manifest.error_text());
      return 1;
    }
    auto page = shell::PageSource::from_environment();
    if (!page) {
      log::agent()->error("Window: {}", page.error_text());
      return 1;
    }
    // The window belongs to the application "orvane-agent" (its WM_CLASS, the menu entry's
    // StartupWMClass), whichever executable draws it.
    g_set_prgname("orvane-agent");
    if (!gtk_init_check(nullptr, nullptr)) {
      log::agent()->error("Window: cannot open a graphical display");
      return 1;
    }
    self = new Window(std::move(*manifest), std::move(*page), automation);  // lives to the end
    self->key = string_member(hello->head, "key").value_or("");
    self->fd = fd;
    // What came after the hello waits in the reader until the window exists.
    self->reader = std::move(first);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (auto built = self->build(); !built) {
    log::agent()->error("Window: {}", built.error_text());
    return 1;
  }
  g_unix_fd_add(
      fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<Window*>(data);
        const bool open = self->read_some();
        if (!self->dispatch() || !open) {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      self);
  // Messages that arrived with the hello (the tray host, show) are handled now that the window exists.
  if (!self->dispatch()) return 1;
  gtk_main();
  // The agent ended the channel or is gone: the window ends with it.
  end(0);
}

}  // namespace orvane::window
