// `orvane-agent hardware` and `orvane-agent recommend`: the hardware record and the page's
// get_model_recommendation, each as one line of JSON.
#include <memory>

#include "commands/bodies.h"
#include "hardware/hardware.h"
#include "main/cli_commands.h"
#include "main/cli_runner.h"

namespace orvane::cli {
namespace {

awaitable<Result<ordered_json>> hardware_record() {
  co_return ordered_json(hardware::detect_hardware());
}

}  // namespace

int hardware() {
  return run_command(hardware_record());
}

int recommend() {
  const std::shared_ptr<const hardware::SystemInfo> system(&hardware::platform_system_info(),
                                                           [](const hardware::SystemInfo*) {});
  return run_command(commands::get_model_recommendation(system));
}

}  // namespace orvane::cli
