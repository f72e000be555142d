// The classify task's reading of the model's answer (parse_tags): a JSON array of strings is taken as
// the tags, anything else becomes one tag holding the whole answer without its surrounding white
// space. The input is the answer's text. Ollama's answers are JSON strings, so real answers are
// UTF-8; other bytes are fed too and must not break anything, but the checks below hold for UTF-8.
//
// Checks: the tags are an array of strings; the single-tag form holds the trimmed answer, UTF-8, with
// no white space left at either end; the tags survive being written as JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/utf8.h"
#include "fuzz/fuzz_support.h"
#include "tasks/handlers.h"
#include "tasks/text.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  const std::string_view reply = as_text(data, size);
  const json tags = tasks::parse_tags(reply);
  check(tags.is_array(), "tags are not an array");
  for (const auto& tag : tags)
    check(tag.is_string(), "a tag is not a string");
  (void)dump_compact(tags);
  if (!is_valid_utf8(reply)) return 0;

  const std::string_view trimmed = tasks::trim_unicode(reply);
  check(is_valid_utf8(trimmed), "trimmed answer is not UTF-8");
  check(tasks::trim_unicode(trimmed) == trimmed, "trimming twice changes the answer");
  if (tags.size() == 1 && tags[0].get_ref<const std::string&>() == trimmed) return 0;
  // Otherwise the answer was taken as an array: it must be one, with only JSON white space around it.
  const auto parsed = parse_json(reply);
  check(parsed.has_value() && parsed->is_array() && *parsed == tags,
        "tags are neither the array nor the answer");
  return 0;
}
