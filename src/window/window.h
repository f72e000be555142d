// The window process (orvane-agent-window): everything of WebKit. It gets the channel to the agent as
// an inherited descriptor, the bridge's key in the channel's first message, and then only moves
// strings: the page's requests to the agent, the agent's answers back to the page.
#pragma once

namespace orvane::window {

// Runs the window until its channel ends (the agent ended it, or the agent is gone). Returns the exit
// status: 0 at the channel's end, 1 when the window cannot be made (the reason is logged).
int run(int channel_fd, bool automation);

}  // namespace orvane::window
