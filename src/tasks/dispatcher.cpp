#include "tasks/dispatcher.h"

namespace orvane::tasks {

awaitable<Result<json>> execute(std::string task_type, json, TaskContext) {
  co_return make_error("Unknown task type: " + task_type);
}

}  // namespace orvane::tasks
