// The dispatcher and the language-model tasks against the loopback Ollama fake: routing, payload
// reading, the exact request bodies sent, the result shapes and the error texts.
#include <gtest/gtest.h>

#include "fakes/fake_ollama.h"
#include "task_runner.h"
#include "tasks/handlers.h"

namespace orvane::tasks {
namespace {

using testing::run_task;

// The text is spliced unescaped between the quotes of an expected JSON body, so it must stay free
// of quotes, backslashes and line breaks. The word "German" is the payload's "language" value
// carried over as it stands.
const std::string kSummarizePrompt =
    "You are a summarization assistant. Summarize the following text concisely in German. Keep the key "
    "points and important details. Respond with only the summary.";
// Differs from the prompt above only in the language, "en", which is what the task falls back to
// when "language" is not a string, as with 7 in the table below.
const std::string kSummarizePromptEn =
    "You are a summarization assistant. Summarize the following text concisely in en. Keep the key "
    "points and important details. Respond with only the summary.";
// Returns text that is already JSON-escaped: the example's quotes come out as backslash plus
// quote, ready to splice into a raw request body. The categories go in unescaped, joined by ", ",
// so ["red",1,"blue",null] is expected as "red, blue". An empty array leaves nothing between the
// colon and the full stop, while a missing or non-array value brings in the seven default names.
std::string classify_prompt(const std::string& categories) {
  return "You are a classification assistant. Classify the following text into one or more of these "
         "categories: " +
         categories +
         ". Respond with only a JSON array of matching categories, e.g. [\\\"business\\\", \\\"finance\\\"]. "
         "No explanation, just the JSON array.";
}

// GoogleTest builds a new fixture object for each test, so canned replies and recorded requests do
// not carry over from one test to the next. Within a test they do, which the loops below must
// allow for.
class LlmTasks : public ::testing::Test {
 protected:
  orvane::testing::FakeOllama fake;
  // Only the model client is set, and everything else in the context keeps its default. The client
  // is given the fake's address, so a context is useful only while the fixture is alive.
  TaskContext context() const {
    TaskContext c;
    c.ollama = ollama::Client(fake.base_url());
    return c;
  }
};

// Both request and result are compared as text, so key order and number form count: the request
// runs model, messages, stream, options, while result keys are alphabetical. The token counts stay
// 12 and 7 whatever the reply, so they are the server's figures and not counted from the text. For
// max_tokens, -1 and 512.0 give the default 1024, but 0 is a valid count and is sent as 0.
TEST_F(LlmTasks, RequestsAndResults) {
  struct Case {
    std::string type;
    std::string payload;
    std::string reply;  // the fake model's answer
    std::string request;
    std::string result;
  } cases[] = {
      {"chat_inference", "null", "Hi there",
       R"({"model":"llama3.2","messages":[],"stream":false,"options":{"temperature":0.7,"num_predict":1024}})",
       R"({"content":"Hi there","finish_reason":"stop","input_tokens":12,"model":"llama3.2","output_tokens":7})"},
      // Elements without a text role and content are skipped; the system prompt goes first; a
      // number as model counts as absent; 512.0 is not a count; 1 is a float.
      {"chat_inference",
       R"({"model":5,"temperature":1,"max_tokens":512.0,"system_prompt":"Be brief",
           "messages":[{"role":"user","content":"hi"},{"role":"user"},5,{"role":3,"content":"x"},
                       {"role":"tool","content":""}]})",
       "ok",
       R"({"model":"llama3.2","messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"hi"},)"
       R"({"role":"tool","content":""}],"stream":false,"options":{"temperature":1.0,"num_predict":1024}})",
       R"({"content":"ok","finish_reason":"stop","input_tokens":12,"model":"llama3.2","output_tokens":7})"},
      {"chat_inference",
       R"({"model":"mistral","max_tokens":-1,"temperature":0.25,"messages":{"role":"user"}})", "x",
       R"({"model":"mistral","messages":[],"stream":false,"options":{"temperature":0.25,"num_predict":1024}})",
       R"({"content":"x","finish_reason":"stop","input_tokens":12,"model":"mistral","output_tokens":7})"},
      {"chat_inference", R"({"max_tokens":0,"system_prompt":"","temperature":"hot"})", "",
       R"({"model":"llama3.2","messages":[{"role":"system","content":""}],"stream":false,)"
       R"("options":{"temperature":0.7,"num_predict":0}})",
       R"({"content":"","finish_reason":"stop","input_tokens":12,"model":"llama3.2","output_tokens":7})"},
      // A count beyond 32 bits is held at the largest one rather than wrapping around.
      {"chat_inference", R"({"max_tokens":5000000000})", "x",
       R"({"model":"llama3.2","messages":[],"stream":false,"options":{"temperature":0.7,"num_predict":4294967295}})",
       R"({"content":"x","finish_reason":"stop","input_tokens":12,"model":"llama3.2","output_tokens":7})"},
      {"chat_inference", R"({"max_tokens":64})", "x",
       R"({"model":"llama3.2","messages":[],"stream":false,"options":{"temperature":0.7,"num_predict":64}})",
       R"({"content":"x","finish_reason":"stop","input_tokens":12,"model":"llama3.2","output_tokens":7})"},
      // The summary is the reply as it is, not trimmed.
      {"summarize", R"({"text":"Long text","language":"German","model":"qwen"})", "  Short.\n",
       R"({"model":"qwen","messages":[{"role":"system","content":")" + kSummarizePrompt +
           R"("},{"role":"user","content":"Long text"}],"stream":false,"options":{"temperature":0.3,"num_predict":512}})",
       R"({"input_tokens":12,"model":"qwen","output_tokens":7,"summary":"  Short.\n"})"},
      {"summarize", R"({"text":"","language":7})", "s",
       R"({"model":"llama3.2","messages":[{"role":"system","content":")" + kSummarizePromptEn +
           R"("},{"role":"user","content":""}],"stream":false,"options":{"temperature":0.3,"num_predict":512}})",
       R"({"input_tokens":12,"model":"llama3.2","output_tokens":7,"summary":"s"})"},
      {"classify", R"({"text":"Invoice 42"})", " [\"finance\", \"legal\"]\n",
       R"({"model":"llama3.2","messages":[{"role":"system","content":")" +
           classify_prompt("general, business, technical, personal, finance, legal, hr") +
           R"("},{"role":"user","content":"Invoice 42"}],"stream":false,"options":{"temperature":0.1,"num_predict":100}})",
       R"({"model":"llama3.2","tags":["finance","legal"]})"},
      {"classify", R"({"text":"t","categories":[]})", "Sure! [\"a\"]\n",
       R"({"model":"llama3.2","messages":[{"role":"system","content":")" + classify_prompt("") +
           R"("},{"role":"user","content":"t"}],"stream":false,"options":{"temperature":0.1,"num_predict":100}})",
       R"({"model":"llama3.2","tags":["Sure! [\"a\"]"]})"},
      {"classify", R"({"text":"t","categories":["red",1,"blue",null],"model":"m"})", "[]",
       R"({"model":"m","messages":[{"role":"system","content":")" + classify_prompt("red, blue") +
           R"("},{"role":"user","content":"t"}],"stream":false,"options":{"temperature":0.1,"num_predict":100}})",
       R"({"model":"m","tags":[]})"},
      {"classify", R"({"text":"t","categories":"red"})", "[1, 2]",
       R"({"model":"llama3.2","messages":[{"role":"system","content":")" +
           classify_prompt("general, business, technical, personal, finance, legal, hr") +
           R"("},{"role":"user","content":"t"}],"stream":false,"options":{"temperature":0.1,"num_predict":100}})",
       R"({"model":"llama3.2","tags":["[1, 2]"]})"},
      {"embedding", R"({"text":"hello"})", "", R"({"model":"nomic-embed-text","prompt":"hello"})",
       R"({"dimensions":3,"embedding":[0.1,0.2,0.3],"model":"nomic-embed-text"})"},
      {"quick_embed", R"({"text":"hello","model":"mxbai"})", "", R"({"model":"mxbai","prompt":"hello"})",
       R"({"dimensions":3,"embedding":[0.1,0.2,0.3],"model":"mxbai"})"},
  };
  for (const auto& c : cases) {
    // The assertions are shared by all rows, so the trace is what tells which row failed.
    SCOPED_TRACE(c.type + " " + c.payload);
    // The fake is shared by the rows and keeps its requests. Without this the second row would
    // find two of them and fail the size check.
    fake.clear_requests();
    // The embedding rows leave the reply empty because their result does not draw on it; their
    // three numbers are the fake's own preset.
    fake.set_chat_reply(c.reply);
    auto payload = json::parse(c.payload);
    auto r = run_task(c.type, payload, context());
    // This has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(dump_compact(*r), c.result);
    auto requests = fake.requests();
    // A fatal check, because indexing an empty list below would be undefined behaviour. It also
    // pins one request per task, with no retry or extra call.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, c.request);
  }
}

