// Command-line faces whose subsystems have not landed yet.
#include <iostream>

#include "main/cli_commands.h"

namespace orvane::cli {
namespace {
int not_yet(const char* what) {
  std::cerr << what << " is not available in this build\n";
  return 1;
}
}  // namespace

int set_device_token_from_stdin() { return not_yet("--set-device-token"); }

}  // namespace orvane::cli
