// The command interface of the page: a command name and its JSON arguments in, a JSON result or an
// error text out. Pure: no window toolkit, no sockets; the desktop shell only carries strings between
// the page and this router, and the headless agent could serve the same commands.
#pragma once

#include <memory>
#include <string>

#include "core/async.h"
#include "core/json_util.h"
#include "core/result.h"

namespace orvane {
class CloudLink;
}

namespace orvane::commands {

// What one call answers: the command's JSON result (null when it has none) or its error text. The
// result keeps the key order and number forms the command produced.
using Outcome = Result<ordered_json>;

class Router {
 public:
  virtual ~Router() = default;
  // Runs one call to its end as a coroutine of its own; calls may overlap and finish in any order.
  // Never throws. An unknown name, or a missing or wrongly typed argument, is an error outcome
  // whose text names the command (and the argument).
  virtual awaitable<Outcome> call(std::string name, json args) = 0;
};

// The router of the running agent, with the product's collaborators: the state, credential store and
// connection-loop start of `link`, the local Ollama runtime, the hardware probe, the folder scanner and
// the XDG autostart entry.
std::shared_ptr<Router> make_router(std::shared_ptr<CloudLink> link);

}  // namespace orvane::commands
