// The one shared record of the running agent. Each field has its own lock, held only for a single
// copy or assignment (or the two test-and-set operations below); no method holds two locks or does
// any input or output under one, so callers on any thread may use it freely.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// What the agent is doing, as the page and the tray show it; to_text gives the word the JSON carries.
enum class AgentStatus { offline, online, paused };
std::string_view to_text(AgentStatus status);

class AgentState {
 public:
  explicit AgentState(std::string server_url);
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  std::optional<std::string> device_token() const;
  void set_device_token(std::string token);
  // Replaces the token and tells, under the same hold of the lock, whether there was none before.
  bool set_device_token_was_absent(std::string token);

  std::string server_url() const;
  void set_server_url(std::string url);

  AgentStatus status() const;
  void set_status(AgentStatus status);
  // Under one hold: paused becomes online, anything else becomes paused. Returns the new value.
  AgentStatus toggle_pause();

  std::vector<std::string> watch_folders() const;
  void add_watch_folder(std::string path);          // no-op when a byte-equal entry exists
  void remove_watch_folder(std::string_view path);  // removes every byte-equal entry

  bool ws_connected() const;
  void set_ws_connected(bool connected);

  bool ollama_available() const;
  void set_ollama_available();  // only ever moves false -> true

 private:
  mutable std::mutex token_mu_;
  std::optional<std::string> device_token_;
  mutable std::mutex url_mu_;
  std::string server_url_;
  mutable std::mutex status_mu_;
  AgentStatus status_ = AgentStatus::offline;
  mutable std::mutex folders_mu_;
  std::vector<std::string> watch_folders_;
  mutable std::mutex connected_mu_;
  bool ws_connected_ = false;
  mutable std::mutex ollama_mu_;
  bool ollama_available_ = false;
};

}  // namespace orvane
