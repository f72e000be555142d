// `orvane-agent doctor`: one screen of checks of everything the agent depends on, each with a short
// deadline and a one-line fix when it fails. Free of any window toolkit, so that an agent without a
// desktop can carry it. Never shows the device token or a proxy's credentials.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "credential/token_file.h"
#include "websocket/proxy.h"

namespace orvane::doctor {

enum class Status {
  ok,
  warn,  // a problem in a check the agent can do without
  fail,  // a required check failed
  skip,  // not checked, or does not apply here
};

struct Finding {
  std::string name;   // stable: "websocket_handshake"
  std::string label;  // for people: "WebSocket handshake"
  Status status = Status::skip;
  bool required = false;
  std::string detail;
  std::string fix;  // one line; empty when there is nothing to do
};

// Every check, in the order shown: name, label, and whether its failure fails the doctor.
struct CheckInfo {
  const char* name;
  const char* label;
  bool required;
};
const std::vector<CheckInfo>& checks();

struct Options {
  std::string server_url;         // the URL the agent would use
  bool server_url_given = false;  // from --server-url rather than the default
  TokenSources token_sources;  // read before any thread starts (ORVANE_DEVICE_TOKEN leaves the environment)
  websocket::ProxyEnvironment proxy_environment;
  std::chrono::milliseconds deadline{10'000};  // for everything; each check has a shorter one of its own
  // Multiplies every deadline (ORVANE_DOCTOR_TIME_SCALE): for a machine so slow or busy that healthy
  // checks run out of time, and for tests, which must not depend on the machine's speed.
  int time_scale = 1;
};

struct Report {
  std::vector<Finding> findings;  // one per check, in the order of checks()
  bool abandoned_work = false;    // a check that ran out of time may still be running on a thread
  bool healthy() const;           // no required check failed
};

// Runs the checks, concurrently where they do not depend on each other.
Report run(const Options& options);

// The screen: one line per check, its fix indented below it, and a last line with the outcome.
std::string render_text(const Report& report);
// The same findings as one JSON object on one line: {"checks":[...],"ok":bool}.
std::string render_json(const Report& report);

}  // namespace orvane::doctor
