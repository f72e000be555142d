// Frames of the channel: whole, in pieces of every size, several at once, over the cap, and garbage.
#include <gtest/gtest.h>

#include "bridge/channel.h"

namespace orvane::bridge {
namespace {

std::string frame_of(const Message& m, std::size_t cap = kMaxFrameToWindow) {
  auto f = encode_frame(m, cap);
  EXPECT_TRUE(f.has_value());
  return f.value_or("");
}

TEST(Channel, FramesArriveWholeWhateverPiecesTheStreamCutsThemInto) {
  // A body with newlines, quotes, NULs and a byte that is not UTF-8 crosses as it is.
  const std::string body = std::string("[\"k\",\"{\\\"a\\\":1}\"]\n\"\0\xff", 18);
  const Message first = make_message(kind::kRequest, json{{"id", 7}, {"own", true}, {"key", "abc"}}, body);
  const Message second = make_message(kind::kShown);
  const std::string stream = frame_of(first) + frame_of(second);
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    FrameReader reader(kMaxFrameToAgent);
    std::vector<Message> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      reader.feed(std::string_view(stream).substr(at, piece));
      while (auto next = reader.next()) {
        ASSERT_TRUE(next->ok()) << next->error_text();
        got.push_back(std::move(next->value()));
      }
    }
    ASSERT_EQ(got.size(), 2u) << "pieces of " << piece;
    EXPECT_EQ(got[0].kind(), "request");
    EXPECT_EQ(got[0].head["id"], 7);
    EXPECT_EQ(got[0].head["key"], "abc");
    EXPECT_EQ(got[0].body, body);
    EXPECT_EQ(got[1].kind(), "shown");
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(reader.pending(), 0u);
  }
}

TEST(Channel, AFrameOverTheCapIsRefusedOnBothSides) {
  const std::size_t cap = 1000;
  Message fits = make_message(kind::kAnswer, json{{"id", 1}});
  fits.body = std::string(cap - dump_compact(fits.head).size() - 1, 'x');
  EXPECT_TRUE(encode_frame(fits, cap).has_value());
  fits.body += 'x';
  EXPECT_FALSE(encode_frame(fits, cap).has_value());

  // A length prefix over the cap ends the stream at once, before its bytes arrive, and for good.
  FrameReader reader(cap);
  reader.feed(frame_of(fits, cap + 1).substr(0, 4));
  auto next = reader.next();
  ASSERT_TRUE(next.has_value());
  ASSERT_FALSE(next->ok());
  EXPECT_NE(next->error_text().find("over the limit"), std::string::npos) << next->error_text();
  reader.feed(frame_of(make_message(kind::kShown)));
  ASSERT_TRUE(reader.next().has_value());
  EXPECT_FALSE(reader.next()->ok());

  // The product's caps: a 1 MiB request crosses to the agent, answers up to 64 MiB to the window.
  Message request =
      make_message(kind::kRequest, json{{"id", 1}, {"own", true}, {"key", std::string(32, 'k')}},
                   std::string(kMaxRequestBytes, '"'));
  EXPECT_TRUE(encode_frame(request, kMaxFrameToAgent).has_value());
  EXPECT_EQ(kMaxFrameToWindow, 64u * 1024 * 1024);
}

TEST(Channel, GarbageEndsTheStream) {
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"no newline", "{\"kind\":\"shown\"}"},  {"head not JSON", "kind shown\nbody"},
      {"head not an object", "[\"shown\"]\n"}, {"head without a kind", "{\"id\":1}\n"},
      {"kind not a string", "{\"kind\":1}\n"}, {"empty", ""},
  };
  for (const auto& c : cases) {
    std::string frame;
    for (int i = 0; i < 4; ++i)
      frame += static_cast<char>((c.payload.size() >> (8 * i)) & 0xff);
    frame += c.payload;
    FrameReader reader(kMaxFrameToAgent);
    reader.feed(frame + frame_of(make_message(kind::kShown)));
    auto next = reader.next();
    ASSERT_TRUE(next.has_value()) << c.name;
    EXPECT_FALSE(next->ok()) << c.name;
    auto after = reader.next();
    ASSERT_TRUE(after.has_value()) << c.name;
    EXPECT_FALSE(after->ok()) << c.name << ": the stream stays ended";
  }
}

}  // namespace
}  // namespace orvane::bridge
