#include "shell/page_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <gio/gio.h>

#include "core/logging.h"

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

// The path with every symbolic link and "." or ".." resolved; nothing when it does not exist.
std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Why a file or folder of the page could be changed by someone other than the agent's user or root,
// empty when it cannot: whoever can change the page decides what it does with the agent's commands.
std::string unsafe_because(const struct stat& st) {
  const uid_t self = ::geteuid();
  if (st.st_uid != self && st.st_uid != 0) return "belongs to another user";
  if ((st.st_mode & S_IWOTH) != 0) return "can be written by every user";
  if ((st.st_mode & S_IWGRP) != 0) return "can be written by its group";
  return {};
}

// The same for a folder given by its path; a folder that cannot be looked at counts as unsafe.
std::string unsafe_folder_because(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "is not a folder";
  return unsafe_because(st);
}

// The first folder on the way from `root` (which ends with '/') to the file `rel` inside it that is
// unsafe, with why, or nothing. Both ways count: the folders named in `rel` (links followed), in
// which the names of the path are looked up, and the folders of the file's real path `real`.
std::optional<std::string> unsafe_folder_on_the_way(const std::string& root, const std::string& rel,
                                                    const std::string& real) {
  std::vector<std::string> folders{root.substr(0, root.size() - 1)};
  for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
    folders.push_back(root + rel.substr(0, slash));
  for (auto slash = real.find('/', root.size()); slash != std::string::npos;
       slash = real.find('/', slash + 1))
    folders.push_back(real.substr(0, slash));
  for (const auto& folder : folders) {
    if (auto why = unsafe_folder_because(folder); !why.empty()) return folder + " " + why;
  }
  return std::nullopt;
}

// The whole content of a regular file, opened by its resolved path; nothing for anything else. A
// file that someone other than the agent's user or root can change gives `refused` instead.
std::optional<std::string> read_regular_file(const std::string& path, std::string& refused) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (refused = unsafe_because(st)).empty()) {
    std::string body;
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      body.append(buf, static_cast<std::size_t>(n));
    if (n == 0) out = std::move(body);
  }
  ::close(fd);
  return out;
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
  source.dir_ = real_path(dir).value_or(std::move(dir));
  return source;
}

Result<PageSource> PageSource::from_environment() {
  const char* dir = std::getenv(kUiDirVariable);
  if (dir == nullptr || *dir == '\0') return compiled_in();
  const std::string setting = std::string(kUiDirVariable) + "=" + dir;
  auto real = real_path(dir);
  struct stat st {};
  if (!real || ::stat(real->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return make_error(setting + " is not a folder");
  // Whoever can change the folder decides what the page does with the agent's commands.
  const std::string why = unsafe_because(st);
  if (why == "belongs to another user") return make_error(setting + " " + why + "; use a folder of your own");
  if (!why.empty())
    return make_error(setting + " " + why + "; make it writable by its owner only (chmod go-w)");
  return folder(*real);
}

namespace {

// A file of the page compiled into the executable, when there is one.
bool serve_bundled(const std::string& rel, PageSource::Response& res) {
  const std::string resource = kResourceRoot + rel;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return false;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  res.body.assign(data, size);
  res.status = 200;
  g_bytes_unref(bytes);
  return true;
}

// Written by the build (its default server URL); a page folder does not need a copy of its own.
constexpr std::string_view kBuildSettings = "build-settings.js";

}  // namespace

PageSource::Response PageSource::serve(std::string_view request_path) const {
  Response res;
  auto rel = relative_path(request_path);
  if (!rel) {
    res.body = "Not found";
    return res;
  }
  if (dir_) {
    // Only files whose resolved path stays inside the folder: a link may not lead out of it.
    const std::string root = dir_->back() == '/' ? *dir_ : *dir_ + "/";
    auto real = real_path(root + *rel);
    if (!real && *rel == kBuildSettings) {
      serve_bundled(*rel, res);
    } else if (real && real->size() > root.size() && real->compare(0, root.size(), root) == 0) {
      // The file and every folder that leads to it, by the path asked for and by the real path, may
      // be changed by no one but the agent's user or root.
      std::optional<std::string> refused = unsafe_folder_on_the_way(root, *rel, *real);
      std::string file_refused;
      if (!refused) {
        if (auto body = read_regular_file(*real, file_refused)) {
          res.body = std::move(*body);
          res.status = 200;
        } else if (!file_refused.empty()) {
          refused = *real + " " + file_refused;
        }
      }
      if (refused) {
        log::agent()->warn("Page file {} refused: {}", log::outside(*rel), log::outside(*refused));
        res.status = 403;
      }
    }
  } else {
    serve_bundled(*rel, res);
  }
  if (res.status == 200)
    res.content_type = content_type_for(*rel);
  else
    res.body = res.status == 403 ? "Forbidden" : "Not found";
  return res;
}

}  // namespace orvane::shell
