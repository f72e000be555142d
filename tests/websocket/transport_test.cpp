// Rules of the transport without sockets: which addresses an unencrypted link may go to, and the
// write watchdog's judgement on a made-up clock (when a write whose bytes the server no longer takes
// is given up).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "websocket/connection.h"
#include "websocket/tcp_progress.h"

namespace orvane::websocket {
namespace {

using namespace std::chrono_literals;

TEST(UnencryptedLink, OnlyLoopbackAddressesCountAsThisComputer) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.255.254", true}, {"::1", true},        {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},         {"10.0.0.1", false},       {"128.0.0.1", false}, {"::", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},        {"::2", false},
  };
  for (const auto& [text, loopback] : cases)
    EXPECT_EQ(loopback_address(boost::asio::ip::make_address(text)), loopback) << text;
}

TEST(WriteStallWatch, AStallIsFoundWithinALimitAndAPeriodOfTheLastProgress) {
  // The product's limit is looked at every 10 s, so a server that stops reading is noticed by 70 s.
  ASSERT_EQ(WriteStallWatch::check_period(kWriteStallLimit), 10s);
  struct Event {
    int at;  // seconds after the start
    enum { write, look, idle } what;
    std::optional<std::uint64_t> acked;  // for a look: what the socket reports
  };
  struct Case {
    const char* name;
    std::vector<Event> events;  // looks every 10 s in order, as the connection makes them
    std::optional<int> found;   // the time of the look that gives the write up
  };
  const auto looks = [](int from, int to, std::optional<std::uint64_t> acked, std::uint64_t step = 0) {
    std::vector<Event> out;
    for (int t = from; t <= to; t += 10, acked = acked ? std::optional(*acked + step) : acked)
      out.push_back({t, Event::look, acked});
    return out;
  };
  const auto join = [](std::vector<std::vector<Event>> parts) {
    std::vector<Event> out;
    for (auto& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Event write0{0, Event::write, {}};
  const Case cases[] = {
      {"takes nothing of the write", join({{write0}, looks(10, 200, 500)}), 70},
      {"takes some, then stops", join({{write0}, looks(10, 30, 100, 100), looks(40, 200, 300)}), 90},
      {"slow but steady", join({{write0}, looks(10, 600, 1, 1)}), std::nullopt},
      {"the kernel cannot say", join({{write0}, looks(10, 200, std::nullopt)}), 60},
      {"a new write is progress",
       join({{write0}, looks(10, 50, 7), {{55, Event::write, {}}}, looks(60, 200, 7)}), 120},
      {"an idle pause forgets what was seen",
       join({{write0},
             looks(10, 20, 5),
             {{25, Event::idle, {}}, {200, Event::write, {}}},
             looks(210, 400, 5)}),
       270},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = WriteStallWatch::Clock::time_point{} + 1h;
    WriteStallWatch watch(kWriteStallLimit);
    std::optional<int> found;
    for (const auto& e : c.events) {
      const auto now = start + std::chrono::seconds(e.at);
      if (e.what == Event::write) watch.write_started(now);
      if (e.what == Event::idle) watch.idle();
      if (e.what == Event::look && watch.stalled(now, e.acked)) {
        found = e.at;
        break;
      }
    }
    EXPECT_EQ(found, c.found);
  }
}

TEST(WriteStallWatch, TheCheckPeriodIsASixthOfTheLimit) {
  EXPECT_EQ(WriteStallWatch::check_period(300ms), 50ms);
  EXPECT_EQ(WriteStallWatch::check_period(3ms), 1ms);  // never zero
}

}  // namespace
}  // namespace orvane::websocket
