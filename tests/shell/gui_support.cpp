/*
 * Support code for GUI tests, which gives a test four outside views of the agent. WebDriver starts
 * a WebKitWebDriver child and turns each page action into a blocking HTTP request with a JSON
 * reply. StandInWatcher serves the tray's watcher interface on the session bus from its own
 * thread, remembers the newest registered item, and acts on that item's menu through D-Bus calls
 * from the test's thread. AgentProcess runs a binary with its standard error in a pipe, and
 * XWindow finds a top-level X11 window whose handle its other methods then use. Nearly all waiting
 * goes through the polling wait_for.
 */
#include "gui_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gio/gio.h>
#include <libsoup/soup.h>

// POSIX leaves it to the program to declare this; spawn() copies the child's environment from it.
extern char** environ;

namespace orvane::testing {

// The condition is tested before the clock, so it is tried at least once even with a zero limit,
// and once more after the last sleep. An exception from pred passes through to the caller.
bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit,
              std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/orvane-gui-XXXXXX";
  path_ = ::mkdtemp(tmpl);
}
TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// Starts argv[0], looked up through PATH, with standard input from /dev/null. A negative err_fd
// leaves standard error shared with the test. Returns the pid, which the caller has to reap, or
// -1.
pid_t spawn(const std::vector<std::string>& argv, int err_fd, const std::vector<std::string>& unset_env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool drop = false;
    // The "=" keeps longer names apart: unsetting FOO drops "FOO=1" but keeps "FOOBAR=1".
    for (const auto& name : unset_env)
      if (entry.rfind(name + "=", 0) == 0) drop = true;
    if (!drop) env_store.push_back(entry);
  }
  // These pointers lead into env_store's strings, so they are taken only once it is complete: a
  // growing vector moves its strings and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_store)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The copy made by dup2 does not carry close-on-exec, so descriptor 2 reaches the child although
  // err_fd itself was opened with that flag.
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  pid_t pid = -1;
  // posix_spawnp returns the error number and leaves pid unspecified on failure, hence the
  // explicit -1.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Binding to port 0 (a is zeroed) lets the kernel pick an unused loopback port, which getsockname
// then reads back. The port is only known to be free at that moment; nothing reserves it after the
// close.
unsigned short free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

// ---- WebDriver ----

struct WebDriver::Impl {
  // Stays negative while no driver runs: start_session then refuses and the destructor has nothing
  // to stop.
  pid_t pid = -1;
  unsigned short port = 0;
  SoupSession* http = nullptr;
  // Empty when no session is open, which makes end_session a no-op.
  std::string session;
};

WebDriver::WebDriver(const std::string& log_file, const std::string& target)
    : impl_(std::make_unique<Impl>()) {
  // The timeout is in seconds. Requests block the calling thread, so this bounds how long a silent
  // driver can hold up a test.
  impl_->http = soup_session_new_with_options("timeout", 300, nullptr);
  const int err_fd =
      log_file.empty() ? -1 : ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  for (int attempt = 0; attempt < 5 && impl_->pid < 0; ++attempt) {
    impl_->port = free_port();
    std::vector<std::string> argv{"WebKitWebDriver", "--port=" + std::to_string(impl_->port), "--host=local"};
    if (!target.empty()) argv.push_back("--target=" + target);
    impl_->pid = spawn(argv, err_fd, {});
    const bool up = wait_for(
        [&] {
          int st = 0;
          if (::waitpid(impl_->pid, &st, WNOHANG) == impl_->pid) return true;  // exited: retry
          // request throws while nothing listens on the port yet; that only means polling again. A
          // reply that is not JSON lacks "value" and counts as not ready too.
          try {
            return request("GET", "/status", std::nullopt).contains("value");
          } catch (...) {
            return false;
          }
        },
        std::chrono::seconds(30));
    int st = 0;
    if (!up || ::waitpid(impl_->pid, &st, WNOHANG) == impl_->pid) impl_->pid = -1;
  }
  if (err_fd >= 0) ::close(err_fd);
}

