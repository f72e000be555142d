// `orvane-agent doctor [--json] [--server-url URL]`: the checks of doctor/doctor.h on one screen, or
// as one JSON object. Exit status 0 when nothing required failed, 1 otherwise.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/process.h"
#include "core/version.h"
#include "doctor/doctor.h"
#include "main/cli_commands.h"

namespace orvane::cli {
namespace {

constexpr const char* kTimeScaleVariable = "ORVANE_DOCTOR_TIME_SCALE";

}  // namespace

int doctor(const std::optional<std::string>& server_url, bool as_json, TokenSources token_sources) {
  doctor::Options options;
  // Taken by main before any thread started (ORVANE_DEVICE_TOKEN has left the environment).
  options.token_sources = std::move(token_sources);
  options.server_url = server_url.value_or(build::kDefaultServerUrl);
  options.server_url_given = server_url.has_value();
  options.proxy_environment = websocket::proxy_environment_from_process();
  if (const char* scale = std::getenv(kTimeScaleVariable)) options.time_scale = std::max(1, std::atoi(scale));

  const doctor::Report report = doctor::run(options);
  const std::string text = as_json ? doctor::render_json(report) + "\n" : doctor::render_text(report);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  end_running_children(SIGKILL);  // a program that gave no answer in time ends with the doctor
  const int code = report.healthy() ? 0 : 1;
  // A check that ran out of time may still be waiting on a thread (a name lookup, a keyring): leave
  // without waiting for it or tearing down what it may still use.
  if (report.abandoned_work) std::_Exit(code);
  return code;
}

}  // namespace orvane::cli
