#include "shell/tray.h"

#include <string>

#include <gtk/gtk.h>
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "core/logging.h"

namespace orvane::shell {

namespace {
// The tray image as AppIndicator takes it: the path of an image file.
struct TrayImage {
  std::string icon;
};
}  // namespace

struct Tray::Impl {
  TrayHandlers handlers;
  std::string id;
  TrayImage image;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  guint watch = 0;
  guint retry = 0;
  int attempts = 0;
  bool connected = false;
  bool warned = false;

  bool build_indicator();
  void watcher_appeared();

  void set_connected(bool now) {
    if (now == connected) return;
    connected = now;
    if (handlers.host_changed) handlers.host_changed(now);
  }

  void no_host() {
    set_connected(false);
    if (warned) return;
    warned = true;
    log::agent()->warn(
        "No system tray host (StatusNotifierWatcher) is running: closing the window minimises it instead of "
        "hiding it");
  }
};

namespace {

struct MenuEntry {
  const char* id;
  const char* text;
};
constexpr MenuEntry kMenu[] = {{"show", "Show Settings"}, {"pause", "Pause"}, {"quit", "Quit Orvane Agent"}};

void on_activate(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvane-item-id"));
  Tray::handle(static_cast<Tray::Impl*>(data)->handlers, id ? id : "");
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (connected) {
    impl->set_connected(true);
    log::agent()->info("Tray item shown by the system tray host");
  } else {
    impl->no_host();
  }
}

// The host is about to show the menu: it asks the menu's root item to prepare (AboutToShow) or tells it
// that the menu opened (the "opened" event); hosts send one or both.
gboolean on_menu_about_to_show(GObject*, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (impl->handlers.menu_opening) impl->handlers.menu_opening();
  return FALSE;
}

gboolean on_menu_opened(GObject*, gchar*, GVariant*, guint, gpointer data) {
  auto* impl = static_cast<Tray::Impl*>(data);
  if (impl->handlers.menu_opening) impl->handlers.menu_opening();
  return FALSE;  // not handled here: the item's own handling goes on
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<Tray::Impl*>(data)->no_host();
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<Tray::Impl*>(data)->watcher_appeared();
}

// A resource of the bundle written to a file of the runtime folder, for AppIndicator, which takes
// files or icon names only.
Result<std::string> write_resource(const std::string& resource_path, const std::string& folder,
                                   const std::string& file_name) {
  const std::string resource = "/ai/orvane/agent/config/" + resource_path;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return make_error("tray image " + resource_path + " is missing from the executable");
  g_mkdir_with_parents(folder.c_str(), 0700);
  gchar* file = g_build_filename(folder.c_str(), file_name.c_str(), nullptr);
  GError* error = nullptr;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  const bool ok = g_file_set_contents(file, data, static_cast<gssize>(size), &error);
  std::string path(file);
  std::string why = error ? error->message : "";
  g_clear_error(&error);
  g_free(file);
  g_bytes_unref(bytes);
  if (!ok) return make_error("cannot write the tray image: " + why);
  return path;
}

bool has_resource(const std::string& resource_path) {
  const std::string resource = "/ai/orvane/agent/config/" + resource_path;
  return g_resources_get_info(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr);
}

// The tray image. The manifest's image is a template (one colour, tinted by the system); the Linux
// form of that is a symbolic icon ("NAME-symbolic"), which the desktop recolours for its panel. It
// sits beside the manifest's image in the bundle and is handed over as a file named NAME-symbolic.svg
// in the runtime folder (the package also installs it in the hicolor theme).
Result<TrayImage> tray_image(const Manifest& manifest) {
  gchar* runtime = g_build_filename(g_get_user_runtime_dir(), "orvane-agent", nullptr);
  const std::string folder(runtime);
  g_free(runtime);
  const std::string& image = manifest.tray_icon;
  const std::string stem = image.substr(0, image.rfind('.'));
  const std::string symbolic = stem + "-symbolic.svg";
  if (has_resource(symbolic)) {
    const std::string name = manifest.identifier + "-tray-symbolic";
    auto written = write_resource(symbolic, folder + "/icons", name + ".svg");
    if (!written) return written.error();
    return TrayImage{*written};
  }
  gchar* base = g_path_get_basename(image.c_str());
  auto written = write_resource(image, folder, base);
  g_free(base);
  if (!written) return written.error();
  return TrayImage{*written};
}

}  // namespace

bool Tray::Impl::build_indicator() {
  if (indicator) g_object_unref(indicator);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  indicator = app_indicator_new(id.c_str(), image.icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return false;
  app_indicator_set_title(indicator, kTrayTooltip);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), this);
  // The menu's root item on the bus (libdbusmenu's, through AppIndicator's menu server): it hears the
  // host open the menu.
  GObject* server = nullptr;
  g_object_get(indicator, "dbus-menu-server", &server, nullptr);
  if (server) {
    GObject* root = nullptr;
    g_object_get(server, "root-node", &root, nullptr);
    if (root) {
      g_signal_connect(root, "about-to-show", G_CALLBACK(on_menu_about_to_show), this);
      g_signal_connect(root, "event::opened", G_CALLBACK(on_menu_opened), this);
      g_object_unref(root);
    }
    g_object_unref(server);
  }
  return true;
}

// AppIndicator can lose the race between its own bus connection and the host's appearance, and then
// never registers. A host that has not taken the item after a few seconds gets a fresh item.
void Tray::Impl::watcher_appeared() {
  if (retry) g_source_remove(retry);
  retry = g_timeout_add_seconds(
      3,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Tray::Impl*>(data);
        self->retry = 0;
        if (self->connected || self->attempts >= 3) return G_SOURCE_REMOVE;
        ++self->attempts;
        log::agent()->info("The tray host has not shown the tray item; registering it again");
        self->build_indicator();
        self->watcher_appeared();
        return G_SOURCE_REMOVE;
      },
      this);
}

void Tray::handle(const TrayHandlers& handlers, std::string_view id) {
  const std::function<void()>* fn = nullptr;
  if (id == "show") fn = &handlers.show;
  if (id == "pause") fn = &handlers.pause;
  if (id == "quit") fn = &handlers.quit;
  if (fn && *fn) (*fn)();
}

Result<std::unique_ptr<Tray>> Tray::create(const Manifest& manifest, TrayHandlers handlers) {
  auto image = tray_image(manifest);
  if (!image) return image.error();

  auto impl = std::make_unique<Impl>();
  impl->handlers = std::move(handlers);
  impl->menu = gtk_menu_new();
  for (const auto& entry : kMenu) {
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text);
    g_object_set_data(G_OBJECT(item), "orvane-item-id", const_cast<char*>(entry.id));
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), impl.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
  }
  gtk_widget_show_all(impl->menu);
  g_object_ref_sink(impl->menu);

  impl->id = manifest.identifier;
  impl->image = *image;
  if (!impl->build_indicator()) return make_error("the tray item cannot be created");
  // AppIndicator gives no sign when no host exists at all: watch the host's bus name ourselves.
  impl->watch =
      g_bus_watch_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
                       on_watcher_appeared, on_watcher_vanished, impl.get(), nullptr);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  if (impl_->retry) g_source_remove(impl_->retry);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->menu) g_object_unref(impl_->menu);
}

bool Tray::has_host() const {
  return impl_->connected;
}

}  // namespace orvane::shell