// The session is ended first, while the driver can still answer the DELETE and close its browser.
// The HTTP session goes last because end_session needs it.
WebDriver::~WebDriver() {
  end_session();
  if (impl_->pid > 0) {
    ::kill(impl_->pid, SIGTERM);
    ::waitpid(impl_->pid, nullptr, 0);
  }
  g_object_unref(impl_->http);
}

// Throws only when no reply arrives. An HTTP error status is not an exception: WebDriver describes
// its errors in the JSON body, which is returned like any other reply, so callers have to look at
// its content.
json WebDriver::request(const char* method, const std::string& path, const std::optional<json>& body) {
  const std::string url = "http://127.0.0.1:" + std::to_string(impl_->port) + path;
  SoupMessage* msg = soup_message_new(method, url.c_str());
  if (!msg) throw std::runtime_error("bad url");
  if (body) {
    const std::string text = body->dump();
    // g_bytes_new copies the text, and the message takes its own reference, so both the string and
    // our reference may go before the request is sent.
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    soup_message_set_request_body_from_bytes(msg, "application/json", bytes);
    g_bytes_unref(bytes);
  }
  GError* error = nullptr;
  GBytes* reply = soup_session_send_and_read(impl_->http, msg, nullptr, &error);
  g_object_unref(msg);
  if (!reply) {
    std::string why = error ? error->message : "no reply";
    g_clear_error(&error);
    throw std::runtime_error(why);
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(reply, &size));
  // The last argument turns exceptions off: text that is not JSON yields a discarded value, on
  // which contains() is false.
  json out = json::parse(std::string(data, size), nullptr, false);
  g_bytes_unref(reply);
  return out;
}

// Returns false with the reason in last_error when there is no driver or it refuses the session. A
// transport failure still comes out as request's exception.
bool WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
  if (impl_->pid < 0) {
    last_error = "WebKitWebDriver did not start";
    return false;
  }
  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  // Without a binary no browser options are sent, and the driver picks its default browser.
  if (binary.empty()) caps = {{"capabilities", {{"alwaysMatch", json::object()}}}};
  json r = request("POST", "/session", caps);
  // A refusal also has a "value", but one holding an error instead of a sessionId, so both levels
  // are checked and the whole reply is kept as the reason.
  if (!r.contains("value") || !r["value"].contains("sessionId")) {
    last_error = r.dump();
    return false;
  }
  impl_->session = r["value"]["sessionId"].get<std::string>();
  return true;
}

// Failures are swallowed because the destructor calls this and the browser may already be gone.
// The id is cleared either way, so a second call does nothing.
void WebDriver::end_session() {
  if (impl_->session.empty()) return;
  try {
    request("DELETE", "/session/" + impl_->session, std::nullopt);
  } catch (...) {
  }
  impl_->session.clear();
}

// The body runs as a function whose last argument is a callback; the reply comes once the script
// calls it, with the value passed. A script error comes back as an object with an "error" member,
// not as an exception.
json WebDriver::execute_async(const std::string& body, const json& args) {
  json r = request("POST", "/session/" + impl_->session + "/execute/async",
                   json{{"script", body}, {"args", args}});
  return r.value("value", json());
}

// The body has to use return to hand back a value; without it the result is null.
json WebDriver::execute(const std::string& body, const json& args) {
  json r =
      request("POST", "/session/" + impl_->session + "/execute/sync", json{{"script", body}, {"args", args}});
  return r.value("value", json());
}

// Returns the element reference that click, clear and send_keys take. When nothing matches, the
// value is an error object instead, which element_id turns into an empty id.
json WebDriver::find_element(const std::string& css) {
  json r = request("POST", "/session/" + impl_->session + "/element",
                   json{{"using", "css selector"}, {"value", css}});
  return r.value("value", json());
}

