/*
 * Packs messages into length-prefixed frames and unpacks them again. encode_frame() builds a whole
 * frame at once, while FrameReader gathers bytes through feed() and gives messages out through
 * next(), called again until it returns nothing.
 */
#include "bridge/channel.h"

namespace orvane::bridge {

std::string Message::kind() const {
  return string_member(head, "kind").value_or("");
}

// `kind` is set last, so it wins over a "kind" in `fields`; fields that are not an object are
// replaced by an empty one.
Message make_message(const char* kind, json fields, std::string body) {
  Message m;
  m.head = std::move(fields);
  if (!m.head.is_object()) m.head = json::object();
  m.head["kind"] = kind;
  m.body = std::move(body);
  return m;
}

std::optional<std::string> encode_frame(const Message& message, std::size_t cap) {
  const std::string head = dump_compact(message.head);
  const std::size_t size = head.size() + 1 + message.body.size();
  if (size > cap || size > 0xffffffffu) return std::nullopt;
  std::string frame;
  frame.reserve(4 + size);
  // Lowest byte first: a size of 1000 (0x3e8) goes out as e8 03 00 00.
  for (int i = 0; i < 4; ++i)
    frame += static_cast<char>((size >> (8 * i)) & 0xff);
  frame += head;
  frame += '\n';
  frame += message.body;
  return frame;
}

void FrameReader::feed(std::string_view bytes) {
  if (failed_) return;
  // Taken frames are dropped from the front once they are most of the buffer.
  if (offset_ > 0 && offset_ >= buffer_.size() / 2) {
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<Result<Message>> FrameReader::next() {
  if (failed_) return make_error(*failed_);
  if (pending() < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + offset_);
  const std::size_t size = static_cast<std::size_t>(p[0]) | (static_cast<std::size_t>(p[1]) << 8) |
                           (static_cast<std::size_t>(p[2]) << 16) | (static_cast<std::size_t>(p[3]) << 24);
  // Checked before the payload is awaited, so a huge length does not make the buffer grow toward
  // it.
  if (size > cap_) {
    failed_ =
        "channel: a frame of " + std::to_string(size) + " bytes is over the limit of " + std::to_string(cap_);
    return make_error(*failed_);
  }
  if (pending() < 4 + size) return std::nullopt;
  const std::string_view payload(buffer_.data() + offset_ + 4, size);
  // The first newline ends the head; later ones belong to the body.
  const auto newline = payload.find('\n');
  std::optional<json> head;
  if (newline != std::string_view::npos) head = parse_json(payload.substr(0, newline));
  if (!head || !head->is_object() || !string_member(*head, "kind")) {
    failed_ = "channel: a frame without a message head";
    return make_error(*failed_);
  }
  Message m;
  m.head = std::move(*head);
  // Copied out, because `payload` points into buffer_, which is cleared below or shifted by a
  // later feed().
  m.body = std::string(payload.substr(newline + 1));
  offset_ += 4 + size;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return Result<Message>(std::move(m));
}

}  // namespace orvane::bridge
