// Runs one task assigned by the cloud: routes by task type to its handler and yields the result
// object, or an error whose text is the whole report sent back to the cloud.
#pragma once

#include <string>

#include "core/async.h"
#include "core/json_util.h"
#include "core/process.h"
#include "core/result.h"
#include "ollama/client.h"

namespace orvane::tasks {

// What a task may use. Tests point the Ollama client at a fake and the search path at a folder
// without the document tools.
struct TaskContext {
  ollama::Client ollama{};
  ProcessOptions process{};
};

awaitable<Result<json>> execute(std::string task_type, json payload, TaskContext context);

}  // namespace orvane::tasks