json WebDriver::find_xpath(const std::string& xpath) {
  json r =
      request("POST", "/session/" + impl_->session + "/element", json{{"using", "xpath"}, {"value", xpath}});
  return r.value("value", json());
}

namespace {
// The id of an element reference ({"element-6066-...": id}); empty for anything else (an error).
std::string element_id(const json& element) {
  // A reference has exactly one member, while an error object has several (error, message,
  // stacktrace): {"element-6066-...": "e1"} gives "e1", an error gives "".
  if (!element.is_object() || element.size() != 1 || !element.begin().value().is_string()) return {};
  return element.begin().value().get<std::string>();
}
}  // namespace

// The reply is dropped, so a test has to check the effect of the click itself. WebDriver wants a
// JSON object as the body of a POST even without parameters, hence the empty one.
void WebDriver::click(const json& element) {
  request("POST", "/session/" + impl_->session + "/element/" + element_id(element) + "/click",
          json::object());
}

void WebDriver::clear(const json& element) {
  request("POST", "/session/" + impl_->session + "/element/" + element_id(element) + "/clear",
          json::object());
}

// Types at the end of what the field already holds; call clear first to replace the text.
void WebDriver::send_keys(const json& element, const std::string& text) {
  request("POST", "/session/" + impl_->session + "/element/" + element_id(element) + "/value",
          json{{"text", text}});
}

// ---- stand-in StatusNotifierWatcher ----

namespace {
// GDBus checks incoming calls against this description, so the callbacks below see only the
// methods, argument types and properties listed here.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";
}  // namespace

// The bus callbacks run on `thread` while tests ask from their own, so `item` is touched only
// under `mu`. The thread sets up and releases the bus objects; the context and loop outlive it and
// are released after the join.
struct StandInWatcher::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint registration = 0;
  guint owner = 0;
  // Set by the name callback and read by the loop that waits for it, both on the bus thread, so it
  // needs no lock.
  bool owned = false;
  std::thread thread;
  mutable std::mutex mu;
  // The item's bus name, then its object path.
  std::optional<std::pair<std::string, std::string>> item;

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "RegisterStatusNotifierItem") == 0) {
      // "&s" borrows the text from params, so it is copied into strings before the call returns.
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // Items register by object path (their sender is the bus name) or by bus name.
      std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
      // "/tray/1" sent by ":1.42" becomes (":1.42", "/tray/1"); "org.example.Item" becomes
      // ("org.example.Item", "/StatusNotifierItem").
      std::string bus_name = service[0] == '/' ? sender : service;
      std::lock_guard lock(self->mu);
      self->item.emplace(bus_name, path);  // the newest registration
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                            GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Claims that a host is present, since an item may choose not to show itself when nobody would
    // display it.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu);
    // Name and path are joined into one string, such as ":1.42/tray/1". Without an item the array
    // is empty.
    if (self->item) g_variant_builder_add(&b, "s", (self->item->first + self->item->second).c_str());
    return g_variant_builder_end(&b);
  }
};

