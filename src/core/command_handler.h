// What serves the page's commands: a command name and its JSON arguments in, a JSON result or an
// error text out. The command router implements it; the desktop shell only carries strings between
// the page and it.
#pragma once

#include <string>

#include "core/async.h"
#include "core/json_util.h"
#include "core/result.h"

namespace orvane {

// What one call answers: the command's JSON result (null when it has none) or its error text. The
// result keeps the key order and number forms the command produced.
using CommandOutcome = Result<ordered_json>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Runs one call to its end as a coroutine of its own; calls may overlap and finish in any order.
  // Never throws. An unknown name, or a missing or wrongly typed argument, is an error outcome
  // whose text names the command (and the argument).
  virtual awaitable<CommandOutcome> call(std::string name, json args) = 0;
};

}  // namespace orvane
