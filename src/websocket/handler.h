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
};

// Handles one parsed server message. Never throws; returns when everything the message asked for is
// done, except the background pulls of a configuration update.
awaitable<void> handle_server_message(json message, std::shared_ptr<EventSink> events,
                                      std::shared_ptr<MessageWriter> writer, HandlerContext context);

// Pulls every listed model that no installed name begins with, one after another, announcing each
// pull to the UI. Body of a detached task; never throws.
awaitable<void> pull_missing_models(std::shared_ptr<EventSink> events, std::vector<std::string> models,
                                    ollama::Client ollama);

}  // namespace orvane::websocket
