// The UI event names: the page may subscribe to exactly these.
#include "core/ui_events.h"

#include <gtest/gtest.h>

namespace orvane::ui_event {
namespace {

TEST(UiEvents, OnlyTheCoresUiEventsCanBeSubscribed) {
  for (const char* name : {"agent-status", "task-assigned", "task-completed", "task-failed", "config-updated",
                           "model-pull-start", "model-pull-complete", "model-pull-error"})
    EXPECT_TRUE(is_ui_event(name)) << name;
  for (const char* name : {"", "Agent-Status", "agent-status ", "tauri://close", "window-close"})
    EXPECT_FALSE(is_ui_event(name)) << name;
}

}  // namespace
}  // namespace orvane::ui_event