TEST_F(LlmTasks, EmbeddingNumbersAndBothTypeNames) {
  // Each value tests number output: 1.0 and 0.0 must keep their fraction, and 0.30000000000000004
  // needs all 17 digits to survive the round trip. Four values instead of the preset three show
  // that "dimensions" follows the vector's length.
  fake.set_embedding({1.0, -0.5, 0.30000000000000004, 0.0});
  json payload = {{"text", "x"}};
  auto a = run_task("embedding", payload, context());
  auto b = run_task("quick_embed", payload, context());
  ASSERT_TRUE(a.ok()) << a.error_text();
  ASSERT_TRUE(b.ok()) << b.error_text();
  EXPECT_EQ(dump_compact(*a),
            R"({"dimensions":4,"embedding":[1.0,-0.5,0.30000000000000004,0.0],"model":"nomic-embed-text"})");
  // Neither payload names a model, so equality also shows that both type names share the same
  // default.
  EXPECT_EQ(*a, *b);
}

// Type names must match exactly: a change of case, a space at either end or a mere prefix such as
// "chat" is unknown, and the error repeats the name unaltered. A null payload, an array, a key in
// another case and a value that is not a string all count as a missing field.
TEST_F(LlmTasks, ErrorsBeforeAnythingIsSent) {
  struct Case {
    std::string type;
    std::string payload;
    std::string error;
  } cases[] = {
      {"chat", "{}", "Unknown task type: chat"},
      {"Summarize", R"({"text":"a"})", "Unknown task type: Summarize"},
      {" summarize", R"({"text":"a"})", "Unknown task type:  summarize"},
      {"embedding ", R"({"text":"a"})", "Unknown task type: embedding "},
      {"", "{}", "Unknown task type: "},
      {"summarize", "null", "Missing 'text' in payload"},
      {"summarize", R"({"text":5})", "Missing 'text' in payload"},
      {"classify", R"({"Text":"a"})", "Missing 'text' in payload"},
      {"embedding", R"(["text"])", "Missing 'text' in payload"},
      {"quick_embed", R"({"text":null})", "Missing 'text' in payload"},
      {"ocr", "null", "Missing 'file_path' in payload"},
      {"process_document", R"({"file_path":7,"summarize":true})", "Missing 'file_path' in payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.payload);
    auto r = run_task(c.type, json::parse(c.payload), context());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), c.error);
  }
  // The requests are never cleared in the loop, so this one check covers all the rows.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(LlmTasks, ModelServerFailuresBecomeTheTaskError) {
  // The status is 200, so the error has to come from reading the body, which holds a "vector" key
  // but no "embedding".
  fake.set_reply("/api/embeddings", {200, R"({"vector":[1]})"});
  auto r = run_task("embedding", json{{"text", "x"}}, context());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "No embedding in response");

  // A separate context, since the fixture's fake is still listening and would answer.
  TaskContext down;
  down.ollama =
      ollama::Client("http://127.0.0.1:" + std::to_string(orvane::testing::FakeOllama::unused_port()));
  // One payload serves all four types: chat_inference needs no "text", and the others would stop
  // at the missing-field error before trying to connect.
  for (const char* type : {"chat_inference", "summarize", "classify", "embedding"}) {
    SCOPED_TRACE(type);
    auto failed = run_task(type, json{{"text", "x"}}, down);
    ASSERT_FALSE(failed.ok());
    // Only part of the message is matched, and the full text is printed if that part is absent.
    EXPECT_NE(failed.error_text().find("error sending request"), std::string::npos) << failed.error_text();
  }
}

