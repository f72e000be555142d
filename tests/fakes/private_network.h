// A network namespace of the process's own with its loopback interface up: the fakes inside can take
// fixed ports (the agent's Ollama port, 11434, among them) and nothing else on the machine is reached
// or disturbed. As root a network namespace alone; otherwise inside a user namespace of its own.
// Programs the process starts afterwards share it.
#pragma once

#include <string>

namespace orvane::testing {

// Must run before any thread starts. False, with the reason in `why`, when the system allows neither.
bool enter_private_network(std::string& why);

}  // namespace orvane::testing
