// The cloud message protocol: the handshake URL, every message the agent sends, and the lenient
// reading of the server's messages. Pure functions over JSON and text; no sockets here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_util.h"
#include "core/result.h"

namespace orvane::websocket {

inline constexpr std::string_view kHandshakePath = "/api/v1/local-agent/ws?token=";

// "https://" becomes "wss://", then "http://" becomes "ws://", everywhere in the text and
// case-sensitively; nothing else changes.
std::string ws_base_url(std::string_view server_url);
// The base URL, the handshake path and the token, concatenated as they are (no escaping).
std::string handshake_url(std::string_view server_url, std::string_view token);

// Where and how to open a connection, read from a ws:// or wss:// URL.
struct WsEndpoint {
  bool tls = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // "80" / "443" unless the URL names one
  std::string host_header;  // the Host header: the authority as written in the URL
  std::string target;       // path and query, starting with '/'
};

// Fails for another scheme, an empty or malformed authority, and a path or query that is not a
// valid request target (a blank or a control character, for example). Error texts repeat no part of
// the URL, which carries the device token.
Result<WsEndpoint> parse_ws_url(std::string_view url);

// Where the handshake for `server_url` and `token` goes. An unsupported scheme is named in the error
// text only as the server URL gives it: nothing of the handshake URL, which carries the token, ever
// reaches an error text or a log line.
Result<WsEndpoint> handshake_endpoint(std::string_view server_url, std::string_view token);

// Messages sent by the agent: compact JSON, keys ascending at every depth.
std::string capabilities_message(const json& hardware, bool ollama_installed,
                                 const std::vector<std::string>& ollama_models);
std::string heartbeat_message(const json& hardware, bool ollama_installed,
                              const std::vector<std::string>& ollama_models);
std::string task_start_message(const std::string& task_id);
// The result is moved into the message, not copied: it may be large.
std::string task_result_message(const std::string& task_id, json result);
std::string task_error_message(const std::string& task_id, const std::string& error_message);

// A message from the server: the type when `type` holds a string (else empty), and `data` (null
// when missing). `data` is moved out of the message, not copied: it may be large.
struct ServerMessage {
  std::string type;
  json data;
};
ServerMessage read_server_message(json message);

struct TaskAssignment {
  std::string task_id;    // empty when missing or not a string
  std::string task_type;  // empty when missing or not a string
  json payload;           // null when missing
};
// The payload is moved out of `data`, not copied.
TaskAssignment read_task_assignment(json data);

// The models a configuration update names: local_inference_model when it is a non-empty string, then
// every non-empty string of embedding_models, in order, repeats kept.
std::vector<std::string> read_pull_list(const json& data);

// True when some installed name begins with `name` (case-sensitive prefix test).
bool model_installed(const std::vector<std::string>& installed, const std::string& name);

}  // namespace orvane::websocket
