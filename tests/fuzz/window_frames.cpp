// The window channel's frame reader, as either end runs it over the bytes its peer sent. Byte 1 picks
// the cap (small, so that frames over it are easy to reach, or the real ones) and byte 2 the size of
// the pieces the bytes arrive in; the rest is the stream.
//
// Checks: the messages read do not depend on how the stream was cut into pieces; no message is larger
// than the cap; after an error every later read is that error; each message read is written again as
// a frame within the cap and read back the same; a stream that ends inside a frame gives no message
// for it and no error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/channel.h"
#include "fuzz/fuzz_support.h"

namespace orvane::fuzz {
namespace {

struct Read {
  std::vector<bridge::Message> messages;
  std::optional<std::string> error;
  std::size_t pending = 0;
};

// Feeds `stream` in pieces of `piece` bytes (all at once when 0), taking every message after each.
Read read_all(std::string_view stream, std::size_t cap, std::size_t piece) {
  bridge::FrameReader reader(cap);
  Read out;
  std::size_t fed = 0;
  while (!out.error) {
    const std::size_t n = piece == 0 ? stream.size() - fed : std::min(piece, stream.size() - fed);
    reader.feed(stream.substr(fed, n));
    fed += n;
    for (;;) {
      auto next = reader.next();
      if (!next) break;
      if (!*next) {
        out.error = next->error_text();
        // Ended for good: the same error however often it is asked, whatever comes after.
        reader.feed("\x05\x00\x00\x00{}\n\n\n");
        auto again = reader.next();
        check(again && !*again && again->error_text() == *out.error, "a reader that failed reads on");
        break;
      }
      out.messages.push_back(std::move(next->value()));
    }
    if (fed == stream.size()) break;
  }
  out.pending = reader.pending();
  check(out.error || out.pending <= stream.size(), "more pending than was fed");
  return out;
}

bool same(const bridge::Message& a, const bridge::Message& b) {
  return a.head == b.head && a.body == b.body;
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  if (size < 2) return 0;
  static constexpr std::size_t kCaps[] = {
      16, 64, 300, 4096, bridge::kMaxFrameToAgent, bridge::kMaxFrameToWindow};
  const std::size_t cap = kCaps[data[0] % std::size(kCaps)];
  const std::size_t piece = data[1] % 17;  // 0: all at once
  const std::string_view stream = as_text(data + 2, size - 2);

  const Read whole = read_all(stream, cap, 0);
  const Read pieces = read_all(stream, cap, piece);
  const Read bytes = read_all(stream, cap, 1);
  for (const Read* other : {&pieces, &bytes}) {
    check(other->messages.size() == whole.messages.size(), "the pieces change the messages read");
    for (std::size_t i = 0; i < whole.messages.size(); ++i)
      check(same(other->messages[i], whole.messages[i]), "the pieces change a message");
    check(other->error == whole.error, "the pieces change the error");
  }
  std::string rewritten;
  for (const auto& m : whole.messages) {
    check(string_member(m.head, "kind").has_value(), "a message without a kind");
    check(m.body.size() < cap, "a message over the cap");
    // Written again, the head may come out longer than it was read (a number's form, an escape), and
    // then over the cap: such a message is not written.
    const auto frame = bridge::encode_frame(m, cap);
    if (!frame) continue;
    check(frame->size() <= cap + 4, "a frame written over the cap");
    rewritten += *frame;
  }
  const Read back = read_all(rewritten, cap, 0);
  check(!back.error, "frames written by the channel do not read back", back.error.value_or(""));
  check(back.pending == 0, "frames written by the channel leave bytes behind");
  std::size_t j = 0;
  for (const auto& m : whole.messages) {
    if (!bridge::encode_frame(m, cap)) continue;
    check(j < back.messages.size() && same(back.messages[j], m), "a message does not read back the same");
    ++j;
  }

  // The stream cut short inside its last frame: that message is not read, and is no error.
  if (!whole.error && whole.pending == 0 && !whole.messages.empty()) {
    const Read cut = read_all(stream.substr(0, stream.size() - 1), cap, 0);
    check(!cut.error && cut.messages.size() == whole.messages.size() - 1, "a message from a cut frame");
  }
  return 0;
}
