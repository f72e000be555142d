/*
 * Gives the doctor's checks their common ground: findings built against the table in checks(),
 * programs run under a time limit, and small readings of output and environment. make() is where
 * that table decides how serious a problem is, so a check may report a plain fail and leave the
 * rest to it. Nothing here keeps state between calls.
 */
#include "doctor/check_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include <spdlog/fmt/fmt.h>

namespace orvane::doctor {
namespace {

namespace fs = std::filesystem;

// The pointer leads into the static list behind checks(), so it stays valid after the return.
const CheckInfo* info_of(const std::string& name) {
  for (const auto& c : checks()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

}  // namespace

Finding make(const std::string& name, Status status, std::string detail, std::string fix) {
  const CheckInfo* info = info_of(name);
  Finding f;
  f.name = name;
  f.label = info != nullptr ? info->label : name;
  f.required = info != nullptr && info->required;
  // `required` must be set by now: a fail of tesseract, which is not required, becomes warn, while
  // a fail of tcp stays. A name missing from checks() counts as not required.
  f.status = status == Status::fail && !f.required ? Status::warn : status;
  f.detail = std::move(detail);
  f.fix = std::move(fix);
  return f;
}

std::string seconds_text(milliseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

ProgramRun run_program(const std::string& program, std::vector<std::string> args, milliseconds limit) {
  auto run = std::make_shared<ProgramRun>();
  net::io_context io;
  net::co_spawn(io, run_process(program, std::move(args)),
                [run](std::exception_ptr e, Result<ProcessOutput> r) {
                  // Reached only when the work ends within the limit; otherwise the returned copy
                  // keeps its defaults, with `finished` false.
                  run->finished = true;
                  if (e) {
                    run->error = "could not be run";
                  } else if (!r) {
                    run->error = r.error_text();
                  } else {
                    run->started = true;
                    run->output = std::move(r.value());
                  }
                });
  // Blocks the calling thread, but returns early once the work is done.
  io.run_for(limit);
  return *run;
}

std::string first_line(std::string_view text) {
  const auto start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return {};
  text.remove_prefix(start);
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string last_line(std::string_view text) {
  const auto end = text.find_last_not_of(" \t\r\n");
  if (end == std::string_view::npos) return {};
  // "a\nb\n\n" is cut to "a\nb", which then gives "b"; without this cut the closing line end would
  // give an empty line.
  text = text.substr(0, end + 1);
  const auto nl = text.find_last_of("\r\n");
  return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

std::optional<std::string> session_bus_address() {
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS")) return address;
  if (auto runtime = env("XDG_RUNTIME_DIR")) {
    const fs::path socket = fs::path(*runtime) / "bus";
    std::error_code ec;
    // With the error code, a path that cannot be examined counts as absent instead of throwing.
    if (fs::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return std::nullopt;
}

bool desktop_session() {
  return env("DISPLAY") || env("WAYLAND_DISPLAY");
}

}  // namespace orvane::doctor
