/*
 * Finds a task's handler by its type name in a fixed table and awaits it, turning an unknown type
 * or a thrown exception into an error result.
 */
#include "tasks/dispatcher.h"

#include <exception>

#include "tasks/handlers.h"

namespace orvane::tasks {

namespace {

using Handler = awaitable<Result<json>> (*)(json, TaskContext);

Handler handler_for(const std::string& task_type) {
  struct Route {
    std::string_view type;
    Handler handler;
  };
  // Two names may share a handler, as "embedding" and "quick_embed" do; the handler is not passed
  // the name that matched.
  static constexpr Route kRoutes[] = {
      {"chat_inference", execute_chat},
      {"summarize", execute_summarize},
      {"classify", execute_classify},
      {"embedding", execute_embedding},
      {"quick_embed", execute_embedding},
      {"ocr", execute_ocr},
      {"process_document", execute_process_document},
  };
  // The match is exact and case-sensitive: "OCR" finds nothing.
  for (const auto& route : kRoutes) {
    if (route.type == task_type) return route.handler;
  }
  return nullptr;
}

}  // namespace

awaitable<Result<json>> execute(std::string task_type, json payload, TaskContext context) {
  const Handler handler = handler_for(task_type);
  if (handler == nullptr) co_return make_error("Unknown task type: " + task_type);
  try {
    // Awaited inside the try: returning the handler's awaitable unawaited would let its exceptions
    // escape these catches.
    co_return co_await handler(std::move(payload), std::move(context));
  } catch (const std::exception& e) {
    // Not expected (memory exhaustion and the like); the task fails instead of the connection.
    co_return make_error(std::string("Task failed: ") + e.what());
  } catch (...) {
    co_return make_error("Task failed");
  }
}

}  // namespace orvane::tasks
