// The command bodies that the router and the command line share, against the loopback Ollama and a
// small folder: the values the page receives.
#include "commands/bodies.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fakes/fake_ollama.h"
#include "file_watcher/scanner.h"
#include "support/temp_dir.h"

namespace orvane::commands {
namespace {
using orvane::testing::FakeOllama;

// Drives one command body to its end on the calling thread: co_spawn queues it, ctx.run() returns
// once no work is left, and the answer then waits in `out`. There is no time limit, so a body
// passed here has to finish by itself.
CommandResult run(awaitable<CommandResult> work) {
  net::io_context ctx;
  std::optional<CommandResult> out;
  // The work and the target pointer are parameters, not captures, so they live in the coroutine's
  // own frame across its suspensions.
  auto store = [](awaitable<CommandResult> w, std::optional<CommandResult>* o) -> awaitable<void> {
    o->emplace(co_await std::move(w));
  };
  net::co_spawn(ctx, store(std::move(work), &out), [](std::exception_ptr e) {
    // Rethrowing makes the exception leave ctx.run(), so the test fails there and the still empty
    // `out` is not read.
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return std::move(*out);
}

TEST(ModelCommands, PullAndListAnswerTheCommandValues) {
  FakeOllama server;
  const ollama::Client client(server.base_url());
  const auto pulled = run(pull_ollama_model("llama3.2", client));
  ASSERT_TRUE(pulled.ok()) << pulled.error_text();
  EXPECT_EQ(*pulled, "Model 'llama3.2' pulled successfully");

  // The stream begins with an ordinary status line and fails on the next one; the command has to
  // answer with that later error's text, without a prefix.
  server.set_pull_body(
      "{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n");
  const auto failed = run(pull_ollama_model("nope", client));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error_text(), "pull model manifest: file does not exist");

  server.set_models({{"qwen3:8b", 1}, {"llama3.2:latest", 2}});
  const auto names = run(get_ollama_models(client));
  ASSERT_TRUE(names.ok()) << names.error_text();
  EXPECT_EQ(dump_compact(*names), R"(["qwen3:8b","llama3.2:latest"])");

  const auto down =
      run(get_ollama_models(ollama::Client("http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()))));
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(down.error_text().empty());
}

TEST(OllamaStatusRecord, WrittenInFieldOrderWithNullsForWhatIsUnknown) {
  EXPECT_EQ(dump_compact(to_ordered_json(ollama::OllamaStatus{})),
            R"({"installed":false,"version":null,"path":null,"running":false})");
  // An installed program may still have an unknown version: the key stays and its value is null.
  EXPECT_EQ(dump_compact(to_ordered_json(ollama::OllamaStatus{true, std::nullopt, "/opt/bin/ollama", false})),
            R"({"installed":true,"version":null,"path":"/opt/bin/ollama","running":false})");
}

TEST(ScanFolderCommand, AnswersTheEntriesAsJson) {
  const orvane::testing::TempDir root("orvane-scan-command");
  std::ofstream(root / "a.txt") << "hello";
  std::ofstream(root / "x.log") << "ignored";
  const auto answer = run(scan_folder(root.path().string()));
  // The expected entry comes from the scanner itself, so the comparison covers the command's JSON
  // and not the scanner's values. Of the two files x.log is left out, which gives the size of 1.
  const auto entries = file_watcher::scan_directory(root.path().string());
  ASSERT_TRUE(answer.ok()) << answer.error_text();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(dump_compact(*answer), dump_compact(json::array({file_watcher::to_json(entries.at(0))})));
  EXPECT_EQ((*answer)[0]["file_name"], "a.txt");
}

}  // namespace
}  // namespace orvane::commands
