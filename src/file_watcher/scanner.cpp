/*
 * Lists the files below a folder and describes each regular one that is not ignored, with its
 * size, type, time and a hash of its first block. scan_directory first collects all paths on one
 * thread with walk_recursive, then lets several threads describe them, and finally drops the paths
 * that gave no entry. Links are followed, and a set of the directories already entered keeps the
 * walk finite. The threads share the path list, a counter that hands out work and one result slot
 * per path. Small text helpers supply the extension, MIME type, ignore test and timestamp.
 */
#include "file_watcher/scanner.h"

#include "core/utf8.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/os_error.h"

namespace orvane::file_watcher {
namespace fs = std::filesystem;

namespace {

// Identifies a directory independently of the path that led to it. Both fields are needed, because
// inode numbers are unique only within one file system.
struct DirKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirKey&) const = default;
};
struct DirKeyHash {
  std::size_t operator()(const DirKey& k) const {
    // The multiplication may wrap, which is harmless for unsigned values. Keys with the same hash
    // are still told apart by operator==.
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.ino) * 1'000'003u ^ k.dev);
  }
};
using Visited = std::unordered_set<DirKey, DirKeyHash>;

// Whether `p` is a directory after following links; fills `key` when it is.
bool directory_key(const fs::path& p, DirKey& key) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  key = DirKey{st.st_dev, st.st_ino};
  return true;
}

// Recurses depth first and appends to files as it goes. An error in any folder ends the whole
// walk, with the paths found so far left in files. Each level keeps its folder open while its
// subfolders are walked.
Result<void> walk_into(const fs::path& dir, std::vector<fs::path>& files, Visited& seen) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return make_error("cannot list " + dir.string() + ": " + os_error_text(err), err);
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // must be cleared before each call, since the stat calls and the recursion in between can set
    // it.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) {
        const int err = errno;
        return make_error("cannot read an entry of " + dir.string() + ": " + os_error_text(err), err);
      }
      return {};
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    fs::path p = dir / name;
    // Entries whose type the listing already gives as "not a directory and not a link" need no stat.
    const bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_LNK || e->d_type == DT_UNKNOWN;
    DirKey key{};
    if (maybe_dir && directory_key(p, key)) {
      if (!seen.insert(key).second) continue;  // entered before: a link cycle or a second link
      if (auto r = walk_into(p, files, seen); !r) return r;
    } else {
      // Whatever is not a directory lands here, including sockets and dangling links; describe
      // filters them out later.
      files.push_back(std::move(p));
    }
  }
}

const EVP_MD* sha256() {
  // Fetched once on first use and then shared by the scanning threads; the language makes this
  // initialisation thread-safe.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// Hashes what one read of at most kHashBlockSize bytes returns, so buf must be at least that
// large. Files that differ only beyond that block get the same hash, and an empty file gets the
// hash of zero bytes, not nullopt.
std::optional<std::string> hash_first_block(const char* path, unsigned char* buf) {
  // O_NONBLOCK keeps open from hanging if the path has become a FIFO since it was examined.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  const ssize_t n = ::read(fd, buf, kHashBlockSize);
  ::close(fd);
  if (n < 0) return std::nullopt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(buf, static_cast<std::size_t>(n), md, &len, sha256(), nullptr) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(2 * len, '0');
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of the byte comes first: 0xA7 becomes "a7".
    hex[2 * i] = kHex[md[i] >> 4];
    hex[2 * i + 1] = kHex[md[i] & 0xF];
  }
  return hex;
}

// The entry of one walked path, or nothing when it is ignored, has no metadata or is not a regular file.
std::optional<FileEntry> describe(const fs::path& p, const std::vector<std::string>& extra,
                                  unsigned char* buf) {
  // The decoded text serves for matching and output only. The system calls below use the original
  // path, because lossy decoding may have changed bytes of the name.
  std::string text = decode_utf8_lossy(p.native());
  if (is_ignored(text, extra)) return std::nullopt;
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileEntry e;
  e.file_name = decode_utf8_lossy(p.filename().native());
  e.file_extension = extension_of(e.file_name);
  e.mime_type = mime_type_for(e.file_extension);
  e.file_size = static_cast<std::uint64_t>(st.st_size);
  e.file_modified_at = format_rfc3339_utc(st.st_mtim);
  // A file that cannot be read still gets an entry, just without a hash.
  e.content_hash = hash_first_block(p.c_str(), buf);
  e.file_path = std::move(text);
  return e;
}

// Below this many files the scan runs on the calling thread alone.
constexpr std::size_t kParallelFrom = 256;
// Threads claim paths in blocks of this size, which keeps them from contending for the counter at
// every file.
constexpr std::size_t kChunk = 64;

}  // namespace

Result<void> walk_recursive(const fs::path& dir, std::vector<fs::path>& files) {
  // The system would read the path only up to a NUL byte: another folder than the one named.
  if (dir.native().find('\0') != std::string::npos) return {};
  // A path that is not a directory is not an error: it gives success and no files. The root's key
  // goes into the set first, so a link back to it is not entered.
  DirKey root{};
  if (!directory_key(dir, root)) return {};
  Visited seen{root};
  return walk_into(dir, files, seen);
}

