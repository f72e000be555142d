// Every task type served end to end through the real connection loop and the loop's own dispatcher:
// the language-model tasks against the Ollama fake, the document tasks with the real tesseract and
// pdftotext. Checks the exact frames the cloud receives and the UI events, in order.
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tasks/doc_fixtures.h"
#include "websocket/loop_fixture.h"

namespace fs = std::filesystem;

namespace orvane::websocket {
namespace {

using orvane::testing::FakeCloud;

using orvane::testing::TempDir;

TEST_F(ConnectLoopTest, EachTaskTypeIsReportedOnceOnTheConnectionItCameOn) {
  TempDir dir;
  const fs::path image = dir.path() / "hello.png";
  ASSERT_TRUE(tasks::testing::make_text_image(image, "Hello Orvane 42"));
  std::ofstream(dir.path() / "hello.pdf", std::ios::binary) << tasks::testing::make_pdf("Hello PDF world");
  std::ofstream(dir.path() / "notes.txt", std::ios::binary) << "  hello world \n";

  options_.heartbeat_period = std::chrono::hours(1);  // only the heartbeat sent on connecting
  options_.run_task = nullptr;                        // the loop's own dispatcher, with this context
  options_.tasks.ollama = ollama::Client(ollama_.base_url());

  struct Case {
    std::string type;
    json payload;
    std::string model_reply;  // the fake model's chat answer
    std::string reply;        // the exact task_result data, or the task_error message
    bool ok;
  };
  const std::string file = dir.path().string() + "/";
  const Case cases[] = {
      {"chat_inference", json::parse(R"({"messages":[{"role":"user","content":"hi"}]})"), "Hi there",
       R"({"content":"Hi there","finish_reason":"stop","input_tokens":12,"model":"llama3.2","output_tokens":7})",
       true},
      {"summarize", json{{"text", "Long text"}}, "Short.",
       R"({"input_tokens":12,"model":"llama3.2","output_tokens":7,"summary":"Short."})", true},
      {"classify", json{{"text", "Invoice 42"}, {"categories", {"finance", "legal"}}}, " [\"finance\"]\n",
       R"({"model":"llama3.2","tags":["finance"]})", true},
      {"embedding", json{{"text", "hello"}}, "",
       R"({"dimensions":3,"embedding":[0.1,0.2,0.3],"model":"nomic-embed-text"})", true},
      {"quick_embed", json{{"text", "hello"}, {"model", "mxbai"}}, "",
       R"({"dimensions":3,"embedding":[0.1,0.2,0.3],"model":"mxbai"})", true},
      {"ocr", json{{"file_path", image.string()}}, "",
       R"({"chars":16,"engine":"tesseract","language":"eng","text":"Hello Orvane 42"})", true},
      {"process_document", json{{"file_path", file + "notes.txt"}}, "",
       R"({"chars":15,"file_type":"txt","text":"hello world"})", true},
      {"process_document", json{{"file_path", file + "hello.pdf"}}, "",
       R"({"chars":18,"file_type":"pdf","text":"Hello PDF world"})", true},
      // The chat task's name is chat_inference: "chat" is no task type.
      {"chat", json{{"messages", json::array()}}, "", "Unknown task type: chat", false},
      {"process_document", json{{"file_path", file + "absent.txt"}}, "",
       "No such file or directory (os error 2)", false},
  };

  FakeCloud cloud;
  start(cloud.server_url());
  ASSERT_TRUE(wait_texts(cloud, 2));
  ASSERT_EQ(summary(cloud.texts()), (std::vector<std::string>{"capabilities", "heartbeat"}));

  std::vector<std::string> kinds{"capabilities", "heartbeat"};
  std::vector<std::string> events{R"(agent-status {"status":"online","ws_connected":true})"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "t" + std::to_string(i + 1);
    ollama_.set_chat_reply(c.model_reply);
    cloud.send_text(assign(id, c.type, c.payload));
    // One at a time, so that a wrong reply names its case.
    ASSERT_TRUE(wait_texts(cloud, kinds.size() + 2)) << c.type;
    kinds.push_back("task_start " + id);
    kinds.push_back((c.ok ? "task_result " : "task_error ") + id);
    const std::string end_frame =
        c.ok ? R"({"data":{"result":)" + c.reply + R"(,"task_id":")" + id + R"("},"type":"task_result"})"
             : dump_compact(
                   json{{"type", "task_error"}, {"data", {{"task_id", id}, {"error_message", c.reply}}}});
    const auto texts = cloud.texts();
    EXPECT_EQ(texts[texts.size() - 2], R"({"data":{"task_id":")" + id + R"("},"type":"task_start"})")
        << c.type;
    EXPECT_EQ(texts.back(), end_frame) << c.type;

    events.push_back("task-assigned " + dump_compact(json{{"task_id", id}, {"task_type", c.type}}));
    events.push_back(c.ok ? "task-completed " + dump_compact(json{{"task_id", id}})
                          : "task-failed " + dump_compact(json{{"error", c.reply}, {"task_id", id}}));
  }

  // Nothing else was sent, everything on the first connection, and the UI saw each task in turn.
  EXPECT_EQ(summary(cloud.texts()), kinds);
  for (const auto& f : cloud.frames())
    EXPECT_EQ(f.connection, 1);
  EXPECT_EQ(cloud.connections(), 1);
  EXPECT_EQ(cloud.disconnects(), 0);
  ASSERT_TRUE(sink_->wait_for_events(events.size()));
  EXPECT_EQ(sink_->event_texts(), events);
}

}  // namespace
}  // namespace orvane::websocket
