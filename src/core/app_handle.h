// What the core needs from the application around it: the shared state and a way to tell the UI
// that something happened. The desktop shell implements it; tests use a recording fake.
#pragma once

#include <string>

#include "core/agent_state.h"
#include "core/json_util.h"

namespace orvane {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual AgentState& state() = 0;
  // Broadcasts a UI event with a JSON payload. Never throws; a failure to deliver is passed over.
  virtual void emit(const std::string& event, const json& payload) = 0;
};

}  // namespace orvane
