// The folder scanner's rules for one file: the ignore patterns on the path text, the extension and
// MIME type from the name, the path and name as UTF-8 text, and the modification time's text.
// Input: line 1 the file name (any bytes but '/' and NUL), the following lines extra ignore patterns.
// The name is also created as a real file in a folder of this run's own and scanned, so the rules
// are checked on the same path as a real scan.
//
// Checks: the extension is the text after the name's last dot (none for a leading dot only) and the
// MIME type depends on it alone, case aside; the scan lists the file exactly when the path is not
// ignored, under the name's UTF-8 text; time texts have the RFC 3339 shape.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "file_watcher/scanner.h"
#include "fuzz/fuzz_support.h"

namespace orvane::fuzz {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    char tmpl[] = "/tmp/orvane-fuzz-scan-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp failed");
    path = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

const Folder& folder() {
  static const Folder f;
  return f;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_time_text(std::timespec t) {
  const std::string text = file_watcher::format_rfc3339_utc(t);
  check(text.size() >= 25 && text.ends_with("+00:00"), "time text has the wrong shape", text);
  const std::size_t t_at = text.find('T');
  check(
      t_at != std::string::npos && text.compare(t_at + 3, 1, ":") == 0 && text.compare(t_at + 6, 1, ":") == 0,
      "time text has the wrong shape", text);
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  orvane::fuzz::folder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  namespace fw = orvane::file_watcher;
  std::string_view rest = as_text(data, size);
  const std::string name(take_line(rest));
  std::vector<std::string> patterns;
  while (!rest.empty())
    patterns.emplace_back(take_line(rest));

  // The rules on the name as given (any bytes).
  const std::string ext = fw::extension_of(name);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    check(ext.empty(), "extension without a dot after the start");
  else
    check(ext == name.substr(dot + 1), "extension is not the text after the last dot");
  const std::string mime = fw::mime_type_for(ext);
  check(mime == fw::mime_type_for(lower(ext)), "MIME type depends on case");
  (void)fw::is_ignored(name, patterns);

  // Times from the input's first bytes, as stat could give them (nanoseconds below one second).
  if (size >= sizeof(std::int64_t) + sizeof(std::int32_t)) {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
    std::memcpy(&secs, data, sizeof secs);
    std::memcpy(&nanos, data + sizeof secs, sizeof nanos);
    check_time_text(std::timespec{static_cast<std::time_t>(secs), static_cast<long>(nanos % 1'000'000'000u)});
  }

  // The same rules through a real scan of one file of that name.
  if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return 0;
  const std::string dir = folder().path;
  const std::string path = dir + "/" + name;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  (void)!::write(fd, name.data(), name.size());
  ::close(fd);
  const auto entries = fw::scan_directory(dir, patterns);
  ::unlink(path.c_str());

  const std::string path_text = decode_utf8_lossy(path);
  const bool ignored = fw::is_ignored(path_text, patterns);
  if (ignored) {
    check(entries.empty(), "an ignored file was listed", path_text);
    return 0;
  }
  check(entries.size() == 1, "the file was not listed once", path_text);
  const fw::FileEntry& e = entries[0];
  check(e.file_path == path_text && e.file_name == decode_utf8_lossy(name), "path or name differs",
        path_text);
  check(is_valid_utf8(e.file_path) && is_valid_utf8(e.file_name) && is_valid_utf8(e.file_extension),
        "texts are not UTF-8");
  check(e.file_extension == fw::extension_of(e.file_name), "extension not from the name");
  check(e.mime_type == fw::mime_type_for(e.file_extension), "MIME type not from the extension");
  check(e.file_size == name.size() && e.content_hash.has_value(), "size or hash wrong");
  (void)dump_compact(fw::to_json(e));
  return 0;
}
