// Where the agent tells the UI that something happened. The desktop shell delivers the events to the
// page; the headless agent only logs them; tests record them.
#pragma once

#include <string>

#include "core/json_util.h"

namespace orvane {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Broadcasts a UI event with a JSON payload, from any thread. Never throws; a failure to deliver is
  // passed over.
  virtual void emit(const std::string& event, const json& payload) = 0;
};

}  // namespace orvane
