#include "websocket/protocol.h"

#include <algorithm>
#include <cctype>

#include "core/version.h"

namespace orvane::websocket {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// Characters allowed in a request target's path and query (RFC 3986 pchar, '/', '?').
bool target_char(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':  // unreserved
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':  // sub-delims
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
    case '%':
      return true;
    default:
      return false;
  }
}

// The scheme the URL begins with (RFC 3986: a letter, then letters, digits, "+", "-", "."), if any.
std::string_view scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 32) return {};
  const std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme.front()))) return {};
  for (char ch : scheme) {
    const auto c = static_cast<unsigned char>(ch);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return scheme;
}

bool is_hex(unsigned char c) {
  return std::isxdigit(c) != 0;
}

bool valid_target(std::string_view target) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (!target_char(c)) return false;
    if (c == '%' && (i + 2 >= target.size() || !is_hex(static_cast<unsigned char>(target[i + 1])) ||
                     !is_hex(static_cast<unsigned char>(target[i + 2]))))
      return false;
  }
  return true;
}

bool valid_port(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  const int value = std::stoi(std::string(port));
  return value > 0 && value <= 65535;
}

bool valid_reg_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

json status_data(const json& hardware, bool ollama_installed, const std::vector<std::string>& models) {
  json data = json::object();
  data["hardware"] = hardware;
  data["ollama_installed"] = ollama_installed;
  data["ollama_models"] = models;
  return data;
}

std::string envelope(const char* type, json data) {
  json message = json::object();
  message["data"] = std::move(data);
  message["type"] = type;
  return dump_compact(message);
}

}  // namespace

std::string ws_base_url(std::string_view server_url) {
  return replace_all(replace_all(std::string(server_url), "https://", "wss://"), "http://", "ws://");
}

std::string handshake_url(std::string_view server_url, std::string_view token) {
  std::string url = ws_base_url(server_url);
  url += kHandshakePath;
  url += token;
  return url;
}

Result<WsEndpoint> parse_ws_url(std::string_view url) {
  WsEndpoint ep;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    ep.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return make_error("URL scheme not supported");
  }
  const auto end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (authority.empty()) return make_error("URL has no host");
  if (authority.find('@') != std::string_view::npos)
    return make_error("URL with user information not supported");

  std::string_view host;
  std::string_view port;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return make_error("URL host is not valid");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return make_error("URL host is not valid");
      port = after.substr(1);
      if (!valid_port(port)) return make_error("URL port is not valid");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
      return make_error("URL host is not valid");
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (!valid_port(port)) return make_error("URL port is not valid");
    }
    if (!valid_reg_name(host)) return make_error("URL host is not valid");
  }
  ep.host = std::string(host);
  ep.port = port.empty() ? (ep.tls ? "443" : "80") : std::string(port);
  ep.host_header = std::string(authority);

  if (!valid_target(target)) return make_error("URL is not a valid request target");
  ep.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
  return ep;
}

Result<WsEndpoint> handshake_endpoint(std::string_view server_url, std::string_view token) {
  const std::string base = ws_base_url(server_url);
  if (!base.starts_with("ws://") && !base.starts_with("wss://")) {
    const std::string_view scheme = scheme_of(base);
    if (scheme.empty()) return make_error("URL scheme not supported");
    return make_error("URL scheme not supported: " + std::string(scheme));
  }
  return parse_ws_url(handshake_url(server_url, token));
}

std::string capabilities_message(const json& hardware, bool ollama_installed,
                                 const std::vector<std::string>& ollama_models) {
  json data = status_data(hardware, ollama_installed, ollama_models);
  data["agent_version"] = build::kProtocolVersion;
  return envelope("capabilities", std::move(data));
}

std::string heartbeat_message(const json& hardware, bool ollama_installed,
                              const std::vector<std::string>& ollama_models) {
  return envelope("heartbeat", status_data(hardware, ollama_installed, ollama_models));
}

std::string task_start_message(const std::string& task_id) {
  json data = json::object();
  data["task_id"] = task_id;
  return envelope("task_start", std::move(data));
}

std::string task_result_message(const std::string& task_id, json result) {
  json data = json::object();
  data["result"] = std::move(result);
  data["task_id"] = task_id;
  return envelope("task_result", std::move(data));
}

std::string task_error_message(const std::string& task_id, const std::string& error_message) {
  json data = json::object();
  data["error_message"] = error_message;
  data["task_id"] = task_id;
  return envelope("task_error", std::move(data));
}

ServerMessage read_server_message(json message) {
  ServerMessage m;
  m.type = string_member(message, "type").value_or("");
  if (message.is_object()) {
    if (auto it = message.find("data"); it != message.end()) m.data = std::move(*it);
  }
  return m;
}

TaskAssignment read_task_assignment(json data) {
  TaskAssignment t;
  t.task_id = string_member(data, "task_id").value_or("");
  t.task_type = string_member(data, "task_type").value_or("");
  if (data.is_object()) {
    if (auto it = data.find("payload"); it != data.end()) t.payload = std::move(*it);
  }
  return t;
}

std::vector<std::string> read_pull_list(const json& data) {
  std::vector<std::string> names;
  if (auto local = string_member(data, "local_inference_model"); local && !local->empty()) {
    names.push_back(std::move(*local));
  }
  if (const json* embedding = member(data, "embedding_models"); embedding && embedding->is_array()) {
    for (const auto& item : *embedding) {
      if (item.is_string() && !item.get_ref<const std::string&>().empty())
        names.push_back(item.get<std::string>());
    }
  }
  return names;
}

bool model_installed(const std::vector<std::string>& installed, const std::string& name) {
  return std::any_of(installed.begin(), installed.end(),
                     [&](const std::string& have) { return have.starts_with(name); });
}

}  // namespace orvane::websocket
