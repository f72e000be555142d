#include "shell/page_source.h"

#include <cstdlib>

#include <gio/gio.h>

namespace orvane::shell {
namespace {

constexpr const char* kResourceRoot = "/ai/orvane/agent/ui/";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The relative file path of a request, or nothing when it is not a plain path inside the root.
std::optional<std::string> relative_path(std::string_view request_path) {
  std::string raw(request_path);
  if (raw.empty() || raw == "/") raw = "/index.html";
  // "%2F" may not smuggle a separator into a segment.
  gchar* decoded = g_uri_unescape_string(raw.c_str(), "/");
  if (!decoded) return std::nullopt;
  std::string path(decoded);
  g_free(decoded);
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.erase(0, 1);
  std::string_view rest(path);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    // Empty segments, "." and "..", and hidden files are never served.
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    if (rest.empty()) return std::nullopt;  // a folder
  }
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  std::string lower(path);
  for (auto& c : lower)
    c = static_cast<char>(g_ascii_tolower(c));
  for (const auto& t : kTypes)
    if (ends_with(lower, t.ext)) return std::string(t.type);
  return "application/octet-stream";
}

PageSource PageSource::compiled_in() {
  return PageSource{};
}

PageSource PageSource::folder(std::string dir) {
  PageSource source;
  source.dir_ = std::move(dir);
  return source;
}

Result<PageSource> PageSource::from_environment() {
  const char* dir = std::getenv(kUiDirVariable);
  if (dir == nullptr || *dir == '\0') return compiled_in();
  if (!g_file_test(dir, G_FILE_TEST_IS_DIR))
    return make_error(std::string(kUiDirVariable) + "=" + dir + " is not a folder");
  return folder(dir);
}

PageSource::Response PageSource::serve(std::string_view request_path) const {
  Response res;
  auto rel = relative_path(request_path);
  if (!rel) {
    res.body = "Not found";
    return res;
  }
  if (dir_) {
    gchar* file = g_build_filename(dir_->c_str(), rel->c_str(), nullptr);
    gchar* contents = nullptr;
    gsize size = 0;
    const bool ok =
        g_file_test(file, G_FILE_TEST_IS_REGULAR) && g_file_get_contents(file, &contents, &size, nullptr);
    g_free(file);
    if (ok) {
      res.body.assign(contents, size);
      res.status = 200;
    }
    g_free(contents);
  } else {
    const std::string resource = kResourceRoot + *rel;
    if (GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
      gsize size = 0;
      const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      res.body.assign(data, size);
      res.status = 200;
      g_bytes_unref(bytes);
    }
  }
  if (res.status == 200)
    res.content_type = content_type_for(*rel);
  else
    res.body = "Not found";
  return res;
}

}  // namespace orvane::shell
