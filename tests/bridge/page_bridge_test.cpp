// The page bridge's rules without a window: which requests are answered, the dispatch of commands to
// the command handler, the order of their answers, the events' queue and the page's links.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "bridge/channel.h"
#include "bridge/page_bridge.h"

namespace orvane::bridge {
namespace {

// Commands: "hold" answers once released, "fail" fails, anything else answers an object whose keys
// are not in ascending order, with its arguments.
class FakeCommands final : public CommandHandler {
 public:
  explicit FakeCommands(net::io_context& io) : gate_(io) {
    // With the latest possible expiry the timer does not run out during a test, so a wait on it
    // ends only through cancel(). A timer left at its default expiry would end the wait at once,
    // and "hold" would not hold.
    gate_.expires_at(net::steady_timer::time_point::max());
  }
  awaitable<CommandOutcome> call(std::string name, json args) override {
    // The name is recorded before the first suspension, so calls shows the order in which commands
    // start, whatever order they finish in.
    calls.push_back(name);
    if (name == "hold") {
      // as_tuple hands the cancellation back as a value. Without it the cancelled wait would
      // throw, and "held" would not be returned.
      co_await gate_.async_wait(net::as_tuple(net::use_awaitable));
      co_return ordered_json("held");
    }
    if (name == "fail") co_return make_error("fail: it failed");
    ordered_json out = ordered_json::object();
    out["zeta"] = 1;
    out["alpha"] = 16.0;
    // Going through text turns the sorted json into ordered_json: arguments sent as {"b":1,"a":2}
    // come out as {"a":2,"b":1}, while zeta stays ahead of alpha in the outer object.
    out["args"] = ordered_json::parse(args.dump());
    co_return out;
  }
  // Ends only the waits pending now. The expiry stays as it was, so a later "hold" needs another
  // release().
  void release() { gate_.cancel(); }
  std::vector<std::string> calls;

 private:
  net::steady_timer gate_;
};

// One call of the bridge's answer hook: text is JSON when ok is true and a plain error message
// otherwise.
struct Answer {
  std::uint64_t id;
  bool ok;
  std::string text;
  bool operator==(const Answer&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << "{" << a.id << ", " << (a.ok ? "ok" : "error") << ", " << a.text << "}";
}

// Runs a real PageBridge against recording hooks. Everything happens on the test's own thread, and
// posted work advances only when page() or settle() polls io.
class PageBridgeTest : public ::testing::Test {
 protected:
  PageBridgeTest()
      : commands(std::make_shared<FakeCommands>(io)),
        bridge(std::make_shared<PageBridge>(
            kKey, commands, net::make_strand(io),
            [this](std::uint64_t id, bool ok, std::string text) {
              answers.push_back({id, ok, std::move(text)});
            },
            [this](std::string url, std::function<void(std::optional<std::string>)> done) {
              links.push_back(url);
              // The hook reports back before it returns: nullopt means the link was opened, a
              // string is the error text that the page gets.
              done(url.rfind("https://", 0) == 0 ? std::nullopt
                                                 : std::optional<std::string>("openUrl: refused"));
            })) {}

