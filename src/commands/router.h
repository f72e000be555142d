// The command interface of the page: a command name and its JSON arguments in, a JSON result or an
// error text out. Pure: no window toolkit, no sockets; the desktop shell only carries strings between
// the page and this router, and the headless agent could serve the same commands.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commands/autostart.h"
#include "core/command_handler.h"
#include "hardware/system_info.h"
#include "ollama/control.h"

namespace orvane {
class AgentState;
class CloudLink;
}  // namespace orvane

namespace orvane::commands {

// The router is the agent's command handler; the names below keep the commands' own vocabulary.
using Outcome = CommandOutcome;
using Router = CommandHandler;

// The router of the running agent, with the product's collaborators: the agent's `state`, the
// credential store and connection-loop start of `link` (made over the same state), the local Ollama
// runtime, the hardware probe, the folder scanner and the XDG autostart entry.
std::shared_ptr<Router> make_router(std::shared_ptr<AgentState> state, std::shared_ptr<CloudLink> link);

// The collaborators of the router, with the product's values as defaults; tests replace them.
struct RouterOptions {
  ollama::ControlOptions ollama{};                     // the local Ollama server and its program
  std::shared_ptr<const hardware::SystemInfo> system;  // null: the platform's
  std::shared_ptr<Autostart> autostart;                // null: the platform's, for this user
};
std::shared_ptr<Router> make_router(std::shared_ptr<AgentState> state, std::shared_ptr<CloudLink> link,
                                    RouterOptions options);

// Every command name the router serves, in a fixed order.
std::span<const std::string_view> command_names();

// The error texts of the router itself (the commands' own errors are passed on unchanged).
std::string not_found_text(std::string_view command);
std::string missing_argument_text(std::string_view command, std::string_view argument);
std::string wrong_type_text(std::string_view command, std::string_view argument, std::string_view expected,
                            std::string_view got);

}  // namespace orvane::commands
