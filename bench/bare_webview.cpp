// The reference the desktop agent's memory and CPU are measured against: a bare GTK window with one
// WebKitWebView that serves the same page (ui/, compiled in) through the same scheme, with the same
// web context and view settings, and the same bridge script. Its bridge answers the page's commands
// from a fixed table on the main thread instead of from the agent's runtime; there is no runtime, no
// tray and no cloud link.
//
//   bare_webview ANSWERS.json
//
// ANSWERS.json maps a command name to {"ok": result} or {"error": text}; bench/desktop_memory.py
// records it from the agent in the same run, and bench/bare_webview_answers.json is one such recording.
// Standard output gets "loaded" at each finished page load and "js JSON" for each script run; standard
// input takes one command a line:
//   hide | show | quit | js BODY   (BODY: an async function body; its result is printed as JSON)

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "bridge/page_bridge.h"
#include "core/json_util.h"
#include "shell/links.h"
#include "shell/manifest.h"
#include "shell/page_source.h"
#include "window/web_settings.h"

namespace {

using orvane::json;

// One instance lives on main's stack and its address is the user data of the scheme, message, load
// and stdin callbacks, so it must outlive gtk_main. Those callbacks run on the GTK main loop,
// which is why nothing here is locked.
struct Bare {
  orvane::shell::PageSource page = orvane::shell::PageSource::compiled_in();
  std::string csp;
  // Written into the bridge script by main and compared with the first element of each message. It
  // must not be empty, because a malformed message leaves an empty key text that would then match.
  std::string key;
  json answers = json::object();
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // This pointer owns one reference, so code that replaces or clears it has to unref the old reply
  // first.
  WebKitScriptMessageReply* event_poll = nullptr;  // the page's request for events, never answered
};

void say(const std::string& line) {
  // Standard output to a pipe is block buffered, so without the flush a process waiting for the
  // line would not see it in time.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// As the agent answers: the JSON text as a string, which the bridge script parses in the page.
void resolve(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& json_text) {
  JSCValue* value = jsc_value_new_string(context, json_text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The same checks and request forms as the agent's bridge; the answers come from the table at once.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  // The context is borrowed from the message and needs no unref.
  JSCContext* context = jsc_value_get_context(message);
  const char* uri = webkit_web_view_get_uri(bare->view);
  std::string key_text, body_text;
  // The expected form is the array [key, body]. For anything else, or for elements that are not
  // strings, the texts stay empty and the key check below refuses the message.
  if (jsc_value_is_array(message)) {
    JSCValue* key = jsc_value_object_get_property_at_index(message, 0);
    JSCValue* body = jsc_value_object_get_property_at_index(message, 1);
    if (jsc_value_is_string(key)) {
      // The converted string is newly allocated, so it is copied and then released with g_free.
      char* t = jsc_value_to_string(key);
      key_text = t;
      g_free(t);
    }
    if (jsc_value_is_string(body)) {
      char* t = jsc_value_to_string(body);
      body_text = t;
      g_free(t);
    }
    g_object_unref(key);
    g_object_unref(body);
  }
  // The null test has to come first, since a view that has loaded nothing has no URI to pass to
  // is_page_url.
  if (uri == nullptr || !orvane::shell::is_page_url(uri) || key_text != bare->key) {
    webkit_script_message_reply_return_error_message(reply,
                                                     "bridge: requests are answered only for the page");
    return TRUE;
  }
  auto request = orvane::parse_json(body_text);
  if (!request || !request->is_object()) {
    webkit_script_message_reply_return_error_message(reply, "bridge: a request must be a JSON object");
    return TRUE;
  }
  // A missing kind becomes the empty string and ends in the unknown request branch.
  const std::string kind = orvane::string_member(*request, "kind").value_or("");
  if (kind == "invoke") {
    const std::string command = orvane::string_member(*request, "command").value_or("");
    auto it = bare->answers.find(command);
    if (it == bare->answers.end()) {
      webkit_script_message_reply_return_error_message(reply, ("command " + command + " not found").c_str());
    } else if (it->contains("error")) {
      // An entry holding both members is answered as an error. Text is passed on as it is, any
      // other value as its JSON text.
      const json& error = (*it)["error"];
      webkit_script_message_reply_return_error_message(
          reply, error.is_string() ? error.get<std::string>().c_str() : error.dump().c_str());
    } else {
      // An entry {"ok": [1, 2]} reaches the page as the string [1,2]; one with neither member,
      // such as {}, gives null.
      resolve(reply, context, it->contains("ok") ? orvane::dump_compact((*it)["ok"]) : "null");
    }
  } else if (kind == "listen" || kind == "open-url") {
    // These are only acknowledged: no listener is recorded and no link is opened.
    resolve(reply, context, "null");
  } else if (kind == "events") {
    // At most one poll is held. A newer one releases the older with an empty event list, so the
    // earlier promise in the page settles.
    if (bare->event_poll) {
      resolve(bare->event_poll, context, "[]");
      webkit_script_message_reply_unref(bare->event_poll);
    }
    // The reference keeps the reply alive after this handler returns; it also replaces the pointer
    // that was just released above.
    bare->event_poll = webkit_script_message_reply_ref(reply);
  } else {
    webkit_script_message_reply_return_error_message(reply, "bridge: unknown request");
  }
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  auto res = bare->page.serve(webkit_uri_scheme_request_get_path(request));
  // g_bytes_new copies the body, since WebKit may still read the stream after this function has
  // returned and res is gone.
  GBytes* bytes = g_bytes_new(res.body.data(), res.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(res.body.size()));
  webkit_uri_scheme_response_set_status(response, res.status, res.status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", res.content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", bare->csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers, so they are not released below as the other
  // objects are.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  // A committed load replaces the document that sent the poll. Its reply is dropped unanswered, so
  // that the next page's first poll does not try to resolve it.
  if (event == WEBKIT_LOAD_COMMITTED && bare->event_poll) {
    webkit_script_message_reply_unref(bare->event_poll);
    bare->event_poll = nullptr;
  }
  if (event == WEBKIT_LOAD_FINISHED) say("loaded");
}

void on_script_done(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // A script that throws or whose promise is rejected has no value; it is reported as "js-error
  // MESSAGE" in place of the "js" line.
  if (value == nullptr) {
    say(std::string("js-error ") + (error ? error->message : "unknown"));
    g_clear_error(&error);
    return;
  }
  // Indent 0 keeps the JSON on one line, as the line-based output needs. A value with no JSON
  // form, such as undefined, is printed as null.
  char* text = jsc_value_to_json(value, 0);
  say(std::string("js ") + (text ? text : "null"));
  g_free(text);
  g_object_unref(value);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  gchar* raw = nullptr;
  gsize length = 0;
  // End of input or a read error ends the main loop, so the program stops when the process driving
  // it closes the pipe.
  if (g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string line(raw, length);
  g_free(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line == "hide") {
    gtk_widget_hide(bare->window);
  } else if (line == "show") {
    gtk_widget_show(bare->window);
    gtk_window_present(GTK_WINDOW(bare->window));
  } else if (line == "quit") {
    gtk_main_quit();
  } else if (line.rfind("js ", 0) == 0) {
    // Skips the three characters of "js ", so "js return 2" runs "return 2" and later prints "js
    // 2". The call is asynchronous: further commands may be read before the result appears.
    webkit_web_view_call_async_javascript_function(bare->view, line.c_str() + 3, -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_script_done, nullptr);
  } else {
    say("unknown " + line);
  }
  return G_SOURCE_CONTINUE;
}

// Returns an empty string for a resource that does not exist; main notices this when the manifest
// does not parse or the key slot is not found.
std::string resource_text(const char* path) {
  GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: bare_webview ANSWERS.json\n";
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "bare_webview: cannot open a display\n";
    return 1;
  }
  Bare bare;
  {
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    auto answers = orvane::parse_json(text.str());
    // The stream test catches a file that could not be opened. The object test lets
    // on_script_message look up commands by name without checking the type again.
    if (!in || !answers || !answers->is_object()) {
      std::cerr << "bare_webview: " << argv[1] << " is not a JSON object of answers\n";
      return 2;
    }
    bare.answers = std::move(*answers);
  }
  auto manifest = orvane::shell::parse_manifest(resource_text("/ai/orvane/agent/config/manifest.json"));
  if (!manifest || !manifest->window("main")) {
    std::cerr << "bare_webview: no manifest compiled in\n";
    return 1;
  }
  const orvane::shell::WindowSettings& settings = *manifest->window("main");
  bare.csp = manifest->csp;
  // A failure to make a key becomes an empty string, which is refused a few lines below.
  bare.key = orvane::bridge::make_bridge_key().value_or("");
  std::string bridge = resource_text("/ai/orvane/agent/shell/bridge.js");
  const auto slot = bridge.find("@BRIDGE_KEY@");
  if (slot == std::string::npos || bare.key.empty()) {
    std::cerr << "bare_webview: no bridge script compiled in\n";
    return 1;
  }
  // The length removed is that of the placeholder, not of the key. This must happen before the
  // user script is created from the text.
  bridge.replace(slot, std::strlen("@BRIDGE_KEY@"), bare.key);

  WebKitWebContext* context = orvane::shell::make_web_context();
  webkit_web_context_register_uri_scheme(context, orvane::shell::kPageScheme, on_scheme_request, &bare,
                                         nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injection at document start puts the bridge in place before the page's own scripts run, and
  // the top frame limit keeps the script and its key out of subframes.
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  // The detail after "::" must equal the name registered below.
  g_signal_connect(content, "script-message-with-reply-received::orvane", G_CALLBACK(on_script_message),
                   &bare);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "orvane", nullptr);
  // Both properties can be set only at construction, so the context and the content manager must
  // be complete by now.
  bare.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager.
  g_object_unref(content);
  orvane::shell::apply_web_settings(bare.view);
  g_signal_connect(bare.view, "load-changed", G_CALLBACK(on_load_changed), &bare);

  bare.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(bare.window), "Orvane bare webview");
  gtk_window_set_default_size(GTK_WINDOW(bare.window), settings.width, settings.height);
  gtk_window_set_resizable(GTK_WINDOW(bare.window), settings.resizable);
  if (settings.center) gtk_window_set_position(GTK_WINDOW(bare.window), GTK_WIN_POS_CENTER);
  // Closing the window only hides it, so bare.window stays valid for a later "show"; the program
  // ends through "quit" or the end of standard input.
  g_signal_connect(bare.window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  gtk_container_add(GTK_CONTAINER(bare.window), GTK_WIDGET(bare.view));
  const std::string start = std::string(orvane::shell::kPageOrigin) + "/" + settings.url;
  webkit_web_view_load_uri(bare.view, start.c_str());
  // Showing a window does not show its children, so the view is shown separately.
  gtk_widget_show(GTK_WIDGET(bare.view));
  gtk_widget_show(bare.window);

  GIOChannel* in = g_io_channel_unix_new(0);
  // The hang-up and error conditions are watched too, so that a closed standard input also reaches
  // on_stdin and ends the loop.
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &bare);
  gtk_main();
  g_io_channel_unref(in);
  // A poll still held at exit is released before the window, and the view inside it, are
  // destroyed.
  if (bare.event_poll) webkit_script_message_reply_unref(bare.event_poll);
  gtk_widget_destroy(bare.window);
  g_object_unref(context);
  return 0;
}