std::vector<FileEntry> scan_directory(const std::string& path,
                                      const std::vector<std::string>& extra_patterns) {
  // The set removes duplicate patterns, so no path is tested twice against the same one.
  const std::set<std::string> unique(extra_patterns.begin(), extra_patterns.end());
  const std::vector<std::string> extra(unique.begin(), unique.end());

  std::vector<fs::path> paths;
  // A failed walk gives an empty list, which the caller cannot tell from an empty folder.
  if (!walk_recursive(fs::path(path), paths)) return {};

  // Files are described in parallel but stored by walk index, so the order is the walk's.
  std::vector<std::optional<FileEntry>> slots(paths.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    auto buf = std::make_unique<unsigned char[]>(kHashBlockSize);
    for (;;) {
      // fetch_add gives each block to exactly one thread, so the slots need no lock. With 300
      // paths the blocks start at 0, 64, 128, 192 and 256, the last one ends at 300, and a later
      // claim of 320 ends the thread.
      const std::size_t begin = next.fetch_add(kChunk);
      if (begin >= paths.size()) return;
      const std::size_t end = std::min(paths.size(), begin + kChunk);
      for (std::size_t i = begin; i < end; ++i)
        slots[i] = describe(paths[i], extra, buf.get());
    }
  };
  unsigned helpers = 0;
  // hardware_concurrency may return 0, which max turns into 1 and thus no helpers. Two cores give
  // one helper, and eight give three, so at most four threads work, counting this one.
  if (paths.size() >= kParallelFrom)
    helpers = std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: this thread does the rest
    }
  }
  work();
  // All helpers must have ended before the slots are read, and before paths, slots and next go out
  // of scope.
  for (auto& t : threads)
    t.join();

  std::vector<FileEntry> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

json to_json(const FileEntry& e) {
  json j = json::object();
  j["file_path"] = e.file_path;
  j["file_name"] = e.file_name;
  j["file_extension"] = e.file_extension;
  j["file_size"] = e.file_size;
  j["mime_type"] = e.mime_type;
  // Missing values are written as null, so the object has the same keys for every entry.
  j["file_modified_at"] = e.file_modified_at ? json(*e.file_modified_at) : json(nullptr);
  j["content_hash"] = e.content_hash ? json(*e.content_hash) : json(nullptr);
  return j;
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at the start marks a hidden file, not an extension: ".bashrc" gives "", while "a.tar.gz"
  // gives "gz". A name that ends in a dot also gives "".
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// Lowers ASCII letters only, so the result does not depend on the locale: "PDF" finds "pdf". The
// extension comes without its dot, and one that is not in the table, or is empty, gives
// application/octet-stream.
std::string mime_type_for(std::string_view extension) {
  std::string ext(extension);
  for (auto& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  struct Row {
    std::string_view ext, mime;
  };
  static constexpr Row kTable[] = {
      {"pdf", "application/pdf"},
      {"doc", "application/msword"},
      {"docx", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.ms-powerpoint"},
      {"txt", "text/plain"},
      {"md", "text/plain"},
      {"csv", "text/plain"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"py", "text/x-source-code"},
      {"js", "text/x-source-code"},
      {"ts", "text/x-source-code"},
      {"rs", "text/x-source-code"},
      {"go", "text/x-source-code"},
      {"java", "text/x-source-code"},
      {"c", "text/x-source-code"},
      {"cpp", "text/x-source-code"},
  };
  for (const auto& row : kTable) {
    if (row.ext == ext) return std::string(row.mime);
  }
  return "application/octet-stream";
}

namespace {
// Only a leading star is special: "*.tmp" matches texts ending in ".tmp", while any other pattern
// is searched for literally anywhere in the text. Both "*" and an empty pattern match everything.
bool pattern_matches(std::string_view text, std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '*') return text.ends_with(pattern.substr(1));
  return text.find(pattern) != std::string_view::npos;
}
}  // namespace

// describe passes the whole path, so a pattern without a star can also match a folder name, even
// one above the scanned folder.
bool is_ignored(std::string_view text, const std::vector<std::string>& extra_patterns) {
  for (const auto p : kDefaultIgnorePatterns) {
    if (pattern_matches(text, p)) return true;
  }
  for (const auto& p : extra_patterns) {
    if (pattern_matches(text, p)) return true;
  }
  return false;
}

std::string format_rfc3339_utc(std::timespec t) {
  // Days since 1970-01-01 to a civil date (proleptic Gregorian), valid for negative days too.
  std::int64_t secs = t.tv_sec;
  std::int64_t days = secs / 86'400;
  std::int64_t rem = secs % 86'400;
  // Division truncates toward zero, so times before 1970 need a correction. For -1 s, days is 0
  // and rem is -1; they become -1 and 86,399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86'400;
    --days;
  }
  // Moves day zero to 0000-03-01. With years that start in March, the leap day is the last day of
  // a year and does not disturb the month arithmetic.
  const std::int64_t z = days + 719'468;
  // An era is 400 years or 146,097 days, after which the calendar repeats. The adjustment for
  // negative z makes the division round down, so doe stays within 0 to 146,096.
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  // For 1970-01-01, z is 719,468, era 4 and doe 135,080, which gives yoe 369 and doy 306. Then mp
  // is 10, counted from March as 0, so d is 1, m is 1 and y is 369 + 1600 + 1 = 1970.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year that began in the previous calendar year,
  // hence the added one.
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);

  char buf[64];
  int n =
      std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(y),
                    static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(rem / 3600),
                    static_cast<long long>(rem / 60 % 60), static_cast<long long>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  const long ns = t.tv_nsec;
  if (ns != 0) {
    // Uses the shortest of 3, 6 or 9 digits that loses nothing: 500,000,000 ns gives ".500",
    // 120,000 gives ".000120" and 1,500 gives ".000001500". Whole seconds get no fraction, so the
    // length of the result varies.
    if (ns % 1'000'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03ld", ns / 1'000'000);
    } else if (ns % 1'000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06ld", ns / 1'000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09ld", ns);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace orvane::file_watcher
