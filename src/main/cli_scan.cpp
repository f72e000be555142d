// `orvane-agent scan PATH`: the scan_folder result as one line of JSON.
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <exception>
#include <iostream>
#include <optional>

#include "core/json_util.h"
#include "core/os_error.h"
#include "file_watcher/scanner.h"
#include "main/cli_commands.h"

namespace orvane::cli {
namespace {

awaitable<void> scan_into(std::string path, std::optional<Result<json>>* out) {
  out->emplace(co_await file_watcher::scan_folder(std::move(path)));
}

}  // namespace

int scan(const std::string& path) {
  // The page's scan_folder answers an empty list for a root it cannot walk; a person at a terminal
  // is told why instead.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    std::cerr << "Cannot scan " << path << ": " << os_error_text(err) << '\n';
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::cerr << "Cannot scan " << path << ": not a folder\n";
    return 1;
  }
  net::io_context ctx;
  std::optional<Result<json>> out;
  net::co_spawn(ctx, scan_into(path, &out), [&out](const std::exception_ptr& e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out.emplace(make_error(ex.what()));
    }
  });
  ctx.run();
  if (!out || !out->ok()) {
    std::cerr << (out ? out->error_text() : std::string("scan failed")) << '\n';
    return 1;
  }
  std::cout << dump_compact(out->value()) << '\n';
  return 0;
}

}  // namespace orvane::cli
