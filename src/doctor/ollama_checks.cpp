/*
 * Finds out whether Ollama is installed, whether its server answers, which models it has and how
 * much disk space is left for them. Gathering and judging are separate: ollama_program and
 * ask_ollama do the slow work and return plain results, and ollama_findings turns these into
 * findings without running or asking anything about the server itself. An empty optional passed to
 * ollama_findings means that the result did not arrive in time. disk_finding stands apart and
 * measures the file system under the folder that models_folder picks.
 */
#include <sys/statvfs.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <system_error>

#include <spdlog/fmt/fmt.h>

#include "core/logging.h"
#include "doctor/checks.h"
#include "hardware/hardware.h"
#include "ollama/client.h"
#include "ollama/control.h"

namespace orvane::doctor {
namespace {

namespace fs = std::filesystem;

constexpr double kLowDiskGiB = 10.0;

// ", run by root" for the owners of the sockets listening on Ollama's port. The system user ollama
// is allowed, but the headless service cannot see it: its user namespace shows it as nobody.
std::string owners_text(const std::vector<std::uint32_t>& owners) {
  // With no known owner the text is empty, so the caller can append it to its sentence
  // unconditionally.
  if (owners.empty()) return {};
  std::string out = ", run by ";
  bool hidden_from_service = false;
  const auto& rules = ollama::owner::current_rules();
  for (std::size_t i = 0; i < owners.size(); ++i) {
    out += (i == 0 ? "" : " and ") + (owners[i] == 0
                                          ? std::string("root")
                                          : ollama::owner::user_text(owners[i], ollama::owner::user_name_of));
    // Root and the service's own user do not set this flag. One other owner among several is
    // enough to add the note below.
    hidden_from_service |= owners[i] != 0 && owners[i] != rules.self;
  }
  if (hidden_from_service)
    out +=
        " (the headless service runs with PrivateUsers=yes and cannot see that user: it will not use this "
        "server)";
  return out;
}

std::string ollama_fix(bool installed) {
  return installed ? "start it: orvane-agent ollama start (or: ollama serve)"
                   : "install it: orvane-agent ollama install, then start it: orvane-agent ollama start";
}

// Where Ollama keeps its models: OLLAMA_MODELS, else ~/.ollama/models, else the folder of the system
// service that Ollama's Linux installer sets up.
fs::path models_folder() {
  if (auto dir = env("OLLAMA_MODELS")) return *dir;
  std::error_code ec;
  const fs::path home = env("HOME").value_or("/");
  const fs::path mine = home / ".ollama" / "models";
  const fs::path service = "/usr/share/ollama/.ollama/models";
  // The system service's folder is chosen only when it exists and the user's own does not. When
  // neither exists, the user's own path is returned, so the result may name a folder that is not
  // there yet.
  if (!fs::exists(mine, ec) && fs::exists(service, ec)) return service;
  return mine;
}

}  // namespace

// Runs a private event loop on the calling thread and blocks until the questions are answered or
// the time is up. What was learnt before the time ran out is kept: running may be true while
// models is still empty, which ollama_findings reports as "no answer".
OllamaServer ask_ollama(const Limits& within) {
  ollama::TimeLimits limits;
  limits.check = within.ollama_check;
  limits.list = within.ollama_list;
  ollama::Client client(ollama::kDefaultBaseUrl, limits);
  OllamaServer out;
  // A server of another user is not asked anything: the agent would not use it either.
  out.listeners = ollama::owner::inspect_listeners(client.base_url());
  if (out.listeners.problem) return out;
  // Declared after client and out, which the coroutine uses by reference. If time runs out while
  // it is suspended, io is destroyed first and takes the coroutine with it while both still exist.
  net::io_context io;
  auto ask = [&]() -> awaitable<void> {
    auto available = co_await client.check_available();
    out.running = available.ok() && *available;
    if (out.running) out.models = co_await client.list_models();
  };
  net::co_spawn(io, ask(), net::detached);
  // The two questions run one after the other, so their limits add up, and the extra second lets
  // the client's own limits strike first. With limits of 2 s and 3 s the loop stops after 6 s at
  // the latest.
  io.run_for(limits.check + limits.list + milliseconds(1'000));
  return out;
}

// The version and the path are looked up independently, and ollama_findings accepts either as
// proof of an installation. A program that fails or prints nothing leaves the version unset.
OllamaProgram ollama_program(const Limits& limits) {
  OllamaProgram out;
  ProgramRun run = run_program("ollama", {"--version"}, limits.program);
  if (run.started && run.output.success()) {
    const std::string line = last_line(run.output.out);
    if (!line.empty()) out.version = log::outside(line);
  }
  out.path = ollama::find_binary();
  return out;
}

Finding disk_finding() {
  const fs::path folder = models_folder();
  fs::path at = folder;
  std::error_code ec;
  // Climbs to the nearest folder that exists, because statvfs needs an existing path. If ~/.ollama
  // is missing too, the home folder is measured. The comparison with the parent ends the loop at
  // "/", which is its own parent.
  while (!fs::exists(at, ec) && at.has_parent_path() && at != at.parent_path())
    at = at.parent_path();
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0)
    return make("disk_space", Status::warn, "cannot read the free space at " + at.string());
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. For example,
  // 2,621,440 blocks of 4096 bytes are exactly 10.0 GiB, which is not below the limit and gives
  // ok.
  const double gib =
      static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize) / (1024.0 * 1024.0 * 1024.0);
  const std::string where =
      at == folder ? folder.string() : folder.string() + " (not there yet; measured at " + at.string() + ")";
  const std::string detail = fmt::format("{:.1f} GiB free at {}", gib, where);
  if (gib < kLowDiskGiB)
    return make("disk_space", Status::warn,
                detail + fmt::format(": less than {:.0f} GiB, too little for most models", kLowDiskGiB),
                "free some space, or set OLLAMA_MODELS (for the Ollama server) to a folder on a larger disk");
  return make("disk_space", Status::ok, detail);
}

// Returns three findings on every path, in the order installed, running, models. A new branch must
// keep that, including a models finding when the server could not be asked.
std::vector<Finding> ollama_findings(const std::optional<OllamaProgram>& program,
                                     const std::optional<OllamaServer>& server,
                                     const std::function<Finding(const char*)>& too_late) {
  std::vector<Finding> out;
  const bool installed = program && (program->version || program->path);
  if (!program) {
    out.push_back(too_late("ollama_installed"));
  } else if (installed) {
    std::string detail = program->version ? *program->version : "version unknown";
    if (program->path) detail += " (" + *program->path + ")";
    out.push_back(make("ollama_installed", Status::ok, detail));
  } else {
    out.push_back(make("ollama_installed", Status::warn, "ollama is not on the PATH nor in the usual places",
                       "install it: orvane-agent ollama install"));
  }
  if (!server) {
    out.push_back(too_late("ollama_running"));
    out.push_back(too_late("ollama_models"));
  } else if (server->listeners.problem) {
    out.push_back(make("ollama_running", Status::fail, *server->listeners.problem,
                       "stop the program that holds the port, then start Ollama as yourself: "
                       "orvane-agent ollama start"));
    out.push_back(make("ollama_models", Status::skip, "not checked: Ollama is not running"));
  } else if (!server->running) {
    out.push_back(make("ollama_running", Status::fail, std::string("no answer at ") + ollama::kDefaultBaseUrl,
                       ollama_fix(installed)));
    out.push_back(make("ollama_models", Status::skip, "not checked: Ollama is not running"));
  } else {
    out.push_back(
        make("ollama_running", Status::ok,
             std::string("answers at ") + ollama::kDefaultBaseUrl + owners_text(server->listeners.owners)));
    // The outer optional is empty when no answer came in time; the inner result holds the client's
    // error. Both must be tested before value() is used.
    if (!server->models || !*server->models) {
      out.push_back(
          make("ollama_models", Status::warn,
               "cannot list them: " + (server->models ? server->models->error_text() : "no answer")));
    } else if (server->models->value().empty()) {
      out.push_back(make(
          "ollama_models", Status::warn, "none installed: language-model tasks will fail",
          "pull one: orvane-agent ollama pull " + hardware::get_model_recommendation().recommended_model));
    } else {
      const auto& names = server->models->value();
      std::string list;
      // Shows at most six names after the full count: eight models give "8: " with six names and
      // then ", ...".
      for (std::size_t i = 0; i < names.size() && i < 6; ++i)
        list += (i == 0 ? "" : ", ") + log::outside(names[i], 80);
      if (names.size() > 6) list += ", ...";
      out.push_back(make("ollama_models", Status::ok, fmt::format("{}: {}", names.size(), list)));
    }
  }
  return out;
}
}  // namespace orvane::doctor
