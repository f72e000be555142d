/*
 * Turns a filter text into levels per logging target, makes and caches the loggers that obey them,
 * and escapes outside text for log lines. One process-wide registry holds the filter, the shared
 * sinks and the loggers. A new filter is pushed into loggers already made, and a later logger
 * takes its level when created, so setting the filter and fetching loggers may happen in either
 * order. Escaping uses none of this state, and callers apply it themselves before logging.
 */
#include "core/logging.h"

#include "core/text.h"
#include "core/unicode_format.h"
#include "core/utf8.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace orvane::log {
namespace {

struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::err;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;
};

// Ignores case. An empty result lets parse_filter tell a level from a target name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  std::string t(text);
  for (auto& c : t)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "trace") return spdlog::level::trace;
  if (t == "debug") return spdlog::level::debug;
  if (t == "info") return spdlog::level::info;
  if (t == "warn" || t == "warning") return spdlog::level::warn;
  if (t == "error") return spdlog::level::err;
  if (t == "critical") return spdlog::level::critical;
  if (t == "off") return spdlog::level::off;
  return std::nullopt;
}

// Later items override earlier ones. "info,net,db=debug" gives fallback info, net at trace and db
// at debug. A misspelt level standing alone is therefore taken as a target name and leaves the
// fallback as it was.
Filter parse_filter(std::string_view text) {
  Filter f;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(item)) {
        f.fallback = *lvl;
      } else {
        // A bare target name enables everything for it, as other tools' filters do.
        f.targets[std::string(item)] = spdlog::level::trace;
      }
      continue;
    }
    auto target = trim(item.substr(0, eq));
    // An unknown level or an empty target drops only this item; the rest of the filter still
    // applies.
    if (auto lvl = parse_level(trim(item.substr(eq + 1))); lvl && !target.empty()) {
      f.targets[std::string(target)] = *lvl;
    }
  }
  return f;
}

struct Registry {
  std::mutex mu;
  Filter filter;
  // The pattern is set on the standard error sink alone, so sinks added later keep their own
  // format. Its Z is literal text, which is why the time must be UTC.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = [] {
    auto d = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%eZ %l %n: %v",
                                                                   spdlog::pattern_time_type::utc));
    d->add_sink(std::move(err));
    return d;
  }();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers stay usable during static teardown
  return *r;
}

// The caller must hold the registry's mutex when passing the registry's filter.
spdlog::level::level_enum level_locked(const Filter& f, std::string_view target) {
  // The most specific configured target that equals this one or is one of its ancestors.
  std::size_t best_len = 0;
  auto level = f.fallback;
  bool found = false;
  for (const auto& [name, lvl] : f.targets) {
    // "orvane_agent" covers "orvane_agent::websocket" but not "orvane_agent2", because "::" must
    // follow the prefix. The size test comes first so that two characters are there to compare.
    bool covers =
        target == name || (target.size() > name.size() + 1 && target.substr(0, name.size()) == name &&
                           target.substr(name.size(), 2) == "::");
    if (covers && (!found || name.size() > best_len)) {
      best_len = name.size();
      level = lvl;
      found = true;
    }
  }
  return level;
}

}  // namespace

void init(std::string_view filter) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.filter = parse_filter(filter);
  // Levels change in place, so pointers callers already hold follow the new filter.
  for (auto& [name, logger] : r.loggers)
    logger->set_level(level_locked(r.filter, name));
}

void init_from_env() {
  const char* v = std::getenv(kFilterVariable);
  // A string_view cannot be made from a null pointer, so an unset variable becomes the empty
  // filter.
  init(v != nullptr ? v : "");
}

// Lookup and insertion share one hold of the lock, so threads asking for a new target at once get
// the same logger.
std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sinks);
  logger->set_level(level_locked(r.filter, target));
  // Trace is the lowest level, so each record written is flushed at once.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(target, logger);
  return logger;
}

spdlog::level::level_enum level_for(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return level_locked(r.filter, target);
}

void add_sink(spdlog::sink_ptr sink) {
  // Needs no registry lock: the sink pointer is never reassigned, and the distributing sink has
  // its own mutex. Loggers already made share it, so they reach the new sink too.
  registry().sinks->add_sink(std::move(sink));
}
void remove_sink(const spdlog::sink_ptr& sink) {
  registry().sinks->remove_sink(sink);
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The code point of a valid UTF-8 sequence of two to four bytes.
char32_t decode_sequence(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  // The mask strips the length bits of the lead byte; each later byte adds six bits. E2 80 AE
  // gives 0x2, 0x80, then 0x202E. Nothing is validated here, so the caller must have done it.
  char32_t cp = s.size() == 2 ? lead & 0x1F : s.size() == 3 ? lead & 0x0F : lead & 0x07;
  for (std::size_t k = 1; k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return cp;
}

// \uXXXX, or \UXXXXXXXX beyond the first plane, in lower-case hexadecimal.
void append_code_point_escape(std::string& out, char32_t cp) {
  const int digits = cp > 0xFFFF ? 8 : 4;
  out += cp > 0xFFFF ? "\\U" : "\\u";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(cp >> shift) & 0xF];
}

}  // namespace

std::string outside(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 16);
  std::size_t i = 0;
  // The limit is tested only where a character starts, so one that begins before it is handled
  // whole and the cut never splits it.
  while (i < text.size() && i < limit) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t subpart = 1;
    const std::size_t n = utf8_sequence_length(text.substr(i), subpart);
    if (n == 0 || c < 0x20 || c == 0x7F) {
      // A control character of ASCII, or a byte that starts no valid character.
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      // Steps over one byte only, so a valid character right after a bad byte is still recognised.
      ++i;
      continue;
    }
    if (n == 1) {
      out += text[i++];
      continue;
    }
    const char32_t cp = decode_sequence(text.substr(i, n));
    // C1 control characters (U+0080 to U+009F), which some terminals act on too, and the invisible
    // format characters and separators, which can make a line read otherwise than it is (a
    // right-to-left override, a line separator).
    if (cp <= 0x9F || is_format_or_separator(cp)) {
      append_code_point_escape(out, cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  // Counts input bytes, not escaped output: 1000 ASCII letters with a limit of 200 end in "...(800
  // more bytes)".
  if (i < text.size()) out += fmt::format("...({} more bytes)", text.size() - i);
  return out;
}

}  // namespace orvane::log
