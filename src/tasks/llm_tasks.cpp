// The language-model tasks: one call of the Ollama client each, its answer shaped into the result.
#include <utility>

#include "tasks/handlers.h"
#include "tasks/payload.h"
#include "tasks/text.h"

namespace orvane::tasks {

namespace {

constexpr double kDefaultChatTemperature = 0.7;
constexpr std::uint32_t kDefaultChatMaxTokens = 1024;

constexpr double kSummarizeTemperature = 0.3;
constexpr std::uint32_t kSummarizeMaxTokens = 512;
constexpr double kClassifyTemperature = 0.1;
constexpr std::uint32_t kClassifyMaxTokens = 100;

// Stands in only when the payload has no "categories" array; a given list replaces it instead of
// adding to it.
constexpr const char* kDefaultCategories = "general, business, technical, personal, finance, legal, hr";

std::string summarize_prompt(const std::string& language) {
  return "You are a summarization assistant. Summarize the following text concisely in " + language +
         ". Keep the key points and important details. Respond with only the summary.";
}

std::string classify_prompt(const std::string& categories) {
  return "You are a classification assistant. Classify the following text into one or more of these "
         "categories: " +
         categories +
         ". Respond with only a JSON array of matching categories, e.g. [\"business\", \"finance\"]. No "
         "explanation, just the JSON array.";
}

// An empty string counts as present, so "model": "" is passed on as it is and does not select the
// fallback.
std::string model_or(const json& payload, const char* fallback) {
  return text_member(payload, "model").value_or(fallback);
}

// The message is pushed rather than given in the vector's braces, because an initializer list
// would copy the content that the caller moved in.
std::vector<ollama::ChatMessage> one_user_message(std::string content) {
  std::vector<ollama::ChatMessage> messages;
  messages.push_back({"user", std::move(content)});
  return messages;
}

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

// Tries the strict reading first and falls back to one tag, so a classify answer cannot fail here.
// For example, ["legal", "hr"] gives two tags, while ["legal", 1] or a plain sentence gives one
// tag holding that whole text.
json parse_tags(std::string_view reply) {
  std::string_view inner = reply;
  while (!inner.empty() && is_json_space(inner.front()))
    inner.remove_prefix(1);
  while (!inner.empty() && is_json_space(inner.back()))
    inner.remove_suffix(1);
  // Only an array qualifies, and the parser must see nothing but the array (it would skip a BOM).
  if (inner.starts_with('[') && inner.ends_with(']')) {
    if (auto parsed = parse_json(inner, 2); parsed && parsed->is_array()) {
      // An empty array leaves this true, so a reply of [] gives no tags instead of one tag reading
      // "[]".
      bool all_strings = true;
      for (const auto& element : *parsed)
        all_strings = all_strings && element.is_string();
      if (all_strings) return std::move(*parsed);
    }
  }
  json tags = json::array();
  // Trims `reply`, not `inner`, with the wider Unicode set, so a no-break space around a plain
  // answer goes too. An empty reply gives one empty tag.
  tags.push_back(std::string(trim_unicode(reply)));
  return tags;
}

awaitable<Result<json>> execute_chat(json payload, TaskContext context) {
  std::string model = model_or(payload, kDefaultChatModel);
  const double temperature = float_member(payload, "temperature").value_or(kDefaultChatTemperature);
  // A value such as 512.0 or -1 counts as absent and gives 1024, but 0 is a valid count and is
  // passed on.
  const std::uint32_t max_tokens = count_member(payload, "max_tokens").value_or(kDefaultChatMaxTokens);
  std::optional<std::string> system_prompt = text_member(payload, "system_prompt");

  std::vector<ollama::ChatMessage> messages;
  // Without a "messages" array the list stays empty and the model is still called.
  if (json* list = list_member(payload, "messages")) {
    for (json& element : *list) {
      const json* role = member(element, "role");
      const json* content = member(element, "content");
      // Malformed entries are skipped without an error. Both types are checked before anything is
      // taken, so the two dereferences below never meet an empty optional and no entry loses only
      // one of its texts.
      if (role == nullptr || content == nullptr || !role->is_string() || !content->is_string()) continue;
      messages.push_back({*take_text_member(element, "role"), *take_text_member(element, "content")});
    }
  }

  // `model` is not moved here, since the result names it after the call.
  auto reply = co_await context.ollama.chat(model, std::move(messages), std::move(system_prompt), temperature,
                                            max_tokens);
  if (!reply) co_return reply.error();
  json result = json::object();
  result["content"] = std::move(reply->content);
  result["model"] = std::move(model);
  result["input_tokens"] = reply->input_tokens;
  result["output_tokens"] = reply->output_tokens;
  result["finish_reason"] = "stop";
  co_return result;
}

awaitable<Result<json>> execute_summarize(json payload, TaskContext context) {
  // Taking the text empties only that member, so the model and language can still be read from the
  // payload afterwards. An empty text is present and goes on to the model.
  auto text = take_text_member(payload, "text");
  if (!text) co_return make_error(kMissingText);
  std::string model = model_or(payload, kDefaultChatModel);
  const std::string language = text_member(payload, "language").value_or("en");

  auto reply =
      co_await context.ollama.chat(model, one_user_message(std::move(*text)), summarize_prompt(language),
                                   kSummarizeTemperature, kSummarizeMaxTokens);
  if (!reply) co_return reply.error();
  json result = json::object();
  result["summary"] = std::move(reply->content);
  result["model"] = std::move(model);
  result["input_tokens"] = reply->input_tokens;
  result["output_tokens"] = reply->output_tokens;
  co_return result;
}

awaitable<Result<json>> execute_classify(json payload, TaskContext context) {
  auto text = take_text_member(payload, "text");
  if (!text) co_return make_error(kMissingText);
  std::string model = model_or(payload, kDefaultChatModel);

  std::string categories = kDefaultCategories;
  if (const json* list = list_member(payload, "categories")) {
    categories.clear();
    // A flag rather than a test for an empty string decides on the separator, so skipped elements
    // and empty names do not upset it: ["a", 5, "b"] becomes "a, b".
    bool first = true;
    for (const json& element : *list) {
      if (!element.is_string()) continue;
      if (!first) categories += ", ";
      categories += element.get_ref<const std::string&>();
      first = false;
    }
  }

  auto reply =
      co_await context.ollama.chat(model, one_user_message(std::move(*text)), classify_prompt(categories),
                                   kClassifyTemperature, kClassifyMaxTokens);
  if (!reply) co_return reply.error();
  json result = json::object();
  // Whatever the model answers becomes tags, so past this point the task succeeds even if the
  // reply ignored the requested format.
  result["tags"] = parse_tags(reply->content);
  result["model"] = std::move(model);
  co_return result;
}

awaitable<Result<json>> execute_embedding(json payload, TaskContext context) {
  auto text = take_text_member(payload, "text");
  if (!text) co_return make_error(kMissingText);
  std::string model = model_or(payload, kDefaultEmbeddingModel);

  auto vector = co_await context.ollama.embed(std::move(*text), model);
  if (!vector) co_return vector.error();
  json result = json::object();
  result["dimensions"] = vector->size();
  json embedding = json::array();
  // The json type has no reserve of its own, so the underlying array is reached to allocate once
  // for the whole vector.
  embedding.get_ref<json::array_t&>().reserve(vector->size());
  for (double v : *vector)
    embedding.push_back(v);
  result["embedding"] = std::move(embedding);
  result["model"] = std::move(model);
  co_return result;
}

}  // namespace orvane::tasks
