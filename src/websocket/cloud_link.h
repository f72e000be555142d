// The start of the cloud link: the one start of the connection loop per run, shared by the start-up
// credential task and the set_device_token command.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/agent_state.h"
#include "core/async.h"
#include "core/event_sink.h"
#include "credential/credential.h"
#include "websocket/connect_loop.h"

namespace orvane {

// What starts the connection loop, at most once per run, whoever asks first.
class CloudLink {
 public:
  CloudLink(net::any_io_executor ex, std::shared_ptr<AgentState> state, std::shared_ptr<EventSink> events,
            std::shared_ptr<CredentialStore> store, websocket::LoopOptions loop = {});

  AgentState& state() { return *state_; }
  const std::shared_ptr<CredentialStore>& store() const { return store_; }

  // Starts the loop as a detached task with these values unless one was started already; true when
  // this call started it.
  bool start_once(std::string server_url, std::string device_token);
  bool started() const { return started_.load(); }

 private:
  net::any_io_executor ex_;
  std::shared_ptr<AgentState> state_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<CredentialStore> store_;
  websocket::LoopOptions loop_;
  std::atomic<bool> started_{false};
};

// The start-up credential task: reads the token (silently nothing when there is none or it cannot
// be read), keeps it in the state and starts the connection loop with the server URL of that moment.
// A token given in `known_token` (what a headless run finds before it starts the runtime, see
// credential/token_file.h) is used instead of reading the store, and is not stored; the caller logs
// where it came from.
awaitable<void> credential_task(std::shared_ptr<CloudLink> link, std::optional<std::string> known_token);

// The body of the set_device_token command: stores the token (a failure is only logged), keeps it
// in the state, and starts the connection loop when the agent had no token yet.
awaitable<void> set_device_token(std::shared_ptr<CloudLink> link, std::string token);

}  // namespace orvane