  // A request as the bridge script sends it from the page's own document.
  void page(std::uint64_t id, const json& request) {
    bridge->request({id, true, std::string(kKey), request.dump()});
    io.poll();
  }
  void settle() {
    // A poll that runs out of work leaves the context stopped, and further polls would return
    // without running anything until restart().
    io.restart();
    io.poll();
  }

  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
  // Declaration order matters: io must exist before commands and bridge, which are built from it.
  // answers and links come after bridge, so its hooks must not be called while it is being
  // constructed.
  net::io_context io;
  std::shared_ptr<FakeCommands> commands;
  std::shared_ptr<PageBridge> bridge;
  std::vector<Answer> answers;
  std::vector<std::string> links;
};

TEST_F(PageBridgeTest, EveryRequestIsCheckedBeforeAnythingRuns) {
  // One text serves a foreign origin, a wrong key, a missing key and an empty key, so the answer
  // does not tell which check failed. The wrong key below differs from kKey in its last digit
  // only.
  const std::string own = "bridge: requests are answered only for the agent's own page";
  const std::string invoke = json{{"kind", "invoke"}, {"command", "echo"}}.dump();
  const struct {
    const char* name;
    PageRequest request;
    Answer expected;
  } cases[] = {
      {"another origin", {1, false, std::string(kKey), invoke}, {1, false, own}},
      {"a wrong key", {2, true, std::string("0123456789abcdef0123456789abcdee"), invoke}, {2, false, own}},
      {"no key", {3, true, std::nullopt, invoke}, {3, false, own}},
      {"an empty key", {4, true, std::string(), invoke}, {4, false, own}},
      {"no text",
       {5, true, std::string(kKey), std::nullopt},
       {5, false, "bridge: a request must be JSON text"}},
      {"one byte over 1 MiB",
       {6, true, std::string(kKey), std::string(kMaxRequestBytes + 1, ' ')},
       {6, false, "bridge: a request may hold at most 1 MiB of JSON text; this one holds 1048577 bytes"}},
      {"not JSON",
       {7, true, std::string(kKey), std::string("{kind")},
       {7, false, "bridge: a request must be a JSON object"}},
      {"an array",
       {8, true, std::string(kKey), std::string("[\"invoke\"]")},
       {8, false, "bridge: a request must be a JSON object"}},
      {"an unknown kind",
       {9, true, std::string(kKey), std::string(R"({"kind":"eval"})")},
       {9, false, "bridge: unknown request"}},
      {"no command name",
       {10, true, std::string(kKey), std::string(R"({"kind":"invoke","command":3})")},
       {10, false, "invoke: the command name must be a string"}},
      {"an event of the shell",
       {11, true, std::string(kKey), std::string(R"({"kind":"listen","event":"window-close"})")},
       {11, false, "event \"window-close\" cannot be subscribed: only the agent's UI events can"}},
      {"a UI event",
       {12, true, std::string(kKey), std::string(R"({"kind":"listen","event":"model-pull-error"})")},
       {12, true, "null"}},
  };
  for (const auto& c : cases) {
    answers.clear();
    bridge->request(c.request);
    settle();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0], c.expected) << c.name;
  }
  // None of the cases reached the command handler, not even the accepted "listen", which the
  // bridge answers itself.
  EXPECT_TRUE(commands->calls.empty());
  EXPECT_EQ(bridge->running(), 0u);
  // Exactly 1 MiB is read.
  std::string room = R"({"kind":"invoke","command":"echo","args":{"p":""}})";
  // The text ends in "}} so size() - 3 is the closing quote of the empty string, and the padding
  // lands inside that string. The frame around it is 50 bytes, which leaves 1048576 - 50 = 1048526
  // bytes of x.
  room.insert(room.size() - 3, kMaxRequestBytes - room.size(), 'x');
  ASSERT_EQ(room.size(), kMaxRequestBytes);
  answers.clear();
  bridge->request({13, true, std::string(kKey), room});
  settle();
  ASSERT_EQ(answers.size(), 1u);
  // The echo answers with the whole padded argument, so only its first 200 bytes go into a failure
  // message.
  EXPECT_TRUE(answers[0].ok) << answers[0].text.substr(0, 200);
}

TEST_F(PageBridgeTest, CommandsAnswerInTheOrderTheyFinishWithTheCoresText) {
  int idle = 0;
  bridge->on_idle([&] { ++idle; });
  // "hold" stays suspended while the next three run. Its pending wait also counts as work for io,
  // which keeps the context from stopping between the page() calls.
  page(1, {{"kind", "invoke"}, {"command", "hold"}});
  page(2, {{"kind", "invoke"}, {"command", "echo"}, {"args", {{"b", 1}, {"a", 2}}}});
  page(3, {{"kind", "invoke"}, {"command", "fail"}});
  page(4, {{"kind", "invoke"}, {"command", "echo"}});  // no args: an empty object
  settle();
  EXPECT_EQ(commands->calls, (std::vector<std::string>{"hold", "echo", "fail", "echo"}));
  // Request 1 started first but is absent here, as it has not finished. 16.0 must keep its
  // fraction and zeta its place before alpha.
  EXPECT_EQ(answers, (std::vector<Answer>{{2, true, R"({"zeta":1,"alpha":16.0,"args":{"a":2,"b":1}})"},
                                          {3, false, "fail: it failed"},
                                          {4, true, R"({"zeta":1,"alpha":16.0,"args":{}})"}}));
  EXPECT_EQ(bridge->running(), 1u);
  // Requests 2 to 4 have finished, but the count of running commands did not reach zero because
  // "hold" was still in it. The idle hook fires once, after the release.
  EXPECT_EQ(idle, 0);
  commands->release();
  settle();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3], (Answer{1, true, "\"held\""}));
  EXPECT_EQ(bridge->running(), 0u);
  EXPECT_EQ(idle, 1);
}

