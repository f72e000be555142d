// The agent's UI events: the names it emits and the only ones the page may subscribe to.
#pragma once

#include <array>
#include <string_view>

namespace orvane::ui_event {

inline constexpr const char* kAgentStatus = "agent-status";
inline constexpr const char* kTaskAssigned = "task-assigned";
inline constexpr const char* kTaskCompleted = "task-completed";
inline constexpr const char* kTaskFailed = "task-failed";
inline constexpr const char* kConfigUpdated = "config-updated";
inline constexpr const char* kModelPullStart = "model-pull-start";
inline constexpr const char* kModelPullComplete = "model-pull-complete";
inline constexpr const char* kModelPullError = "model-pull-error";

inline constexpr std::array<std::string_view, 8> kAll = {
    kAgentStatus,   kTaskAssigned,   kTaskCompleted,     kTaskFailed,
    kConfigUpdated, kModelPullStart, kModelPullComplete, kModelPullError,
};

constexpr bool is_ui_event(std::string_view name) {
  for (auto e : kAll)
    if (e == name) return true;
  return false;
}

}  // namespace orvane::ui_event
