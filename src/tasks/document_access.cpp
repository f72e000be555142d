#include "tasks/document_access.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace orvane::tasks {
namespace {

namespace fs = std::filesystem;

// The real path of `folder`; when it cannot be resolved, the folder as written, tidied lexically.
std::string resolved(const std::string& folder, bool keep_unresolved) {
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (!ec) return real.native();
  if (!keep_unresolved) return {};
  std::string tidy = fs::path(folder).lexically_normal().native();
  while (tidy.size() > 1 && tidy.ends_with('/'))
    tidy.pop_back();
  return tidy;
}

// The part of `path` below `folder`, without the slash between; nothing when `path` is not below it.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
  if (folder.empty()) return std::nullopt;
  if (folder == "/") return path.starts_with('/') ? std::optional(path.substr(1)) : std::nullopt;
  if (path == folder) return std::string_view();
  if (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/')
    return path.substr(folder.size() + 1);
  return std::nullopt;
}

// Folders of the system rather than of documents: the kernel's views of processes and devices
// (/proc, /sys), device nodes and shared memory (/dev), and the run-time state of services and of the
// user's session (/run, and /var/run which leads there: sockets, keys, registry credentials).
constexpr std::string_view kSystemFolders[] = {"/proc", "/sys", "/dev", "/run"};

}  // namespace

DocumentAccess DocumentAccess::from_environment() {
  DocumentAccess access;
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    access.home = home;
  } else {
    std::string buf(16384, '\0');
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
      access.home = found->pw_dir;
  }
  if (const char* roots = std::getenv(kDocumentRootsVariable)) {
    std::string_view rest = roots;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty()) access.roots.emplace_back(entry);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return access;
}

std::optional<std::string> access_refusal(const DocumentAccess& access, std::string_view real_path,
                                          std::string_view shown) {
  for (std::string_view folder : kSystemFolders) {
    if (below(real_path, folder)) return "Access denied: " + std::string(shown) + " is in a system folder";
  }
  if (!access.home.empty()) {
    const std::string home = resolved(access.home, true);
    if (auto inside = below(real_path, home); inside && inside->starts_with('.'))
      return "Access denied: " + std::string(shown) + " is in a hidden folder of the home folder";
  }
  if (access.roots.empty()) return std::nullopt;
  for (const auto& root : access.roots) {
    if (below(real_path, resolved(root, false))) return std::nullopt;
  }
  return "Access denied: " + std::string(shown) + " is outside the allowed folders";
}

}  // namespace orvane::tasks
