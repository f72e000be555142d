// The channel between the agent and its window process: length-prefixed frames over one socket pair
// made when the agent starts the window process (the window's end is an inherited descriptor, so no
// other process can join). No toolkit: the agent's side runs on the runtime, the window's side on
// the GTK main loop, and both only move these frames.
//
// A frame is a 4-byte little-endian length, then that many bytes: the message's head (a compact JSON
// object, which never holds a raw newline), a newline, and the message's body as raw bytes (a page
// request's text, a command's answer, a link). The body is never escaped, so a 1 MiB request stays a
// 1 MiB frame whatever characters it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_util.h"
#include "core/result.h"

namespace orvane::bridge {

// The largest request text the page may send; a larger one is refused before it crosses.
inline constexpr std::size_t kMaxRequestBytes = 1024 * 1024;
// Frames to the agent: a request's text and its head (key, id, flags).
inline constexpr std::size_t kMaxFrameToAgent = kMaxRequestBytes + 64 * 1024;
// Frames to the window: command answers and event batches. The largest answers are folder scans (a
// few hundred bytes a file, so about 300,000 files) and the event queue holds at most 4 MiB; beyond
// this the window process would hold several copies of hundreds of MB (frame, script string, parsed
// value) for a page that shows none of it. A longer answer is replaced by an error saying so.
inline constexpr std::size_t kMaxFrameToWindow = 64 * 1024 * 1024;

// Message kinds, in the head's "kind".
namespace kind {
// window -> agent
inline constexpr const char* kRequest = "request";    // {id, own, key}: a page request; body: its text
inline constexpr const char* kDocument = "document";  // a new document replaced the page
inline constexpr const char* kLoaded = "loaded";      // the page finished loading
inline constexpr const char* kShown = "shown";        // the window is mapped
inline constexpr const char* kHidden = "hidden";      // the window was hidden by a close request
inline constexpr const char* kOpenLink = "open-url";  // a link the page clicked or opened; body: URL
inline constexpr const char* kQuit = "quit";          // Ctrl+Q, or the automation session's end
// agent -> window
inline constexpr const char* kHello = "hello";    // {key}: the bridge's key; first frame, exactly once
inline constexpr const char* kShow = "show";      // map the window once its page has loaded
inline constexpr const char* kTray = "tray";      // {host}: whether a tray host shows the tray item
inline constexpr const char* kAnswer = "answer";  // {id, ok}: the answer to a request; body: its text
}  // namespace kind

struct Message {
  json head = json::object();
  std::string body;

  std::string kind() const;
};

Message make_message(const char* kind, json fields = json::object(), std::string body = {});

// One frame of `message`; nothing when it would be larger than `cap`.
std::optional<std::string> encode_frame(const Message& message, std::size_t cap);

// Reads frames from a byte stream in pieces of any size. A frame larger than the cap, or one that is
// not a head object and a newline, ends the stream for good: the peer is our own process, so garbage
// means it is broken, and the channel cannot find the next frame after it anyway.
class FrameReader {
 public:
  explicit FrameReader(std::size_t cap) : cap_(cap) {}

  void feed(std::string_view bytes);
  // The next whole message; nothing while a frame is incomplete; an error (for good) on garbage.
  std::optional<Result<Message>> next();
  // Bytes received and not yet taken as frames.
  std::size_t pending() const { return buffer_.size() - offset_; }

 private:
  std::size_t cap_;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::optional<std::string> failed_;
};

}  // namespace orvane::bridge
