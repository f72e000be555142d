// Folder scanner: turns a folder into a flat list of file descriptions (path, name, extension, size,
// MIME type, modification time, SHA-256 of the first 64 KiB). One-shot and synchronous; nothing is
// watched or kept afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/result.h"

namespace orvane::file_watcher {

struct FileEntry {
  std::string file_path;
  std::string file_name;
  std::string file_extension;
  std::uint64_t file_size = 0;
  std::string mime_type;
  std::optional<std::string> file_modified_at;
  std::optional<std::string> content_hash;

  bool operator==(const FileEntry&) const = default;
};

// Paths whose text matches one of these are left out of a scan. "*x" matches a path ending in x;
// anything else matches when it occurs anywhere in the path text.
inline constexpr std::array<std::string_view, 15> kDefaultIgnorePatterns = {
    "*.tmp",  "*.swp", "*.lock", "*.log", "node_modules", ".git",  "__pycache__", ".DS_Store",
    "target", "dist",  "build",  ".next", "*.pyc",        "*.pyo", "*.class"};

// Only the first block of a file is hashed, with one read of at most this many bytes.
inline constexpr std::size_t kHashBlockSize = 65'536;

// Depth-first walk: appends every non-directory entry below `dir` (directory links followed) in the
// order the system lists them. Returns the first listing error. A directory that the walk has
// already entered (same device and inode, reached again through a link) is not entered again, so
// link cycles end and each folder is walked once.
Result<void> walk_recursive(const std::filesystem::path& dir, std::vector<std::filesystem::path>& files);

// Scans `path` with the default ignore patterns plus `extra_patterns`. Never fails: a missing root,
// a root that is not a folder (a path with a NUL byte names none), or any listing error below it
// gives an empty list.
std::vector<FileEntry> scan_directory(const std::string& path,
                                      const std::vector<std::string>& extra_patterns = {});

// One entry as a JSON object with its seven keys (ascending order; absent optionals are null).
json to_json(const FileEntry& entry);

// Pieces of the scan, exposed for tests.
std::string extension_of(std::string_view file_name);  // "" for ".env", "gz" for "a.tar.gz"
std::string mime_type_for(std::string_view extension);
bool is_ignored(std::string_view path_text, const std::vector<std::string>& extra_patterns);
// RFC 3339 in UTC with "+00:00"; 3, 6 or 9 fraction digits as needed, none when zero.
std::string format_rfc3339_utc(std::timespec t);

}  // namespace orvane::file_watcher
