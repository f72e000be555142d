/*
 * Takes a model name apart from the right: the tag comes off first, then the rest is cut at each
 * "/", and the number of pieces decides which is host, namespace or model. Each piece must pass
 * valid_part, and one bad piece refuses the whole name. Parts left out stay empty; no default is
 * filled in here.
 */
#include "ollama/model_name.h"

#include <vector>

namespace orvane::ollama {

namespace {

enum class Part { kHost, kNamespace, kModel, kTag };

bool alnum_or_underscore(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Ollama's rule for one part, with a lower-case host on top.
bool valid_part(std::string_view s, Part kind) {
  if (s.empty() || s.size() > (kind == Part::kHost ? 253u : 80u)) return false;
  if (!alnum_or_underscore(s[0])) return false;
  for (char c : s) {
    // Must come before the next test, which accepts capitals.
    if (kind == Part::kHost && c >= 'A' && c <= 'Z') return false;
    if (alnum_or_underscore(c) || c == '-') continue;
    if (c == '.' && kind != Part::kNamespace) continue;
    if (c == ':' && kind == Part::kHost) continue;
    return false;
  }
  return true;
}

}  // namespace

std::optional<ModelName> parse_model_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxModelNameLength) return std::nullopt;
  // valid_part looks at single characters, so it would let "a..b" through.
  if (text.find("..") != std::string_view::npos) return std::nullopt;
  ModelName out;
  // As Ollama reads it: the tag follows the last ":" when no "/" comes after it.
  std::string_view rest = text;
  const std::size_t colon = rest.rfind(':');
  const std::size_t slash = rest.rfind('/');
  // In "reg:5000/ns/m" the last colon (3) precedes the last slash (11), so it belongs to the
  // host's port and there is no tag.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    out.tag = std::string(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
    // Refuses "m:", so an empty tag in the result means none was written.
    if (!valid_part(out.tag, Part::kTag)) return std::nullopt;
  }
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t at = rest.find('/', start);
    // Runs at least once, so parts.back() is valid below; "a//b" yields an empty middle piece,
    // which valid_part refuses.
    parts.push_back(rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  if (parts.size() == 3) {
    if (!valid_part(parts[0], Part::kHost)) return std::nullopt;
    out.host = std::string(parts[0]);
  }
  if (parts.size() >= 2) {
    const std::string_view ns = parts[parts.size() - 2];
    if (!valid_part(ns, Part::kNamespace)) return std::nullopt;
    out.name_space = std::string(ns);
  }
  if (!valid_part(parts.back(), Part::kModel)) return std::nullopt;
  out.model = std::string(parts.back());
  return out;
}

}  // namespace orvane::ollama
