// The page bridge's rules, on the agent's side of the channel: which requests are answered, how big
// they may be, which events the page may listen to, and the dispatch of commands to the core's
// command handler. One PageBridge serves one window process; a new window process gets a new one, so
// a new page starts from the agent's current state and sees no events from before it existed.
//
// Everything here runs on one strand of the runtime (the caller's); a command call runs as a task of
// its own and its answer comes back to the strand. Nothing of a toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/channel.h"
#include "bridge/event_queue.h"
#include "core/async.h"
#include "core/command_handler.h"

namespace orvane::bridge {

// The page bridge's key for one window process: 128 random bits as hex text; nothing when no random
// source answers. Only requests carrying it are answered.
std::optional<std::string> make_bridge_key();

// The answer to a page request that is too large to cross the channel (the window refuses it itself).
std::string oversize_request_text(std::size_t size);

// A request from the page as the window process got it: whether it came while the window showed the
// page's own origin, the key it carried (nothing when it had none, or not as a string), and its text
// (nothing when it was not a string).
struct PageRequest {
  std::uint64_t id = 0;
  bool own_page = false;
  std::optional<std::string> key;
  std::optional<std::string> text;
};

// The page request a "request" message from the window carries: its head's id, own and key, and its
// body when the head says the page sent text ("text": true). A field of another type counts as absent.
PageRequest page_request_of(Message message);

class PageBridge : public std::enable_shared_from_this<PageBridge> {
 public:
  // Where the answer to request `id` goes: the result's JSON text, or the error text when !ok.
  using Answer = std::function<void(std::uint64_t id, bool ok, std::string text)>;
  // Opens a web link in the system browser; `done` gets nothing on success or the error text.
  // Called on the strand; `done` may be called from any thread.
  using OpenLink = std::function<void(std::string url, std::function<void(std::optional<std::string>)> done)>;

  // `strand` is where every member is called and where answers are made.
  PageBridge(std::string key, std::shared_ptr<CommandHandler> commands, net::any_io_executor strand,
             Answer answer, OpenLink open_link);

  void request(PageRequest request);
  // A new document replaced the page: its outstanding request for events is answered empty, and
  // events wait for the new page to ask.
  void new_document();
  // One UI event ([name, payload] as JSON text) for the page.
  void event(std::string event_json);
  // Command calls started by the page that have not answered yet (the page's wait for events is not
  // one).
  std::size_t running() const { return running_; }
  // Called on the strand each time running() drops to zero.
  void on_idle(std::function<void()> fn) { on_idle_ = std::move(fn); }
  // The window process is gone: answers from now on go nowhere.
  void close();

 private:
  void invoke(std::uint64_t id, json request);
  void flush_events();
  void answer(std::uint64_t id, bool ok, std::string text);

  std::string key_;
  std::shared_ptr<CommandHandler> commands_;
  net::any_io_executor strand_;
  Answer answer_;
  OpenLink open_link_;
  std::function<void()> on_idle_;
  EventQueue events_;
  std::optional<std::uint64_t> event_poll_;  // the page's outstanding request for events
  bool dropped_warned_ = false;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace orvane::bridge
