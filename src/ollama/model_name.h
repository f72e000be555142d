// Ollama's model names: [host/][namespace/]model[:tag], the form Ollama's own parser accepts. The
// host (a registry, with an optional port) defaults to registry.ollama.ai, the namespace to
// "library", the tag to "latest".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::ollama {

inline constexpr const char* kDefaultRegistry = "registry.ollama.ai";
// Longer names are refused before they are read further. Ollama allows 80 characters for each of
// namespace, model and tag; a registry name of this length leaves 256 for the whole.
inline constexpr std::size_t kMaxModelNameLength = 256;

struct ModelName {
  std::string host;  // empty: the default registry
  std::string name_space;
  std::string model;
  std::string tag;

  // The registry the name is pulled from: the host, or kDefaultRegistry.
  std::string registry() const { return host.empty() ? std::string(kDefaultRegistry) : host; }
};

// The parts of `text`, or nothing when it is not a model name: longer than kMaxModelNameLength;
// more than host/namespace/model; an empty part; a part that does not begin with a letter, digit or
// "_", or holds anything but letters, digits, "_" and "-" besides "." (model, tag, host) and ":"
// (host: a port); ".." anywhere; a host with capital letters (registry names are written in lower
// case). A scheme ("https://"), a digest ("@sha256:...") and white space are therefore refused.
std::optional<ModelName> parse_model_name(std::string_view text);

}  // namespace orvane::ollama
