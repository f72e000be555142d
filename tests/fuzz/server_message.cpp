// One text frame from the cloud, handled as the connection loop handles it: parsed with the depth and
// size caps, then acted on by handle_server_message. Tasks run through the real task handlers with an
// Ollama server in memory; the two document tasks (which start programs and read files) and one
// stand-in type that throws answer at once without touching the machine. Detached model pulls run to
// their end before the input is done.
//
// Checks: nothing escapes; every frame the agent sends is JSON of a known type; a task assignment is
// answered by exactly one task_start and then exactly one task_result or task_error for its id.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "support/recording.h"
#include "tasks/dispatcher.h"
#include "websocket/handler.h"
#include "websocket/protocol.h"

namespace orvane::fuzz {
namespace {

// The write half of a connection that takes every frame at once.
class RecordingWriter final : public websocket::MessageWriter {
 public:
  awaitable<bool> send_text(std::string text) override {
    frames.push_back(std::move(text));
    co_return true;
  }
  std::vector<std::string> frames;
};

awaitable<Result<json>> run_task(std::string task_type, json payload) {
  if (task_type == "ocr" || task_type == "process_document") {
    json result = json::object();
    result["echo"] = std::move(payload);
    co_return result;
  }
  if (task_type == "fuzz_throw") throw std::runtime_error("stand-in failure");
  tasks::TaskContext context;
  context.ollama = standin_ollama();
  co_return co_await tasks::execute(std::move(task_type), std::move(payload), std::move(context));
}

// What the agent sent, read back: each frame must be one JSON object with a string type and an object
// of data (the result may nest up to the input's cap plus the envelope's three levels).
json read_frame(const std::string& frame) {
  auto parsed = parse_json(frame, kMaxJsonDepth + 8, SIZE_MAX);
  check(parsed.has_value() && parsed->is_object(), "sent frame is not a JSON object", frame);
  check(string_member(*parsed, "type").has_value(), "sent frame has no type", frame);
  const json* data = member(*parsed, "data");
  check(data != nullptr && data->is_object(), "sent frame has no data object", frame);
  return std::move(*parsed);
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  auto message = parse_json(as_text(data, size));
  if (!message) return 0;  // dropped by the loop before any handling

  // What the handler will make of it, read on a copy before the handler takes the message.
  const websocket::ServerMessage seen = websocket::read_server_message(*message);
  std::string task_id;
  if (seen.type == "task_assign") task_id = websocket::read_task_assignment(seen.data).task_id;

  auto sink = std::make_shared<testing::RecordingSink>();
  auto writer = std::make_shared<RecordingWriter>();
  websocket::HandlerContext context{run_task, standin_ollama()};
  run_to_end(websocket::handle_server_message(std::move(*message), sink, writer, context));

  if (std::getenv("ORVANE_FUZZ_PRINT") != nullptr) {  // to see what a seed does
    for (const auto& frame : writer->frames)
      std::fprintf(stderr, "sent %s\n", frame.c_str());
    for (const auto& event : sink->event_texts())
      std::fprintf(stderr, "event %s\n", event.c_str());
  }
  std::vector<json> sent;
  for (const auto& frame : writer->frames)
    sent.push_back(read_frame(frame));
  if (seen.type == "task_assign") {
    check(sent.size() == 2, "a task is not answered by exactly two frames");
    check(sent[0]["type"] == "task_start", "the first frame is not task_start");
    const std::string outcome = sent[1]["type"].get<std::string>();
    check(outcome == "task_result" || outcome == "task_error", "the second frame is not an outcome");
    for (const auto& frame : sent)
      check(frame["data"]["task_id"] == task_id, "a frame names another task id");
  } else {
    check(sent.empty(), "a frame was sent for a message that is not a task");
  }
  return 0;
}
