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

int scan(const std::string&) { return not_yet("scan"); }
int ollama_status() { return not_yet("ollama status"); }
int ollama_models() { return not_yet("ollama models"); }
int ollama_pull(const std::string&) { return not_yet("ollama pull"); }
int ollama_start() { return not_yet("ollama start"); }
int ollama_install() { return not_yet("ollama install"); }
int set_device_token_from_stdin() { return not_yet("--set-device-token"); }

}  // namespace orvane::cli
