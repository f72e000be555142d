// The Ollama client against the loopback fake server: what goes on the wire, how answers are read,
// and the text of every way a call can fail.
#include "ollama/client.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_ollama.h"

namespace orvane::ollama {
namespace {

using orvane::testing::FakeOllama;
using orvane::testing::FakeReply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Awaits `op` and builds its result in place through the pointer, so T needs no default
// constructor. `out` has to stay alive, at the same address, until the coroutine has finished.
template <class T>
awaitable<void> store(awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

// Starts `op` on `io`; its outcome lands in `out` once the context has run it.
template <class T>
void start(net::io_context& io, awaitable<T> op, std::optional<T>& out) {
  // Rethrowing here makes an exception from the coroutine come out of io.run(). Without it the
  // exception would be dropped and `out` would just stay empty, with nothing to say why.
  net::co_spawn(io, store(std::move(op), &out), [](const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
  });
}

// Turns one asynchronous call into a blocking one. io.run() returns when the context has no work
// left, so `out` is filled by the time it is dereferenced; if the operation throws, the exception
// leaves through io.run() and the dereference is not reached. Each call gets its own context, so
// one client can be used for several runs in a row.
template <class T>
T run(awaitable<T> op) {
  net::io_context io;
  std::optional<T> out;
  start(io, std::move(op), out);
  io.run();
  return std::move(*out);
}

// For the cases about running out of time: short, so that a hang ends quickly.
TimeLimits short_limits() {
  TimeLimits l;
  l.check = l.list = l.chat = l.embed = l.pull = 1500ms;
  return l;
}
// For every other case: however loaded the machine, an answer comes within these.
TimeLimits generous_limits() {
  TimeLimits l;
  l.check = l.list = l.chat = l.embed = l.pull = 120s;
  return l;
}

// GoogleTest builds a new fixture for each TEST_F, so canned replies, models and recorded requests
// start afresh. `fake` has to stay declared before `client`: members are initialized in
// declaration order, and the client's initializer asks the running fake for its URL.
class OllamaClientTest : public ::testing::Test {
 protected:
  FakeOllama fake;
  Client client{fake.base_url()};

  std::string only_body() {
    auto reqs = fake.requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? std::string() : reqs.back().body;
  }
};

// ---- Requests on the wire ----

TEST_F(OllamaClientTest, ChatRequestIsWrittenInFieldOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> system;
    double temperature;
    std::uint32_t max_tokens;
    std::string body;
  };
  // The two messages that each expected body contains. Bodies are compared as text and not as
  // parsed JSON, so field order, spacing, escaping and number format all count: a temperature of
  // 1.0 has to appear as 1.0 and not as 1.
  const std::string msgs = R"({"role":"user","content":"hi \"there\""},{"role":"tool","content":"x"})";
  // An empty system prompt and an absent one are different: "" still puts a system message first,
  // nullopt puts none. 4294967295 is the largest uint32 value and must not turn negative on the
  // wire. JSON has no form for NaN or infinity, so both are expected as null.
  const Case cases[] = {
      {"with system prompt", "be brief", 0.7, 256,
       R"({"model":"llama3","messages":[{"role":"system","content":"be brief"},)" + msgs +
           R"(],"stream":false,"options":{"temperature":0.7,"num_predict":256}})"},
      {"empty system prompt still sent", "", 1.0, 0,
       R"({"model":"llama3","messages":[{"role":"system","content":""},)" + msgs +
           R"(],"stream":false,"options":{"temperature":1.0,"num_predict":0}})"},
      {"no system prompt", std::nullopt, 0.0, 4294967295u,
       R"({"model":"llama3","messages":[)" + msgs +
           R"(],"stream":false,"options":{"temperature":0.0,"num_predict":4294967295}})"},
      {"NaN temperature is null", std::nullopt, std::nan(""), 5,
       R"({"model":"llama3","messages":[)" + msgs +
           R"(],"stream":false,"options":{"temperature":null,"num_predict":5}})"},
      {"infinite temperature is null", std::nullopt, -std::numeric_limits<double>::infinity(), 5,
       R"({"model":"llama3","messages":[)" + msgs +
           R"(],"stream":false,"options":{"temperature":null,"num_predict":5}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps recording for as long as it lives, and the cases share it. Without this, the
    // second case would find two requests and fail the size check below.
    fake.clear_requests();
    std::vector<ChatMessage> messages{{"user", "hi \"there\""}, {"tool", "x"}};
    auto reply = run(client.chat("llama3", messages, c.system, c.temperature, c.max_tokens));
    ASSERT_TRUE(reply.ok()) << reply.error_text();
    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/chat");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

TEST_F(OllamaClientTest, OtherRequestsOnTheWire) {
  // The calls run strictly one after another, so back() is the request just made. The order also
  // fixes the indexes used at the end: 0 is the embed, 1 the pull, 2 the model list and 3 the
  // availability check.
  ASSERT_TRUE(run(client.embed("some \"text\"", "nomic-embed-text")).ok());
  auto embed = fake.requests().back();
  EXPECT_EQ(embed.target, "/api/embeddings");
  // The chat test looks this header up as "Content-Type"; both spellings have to find it.
  EXPECT_EQ(embed.header("content-type"), "application/json");
  EXPECT_EQ(embed.body, R"({"model":"nomic-embed-text","prompt":"some \"text\""})");

  ASSERT_TRUE(run(client.pull_model("llama3:8b")).ok());
  auto pull = fake.requests().back();
  EXPECT_EQ(pull.method, "POST");
  EXPECT_EQ(pull.target, "/api/pull");
  EXPECT_EQ(pull.header("content-type"), "application/json");
  EXPECT_EQ(pull.body, R"({"model":"llama3:8b","stream":false})");

  ASSERT_TRUE(run(client.list_models()).ok());
  ASSERT_TRUE(run(client.check_available()).ok());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Listing models and checking availability send the same request: a GET of /api/tags with no
  // body, and a Host header that includes the port.
  for (int i : {2, 3}) {
    EXPECT_EQ(reqs[i].method, "GET");
    EXPECT_EQ(reqs[i].target, "/api/tags");
    EXPECT_EQ(reqs[i].body, "");
    EXPECT_EQ(reqs[i].header("host"), "127.0.0.1:" + std::to_string(fake.port()));
  }
}

// ---- check_available ----

TEST(OllamaCheckAvailable, TrueOnlyForATimelySuccessStatus) {
  struct Case {
    const char* name;
    std::function<void(FakeOllama&)> setup;
    bool localhost;
    bool expected;
  };
  // Whatever the server does, the call itself is expected to succeed: a bad status, a hang, a
  // dropped connection or an answer that is not HTTP is reported as the value false, not as an
  // error.
  const Case cases[] = {
      {"answering", [](FakeOllama&) {}, false, true},
      {"answering on localhost", [](FakeOllama&) {}, true, true},
      {"204 counts",
       [](FakeOllama& f) {
         f.set_reply("/api/tags", FakeReply{204, "", "text/plain"});
       },
       false, true},
      {"status 500",
       [](FakeOllama& f) {
         f.set_reply("/api/tags", FakeReply{500, R"({"models":[]})"});
       },
       false, false},
      {"status 404",
       [](FakeOllama& f) {
         f.set_reply("/api/tags", FakeReply{404, "404 page not found"});
       },
       false, false},
      {"hangs", [](FakeOllama& f) { f.set_hang(true); }, false, false},
      {"answers too late", [](FakeOllama& f) { f.set_delay(20s); }, false, false},
      {"closes without answering", [](FakeOllama& f) { f.set_close_without_answer(true); }, false, false},
      {"not HTTP", [](FakeOllama& f) { f.set_raw_answer("SSH-2.0-OpenSSH_9.2\r\n"); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama fake;
    c.setup(fake);
    // Only the rows that must run out of time get the short limits, here 1500 ms against a delay
    // of 20 s. The rows are picked by name, so a renamed one would fall back to 120 s, and an
    // answer after 20 s would then be in time.
    const bool late = std::string(c.name) == "hangs" || std::string(c.name) == "answers too late";
    Client client(c.localhost ? "http://localhost:" + std::to_string(fake.port()) : fake.base_url(),
                  late ? short_limits() : generous_limits());
    auto r = run(client.check_available());
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(OllamaCheckAvailable, NothingListeningIsFalseNotAnError) {
  Client client("http://127.0.0.1:" + std::to_string(FakeOllama::unused_port()));
  auto r = run(client.check_available());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_FALSE(*r);
}

// The counterpart of the test above: a server that cannot be reached gives false, but a URL that
// cannot be used gives an error. The constructor takes such text without complaint, and the error
// appears only when a call is made. The URLs cover a missing scheme, https, user information and
// an empty host.
TEST(OllamaCheckAvailable, UnusableBaseUrlIsAnError) {
  for (const char* url :
       {"not a url", "https://localhost:11434", "http://user@localhost:1", "http://:11434"}) {
    SCOPED_TRACE(url);
    auto r = run(Client(url).check_available());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error_text(), HasSubstr("invalid Ollama URL"));
  }
}

// ---- list_models ----

TEST_F(OllamaClientTest, ListModelsKeepsTheServersOrder) {
  // The names are out of alphabetical order, so a sorted result would fail. 4661211808 is above
  // 4294967295, so a size has to be read as more than 32 bits, and 0 is a valid size.
  fake.set_models({{"zeta:latest", 10}, {"alpha:7b", 4661211808}, {"mid", 0}});
  auto r = run(client.list_models());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(*r, (std::vector<std::string>{"zeta:latest", "alpha:7b", "mid"}));
}

TEST_F(OllamaClientTest, ListModelsDecodesWhateverTheStatus) {
  // One reply, two readings: list_models goes by the body and takes the name despite the 500,
  // while check_available goes by the status and says false. The unknown fields `extra` and `more`
  // are ignored.
  fake.set_reply("/api/tags", FakeReply{500, R"({"models":[{"name":"a","size":1,"extra":[1,2]}],"more":1})"});
  auto r = run(client.list_models());
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(*r, std::vector<std::string>{"a"});
  EXPECT_FALSE(*run(client.check_available()));
}

TEST_F(OllamaClientTest, ListModelsRejectsUndecodableAnswers) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The texts name the exact place of the fault, with indexes from zero: a bad name in the second
  // model is `models[1].name`. One bad entry fails the whole list, even after a good one. `size`
  // is checked although the result holds only names. When the answer carries an `error` text of
  // its own, that is added in brackets.
  const Case cases[] = {
      {R"({"error":"boom"})", "error decoding response body: missing field `models` (the server said: boom)"},
      {R"({"models":{}})", "invalid type for `models`: expected an array"},
      {R"({"models":[{"size":1}]})", "missing field `models[0].name`"},
      {R"({"models":[{"name":"a","size":1},{"name":7,"size":1}]})", "invalid type for `models[1].name`"},
      {R"({"models":[{"name":"a"}]})", "missing field `models[0].size`"},
      {R"({"models":[{"name":"a","size":-1}]})",
       "invalid type for `models[0].size`: expected an unsigned integer"},
      {R"({"models":[{"name":"a","size":"1"}]})", "invalid type for `models[0].size`"},
      {R"({"models":[{"name":"a","size":1.5}]})", "invalid type for `models[0].size`"},
      {R"({"models":["a"]})", "invalid type for `models[0]`: expected an object"},
      {R"([1,2])", "invalid type: expected an object"},
      {"404 page not found", "error decoding response body: expected JSON, got \"404 page not found\""},
      {"", "error decoding response body: empty body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.set_reply("/api/tags", FakeReply{200, c.body});
    auto r = run(client.list_models());
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error_text(), HasSubstr(c.error));
  }
}

// ---- chat ----

TEST_F(OllamaClientTest, ChatYieldsTheReplyAndTheRequestedModel) {
  fake.set_chat_handler([](const nlohmann::json& req) {
    return "echo: " + req["messages"].back()["content"].get<std::string>();
  });
  // The handler decides the content and this call the token counts, which is why the reply holds
  // "echo: ping" together with 31 and 9.
  fake.set_chat_reply("", 31, 9);
  auto r = run(client.chat("llama3", {{"user", "ping"}}, std::nullopt, 0.2, 10));
  ASSERT_TRUE(r.ok()) << r.error_text();
  EXPECT_EQ(r->content, "echo: ping");
  EXPECT_EQ(r->model, "llama3");
  EXPECT_EQ(r->input_tokens, 31u);
  EXPECT_EQ(r->output_tokens, 9u);
}

TEST_F(OllamaClientTest, ChatDecoding) {
  struct Case {
    const char* body;
    unsigned status;
    const char* error;  // nullptr: decodes
    // Rows that leave these out expect 0, which is what a missing or null count decodes to.
    std::uint32_t in = 0, out = 0;
  };
  // The status plays no part in decoding: a well-formed message is accepted with a 500, and the
  // 404 fails because `message` is missing. Counts have to fit a uint32, so 4294967295 is kept and
  // 4294967296 is refused instead of wrapping to 0.
  const Case cases[] = {
      {R"({"model":"other","message":{"role":"assistant","content":"ok"}})", 200, nullptr, 0, 0},
      {R"({"message":{"role":"assistant","content":"ok"},"eval_count":3,"prompt_eval_count":null})", 200,
       nullptr, 0, 3},
      {R"({"message":{"role":"x","content":"ok"},"prompt_eval_count":4294967295})", 200, nullptr, 4294967295u,
       0},
      {R"({"error":"model \"llama3\" not found, try pulling it first"})", 404,
       "error decoding response body: missing field `message` (the server said: model \"llama3\" not found, "
       "try "
       "pulling it first)"},
      {R"({"message":{"role":"assistant","content":"ok"}})", 500, nullptr},
      {R"({"message":{"content":"ok"}})", 200, "missing field `message.role`"},
      {R"({"message":{"role":"assistant"}})", 200, "missing field `message.content`"},
      {R"({"message":{"role":"assistant","content":5}})", 200, "invalid type for `message.content`"},
      {R"({"message":"hi"})", 200, "invalid type for `message`: expected an object"},
      {R"({"message":{"role":"a","content":"ok"},"eval_count":-1})", 200, "invalid type for `eval_count`"},
      {R"({"message":{"role":"a","content":"ok"},"eval_count":4294967296})", 200,
       "invalid type for `eval_count`"},
      {R"({"message":{"role":"a","content":"ok"},"prompt_eval_count":"3"})", 200,
       "invalid type for `prompt_eval_count`"},
      {"<html>bad gateway</html>", 502, "expected JSON, got \"<html>bad gateway</html>\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.set_reply("/api/chat", FakeReply{c.status, c.body});
    auto r = run(client.chat("llama3", {}, std::nullopt, 0.5, 1));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error_text();
      EXPECT_EQ(r->content, "ok");
      // The model comes from the request and not from the answer: the first row's body says
      // "other", yet "llama3" is expected.
      EXPECT_EQ(r->model, "llama3");
      EXPECT_EQ(r->input_tokens, c.in);
      EXPECT_EQ(r->output_tokens, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error_text(), HasSubstr(c.error));
    }
  }
}

// ---- embed ----

TEST_F(OllamaClientTest, EmbedKeepsOnlyNumbers) {
  struct Case {
    const char* body;
    std::vector<double> expected;
    const char* error = nullptr;
  };
  // Elements that are not numbers are dropped without an error, so the result can be shorter than
  // the array: [1,"x",2.5] gives two values. An empty array is a success with no values. A missing
  // `embedding`, or one that is not an array, is an error, and a body that is not JSON has a
  // separate text.
  const Case cases[] = {
      {R"({"embedding":[1,"x",2.5]})", {1.0, 2.5}},
      {R"({"embedding":[-3,1e300,null,{},[1]]})", {-3.0, 1e300}},
      {R"({"embedding":[]})", {}},
      {R"({"error":"model not found"})", {}, "No embedding in response"},
      {R"({"embedding":{"0":1}})", {}, "No embedding in response"},
      {R"([1,2])", {}, "No embedding in response"},
      {"not json", {}, "error decoding response body: expected JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Rows that expect an error are sent with a 404, yet the expected texts speak only of the
    // body.
    fake.set_reply("/api/embeddings", FakeReply{c.error ? 404u : 200u, c.body});
    auto r = run(client.embed("text", "m"));
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error_text();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error_text(), StartsWith(c.error));
    }
  }
}

// ---- pull_model ----

std::string utf16(std::string_view ascii, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

TEST_F(OllamaClientTest, PullReadsErrorsInTheBody) {
  struct Case {
    const char* name;
    // A std::string because UTF-16 bodies contain zero bytes, at which a plain C string would end.
    // For the same reason the rows with raw zero bytes pass an explicit length.
    std::string body;
    // The charset parameter selects how the bytes are decoded before errors are looked for. Bodies
    // sent without one are read as UTF-8, and invalid bytes in them fail the call.
    std::string content_type;
    std::optional<std::string> error;  // nullopt: succeeds
  };
  // The error stands on the second line, and the row using it adds a success line after it: a
  // later success does not cancel an earlier error.
  const std::string err_line =
      "{\"status\":\"pulling manifest\"}\n{\"error\":\"pull model manifest: file does not exist\"}\n";
  // The first line holding an object with a top-level `error` text decides the outcome; other
  // lines are passed over. Offsets count bytes from zero: {"status":"ok"} and its newline fill
  // bytes 0 to 15, so the bad byte is at 16. The surrogate pair row, with no byte order mark, is
  // read as little endian: 3D D8 00 DE gives D83D DE00, which is 0x10000 + 0x3D * 0x400 + 0x200 =
  // 0x1F600.
  const Case cases[] = {
      {"progress then success", FakeOllama::default_pull_body(), "application/x-ndjson", std::nullopt},
      {"error on the second line", err_line + "{\"status\":\"success\"}\n", "application/x-ndjson",
       "pull model manifest: file does not exist"},
      {"first error wins", "{\"error\":\"one\"}\r\n{\"error\":\"two\"}", "application/x-ndjson", "one"},
      {"one object body", R"({"error":"max retries exceeded"})", "application/json", "max retries exceeded"},
      {"non-JSON lines are passed over", "garbage\n{\"status\":\"success\"}\n\n[1,2\n", "text/plain",
       std::nullopt},
      {"error that is not text is no error", "{\"error\":{\"code\":1}}\n{\"error\":null}", "", std::nullopt},
      {"error inside a nested value is no error", "{\"status\":{\"error\":\"x\"}}", "", std::nullopt},
      {"empty body", "", "", std::nullopt},
      {"latin1", "{\"error\":\"caf\xE9\"}", "text/plain; charset=ISO-8859-1", "caf\u00e9"},
      {"windows-1252", "{\"error\":\"\x80 \x93q\x94\"}", "text/plain;charset=\"windows-1252\"",
       "\u20ac \u201cq\u201d"},
      {"utf-16le with mark", "\xFF\xFE" + utf16("{\"error\":\"wide\"}", false),
       "application/json; charset=utf-16le", "wide"},
      {"utf-16be", utf16("{\"error\":\"wide\"}", true), "application/json; charset=UTF-16BE", "wide"},
      {"utf-16 surrogate pair",
       utf16("{\"error\":\"", false) + std::string("\x3D\xD8\x00\xDE", 4) + utf16("\"}", false),
       "text/plain; charset=utf-16", "\U0001F600"},
      {"utf-8 named", "{\"error\":\"\xC3\xA9t\xC3\xA9\"}", "application/json; charset=utf-8",
       "\u00e9t\u00e9"},
      {"ascii", "{\"error\":\"plain\"}", "text/plain; charset=us-ascii", "plain"},
      {"invalid utf-8", "{\"status\":\"ok\"}\n\xC3(", "application/x-ndjson",
       "Failed to read response: invalid utf-8 at byte 16"},
      {"surrogate in utf-8", "\xED\xA0\x80", "", "Failed to read response: invalid utf-8 at byte 0"},
      {"overlong utf-8", "\xC0\xAF", "", "Failed to read response: invalid utf-8 at byte 0"},
      {"high byte in ascii", "ok\x80", "text/plain; charset=us-ascii",
       "Failed to read response: invalid us-ascii at byte 2"},
      {"odd utf-16", std::string("{\0\"", 3), "text/plain; charset=utf-16le",
       "Failed to read response: invalid utf-16le: odd number of bytes"},
      {"lone surrogate", std::string("\x00\xD8", 2), "text/plain; charset=utf-16le",
       "Failed to read response: invalid utf-16le: unpaired surrogate at byte 0"},
      {"unknown charset", "{}", "text/plain; charset=koi8-r",
       "Failed to read response: unsupported charset \"koi8-r\""},
      {"charset name that is not UTF-8", "{}", "text/plain; charset=\xE9t\xE9",
       "Failed to read response: unsupported charset \"\uFFFDt\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.set_reply("/api/pull", FakeReply{200, c.body, c.content_type});
    auto r = run(client.pull_model("llama3"));
    if (!c.error) {
      EXPECT_TRUE(r.ok()) << r.error_text();
    } else {
      ASSERT_FALSE(r.ok());
      // Compared in full: an error reported by the server is passed on bare, while a decoding
      // failure starts with "Failed to read response: ".
      EXPECT_EQ(r.error_text(), *c.error);
    }
  }
}

TEST_F(OllamaClientTest, PullFailsOnStatusWithoutReadingTheBody) {
  struct Case {
    unsigned status;
    const char* text;
  };
  // The words after the code are the standard ones for that status, not the "Whatever" the fake
  // sends. 599 has no standard phrase, so its text ends at the number. A redirect such as 302
  // counts as a failure too.
  for (const Case& c :
       {Case{500, "Ollama returned 500 Internal Server Error"}, Case{404, "Ollama returned 404 Not Found"},
        Case{302, "Ollama returned 302 Found"}, Case{599, "Ollama returned 599"}}) {
    SCOPED_TRACE(c.status);
    // The promised body never comes: reading it would fail differently.
    fake.set_raw_answer("HTTP/1.1 " + std::to_string(c.status) +
                        " Whatever\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"err");
    auto r = run(client.pull_model("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error_text(), c.text);
  }
  // The same truncated body on a success status is a read failure.
  fake.set_raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"status\"");
  auto r = run(client.pull_model("x"));
  ASSERT_FALSE(r.ok());
  // The text is built in layers: the prefix for the reading stage, the address of the request,
  // then the cause.
  EXPECT_EQ(r.error_text(), "Failed to read response: error reading response body from " + fake.base_url() +
                                "/api/pull: connection closed before the answer was complete");
}

TEST_F(OllamaClientTest, PullAddsTheModelOnTheFakeAndHandlesChunkedBodies) {
  // Chunked sending stays on for the rest of the test, so the pulls and the list have to put their
  // bodies back together.
  fake.set_chunked(true);
  ASSERT_TRUE(run(client.pull_model("phi3")).ok());
  auto names = run(client.list_models());
  ASSERT_TRUE(names.ok()) << names.error_text();
  // No models were set on this fake, so the only entry can have come from the pull.
  EXPECT_EQ(*names, std::vector<std::string>{"phi3"});
  fake.set_pull_body("{\"status\":\"pulling manifest\"}\n{\"error\":\"no space left on device\"}\n");
  auto r = run(client.pull_model("big"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error_text(), "no space left on device");
}

// ---- Transport failures ----

TEST(OllamaTransport, FailureTexts) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(FakeOllama::unused_port());
  struct Case {
    const char* name;
    std::function<void(FakeOllama&)> setup;
    const char* cause;
  };
  // The size row announces 104857600 bytes, which is 100 MiB, but sends no body at all. The
  // refusal therefore has to come from the announced length, before that much data is read.
  const Case cases[] = {
      {"hangs", [](FakeOllama& f) { f.set_hang(true); }, "operation timed out"},
      {"answers too late", [](FakeOllama& f) { f.set_delay(20s); }, "operation timed out"},
      {"closes without answering", [](FakeOllama& f) { f.set_close_without_answer(true); },
       "connection closed before the answer was complete"},
      {"answer over the size limit",
       [](FakeOllama& f) { f.set_raw_answer("HTTP/1.1 200 OK\r\nContent-Length: 104857600\r\n\r\n"); },
       "answer larger than the 64 MiB limit"},
      {"not HTTP", [](FakeOllama& f) { f.set_raw_answer("garbage\r\n\r\n"); }, "bad version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama fake;
    c.setup(fake);
    // Taken from the expected cause, so just the rows that should time out get the short limits.
    const bool late = std::string(c.cause) == "operation timed out";
    Client client(fake.base_url(), late ? short_limits() : generous_limits());
    const std::string base = fake.base_url();
    // All four at once, so that the time limits run out together.
    net::io_context io;
    std::optional<Result<std::vector<std::string>>> list;
    std::optional<Result<ChatReply>> chat;
    std::optional<Result<std::vector<double>>> embed;
    std::optional<Result<void>> pull;
    start(io, client.list_models(), list);
    start(io, client.chat("m", {}, std::nullopt, 0.1, 1), chat);
    start(io, client.embed("t", "m"), embed);
    start(io, client.pull_model("m"), pull);
    // One run() drives all four calls. A row that times out thus takes about 1.5 s instead of the
    // 6 s that four calls in a row would need.
    io.run();
    ASSERT_TRUE(list && chat && embed && pull);
    ASSERT_FALSE(list->ok());
    EXPECT_THAT(list->error_text(), StartsWith("error "));
    EXPECT_THAT(list->error_text(), HasSubstr(base + "/api/tags: "));
    EXPECT_THAT(list->error_text(), HasSubstr(c.cause));
    ASSERT_FALSE(chat->ok());
    EXPECT_THAT(chat->error_text(), HasSubstr(base + "/api/chat: "));
    EXPECT_THAT(chat->error_text(), HasSubstr(c.cause));
    ASSERT_FALSE(embed->ok());
    EXPECT_THAT(embed->error_text(), HasSubstr(c.cause));
    ASSERT_FALSE(pull->ok());
    // A pull can fail while the request is under way or while the body is being read, and each
    // stage has its own prefix. Either one is accepted here, but the cause must be present.
    EXPECT_THAT(pull->error_text(),
                ::testing::AnyOf(StartsWith("Pull failed: "), StartsWith("Failed to read response: ")));
    EXPECT_THAT(pull->error_text(), HasSubstr(c.cause));
  }

  Client client(dead, short_limits());
  auto chat = run(client.chat("m", {}, std::nullopt, 0.1, 1));
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(chat.error_text(), "error sending request to " + dead + "/api/chat: Connection refused");
  auto pull = run(client.pull_model("m"));
  ASSERT_FALSE(pull.ok());
  EXPECT_EQ(pull.error_text(),
            "Pull failed: error sending request to " + dead + "/api/pull: Connection refused");
  // The third prefix of a pull: a URL that cannot be used fails before anything is sent and is
  // reported as a client error.
  auto bad = run(Client("ftp://x").pull_model("m"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error_text(), StartsWith("Client error: invalid Ollama URL \"ftp://x\""));
}

TEST(OllamaTransport, TimeLimitsAreKeptPerOperation) {
  // Only the operation whose limit is short is cut off.
  FakeOllama fake;
  // The delay lies between the two limits: the chat, allowed 200 ms, has to time out, while the
  // embed keeps its default limit and has to outlast 1500 ms.
  fake.set_delay(1500ms);
  TimeLimits limits;
  limits.chat = 200ms;
  Client client(fake.base_url(), limits);
  auto chat = run(client.chat("m", {}, std::nullopt, 0.1, 1));
  ASSERT_FALSE(chat.ok());
  EXPECT_THAT(chat.error_text(), HasSubstr("operation timed out"));
  auto embed = run(client.embed("t", "m"));
  EXPECT_TRUE(embed.ok()) << embed.error_text();
}

TEST(OllamaTransport, ConcurrentCallsGetTheirOwnAnswers) {
  FakeOllama fake;
  fake.set_chat_handler(
      [](const nlohmann::json& req) { return req["messages"][0]["content"].get<std::string>() + "!"; });
  Client client(fake.base_url());
  net::io_context io;
  // Sized before the first start(), because each running call keeps a pointer to its element;
  // growing the vector later would move the elements and leave those pointers dangling.
  std::vector<std::optional<Result<ChatReply>>> replies(16);
  for (int i = 0; i < 16; ++i) {
    // Each call sends its own index, so reply 7 has to be "7!" and a mixed-up answer shows at
    // once.
    start(io, client.chat("m", {{"user", std::to_string(i)}}, std::nullopt, 0, 1), replies[i]);
  }
  std::vector<std::thread> threads;
  // The threads start after all calls have been queued, so run() finds work and does not return at
  // once. Either thread may finish a call; no lock is needed around the results, as each call
  // writes only its own element.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] { io.run(); });
  // Joining comes before the replies are read, so that all writes are finished and visible to this
  // thread.
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 16; ++i) {
    auto& r = *replies[i];
    ASSERT_TRUE(r.ok()) << r.error_text();
    EXPECT_EQ(r->content, std::to_string(i) + "!");
  }
}

TEST(OllamaTransport, ClientMayGoAwayWhileACallRuns) {
  FakeOllama fake;
  fake.set_delay(50ms);
  net::io_context io;
  std::optional<Result<std::vector<std::string>>> r;
  {
    Client client(fake.base_url());
    // This only queues the call. The client is destroyed at the closing brace, before io.run()
    // executes any of it, so the operation has to own whatever it needs, such as the URL and the
    // limits; reaching back into the client would read a dead object. `r` lives outside the block
    // because it is written during run().
    start(io, client.list_models(), r);
  }
  io.run();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok()) << r->error_text();
}

}  // namespace
}  // namespace orvane::ollama
