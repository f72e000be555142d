#include "shell/desktop_shell.h"

#include <cstdlib>
#include <string_view>

#include <gtk/gtk.h>

#include "bridge/window_host.h"
#include "core/logging.h"
#include "shell/facilities.h"
#include "shell/links.h"
#include "shell/page_source.h"
#include "shell/tray.h"

namespace orvane::shell {

struct DesktopShell::Impl {
  Manifest manifest;
  ShellOptions options;
  std::shared_ptr<CommandHandler> commands;
  net::any_io_executor executor;
  std::function<void()> on_toggle_pause;

  std::unique_ptr<Tray> tray;
  std::shared_ptr<bridge::WindowHost> window;
  int exit_code = 0;

  Impl(Manifest m, ShellOptions o) : manifest(std::move(m)), options(std::move(o)) {}

  void quit(int code) {
    exit_code = code;
    gtk_main_quit();
  }

  void toggle_pause() {
    // The toggle runs on the runtime, never on the main thread.
    if (!executor || !on_toggle_pause) return;
    net::post(executor, on_toggle_pause);
  }

  Result<void> build_tray();
  void make_window_host();
};

namespace {

// Runs `fn` on the main loop.
void on_main_thread(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
        (*f)();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), nullptr);
}

// A link of the page: checked here, opened by the system browser in GLib's form of it.
void open_link(std::string url, std::function<void(std::optional<std::string>)> done) {
  auto link = web_link(url);
  if (!link) {
    done(
        "openUrl: only https: links with a host and no user name, spaces or control characters can be "
        "opened");
    return;
  }
  on_main_thread([link = std::move(*link), done = std::move(done)]() mutable {
    g_app_info_launch_default_for_uri_async(
        link.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::optional<std::string>)>> done(
              static_cast<std::function<void(std::optional<std::string>)>*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*done)(std::nullopt);
          } else {
            const std::string why = error ? error->message : "cannot open the link";
            log::agent()->warn("Cannot open the link in the browser: {}", why);
            (*done)("openUrl: " + why);
            g_clear_error(&error);
          }
        },
        new std::function<void(std::optional<std::string>)>(std::move(done)));
  });
}

}  // namespace

void DesktopShell::Impl::make_window_host() {
  bridge::WindowOptions wo;
  wo.binary = bridge::find_window_binary();
  if (options.automation) wo.args.push_back("--automation");
  if (options.window_grace) wo.grace = *options.window_grace;
  // An automation session lives in the window process and ends with it: a driven window is kept
  // unless a test asks for its grace period.
  wo.end_when_hidden = !options.automation || options.window_grace.has_value();
  auto quit_hook = [this] { on_main_thread([this] { quit(0); }); };
  window = bridge::WindowHost::create(executor, std::move(wo), commands, open_link, std::move(quit_hook));
}

Result<void> DesktopShell::Impl::build_tray() {
  TrayHandlers handlers;
  handlers.show = [this] { window->show(); };
  handlers.pause = [this] { toggle_pause(); };
  handlers.quit = [this] { quit(0); };
  handlers.host_changed = [this](bool present) { window->set_tray_host(present); };
  // The window process starts while the user looks at the menu, so that "Show Settings" finds its page
  // drawn; unless chosen, it ends after the grace period like a hidden window's.
  handlers.menu_opening = [this] { window->prestart(); };
  auto made = Tray::create(manifest, std::move(handlers));
  if (!made) return made.error();
  tray = std::move(*made);
  return {};
}

DesktopShell::DesktopShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DesktopShell::~DesktopShell() = default;

Result<std::shared_ptr<DesktopShell>> DesktopShell::open(Manifest manifest, ShellOptions options) {
  // The window process serves the page; a page folder it could not use stops the agent here, with
  // the reason.
  auto page = PageSource::from_environment();
  if (!page) return page.error();
  // This process draws nothing with GL (the tray host draws the menu, the window process the page),
  // yet GDK's X11 backend loads the GL driver when it opens the display: with Mesa that is LLVM,
  // about 17 MiB of the hidden agent's memory. Unless the user chose a GL setting, GL is turned off
  // for this process only: the variable goes again once GDK has read it, so the window process, which
  // draws with GL, does not inherit it. No other thread runs yet.
  const bool gl_off = std::getenv("GDK_GL") == nullptr;
  if (gl_off) ::setenv("GDK_GL", "disable", 1);
  const bool display_opened = gtk_init_check(nullptr, nullptr);
  if (gl_off) ::unsetenv("GDK_GL");
  if (!display_opened) {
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
  auto impl = std::make_unique<Impl>(std::move(manifest), std::move(options));
  return std::shared_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

void DesktopShell::emit(const std::string& event, const json& payload) {
  std::string text;
  try {
    text = dump_compact(json::array({event, payload}));
  } catch (const std::exception&) {
    return;  // a failure to emit is passed over
  }
  if (impl_->window) impl_->window->emit(std::move(text));
}

void DesktopShell::serve(std::shared_ptr<CommandHandler> commands, net::any_io_executor executor,
                         std::function<void()> toggle_pause) {
  impl_->commands = std::move(commands);
  impl_->executor = std::move(executor);
  impl_->on_toggle_pause = std::move(toggle_pause);
}

Result<int> DesktopShell::run(const std::function<void()>& setup) {
  register_facilities(impl_->manifest);
  impl_->make_window_host();
  // The setup hook: the tray item first; if it cannot be made, nothing starts.
  if (auto tray = impl_->build_tray(); !tray) return tray.error();
  // The window process starts before the background tasks, so that their first UI events find its
  // page's queue.
  if (impl_->manifest.window("main")->visible) impl_->window->show();
  if (setup) setup();
  gtk_main();
  return impl_->exit_code;
}

}  // namespace orvane::shell
