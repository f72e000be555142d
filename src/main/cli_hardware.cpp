#include <iostream>

#include "core/json_util.h"
#include "hardware/hardware.h"
#include "main/cli_commands.h"

namespace orvane::cli {

int hardware() {
  std::cout << dump_compact(hardware::detect_hardware()) << '\n';
  return 0;
}

int recommend() {
  std::cout << dump_compact(hardware::to_ordered_json(hardware::get_model_recommendation())) << '\n';
  return 0;
}

}  // namespace orvane::cli
