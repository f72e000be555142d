// Command-line faces whose subsystems have not landed yet.
#include <iostream>

#include "main/cli_commands.h"

namespace orvane::cli {
namespace {
[[maybe_unused]] int not_yet(const char* what) {
  std::cerr << what << " is not available in this build\n";
  return 1;
}
}  // namespace

}  // namespace orvane::cli
