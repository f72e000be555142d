// Acting on one server message: running an assigned task and reporting it, passing configuration
// updates to the UI and pulling the models they name. Free of any WebSocket type: the connection is
// reached through MessageWriter, so this is tested without sockets.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "core/event_sink.h"
#include "core/json_util.h"
#include "core/result.h"
#include "ollama/client.h"
#include "websocket/model_pull.h"

namespace orvane::websocket {

// The write half of a connection: sends one text frame and waits until it has been flushed.
class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  // True when the frame was written; a failure is reported, never thrown.
  virtual awaitable<bool> send_text(std::string text) = 0;
};

// Runs one task by type; the dispatcher in the product, a stand-in in tests.
using TaskRunner = std::function<awaitable<Result<json>>(std::string task_type, json payload)>;

struct HandlerContext {
  TaskRunner run_task;      // required
  ollama::Client ollama{};  // used by the automatic model pulls
  // The registries a configuration update may name models from (ORVANE_MODEL_REGISTRIES, read when
  // the context is made).
  std::vector<std::string> model_registries = model_registries_from_environment();
};

// Handles one parsed server message. Never throws; returns when everything the message asked for is
// done, except the model pulls of a configuration update, which go to the puller of the context the
// handler runs on (model_pull.h).
awaitable<void> handle_server_message(json message, std::shared_ptr<EventSink> events,
                                      std::shared_ptr<MessageWriter> writer, HandlerContext context);

}  // namespace orvane::websocket
