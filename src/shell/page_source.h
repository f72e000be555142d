// Where the page's files come from: the copy compiled into the executable, or a folder on disk when
// ORVANE_UI_DIR names one (so the page can be edited without a rebuild).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace orvane::shell {

inline constexpr const char* kUiDirVariable = "ORVANE_UI_DIR";

// The Content-Type of a page file by its name.
std::string content_type_for(std::string_view path);

class PageSource {
 public:
  struct Response {
    int status = 404;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
  };

  static PageSource compiled_in();
  static PageSource folder(std::string dir);
  // ORVANE_UI_DIR when set, else the compiled-in page. The folder must belong to the agent's user or
  // root and be writable by its owner only (not by its group or others); any other folder is an error
  // that names the reason.
  static Result<PageSource> from_environment();

  // The file at a request path ("/index.html"; "/" is "/index.html"). Paths that leave the page's
  // root, hidden files, unknown files and anything but a regular file whose real path (links
  // resolved) lies inside the folder answer 404. A file of the folder that someone other than the
  // agent's user or root could change answers 403 (logged with the reason): the file itself, or any
  // folder from the root to it, by the path asked for or by its real path, that belongs to another
  // user or is writable by its group or others.
  Response serve(std::string_view request_path) const;

  const std::optional<std::string>& dir() const { return dir_; }

 private:
  std::optional<std::string> dir_;
};

}  // namespace orvane::shell
