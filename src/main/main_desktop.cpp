// orvane-agent: the desktop agent, its headless form, and the command-line faces.
#include "main/cli_commands.h"

int main(int argc, char** argv) {
  return orvane::cli::run_cli(argc, argv, {"orvane-agent", orvane::cli::run_desktop});
}