// Starts the bus thread and waits until it owns the watcher name, so that an agent started
// afterwards finds the watcher at once.
StandInWatcher::StandInWatcher() : impl_(std::make_unique<Impl>()) {
  Impl* d = impl_.get();
  d->context = g_main_context_new();
  d->loop = g_main_loop_new(d->context, FALSE);
  std::mutex ready_mu;
  bool ready = false;
  d->thread = std::thread([d, &ready_mu, &ready] {
    // GDBus delivers callbacks to the context that is the thread's default when the object is
    // registered and the name requested, so this has to come first.
    g_main_context_push_thread_default(d->context);
    d->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    d->info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {Impl::method, Impl::property, nullptr, {}};
    d->registration = g_dbus_connection_register_object(d->bus, "/StatusNotifierWatcher",
                                                        d->info->interfaces[0], &vtable, d, nullptr, nullptr);
    d->owner = g_bus_own_name_on_connection(
        d->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->owned = true; },
        nullptr, d, nullptr);
    // The main loop is not running yet, so the context is turned by hand until the name callback
    // has come. The name must be free on the session bus.
    while (!d->owned)
      g_main_context_iteration(d->context, TRUE);
    {
      std::lock_guard lock(ready_mu);
      ready = true;
    }
    g_main_loop_run(d->loop);
    // The name goes before the object, so nobody is led to a watcher that no longer answers.
    // g_bus_get_sync shares its connection within the process, so dropping our reference may not
    // close it; the flush sends what is still queued.
    g_bus_unown_name(d->owner);
    g_dbus_connection_unregister_object(d->bus, d->registration);
    g_dbus_connection_flush_sync(d->bus, nullptr, nullptr);
    g_object_unref(d->bus);
    g_dbus_node_info_unref(d->info);
    g_main_context_pop_thread_default(d->context);
  });
  wait_for([&] {
    std::lock_guard lock(ready_mu);
    return ready;
  });
}

StandInWatcher::~StandInWatcher() {
  // The loop runs on the other thread: quit marks it and the wakeup gets it out of its poll. The
  // join comes before the unrefs because the thread uses both objects until it ends.
  g_main_loop_quit(impl_->loop);
  g_main_context_wakeup(impl_->context);
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

// Returns a copy made under the lock, so a caller keeps one consistent pair even if another item
// registers meanwhile.
std::optional<std::pair<std::string, std::string>> StandInWatcher::item() const {
  std::lock_guard lock(impl_->mu);
  return impl_->item;
}

namespace {
// Blocks for up to 30 seconds and returns null on any failure, including a reply that does not
// match reply_type; a null reply_type accepts any reply. The call consumes freshly built params,
// and the caller unrefs the result.
GVariant* call(const std::string& bus_name, const std::string& path, const char* iface, const char* method,
               GVariant* params, const char* reply_type) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  GVariant* r = g_dbus_connection_call_sync(bus, bus_name.c_str(), path.c_str(), iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
  g_object_unref(bus);
  return r;
}
}  // namespace

// Asks the bus daemon which process owns the item's connection. Returns -1 without an item or an
// answer.
pid_t StandInWatcher::item_pid() const {
  auto it = item();
  if (!it) return -1;
  GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "GetConnectionUnixProcessID", g_variant_new("(s)", it->first.c_str()), "(u)");
  if (!r) return -1;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  return static_cast<pid_t>(pid);
}

