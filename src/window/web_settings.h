// How the page's WebKit is set up: the web context (website data, sandbox, cache model, our scheme's
// security) and the settings of the view. The agent and bench/bare_webview both use these, so a
// reference measured next to the agent runs the page exactly as the agent does.
#pragma once

#include <optional>
#include <string>

#include <webkit2/webkit2.h>

namespace orvane::shell {

// The scheme the page is served from (origin orvane://localhost).
inline constexpr const char* kPageScheme = "orvane";

// A new web context for the page, before any web process starts: website data (the page's local
// storage) kept under $XDG_DATA_HOME/orvane-agent/webkit and $XDG_CACHE_HOME/orvane-agent/webkit, the
// web process sandboxed where the system allows it, the smallest cache model, and kPageScheme registered
// secure and CORS-enabled. The caller registers the scheme's handler. Returns a new reference.
WebKitWebContext* make_web_context();

// The settings of the page's view: no developer tools, no clipboard access from scripts, no
// accelerated compositing.
void apply_web_settings(WebKitWebView* view);

}  // namespace orvane::shell
