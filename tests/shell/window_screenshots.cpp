// Screenshots of the agent's own window: each wizard step and both tabs of the main window, taken
// through WebKitWebDriver while the wizard is completed as in the window test. The agent probes this
// machine's hardware for real; the Orvane cloud and the Ollama server are the loopback fakes, served in
// a network namespace of this process's own (the fake Ollama on the port the agent looks at).
//
// Usage: window_screenshots AGENT OUTPUT_DIR, inside a display and a session bus with an unlocked
// keyring (scripts/screenshots.sh sets that up).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <gtk/gtk.h>

#include "fakes/fake_cloud.h"
#include "fakes/fake_ollama.h"
#include "fakes/private_network.h"
#include "gui_support.h"
#include "wizard_flow.h"

namespace fs = std::filesystem;
using namespace orvane::testing;

namespace {

// The window's pixels as the display holds them. The driver's own screenshot waits for a snapshot of
// the page that WebKit does not deliver while accelerated compositing is off (as the agent runs it),
// so the picture is taken from the X display: the page fills the window, which has no decorations
// under Xvfb without a window manager.
std::string grab_window(WebDriver& wd) {
  orvane::json r =
      wd.execute("return [window.screenX, window.screenY, window.innerWidth, window.innerHeight];");
  if (!r.is_array() || r.size() != 4) return {};
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), r[0].get<int>(),
                                               r[1].get<int>(), r[2].get<int>(), r[3].get<int>());
  if (shot == nullptr) return {};
  gchar* png = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(shot, &png, &size, "png", nullptr, nullptr)) out.assign(png, size);
  g_free(png);
  g_object_unref(shot);
  return out;
}

bool shoot(WebDriver& wd, const fs::path& dir, const std::string& name) {
  // No focus ring or caret in the picture, and the page painted as it stands now: two frames after
  // the last change.
  wd.execute_async(R"(
    const done = arguments[arguments.length - 1];
    if (document.activeElement) document.activeElement.blur();
    requestAnimationFrame(() => requestAnimationFrame(() => done(null)));)");
  const std::string png = grab_window(wd);
  if (png.size() < 8 || png.compare(1, 3, "PNG") != 0) {
    std::cerr << "window_screenshots: no picture of " << name << "\n";
    return false;
  }
  std::ofstream(dir / (name + ".png"), std::ios::binary) << png;
  std::cout << (dir / (name + ".png")).string() << "\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: window_screenshots AGENT OUTPUT_DIR\n";
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "window_screenshots: cannot open the display\n";
    return 1;
  }
  std::string why;
  if (!enter_private_network(why)) {
    std::cerr << "window_screenshots: " << why << "\n";
    return 1;
  }
  const std::string agent = fs::absolute(argv[1]).string();
  const fs::path out = fs::absolute(argv[2]);
  fs::create_directories(out);

  // A first start: fresh data, config and cache folders, and no token in the keyring.
  TempDir home;
  for (const char* sub : {"data", "config", "cache", "bin"})
    fs::create_directories(fs::path(home.path()) / sub);
  ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  // (secret-tool's status says whether there was one to clear.)
  [[maybe_unused]] const int cleared =
      std::system("secret-tool clear service orvane-agent account device_token");
  // `ollama --version` answers as the installed program does; the server is the fake.
  const std::string stub = home.path() + "/bin/ollama";
  std::ofstream(stub) << "#!/bin/sh\n[ \"$1\" = --version ] && echo 'ollama version is 0.5.7'\n";
  fs::permissions(stub, fs::perms::owner_all);
  ::setenv("PATH", (home.path() + "/bin:" + std::getenv("PATH")).c_str(), 1);

  FakeCloud cloud;
  FakeOllama ollama(11434);
  ollama.set_models({{"llama3.2:latest", 2019393189}});
  WebDriver wd;
  if (!wd.start_session(agent, {"--automation", "--server-url", "https://api.orvane.ai"})) {
    std::cerr << "window_screenshots: " << wd.last_error << "\n";
    return 1;
  }
  bool ok = true;
  WizardInput input{cloud.server_url(), "eyJhbGciOiJIUzI1NiJ9.device",
                    [&](const std::string& screen) { ok = shoot(wd, out, screen) && ok; }};
  const WizardOutcome run = complete_wizard(wd, input);
  if (!run.failure.empty()) {
    std::cerr << "window_screenshots: " << run.failure << "\n";
    return 1;
  }

  // The Status tab once every card has its data; then the Settings tab with Ollama's state.
  if (!wait_for_text(wd, "GPU Details") || !wait_for_text(wd, run.models[0]) ||
      !wait_for_text(wd, "Connected to cloud")) {
    std::cerr << "window_screenshots: the Status tab never filled:\n" << page_text(wd) << "\n";
    return 1;
  }
  ok = shoot(wd, out, "main-status") && ok;
  if (!press(wd, "Settings") || !wait_for_text(wd, "Recommended for your hardware") ||
      !wait_for_text(wd, "Running")) {
    std::cerr << "window_screenshots: the Settings tab never filled:\n" << page_text(wd) << "\n";
    return 1;
  }
  ok = shoot(wd, out, "main-settings") && ok;
  return ok ? 0 : 1;
}