// Calls the parser directly, so no fake server is needed. The rule is all or nothing: if the
// trimmed reply is an array holding only strings, its elements are the tags, with duplicates and
// unknown names kept. Otherwise the whole trimmed reply becomes a single tag, so [1, 2] gives one
// tag reading "[1, 2]". An empty reply therefore gives one empty tag, whereas "[]" gives none.
TEST(ClassifyTags, ParsesOnlyAnArrayOfStrings) {
  struct Case {
    std::string reply;
    std::string tags;
  } cases[] = {
      {" \t\r\n[\"finance\", \"legal\"] \n", R"(["finance","legal"])"},
      {"[]", "[]"},
      {"[\"a\",\"a\",\"not-a-category\"]", R"(["a","a","not-a-category"])"},
      {"The categories are [\"a\"].", R"(["The categories are [\"a\"]."])"},
      {"```json\n[\"a\"]\n```\n", R"(["```json\n[\"a\"]\n```"])"},
      {"[1, 2]", R"(["[1, 2]"])"},
      {"[[\"a\"]]", R"(["[[\"a\"]]"])"},
      {"[\"a\",]", R"(["[\"a\",]"])"},
      {"[\"a\"] [\"b\"]", R"(["[\"a\"] [\"b\"]"])"},
      {"\"a\"", R"(["\"a\""])"},
      {"\v[\"a\"]", R"(["[\"a\"]"])"},                           // not JSON white space, trimmed all the same
      {"\xEF\xBB\xBF[\"a\"]", "[\"\xEF\xBB\xBF[\\\"a\\\"]\"]"},  // a byte-order mark is not white space
      {"\xC2\xA0 finance \xE3\x80\x80", R"(["finance"])"},       // Unicode white space is trimmed
      {"", R"([""])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(dump_compact(parse_tags(c.reply)), c.tags);
  }
}

}  // namespace
}  // namespace orvane::tasks