// Only strings and object paths are returned, the latter because "Menu" is one. A property of
// another type gives the same empty string as a missing item or a failed call.
std::string StandInWatcher::item_property(const std::string& name) const {
  auto it = item();
  if (!it) return {};
  GVariant* r = call(it->first, it->second, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!r) return {};
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

// Asks for the whole layout below the root (id 0, depth -1) but lists only the top-level entries
// that have a label, so separators without one are left out and submenus are not entered.
std::vector<std::pair<int, std::string>> StandInWatcher::menu() const {
  std::vector<std::pair<int, std::string>> out;
  auto it = item();
  if (!it) return out;
  const std::string menu_path = item_property("Menu");
  if (menu_path.empty()) return out;
  // An empty list of property names asks for all properties.
  const gchar* none[] = {nullptr};
  GVariant* r = call(it->first, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (!r) return out;
  GVariant* layout = g_variant_get_child_value(r, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children come as an array of variants, so each has to be unboxed before its id,
    // properties and children can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    const gchar* label = nullptr;
    // The label is borrowed from props; emplace_back copies it before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) out.emplace_back(id, label);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

// Fetches the menu anew, so the id belongs to the present layout, and clicks the first entry whose
// label matches exactly. False means that no such entry was found.
bool StandInWatcher::click(const std::string& label) const {
  auto it = item();
  if (!it) return false;
  const std::string menu_path = item_property("Menu");
  for (const auto& [id, text] : menu()) {
    if (text != label) continue;
    GVariant* r = call(it->first, menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    // "Quit" ends the agent before it answers: a missing reply still means the click was sent.
    if (r) g_variant_unref(r);
    return true;
  }
  return false;
}

// Does what a tray host does when the user opens the menu: AboutToShow for the root, then an
// "opened" event. Only the first has to be answered for the result to be true.
bool StandInWatcher::open_menu() const {
  auto it = item();
  if (!it) return false;
  const std::string menu_path = item_property("Menu");
  if (menu_path.empty()) return false;
  GVariant* r =
      call(it->first, menu_path, "com.canonical.dbusmenu", "AboutToShow", g_variant_new("(i)", 0), "(b)");
  if (!r) return false;
  g_variant_unref(r);
  r = call(it->first, menu_path, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", 0, "opened", g_variant_new_int32(0), 0u), nullptr);
  if (r) g_variant_unref(r);
  return true;
}

// ---- the agent as a child ----

AgentProcess::AgentProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& unset_env) {
  int fds[2];
  // Close-on-exec keeps both ends out of other children. The agent gets the write end as its
  // descriptor 2 through spawn's dup2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, fds[1], unset_env);
  ::close(fds[1]);
  // Non-blocking, so that err() returns when the pipe is empty instead of waiting for the agent to
  // write more.
  err_fd_ = fds[0];
  ::fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

AgentProcess::~AgentProcess() {
  // Once wait_exit has reaped the process, its pid may belong to another one, so it must not be
  // signalled again.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Moves what the pipe holds into err_ and returns everything collected so far. Reading stops at an
// empty pipe (-1) as well as at its end (0).
std::string AgentProcess::err() const {
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err_fd_, buf, sizeof buf)) > 0)
    err_.append(buf, static_cast<std::size_t>(n));
  return err_;
}

// Returns the exit code, or -1 both for a time-out and for an agent ended by a signal. After a
// time-out the agent still runs, and the call may be repeated.
int AgentProcess::wait_exit(std::chrono::milliseconds limit) {
  int status = 0;
  const bool done = wait_for(
      [&] {
        // Drained on each poll, since an agent blocked on a full pipe would never exit.
        err();
        return ::waitpid(pid_, &status, WNOHANG) == pid_;
      },
      limit);
  if (!done) return -1;
  exited_ = true;
  // Picks up what was written between the last drain and the exit.
  err();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Searches /proc for a direct child of the agent whose command name is "orvane-agent-wi", the
// shortened form, and passes over zombies. Returns -1 when there is none.
pid_t window_process_of(pid_t agent) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    // The kernel keeps the first 15 characters of the name.
    if (command != std::string("orvane-agent-window").substr(0, 15)) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself hold spaces or ")", so fields are
    // counted from the last one: "42 (a) b) S 7" leaves "S 7", state S and parent 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = -1;
    rest >> state >> ppid;
    if (ppid == agent && state != "Z") return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// An ended process still counts until its parent has reaped it, as its /proc folder stays that
// long.
bool process_exists(pid_t pid) {
  return pid > 0 && std::filesystem::exists("/proc/" + std::to_string(pid));
}

// ---- X11 ----

namespace {
// Windows of an agent that just ended vanish while we look at them: such errors are not fatal here.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

pid_t window_pid(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = -1;
  // Xlib hands out format 32 data as an array of longs, also where a long has 64 bits, hence the
  // cast to unsigned long. A window without the property gives -1.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                         &n, &after, &data) == Success &&
      data && n == 1 && format == 32)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// The parent of a process, -1 when it is gone.
pid_t parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}
}  // namespace

XWindow::XWindow() {
  // Xlib's default handler ends the whole program on an X error. The replacement holds for the
  // process, not just for this display.
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(nullptr);
  // Requests to minimise are sent to the root window under this mask; without it
  // saw_minimise_request would get no events.
  if (display_)
    XSelectInput(static_cast<Display*>(display_), DefaultRootWindow(static_cast<Display*>(display_)),
                 SubstructureNotifyMask);
}

XWindow::~XWindow() {
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Looks only at direct children of the root, so a window that a window manager has put inside a
// frame is not found. On success window_ is set for the other methods; on failure it keeps its
// earlier value. A negative pid accepts any owner.
bool XWindow::find(const std::string& title, pid_t pid) {
  auto* d = static_cast<Display*>(display_);
  if (!d) return false;
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, kids[i], &name) && name) {
      const pid_t owner = window_pid(d, kids[i]);
      // The window may belong to a child of the given process: with agent 100 and window process
      // 120, parent_of(120) is 100 and the window matches.
      if (title == name && (pid < 0 || owner == pid || parent_of(owner) == pid)) {
        window_ = kids[i];
        found = true;
      }
      XFree(name);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// IsViewable requires the window and all its ancestors to be mapped; it may still be covered by
// others.
bool XWindow::viewable() const {
  auto* d = static_cast<Display*>(display_);
  XWindowAttributes a{};
  if (!window_ || !XGetWindowAttributes(d, window_, &a)) return false;
  return a.map_state == IsViewable;
}

// Asks the way a window manager's close button does, leaving the program to decide what closing
// means, unlike destroying the window from outside.
void XWindow::send_close_request() const {
  auto* d = static_cast<Display*>(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window_;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(d, window_, False, NoEventMask, &ev);
  XFlush(d);
}

void XWindow::send_key(const char* keysym, bool control) const {
  auto* d = static_cast<Display*>(display_);
  // XTest keys go to whichever window has the focus, so it is set first. X refuses the focus to a
  // window that is not viewable, and the error handler hides that error.
  XSetInputFocus(d, window_, RevertToParent, CurrentTime);
  const KeyCode ctrl = XKeysymToKeycode(d, XK_Control_L);
  const KeyCode key = XKeysymToKeycode(d, XStringToKeysym(keysym));
  // Control is held around the key's press and release, as on a keyboard.
  if (control) XTestFakeKeyEvent(d, ctrl, True, CurrentTime);
  XTestFakeKeyEvent(d, key, True, CurrentTime);
  XTestFakeKeyEvent(d, key, False, CurrentTime);
  if (control) XTestFakeKeyEvent(d, ctrl, False, CurrentTime);
  XFlush(d);
}

// Counts the distinct colours in a sample, which tells a drawn page from a blank one. Returns 0
// when the window is not viewable, since X cannot read the image then.
int XWindow::colours() const {
  auto* d = static_cast<Display*>(display_);
  XWindowAttributes a{};
  if (!window_ || !XGetWindowAttributes(d, window_, &a) || a.map_state != IsViewable) return 0;
  XImage* image = XGetImage(d, window_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  std::set<unsigned long> seen;
  // Every fourth pixel each way is enough: 800 by 600 needs 200 * 150 = 30000 reads. The mask
  // keeps the low 24 bits, so unused high bits do not make equal colours differ.
  for (int y = 0; y < image->height; y += 4)
    for (int x = 0; x < image->width; x += 4)
      seen.insert(XGetPixel(image, x, y) & 0xffffff);
  XDestroyImage(image);
  return static_cast<int>(seen.size());
}

// Reads the queued events without waiting and discards those that do not match. It stops at the
// first request for this window, so each request is reported once; poll it when the request may
// still be on its way.
bool XWindow::saw_minimise_request() {
  auto* d = static_cast<Display*>(display_);
  const Atom change_state = XInternAtom(d, "WM_CHANGE_STATE", False);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == change_state && ev.xclient.window == window_ &&
        ev.xclient.data.l[0] == IconicState)
      return true;
  }
  return false;
}

}  // namespace orvane::testing
