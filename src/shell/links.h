// Which URLs the shell lets through: the page's own origin for navigation and the bridge, and web links
// for the system browser. GLib only; no toolkit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::shell {

// The one origin the page is served from and the bridge answers.
inline constexpr const char* kPageOrigin = "orvane://localhost";

// True when the URL's origin is exactly the page's: scheme "orvane", host "localhost", no port and
// no user name.
bool is_page_url(std::string_view url);

// A link the system browser may open: an absolute https: URL with a host, without user name, spaces or
// control characters. Answers the form to launch, as GLib reads it (default port and dot segments
// removed, characters outside a URL percent-encoded, international host names in their ASCII form),
// or nothing when the link is refused.
std::optional<std::string> web_link(std::string_view url);

}  // namespace orvane::shell