TEST_F(PageBridgeTest, EventsWaitForThePagesRequestAndANewPageDropsIt) {
  bridge->event(R"(["agent-status",{"status":"online","ws_connected":true}])");
  bridge->event(R"(["task-assigned",{"task_id":"1"}])");
  page(1, {{"kind", "events"}});
  EXPECT_EQ(answers, (std::vector<Answer>{{1, true,
                                           R"([["agent-status",{"status":"online","ws_connected":true}],)"
                                           R"(["task-assigned",{"task_id":"1"}]])"}}));
  // The next request waits for the next event; a newer request replaces it, which answers empty.
  page(2, {{"kind", "events"}});
  // Request 2 is answered with an empty batch here, before any event arrives, so at most one
  // request is left waiting.
  page(3, {{"kind", "events"}});
  bridge->event(R"(["task-failed",{}])");
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[1], (Answer{2, true, "[]"}));
  EXPECT_EQ(answers[2], (Answer{3, true, R"([["task-failed",{}]])"}));
  // A new document: the old page's request answers empty, events wait for the new page.
  page(4, {{"kind", "events"}});
  bridge->new_document();
  // No request is waiting now, so this event stays queued until request 5 collects it.
  bridge->event(R"(["config-updated",{}])");
  EXPECT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[3], (Answer{4, true, "[]"}));
  page(5, {{"kind", "events"}});
  EXPECT_EQ(answers.back(), (Answer{5, true, R"([["config-updated",{}]])"}));
  // A waiting request is not a running command: the grace period does not wait for it.
  page(6, {{"kind", "events"}});
  EXPECT_EQ(bridge->running(), 0u);
  // Once the window process is gone nothing answers any more.
  bridge->close();
  // Counted after close(), so the test leaves open whether close() itself answers waiting request
  // 6. It checks only that later events and requests add nothing.
  const auto before = answers.size();
  bridge->event(R"(["task-failed",{}])");
  page(7, {{"kind", "listen"}, {"event", "agent-status"}});
  EXPECT_EQ(answers.size(), before);
}

TEST_F(PageBridgeTest, LinksGoToTheBrowserHook) {
  page(1, {{"kind", "open-url"}, {"url", "https://orvane.ai/dashboard"}});
  page(2, {{"kind", "open-url"}, {"url", "file:///etc/passwd"}});
  page(3, {{"kind", "open-url"}});
  settle();
  // The bridge passes on each address as it is, and a missing one as an empty string. Refusing is
  // left to the hook, whose error text reaches the page unchanged.
  EXPECT_EQ(links, (std::vector<std::string>{"https://orvane.ai/dashboard", "file:///etc/passwd", ""}));
  EXPECT_EQ(answers, (std::vector<Answer>{
                         {1, true, "null"}, {2, false, "openUrl: refused"}, {3, false, "openUrl: refused"}}));
}

// The head of a "request" frame comes from the window process: a field of the wrong type counts as
// absent, and nothing throws (an exception would end the channel's reader).
TEST(PageRequestOf, TakesEachFieldOnlyWithItsType) {
  struct Case {
    const char* head;
    std::uint64_t id;
    bool own;
    // Absent and empty differ: a key of the wrong type must give nullopt, not an empty string.
    std::optional<std::string> key;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {R"({"kind":"request","id":7,"own":true,"key":"k","text":true})", 7, true, "k", "body"},
      {R"({"kind":"request","id":18446744073709551615,"own":false,"text":false})", 18446744073709551615u,
       false, std::nullopt, std::nullopt},
      {R"({"kind":"request","id":"7","own":"yes","key":5,"text":"yes"})", 0, false, std::nullopt,
       std::nullopt},
      {R"({"kind":"request","id":-1,"own":1,"key":null,"text":1})", 0, false, std::nullopt, std::nullopt},
      {R"({"kind":"request","id":1.5,"key":["k"]})", 0, false, std::nullopt, std::nullopt},
      {R"({"kind":"request","id":{"n":1}})", 0, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Message m;
    m.head = json::parse(c.head);
    // Every case carries the same body, so whether text is set depends on the head alone: only a
    // boolean true under "text" makes the body count. An id that is negative, fractional or not a
    // number becomes 0, while the largest 64-bit value is kept exactly.
    m.body = "body";
    PageRequest r;
    ASSERT_NO_THROW(r = page_request_of(m));
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.own_page, c.own);
    EXPECT_EQ(r.key, c.key);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(PageBridgeKey, EachKeyIsNew128BitHex) {
  auto a = make_bridge_key(), b = make_bridge_key();
  // make_bridge_key() can come back without a key, so this must stop the test before the
  // dereferences below.
  ASSERT_TRUE(a && b);
  // Each hex digit holds 4 bits, so 32 digits make 128 bits.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace orvane::bridge
