// Runs one task assigned by the cloud: routes by task type to its handler and yields the result
// object, or an error whose text is the whole report sent back to the cloud.
#pragma once

#include <string>

#include "core/async.h"
#include "core/json_util.h"
#include "core/process.h"
#include "core/result.h"
#include "ollama/client.h"
#include "tasks/document_access.h"

namespace orvane::tasks {

// What a task may use. Tests point the Ollama client at a fake, the search path at a folder without
// the document tools, and the document rules at folders of their own.
struct TaskContext {
  ollama::Client ollama{};
  ProcessOptions process{};
  DocumentAccess documents = DocumentAccess::from_environment();  // read when the context is made
};

awaitable<Result<json>> execute(std::string task_type, json payload, TaskContext context);

}  // namespace orvane::tasks
