// orvane-agent-headless: the agent without window or tray, and the command-line faces; it links
// nothing of the desktop (GTK, WebKit, AppIndicator, X).
#include "main/cli_commands.h"

int main(int argc, char** argv) {
  return orvane::cli::run_cli(argc, argv, {"orvane-agent-headless", nullptr});
}
