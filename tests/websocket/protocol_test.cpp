#include "websocket/protocol.h"

#include <gtest/gtest.h>

namespace orvane::websocket {
namespace {

TEST(CloudUrl, HandshakeUrlAndEndpoint) {
  struct Case {
    const char* server_url;
    const char* token;
    const char* url;  // the handshake URL
    bool ok;
    bool tls;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
  };
  const Case cases[] = {
      {"https://H/", "T", "wss://H//api/v1/local-agent/ws?token=T", true, true, "H", "443", "H",
       "//api/v1/local-agent/ws?token=T"},
      {"http://H:8080", "T", "ws://H:8080/api/v1/local-agent/ws?token=T", true, false, "H", "8080", "H:8080",
       "/api/v1/local-agent/ws?token=T"},
      {"wss://H", "T", "wss://H/api/v1/local-agent/ws?token=T", true, true, "H", "443", "H",
       "/api/v1/local-agent/ws?token=T"},
      {"ws://127.0.0.1:9", "a.b-c_~%41", "ws://127.0.0.1:9/api/v1/local-agent/ws?token=a.b-c_~%41", true,
       false, "127.0.0.1", "9", "127.0.0.1:9", "/api/v1/local-agent/ws?token=a.b-c_~%41"},
      {"http://[::1]:9000", "T", "ws://[::1]:9000/api/v1/local-agent/ws?token=T", true, false, "::1", "9000",
       "[::1]:9000", "/api/v1/local-agent/ws?token=T"},
      // Replacement applies everywhere in the text, not only at the start.
      {"http://a/x/https://b", "T", "ws://a/x/wss://b/api/v1/local-agent/ws?token=T", true, false, "a", "80",
       "a", "/x/wss://b/api/v1/local-agent/ws?token=T"},
      // Not lower case: not converted, and no transport for it.
      {"HTTPS://H", "T", "HTTPS://H/api/v1/local-agent/ws?token=T", false, false, "", "", "", ""},
      {"ftp://h", "T", "ftp://h/api/v1/local-agent/ws?token=T", false, false, "", "", "", ""},
      {"", "T", "/api/v1/local-agent/ws?token=T", false, false, "", "", "", ""},
      {"http://", "T", "ws:///api/v1/local-agent/ws?token=T", false, false, "", "", "", ""},
      {"http://h:99999", "T", "ws://h:99999/api/v1/local-agent/ws?token=T", false, false, "", "", "", ""},
      {"http://user@h", "T", "ws://user@h/api/v1/local-agent/ws?token=T", false, false, "", "", "", ""},
      // Tokens are not escaped: a blank, a control character, a fragment mark or a bad escape make the
      // target invalid.
      {"http://h", "secret token", "ws://h/api/v1/local-agent/ws?token=secret token", false, false, "", "",
       "", ""},
      {"http://h", "secret\r\nX: y", "ws://h/api/v1/local-agent/ws?token=secret\r\nX: y", false, false, "",
       "", "", ""},
      {"http://h", "secret#frag", "ws://h/api/v1/local-agent/ws?token=secret#frag", false, false, "", "", "",
       ""},
      {"http://h", "secret%zz", "ws://h/api/v1/local-agent/ws?token=secret%zz", false, false, "", "", "", ""},
      {"http://h", "sécret", "ws://h/api/v1/local-agent/ws?token=sécret", false, false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_url + std::string(" / ") + c.token);
    const std::string url = handshake_url(c.server_url, c.token);
    EXPECT_EQ(url, c.url);
    auto ep = handshake_endpoint(c.server_url, c.token);
    ASSERT_EQ(ep.ok(), c.ok) << (ep.ok() ? "" : ep.error_text());
    if (!ep.ok()) {
      EXPECT_EQ(ep.error_text().find("secret"), std::string::npos) << "error text repeats the token";
      continue;
    }
    EXPECT_EQ(ep->tls, c.tls);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->host_header, c.host_header);
    EXPECT_EQ(ep->target, c.target);
  }
}

// No part of the handshake URL, which carries the token, reaches an error text: an unsupported scheme
// is named only as the server URL gives it.
TEST(CloudUrl, ErrorTextsNeverHoldTheToken) {
  struct Case {
    const char* server_url;
    const char* token;
    const char* error;
  } cases[] = {
      {"", "ab:SECRET-1", "URL scheme not supported"},
      {"example.org", "ab:SECRET-1", "URL scheme not supported"},
      {"/x", "ab:SECRET-1", "URL scheme not supported"},
      {"ftp://h", "ab:SECRET-1", "URL scheme not supported: ftp"},
      {"HTTPS://H", "ab:SECRET-1", "URL scheme not supported: HTTPS"},
      {"ws://", "ab:SECRET-1", "URL has no host"},
      {"ws://h", "ab SECRET-1", "URL is not a valid request target"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_url);
    auto ep = handshake_endpoint(c.server_url, c.token);
    ASSERT_FALSE(ep.ok());
    EXPECT_EQ(ep.error_text(), c.error);
  }
  EXPECT_EQ(parse_ws_url("ftp://h/x?token=ab:SECRET").error_text(), "URL scheme not supported");
}

TEST(CloudMessages, AgentMessagesAreCompactWithKeysAscendingAtEveryDepth) {
  const json hardware = json::parse(R"({"ram_gb":16.0,"cpu":"X","gpu":{"name":"G","cuda_version":null}})");
  const json result = json::parse(R"({"text":"caf\u00e9 \"q\"\n","usage":{"z":1,"a":2.5}})");
  const std::vector<std::string> models{"b:latest", "a"};
  struct Case {
    std::string built;
    const char* expected;
  };
  const Case cases[] = {
      {capabilities_message(hardware, true, models),
       R"({"data":{"agent_version":"0.2.0","hardware":{"cpu":"X","gpu":{"cuda_version":null,"name":"G"},"ram_gb":16.0},"ollama_installed":true,"ollama_models":["b:latest","a"]},"type":"capabilities"})"},
      {heartbeat_message(hardware, false, {}),
       R"({"data":{"hardware":{"cpu":"X","gpu":{"cuda_version":null,"name":"G"},"ram_gb":16.0},"ollama_installed":false,"ollama_models":[]},"type":"heartbeat"})"},
      {task_start_message("t-1"), R"({"data":{"task_id":"t-1"},"type":"task_start"})"},
      {task_result_message("t-1", result),
       "{\"data\":{\"result\":{\"text\":\"caf\xc3\xa9 "
       "\\\"q\\\"\\n\",\"usage\":{\"a\":2.5,\"z\":1}},\"task_id\":\"t-1\"},"
       "\"type\":\"task_result\"}"},
      {task_result_message("", nullptr), R"({"data":{"result":null,"task_id":""},"type":"task_result"})"},
      {task_error_message("t-1", "Unknown task type: x\t"),
       R"({"data":{"error_message":"Unknown task type: x\t","task_id":"t-1"},"type":"task_error"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.built, c.expected);
}

TEST(CloudMessages, ServerMessagesAreReadLeniently) {
  struct Case {
    const char* text;
    const char* type;
    const char* data;  // dump of data
    const char* task_id;
    const char* task_type;
    const char* payload;
  };
  const Case cases[] = {
      {R"({"type":"task_assign","data":{"task_id":"t1","task_type":"chat","payload":{"a":[1]}}})",
       "task_assign", R"({"payload":{"a":[1]},"task_id":"t1","task_type":"chat"})", "t1", "chat",
       R"({"a":[1]})"},
      {R"({"type":"task_assign","data":{"task_id":42,"task_type":["chat"]}})", "task_assign",
       R"({"task_id":42,"task_type":["chat"]})", "", "", "null"},
      {R"({"type":"task_assign"})", "task_assign", "null", "", "", "null"},
      {R"({"type":"TASK_ASSIGN","data":{}})", "TASK_ASSIGN", "{}", "", "", "null"},
      {R"({"type":5,"data":"x"})", "", R"("x")", "", "", "null"},
      {R"([{"type":"task_assign"}])", "", "null", "", "", "null"},
      {R"("task_assign")", "", "null", "", "", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ServerMessage m = read_server_message(json::parse(c.text));
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(dump_compact(m.data), c.data);
    const TaskAssignment t = read_task_assignment(m.data);
    EXPECT_EQ(t.task_id, c.task_id);
    EXPECT_EQ(t.task_type, c.task_type);
    EXPECT_EQ(dump_compact(t.payload), c.payload);
  }
}

TEST(CloudMessages, PullListAndInstalledPrefixTest) {
  struct Case {
    const char* data;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {R"({"local_inference_model":"a","embedding_models":[1,"","b",null,"a"]})", {"a", "b", "a"}},
      {R"({"local_inference_model":"","embedding_models":[]})", {}},
      {R"({"local_inference_model":7,"embedding_models":"b"})", {}},
      {R"({"embedding_models":["e"],"other":true})", {"e"}},
      {"null", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_pull_list(json::parse(c.data)), c.names) << c.data;

  const std::vector<std::string> installed{"llama3.2:latest", "nomic-embed-text:latest"};
  struct Installed {
    const char* name;
    bool installed;
  };
  const Installed checks[] = {{"llama3.2", true},         {"llama3", true},  {"llama3.2:latest", true},
                              {"llama3.2:1b", false},     {"Llama3", false}, {"nomic-embed-text", true},
                              {"llama3.2:latest2", false}};
  for (const auto& c : checks)
    EXPECT_EQ(model_installed(installed, c.name), c.installed) << c.name;
  EXPECT_FALSE(model_installed({}, "a"));
}

}  // namespace
}  // namespace orvane::websocket
