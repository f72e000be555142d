#include "ollama/client.h"

namespace orvane::ollama {

// Placeholder until the HTTP exchange lands.
Client::Client(std::string base_url, TimeLimits limits) : base_url_(std::move(base_url)), limits_(limits) {}

awaitable<Result<bool>> Client::check_available() const { co_return false; }
awaitable<Result<std::vector<std::string>>> Client::list_models() const { co_return make_error("not implemented"); }
awaitable<Result<ChatReply>> Client::chat(std::string, std::vector<ChatMessage>, std::optional<std::string>, double,
                                          std::uint32_t) const {
  co_return make_error("not implemented");
}
awaitable<Result<std::vector<double>>> Client::embed(std::string, std::string) const {
  co_return make_error("not implemented");
}
awaitable<Result<void>> Client::pull_model(std::string) const { co_return make_error("not implemented"); }

}  // namespace orvane::ollama
