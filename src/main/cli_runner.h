// How a command-line face runs a command: on an io_context of its own, then one line of JSON on
// standard output (exit status 0) or the error text on standard error (exit status 1).
#pragma once

#include "core/async.h"
#include "core/json_util.h"
#include "core/result.h"

namespace orvane::cli {

// Runs `command` to its end and prints its answer. With a `progress_label`, a spinner with that label
// turns on standard error while the command runs, and only when standard error is a terminal.
int run_command(awaitable<Result<ordered_json>> command, const char* progress_label = nullptr);

}  // namespace orvane::cli
