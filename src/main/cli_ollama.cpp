// `orvane-agent ollama status|models|pull NAME|start|install`: the Ollama commands of the page, each
// answered as one line of JSON on standard output (exit 0) or its error text on standard error
// (exit 1). A pull or install that runs for a while shows a spinner on standard error, and only when
// that is a terminal.
#include <string>

#include "commands/bodies.h"
#include "main/cli_commands.h"
#include "main/cli_runner.h"

namespace orvane::cli {

int ollama_status() {
  return run_command(commands::detect_ollama_status());
}
int ollama_models() {
  return run_command(commands::get_ollama_models());
}
int ollama_pull(const std::string& name) {
  const std::string label = "pulling " + name + "...";
  return run_command(commands::pull_ollama_model(name), label.c_str());
}
int ollama_start() {
  return run_command(commands::start_ollama());
}
int ollama_install() {
  return run_command(commands::install_ollama(), "installing Ollama...");
}

}  // namespace orvane::cli
