#include "core/logging.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>
#include <mutex>

namespace orvane::log {
namespace {

using L = spdlog::level::level_enum;

TEST(Logging, FilterLevelsCoverChildTargets) {
  struct Case {
    const char* filter;
    L agent;
    L websocket;
    L other;
  };
  const Case cases[] = {
      {"", L::err, L::err, L::err},
      {"info", L::info, L::info, L::info},
      {"orvane_agent::websocket=debug", L::err, L::debug, L::err},
      {"orvane_agent=debug", L::debug, L::debug, L::err},
      {"warn,orvane_agent=info,orvane_agent::websocket=trace", L::info, L::trace, L::warn},
      {"orvane_agent=info,orvane_agent::websocket=off", L::info, L::off, L::err},
      {"WARN", L::warn, L::warn, L::warn},
      {"bogus=level,nonsense", L::err, L::err, L::err},
      {"orvane=debug", L::err, L::err, L::err},  // a name prefix is not a parent target
      {"orvane_agent", L::trace, L::trace, L::err},
  };
  for (const auto& c : cases) {
    init(c.filter);
    EXPECT_EQ(level_for("orvane_agent"), c.agent) << c.filter;
    EXPECT_EQ(level_for("orvane_agent::websocket"), c.websocket) << c.filter;
    EXPECT_EQ(level_for("other_crate"), c.other) << c.filter;
  }
  init("");
}

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                    std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

TEST(Logging, ExistingLoggersFollowANewFilterAndRecordsCarryTarget) {
  auto sink = std::make_shared<CaptureSink>();
  add_sink(sink);
  init("");
  websocket()->info("hidden");
  init("orvane_agent::websocket=info");
  websocket()->info("shown");
  agent()->info("hidden too");
  remove_sink(sink);
  init("");
  EXPECT_EQ(sink->lines, (std::vector<std::string>{"info orvane_agent::websocket shown"}));
}

// Outside text can neither start a new log line nor reach the terminal as a control sequence, and a
// huge value becomes a short one.
TEST(Logging, OutsideTextIsEscapedAndCut) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string logged;
  } cases[] = {
      {"t-42 (chat)", 200, "t-42 (chat)"},
      {"a\nerror orvane_agent::websocket forged", 200, "a\\nerror orvane_agent::websocket forged"},
      {"\r\t\x1b[31mred\x7f", 200, "\\r\\t\\x1b[31mred\\x7f"},
      {"caf\xc3\xa9 \xff\xc3", 200, "caf\xc3\xa9 \\xff\\xc3"},  // é kept; bytes that are not UTF-8 escaped
      {"\xc2\x9b"
       "2J",
       200, "\\u009b2J"},  // a C1 control character (CSI)
      {std::string(16 * 1024 * 1024, 'x'), 200, std::string(200, 'x') + "...(16777016 more bytes)"},
      {"abc\xc3\xa9", 4, "abc\xc3\xa9"},  // a character begun inside the limit is kept whole
      {"abcd\xc3\xa9", 4, "abcd...(2 more bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(outside(c.text, c.limit), c.logged);
  }
}

// Invisible characters that make a line read otherwise than it is (categories Cf, Zl, Zp) are shown
// by their code point; letters, marks and emoji of every script stay as they are.
TEST(Logging, OutsideTextShowsInvisibleFormatCharactersAndSeparators) {
  struct Case {
    const char* name;
    std::string text;
    std::string logged;
  } cases[] = {
      {"right-to-left override", "task \u202Egnp.exe", "task \\u202egnp.exe"},
      {"line separator", "a\u2028error forged", "a\\u2028error forged"},
      {"paragraph separator", "a\u2029b", "a\\u2029b"},
      {"zero width space", "ab\u200Bc", "ab\\u200bc"},
      {"byte order mark", "\uFEFFid", "\\ufeffid"},
      {"arabic letter mark", "x\u061Cy", "x\\u061cy"},
      {"soft hyphen", "pass\u00ADword", "pass\\u00adword"},
      {"first-plane isolate", "\u2066x\u2069", "\\u2066x\\u2069"},
      {"language tag", "\U000E0001en", "\\U000e0001en"},
      {"tag letter", "\U000E0041", "\\U000e0041"},
      {"letters and emoji", "caf\u00E9 \u05E9\u05DC\u05D5\u05DD \u4E2D \U0001F600 \u00A0\u2060",
       "caf\u00E9 \u05E9\u05DC\u05D5\u05DD \u4E2D \U0001F600 \u00A0\\u2060"},
      {"zero width joiner inside an emoji", "\U0001F468\u200D\U0001F4BB", "\U0001F468\\u200d\U0001F4BB"},
      {"ordinary neighbours", "\u2027\u2030\u061B\u061D\uFEFE\U000E0000",
       "\u2027\u2030\u061B\u061D\uFEFE\U000E0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outside(c.text), c.logged);
  }
}

}  // namespace
}  // namespace orvane::log
