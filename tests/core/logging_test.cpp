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

}  // namespace
}  // namespace orvane::log
