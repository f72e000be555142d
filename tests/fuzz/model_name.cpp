// Ollama's model names and the registries a model may come from, as a config update's model list is
// read: the registries value (the environment variable's text), then the name checked against it.
//
// Checks: a name that parses is put back together from its parts to the same text, and parses again
// to the same parts; no part holds a character that could leave its place in a path or a URL; a name
// is refused unless its registry is one of the list; every registry of the list is a lower-case,
// non-empty word without separators, named once.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ollama/model_name.h"
#include "websocket/model_pull.h"

namespace orvane::fuzz {
namespace {

std::string joined(const ollama::ModelName& n) {
  std::string out;
  if (!n.host.empty()) out += n.host + "/";
  if (!n.name_space.empty()) out += n.name_space + "/";
  out += n.model;
  if (!n.tag.empty()) out += ":" + n.tag;
  return out;
}

bool same(const ollama::ModelName& a, const ollama::ModelName& b) {
  return a.host == b.host && a.name_space == b.name_space && a.model == b.model && a.tag == b.tag;
}

void check_part(std::string_view part, std::string_view also_allowed, const char* what) {
  check(part.find("..") == std::string_view::npos, "a part holds \"..\"", what);
  for (char c : part) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || also_allowed.find(c) != std::string_view::npos;
    check(plain, "a part holds a character it may not", what);
  }
}

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  std::string_view rest = as_text(data, size);
  const std::string_view registries_text = take_line(rest);
  const std::string_view name = rest;

  const auto registries = websocket::model_registries_from(registries_text);
  check(!registries.empty(), "no registry at all");
  for (std::size_t i = 0; i < registries.size(); ++i) {
    const std::string& r = registries[i];
    check(!r.empty(), "an empty registry");
    check(std::none_of(r.begin(), r.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || c == ',' || c == ' ' || c == '\n'; }),
          "a registry with a capital or a separator", r);
    check(std::count(registries.begin(), registries.end(), r) == 1, "a registry named twice", r);
  }

  const auto parsed = ollama::parse_model_name(name);
  const auto refusal = websocket::model_name_refusal(name, registries);
  if (!parsed) {
    check(refusal.has_value(), "a name that does not parse is taken");
    return 0;
  }
  check(name.size() <= ollama::kMaxModelNameLength, "an over-long name parses");
  check(!parsed->model.empty(), "a name without a model parses");
  check(joined(*parsed) == name, "the parts do not make the name again", name);
  const auto again = ollama::parse_model_name(joined(*parsed));
  check(again && same(*again, *parsed), "the name put together again parses otherwise", name);
  check_part(parsed->host, ".:", "host");
  check_part(parsed->name_space, "", "namespace");
  check_part(parsed->model, ".", "model");
  check_part(parsed->tag, ".", "tag");
  check(std::none_of(parsed->host.begin(), parsed->host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }),
        "a host with capitals");
  const bool listed = std::find(registries.begin(), registries.end(), parsed->registry()) != registries.end();
  check(listed == !refusal.has_value(), "the refusal does not follow the registry list", name);
  return 0;
}
