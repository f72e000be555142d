// What the page sends across the window channel, on the agent's side: the window's byte stream is
// read into frames as the window host reads it, each "request" becomes a page request and goes to a
// page bridge whose command handler is a stand-in, "document" starts a new page. The input is the
// stream; the bridge's key is kKey.
//
// Checks: nothing escapes; every request is answered exactly once (a pending wait for events when
// the page goes away); no command runs for a request without the page's own origin and key, over
// the size cap, or not an "invoke"; a refused request gets the refusal's text; a subscription is
// accepted only for an agent UI event; no command is still running at the end.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "bridge/channel.h"
#include "bridge/page_bridge.h"
#include "core/ui_events.h"
#include "fuzz/fuzz_support.h"

namespace orvane::fuzz {
namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// Answers after a turn of the loop, so calls overlap: "fail" fails, "throw" throws (which the bridge
// must survive), anything else answers its name and arguments.
class StandinCommands final : public CommandHandler {
 public:
  awaitable<CommandOutcome> call(std::string name, json args) override {
    ++calls;
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    if (name == "fail") co_return make_error("fail: it failed");
    if (name == "throw") throw std::runtime_error("stand-in command threw");
    ordered_json out = ordered_json::object();
    out["name"] = name;
    out["args"] = ordered_json::parse(args.dump());
    co_return out;
  }
  std::size_t calls = 0;
};

struct Answered {
  std::size_t count = 0;
  bool ok = false;
  std::string text;
};

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  net::io_context io;
  auto commands = std::make_shared<StandinCommands>();
  std::map<std::uint64_t, Answered> answers;
  std::size_t answer_count = 0;
  auto bridge = std::make_shared<bridge::PageBridge>(
      kKey, commands, io.get_executor(),
      [&](std::uint64_t id, bool ok, std::string text) {
        auto& a = answers[id];
        ++a.count;
        ++answer_count;
        a.ok = ok;
        a.text = std::move(text);
      },
      [](std::string url, std::function<void(std::optional<std::string>)> done) {
        done(url.starts_with("https://") ? std::nullopt : std::optional<std::string>("openUrl: refused"));
      });

  bridge::FrameReader reader(bridge::kMaxFrameToAgent);
  reader.feed(as_text(data, size));
  std::size_t requests = 0;
  std::size_t may_call = 0;
  std::map<std::uint64_t, std::size_t> sent;  // requests by id
  for (;;) {
    auto next = reader.next();
    if (!next || !*next) break;
    bridge::Message m = std::move(next->value());
    const std::string what = m.kind();
    if (what == bridge::kind::kDocument) {
      bridge->new_document();
      continue;
    }
    if (what != bridge::kind::kRequest) continue;
    bridge::PageRequest r;
    try {
      r = bridge::page_request_of(m);
    } catch (...) {
      fail_with(std::current_exception());
    }
    const bool allowed = r.own_page && r.key == kKey;
    const bool is_text = r.text.has_value();
    const std::size_t text_size = is_text ? r.text->size() : 0;
    std::optional<json> parsed;
    if (allowed && is_text && text_size <= bridge::kMaxRequestBytes) parsed = parse_json(*r.text);
    const bool invoke = parsed && parsed->is_object() && string_member(*parsed, "kind") == "invoke" &&
                        string_member(*parsed, "command");
    may_call += invoke ? 1 : 0;
    const std::size_t before = answer_count;
    const std::uint64_t id = r.id;
    ++requests;
    ++sent[id];
    bridge->request(std::move(r));
    io.poll();  // the answers that come from the strand at once, links included
    if (!allowed) {
      check(answer_count == before + 1 && !answers[id].ok &&
                answers[id].text == "bridge: requests are answered only for the agent's own page",
            "a request from elsewhere is not refused");
    } else if (!is_text) {
      check(answer_count == before + 1 && !answers[id].ok, "a request that is not text is not refused");
    } else if (text_size > bridge::kMaxRequestBytes) {
      check(answer_count == before + 1 && answers[id].text == bridge::oversize_request_text(text_size),
            "an over-long request is not refused");
    } else if (parsed && parsed->is_object() && string_member(*parsed, "kind") == "listen") {
      const bool known = ui_event::is_ui_event(string_member(*parsed, "event").value_or(""));
      check(answer_count == before + 1 && answers[id].ok == known, "a subscription goes the wrong way");
    }
    check(commands->calls <= may_call, "a command ran for a request that may not run one");
  }
  // The page goes away: its wait for events is answered, and every call runs to its end.
  bridge->new_document();
  io.restart();
  io.run();
  check(bridge->running() == 0, "a command call is still running");
  check(commands->calls <= may_call, "a command ran for a request that may not run one");
  check(answer_count == requests, "not every request is answered exactly once");
  for (const auto& [id, n] : sent)
    check(answers[id].count == n, "a request answered other than once");
  bridge->close();
  return 0;
}
