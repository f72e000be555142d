/*
 * Holds the values the agent's threads share: getters copy out under a field's mutex, and setters
 * replace the value under the same one. As the mutexes are separate, two getters called in a row
 * give no common snapshot. A decision that depends on the old value needs one of the combined
 * operations, not a getter followed by a setter.
 */
#include "core/agent_state.h"

#include <algorithm>

namespace orvane {

std::string_view to_text(AgentStatus status) {
  switch (status) {
    case AgentStatus::online:
      return "online";
    case AgentStatus::paused:
      return "paused";
    // Leaves the switch for the shared return, so a value outside the enumerators also reads as
    // "offline".
    case AgentStatus::offline:
      break;
  }
  return "offline";
}

AgentState::AgentState(std::string server_url) : server_url_(std::move(server_url)) {}

std::optional<std::string> AgentState::device_token() const {
  std::lock_guard lock(token_mu_);
  return device_token_;
}

void AgentState::set_device_token(std::string token) {
  std::lock_guard lock(token_mu_);
  device_token_ = std::move(token);
}

bool AgentState::set_device_token_was_absent(std::string token) {
  std::lock_guard lock(token_mu_);
  // Must be read before the assignment, which always leaves a token present; an empty string
  // counts as present too.
  bool was_absent = !device_token_.has_value();
  device_token_ = std::move(token);
  return was_absent;
}

std::string AgentState::server_url() const {
  std::lock_guard lock(url_mu_);
  return server_url_;
}

void AgentState::set_server_url(std::string url) {
  std::lock_guard lock(url_mu_);
  server_url_ = std::move(url);
}

AgentStatus AgentState::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void AgentState::set_status(AgentStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = status;
}

AgentStatus AgentState::toggle_pause() {
  std::lock_guard lock(status_mu_);
  // The status before the pause is not remembered: offline toggled twice goes to paused, then
  // online.
  status_ = status_ == AgentStatus::paused ? AgentStatus::online : AgentStatus::paused;
  return status_;
}

std::vector<std::string> AgentState::watch_folders() const {
  std::lock_guard lock(folders_mu_);
  return watch_folders_;
}

void AgentState::add_watch_folder(std::string path) {
  std::lock_guard lock(folders_mu_);
  // Compares bytes, not paths, so "/a" and "/a/" are two entries.
  if (std::find(watch_folders_.begin(), watch_folders_.end(), path) == watch_folders_.end()) {
    watch_folders_.push_back(std::move(path));
  }
}

void AgentState::remove_watch_folder(std::string_view path) {
  std::lock_guard lock(folders_mu_);
  std::erase(watch_folders_, path);
}

bool AgentState::ws_connected() const {
  std::lock_guard lock(connected_mu_);
  return ws_connected_;
}

void AgentState::set_ws_connected(bool connected) {
  std::lock_guard lock(connected_mu_);
  ws_connected_ = connected;
}

bool AgentState::ollama_available() const {
  std::lock_guard lock(ollama_mu_);
  return ollama_available_;
}

void AgentState::set_ollama_available() {
  std::lock_guard lock(ollama_mu_);
  ollama_available_ = true;
}

}  // namespace orvane
