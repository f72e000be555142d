/*
 * Checks the page's requests and routes them to a command, the link opener or the event queue.
 * request() tests origin and key, then type and size, before it parses the text, and a refusal is
 * answered under the request's id. Events wait in events_ until the page's outstanding request,
 * held in event_poll_, can carry them; either may come first, so both event() and request() call
 * flush_events(). The state has no lock, so work finished elsewhere is posted back to the strand.
 */
#include "bridge/page_bridge.h"

#include <sys/random.h>

#include <cerrno>

#include "core/logging.h"
#include "core/ui_events.h"

namespace orvane::bridge {

std::optional<std::string> make_bridge_key() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // until all 16 are filled.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7", and 16 bytes make 32 characters.
    key += kHex[b >> 4];
    key += kHex[b & 0xf];
  }
  return key;
}

std::string oversize_request_text(std::size_t size) {
  return "bridge: a request may hold at most 1 MiB of JSON text; this one holds " + std::to_string(size) +
         " bytes";
}

PageRequest page_request_of(Message message) {
  PageRequest r;
  // The window numbers its requests from 1; an id of another type is answered as 0 (never thrown on).
  if (const json* id = member(message.head, "id"); id != nullptr && id->is_number_unsigned())
    r.id = id->get<std::uint64_t>();
  r.own_page = bool_member(message.head, "own").value_or(false);
  r.key = string_member(message.head, "key");
  // The body is a plain string either way, so the flag tells an empty text from no text.
  if (bool_member(message.head, "text").value_or(false)) r.text = std::move(message.body);
  return r;
}

PageBridge::PageBridge(std::string key, std::shared_ptr<CommandHandler> commands, net::any_io_executor strand,
                       Answer answer, OpenLink open_link)
    : key_(std::move(key)),
      commands_(std::move(commands)),
      strand_(std::move(strand)),
      answer_(std::move(answer)),
      open_link_(std::move(open_link)) {}

void PageBridge::answer(std::uint64_t id, bool ok, std::string text) {
  if (!closed_ && answer_) answer_(id, ok, std::move(text));
}

void PageBridge::close() {
  closed_ = true;
  event_poll_.reset();
}

// A request is [key, JSON text]. Only the page's own document is answered: the window must show our
// origin, and the key is known only to the bridge injected into the top frame (every frame can reach
// the message handler, but no other frame has the script).
void PageBridge::request(PageRequest r) {
  if (!r.own_page || !r.key || key_.empty() || *r.key != key_) {
    answer(r.id, false, "bridge: requests are answered only for the agent's own page");
    return;
  }
  if (!r.text) {
    answer(r.id, false, "bridge: a request must be JSON text");
    return;
  }
  if (r.text->size() > kMaxRequestBytes) {
    answer(r.id, false, oversize_request_text(r.text->size()));
    return;
  }
  auto parsed = parse_json(*r.text);
  if (!parsed || !parsed->is_object()) {
    answer(r.id, false, "bridge: a request must be a JSON object");
    return;
  }
  const std::string what = string_member(*parsed, "kind").value_or("");
  if (what == "invoke") {
    invoke(r.id, std::move(*parsed));
  } else if (what == "listen") {
    const std::string event = string_member(*parsed, "event").value_or("");
    // Nothing is recorded here: this tests the name, and event() queues whatever it is given.
    if (ui_event::is_ui_event(event))
      answer(r.id, true, "null");
    else
      answer(r.id, false, "event \"" + event + "\" cannot be subscribed: only the agent's UI events can");
  } else if (what == "events") {
    // A newer request replaces an older one, which answers empty.
    if (event_poll_) answer(*event_poll_, true, "[]");
    // Stored before the flush, so events already waiting answer this request at once.
    event_poll_ = r.id;
    flush_events();
  } else if (what == "open-url") {
    if (!open_link_) {
      answer(r.id, false, "openUrl: no browser to open the link in");
      return;
    }
    auto self = shared_from_this();
    const std::uint64_t id = r.id;
    // The callback may run on another thread, so it does no more than post to the strand; `self`
    // keeps the bridge alive until then.
    open_link_(string_member(*parsed, "url").value_or(""), [self, id](std::optional<std::string> error) {
      net::post(self->strand_, [self, id, error = std::move(error)] {
        if (error)
          self->answer(id, false, *error);
        else
          self->answer(id, true, "null");
      });
    });
  } else {
    answer(r.id, false, "bridge: unknown request");
  }
}

void PageBridge::invoke(std::uint64_t id, json request) {
  auto command = string_member(request, "command");
  if (!command) {
    answer(id, false, "invoke: the command name must be a string");
    return;
  }
  json args = json::object();
  if (member(request, "args") != nullptr) args = std::move(request["args"]);
  if (!commands_) {
    answer(id, false, "command " + *command + " not found");
    return;
  }
  // Counted before the task starts, so a hidden window is not ended while the call is under way.
  ++running_;
  // The call runs as a task of its own on the strand; its answer is made there.
  auto self = shared_from_this();
  // Everything comes in as parameters, which the coroutine frame keeps; captures would live in the
  // lambda object, which is gone once invoke() returns while the call may still be suspended.
  auto call = [](std::shared_ptr<PageBridge> self, std::uint64_t id, std::string name,
                 json args) -> awaitable<void> {
    bool ok = false;
    // These values stand when the call throws a std::exception, so the page still gets an answer.
    std::string text = "internal error";
    try {
      CommandOutcome outcome = co_await self->commands_->call(std::move(name), std::move(args));
      ok = outcome.ok();
      text = ok ? dump_compact(*outcome) : outcome.error_text();
    } catch (const std::exception& e) {
      log::agent()->error("Command call failed: {}", e.what());
    }
    self->answer(id, ok, std::move(text));
    // Decremented before on_idle_ runs, since its receiver checks running() again.
    if (--self->running_ == 0 && self->on_idle_) self->on_idle_();
  };
  spawn_detached(strand_, call(std::move(self), id, std::move(*command), std::move(args)), "Command call");
}

// Events already queued stay for the new page.
void PageBridge::new_document() {
  if (event_poll_) answer(*event_poll_, true, "[]");
  event_poll_.reset();
}

void PageBridge::event(std::string event_json) {
  if (closed_) return;
  if (events_.push(std::move(event_json)) && !dropped_warned_) {
    log::agent()->warn("The page is not taking UI events; the oldest queued events are dropped");
    dropped_warned_ = true;
  }
  flush_events();
}

void PageBridge::flush_events() {
  if (!event_poll_) return;
  auto batch = events_.take_batch();
  // With no events the request stays outstanding, and the next event() answers it.
  if (!batch) return;
  const std::uint64_t id = *event_poll_;
  // Cleared before answering: one request takes one batch, and later events wait for the next
  // request.
  event_poll_.reset();
  answer(id, true, std::move(*batch));
}

}  // namespace orvane::bridge
