// Process-wide logging. One logger per target; records carry level, target and message and go to
// standard error. The filter text uses the usual syntax: "info", "orvane_agent::websocket=debug",
// "warn,orvane_agent=info". A level given for a target also covers every target below it
// ("orvane_agent=debug" covers "orvane_agent::websocket"). Without a filter only errors are written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace orvane::log {

inline constexpr const char* kFilterVariable = "ORVANE_LOG";
inline constexpr const char* kAgentTarget = "orvane_agent";
inline constexpr const char* kWebsocketTarget = "orvane_agent::websocket";

// Sets the filter (and re-applies it to loggers already made). Unknown level names are ignored.
void init(std::string_view filter);
// Reads the filter from ORVANE_LOG once; errors only when it is unset.
void init_from_env();

// The logger of a target, made on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(const std::string& target);
inline std::shared_ptr<spdlog::logger> agent() {
  return get(kAgentTarget);
}
inline std::shared_ptr<spdlog::logger> websocket() {
  return get(kWebsocketTarget);
}

// The level the current filter gives a target (exposed for tests and diagnostics).
spdlog::level::level_enum level_for(std::string_view target);

// Outside text (from the cloud, Ollama, child programs) as it may appear in a log line: control
// characters (C0, DEL, C1), Unicode's invisible format characters and line and paragraph separators
// (categories Cf, Zl, Zp: U+202E, U+2028, U+200B, U+FEFF, tag characters, ...) and bytes that are not
// UTF-8 are written as escapes (\n, \r, \t, \xHH, \u0085, \u202e, \U000e0001), so the text can
// neither forge a line, nor read otherwise than it is, nor drive the terminal; it is cut after `limit`
// bytes of the input with a note of how much was left out. What is sent elsewhere keeps the full value.
inline constexpr std::size_t kOutsideTextLimit = 200;
std::string outside(std::string_view text, std::size_t limit = kOutsideTextLimit);

// Extra sinks receive every record of every logger (tests use them to read log lines).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

}  // namespace orvane::log
