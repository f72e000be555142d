/*
 * Turns one parsed server message into action: its type string picks the branch, and an assigned
 * task is run, answered through the writer and mirrored to the UI as events. A task is awaited to
 * its end inside the handler, while model pulls from a configuration update are only queued, so a
 * long download does not hold up the caller. For a task the order is fixed: assigned event, start
 * message, the run itself, then one result or error message followed by its matching event.
 */
#include "websocket/handler.h"

#include <exception>

#include "core/logging.h"
#include "core/ui_events.h"
#include "websocket/protocol.h"

// Texts from the cloud and from Ollama reach log lines only through log::outside (escaped and cut);
// the messages and events keep the full values.
namespace orvane::websocket {
namespace {

awaitable<void> run_assignment(json data, std::shared_ptr<EventSink> events,
                               std::shared_ptr<MessageWriter> writer, HandlerContext context) {
  TaskAssignment task = read_task_assignment(std::move(data));
  auto log = log::websocket();
  if (log->should_log(spdlog::level::info))
    log->info("Task assigned: {} ({})", log::outside(task.task_id), log::outside(task.task_type));
  events->emit(ui_event::kTaskAssigned, json{{"task_id", task.task_id}, {"task_type", task.task_type}});
  co_await writer->send_text(task_start_message(task.task_id));

  // Declared outside the try because C++ forbids co_await in a catch handler: the handlers only
  // store an error here, and the reply is sent after them.
  Result<json> outcome = make_error("");
  try {
    outcome = co_await context.run_task(task.task_type, std::move(task.payload));
  } catch (const std::exception& e) {
    // A fault in a task handler is reported like any task error rather than ending the link.
    outcome = make_error(std::string("Internal error: ") + e.what());
  } catch (...) {
    outcome = make_error("Internal error: unknown failure");
  }

  if (outcome.ok()) {
    co_await writer->send_text(task_result_message(task.task_id, std::move(outcome.value())));
    events->emit(ui_event::kTaskCompleted, json{{"task_id", task.task_id}});
  } else {
    co_await writer->send_text(task_error_message(task.task_id, outcome.error_text()));
    events->emit(ui_event::kTaskFailed, json{{"task_id", task.task_id}, {"error", outcome.error_text()}});
  }
}

}  // namespace

awaitable<void> handle_server_message(json message, std::shared_ptr<EventSink> events,
                                      std::shared_ptr<MessageWriter> writer, HandlerContext context) {
  ServerMessage m = read_server_message(std::move(message));
  if (m.type == "task_assign") {
    co_await run_assignment(std::move(m.data), events, writer, std::move(context));
  } else if (m.type == "config_update") {
    log::websocket()->info("Config update received");
    // The data is passed without a move because the pull list is still read from it on the next
    // line.
    events->emit(ui_event::kConfigUpdated, m.data);
    std::vector<std::string> models = models_to_pull(read_pull_list(m.data), context.model_registries);
    if (!models.empty()) {
      // This coroutine's executor selects the puller of its context; enqueue returns once the
      // names are queued.
      auto ex = co_await net::this_coro::executor;
      ModelPuller::of(ex).enqueue(ex, events, std::move(models), context.ollama);
    }
  } else if (m.type == "pong") {
    // Accepted and ignored.
  } else {
    log::websocket()->debug("Unknown message type: {}", log::outside(m.type));
  }
}

}  // namespace orvane::websocket
