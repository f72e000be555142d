#include "window/web_settings.h"

#include <cerrno>
#include <optional>
#include <string>

#include "core/logging.h"

namespace orvane::shell {
namespace {

// Where Debian's WebKitGTK runs the web process's sandbox from.
constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

// WebKit runs the web process inside bubblewrap when asked to. That needs bwrap and xdg-dbus-proxy where
// WebKit looks for them and a system that lets bwrap make its namespaces (containers often do not; a
// sandbox that cannot start would end every web process at once). Answers why it cannot run here, or
// nothing when it can.
std::optional<std::string> sandbox_unavailable() {
  if (const char* off = g_getenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"); off && *off)
    return std::string("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS is set");
  for (const char* program : {kBubblewrap, kDbusProxy})
    if (!g_file_test(program, G_FILE_TEST_IS_EXECUTABLE)) return std::string(program) + " is not installed";
  // The namespaces WebKit asks bwrap for.
  const char* argv[] = {kBubblewrap,
                        "--die-with-parent",
                        "--unshare-pid",
                        "--unshare-uts",
                        "--unshare-net",
                        "--unshare-ipc",
                        "--ro-bind",
                        "/",
                        "/",
                        "--proc",
                        "/proc",
                        "--dev",
                        "/dev",
                        "true",
                        nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  std::optional<std::string> why;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr,
                    nullptr, &err, &status, &error)) {
    why = std::string("bwrap cannot be started: ") + (error ? error->message : "unknown error");
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string text = err ? g_strstrip(err) : "";
    why = "bwrap cannot make its namespaces here" + (text.empty() ? std::string() : " (" + text + ")");
  }
  g_clear_error(&error);
  g_free(err);
  return why;
}

std::string data_folder(const char* base) {
  gchar* path = g_build_filename(base, "orvane-agent", "webkit", nullptr);
  std::string out(path);
  g_free(path);
  return out;
}

}  // namespace

WebKitWebContext* make_web_context() {
  // Local storage (the wizard's progress) is kept across restarts under the XDG folders.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder(g_get_user_data_dir()).c_str(), "base-cache-directory",
      data_folder(g_get_user_cache_dir()).c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The web process runs the page's scripts: confined where the system allows it, before any starts.
  if (auto why = sandbox_unavailable()) {
    log::agent()->warn("The page's web process runs without a sandbox: {}", *why);
  } else {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    log::agent()->info("The page's web process runs in a sandbox");
  }
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
  return context;
}

void apply_web_settings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // The page is a few cards of text: WebKit's accelerated compositing (software-rendered OpenGL where
  // there is no GPU) keeps a GL context and layer buffers the page has no use for. Without it the web
  // process holds about 50 MiB less anonymous memory, and the window looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace orvane::shell
