/*
 * Sends requests to an Ollama server and turns its answers into typed results or error texts. Each
 * Client method hands copies of the exchange, the base URL and its own time limit to a free
 * coroutine, which builds a request, awaits the exchange and decodes what comes back. Chat, embed
 * and list share fetch_body, which drops the HTTP status, so for them the JSON body alone decides
 * between success and failure. The availability check looks at the status and not at the body,
 * while a pull needs a 2xx status and then searches the decoded text for an error line.
 */
#include "ollama/client.h"

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "core/json_util.h"
#include "core/text.h"
#include "ollama/http.h"

namespace orvane::ollama {

namespace {

using std::chrono::milliseconds;

// ---- Texts of transport and decoding failures ----

std::string url_of(const std::string& base_url, std::string_view path) {
  // Serves error texts only: the exchange gets the parsed origin and the path separately.
  return base_url + std::string(path);
}

// The stage picks the wording: a kSend failure names the request, and any other stage is worded as
// a failure while reading the body.
std::string failure_text(const http::Failure& f, const std::string& url) {
  if (f.stage == http::Failure::Stage::kSend) return "error sending request to " + url + ": " + f.text;
  return "error reading response body from " + url + ": " + f.text;
}

// A short, printable excerpt of an answer, for texts that tell the user what came back instead.
std::string excerpt(std::string_view body) {
  // Counts bytes of the input, not of the result, which escaping can make longer. A body of
  // exactly 100 bytes is shown whole; from 101 on it is cut and the dots follow the closing quote.
  // The cut may split a UTF-8 sequence, which is why the replacement of invalid bytes below
  // matters.
  constexpr std::size_t kMax = 100;
  std::string cut(body.substr(0, kMax));
  std::string quoted = dump_compact(json(cut));  // escapes controls, replaces invalid UTF-8
  if (body.size() > kMax) quoted += "...";
  return quoted;
}

// Pass the parsed body whenever there is one: fetch_body lets error statuses through, so an answer
// such as {"error":"no such model"} gets here as a missing field. The text then reads "error
// decoding response body: missing field `message` (the server said: no such model)".
Error decode_error(const std::string& why, const json* body = nullptr) {
  std::string text = "error decoding response body: " + why;
  if (body != nullptr) {
    if (auto server = string_member(*body, "error")) text += " (the server said: " + *server + ")";
  }
  return make_error(std::move(text));
}

Result<json> parse_body(const std::string& body) {
  auto value = parse_json(body);
  if (!value) {
    // An empty body gets its own wording because an excerpt of it would show nothing but a pair of
    // quotes.
    if (body.empty()) return decode_error("empty body, expected JSON");
    return decode_error("expected JSON, got " + excerpt(body));
  }
  return std::move(*value);
}

std::string field(std::string_view path) {
  return "`" + std::string(path) + "`";
}

Error missing(std::string_view path, const json& body) {
  return decode_error("missing field " + field(path), &body);
}

Error wrong_type(std::string_view path, const char* expected, const json& body) {
  return decode_error("invalid type for " + field(path) + ": expected " + expected, &body);
}

// ---- Decoding the answers ----

// An unsigned 32-bit count that may be absent (or null): 0 then.
Result<std::uint32_t> optional_count(const json& obj, const char* key, const json& body) {
  const json* m = member(obj, key);
  if (m == nullptr || m->is_null()) return std::uint32_t{0};
  // The type test must come first, as it keeps negative numbers and fractions away from the
  // conversion. The value is read as 64 bits so that the range test sees it unshortened:
  // 4294967295 passes, 4294967296 is an error rather than wrapping to 0.
  if (!m->is_number_unsigned() || m->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return wrong_type(key, "an unsigned 32-bit integer", body);
  }
  return static_cast<std::uint32_t>(m->get<std::uint64_t>());
}

// Checks run from the outside in and stop at the first mismatch, so the error names the outermost
// thing that is wrong. The model in the reply is the caller's argument; a model name in the answer
// is not looked at.
Result<ChatReply> decode_chat(const std::string& text, std::string model) {
  auto parsed = parse_body(text);
  if (!parsed) return parsed.error();
  const json& body = *parsed;
  if (!body.is_object()) return decode_error("invalid type: expected an object");
  const json* message = member(body, "message");
  if (message == nullptr) return missing("message", body);
  if (!message->is_object()) return wrong_type("message", "an object", body);
  ChatReply reply;
  // Both members must be strings although only the content is kept. The const operator[] used
  // after the loop requires the key to exist, so this check has to stay ahead of it.
  for (const char* key : {"role", "content"}) {
    const json* m = member(*message, key);
    const std::string path = std::string("message.") + key;
    if (m == nullptr) return missing(path, body);
    if (!m->is_string()) return wrong_type(path, "a string", body);
  }
  reply.content = (*message)["content"].get<std::string>();
  auto input = optional_count(body, "prompt_eval_count", body);
  if (!input) return input.error();
  auto output = optional_count(body, "eval_count", body);
  if (!output) return output.error();
  reply.model = std::move(model);
  reply.input_tokens = *input;
  reply.output_tokens = *output;
  return reply;
}

// All or nothing: a single malformed entry fails the whole list, and the error gives its
// zero-based place, for example `models[2].name`. An empty array is a valid answer and gives an
// empty list.
Result<std::vector<std::string>> decode_tags(const std::string& text) {
  auto parsed = parse_body(text);
  if (!parsed) return parsed.error();
  const json& body = *parsed;
  if (!body.is_object()) return decode_error("invalid type: expected an object");
  const json* models = member(body, "models");
  if (models == nullptr) return missing("models", body);
  if (!models->is_array()) return wrong_type("models", "an array", body);
  std::vector<std::string> names;
  names.reserve(models->size());
  for (std::size_t i = 0; i < models->size(); ++i) {
    const json& entry = (*models)[i];
    const std::string at = "models[" + std::to_string(i) + "]";
    if (!entry.is_object()) return wrong_type(at, "an object", body);
    const json* name = member(entry, "name");
    if (name == nullptr) return missing(at + ".name", body);
    if (!name->is_string()) return wrong_type(at + ".name", "a string", body);
    // The size is required and type-checked but not returned, so an entry without it is rejected
    // even when its name is fine.
    const json* size = member(entry, "size");
    if (size == nullptr) return missing(at + ".size", body);
    if (!size->is_number_unsigned()) return wrong_type(at + ".size", "an unsigned integer", body);
    names.push_back(name->get<std::string>());
  }
  return names;
}

// ---- Reading a body as text by the charset of its content type ----

void append_utf8(std::string& out, char32_t cp) {
  // Expects a code point up to U+10FFFF that is not a surrogate and does not check this;
  // decode_utf16 rejects lone surrogates before calling. The lead byte carries the top bits and
  // each further byte six more: U+20AC takes the three-byte branch and becomes E2 82 AC.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Offset of the first byte that does not belong to well-formed UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // Lead bytes C0 and C1 could only start overlong forms, 80 to BF are continuation bytes and F5
    // upwards would exceed U+10FFFF, so they all fall through to the final else and are reported.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return i;
    }
    // The length test has to come first, since it keeps the reads of later bytes inside the view.
    // A sequence cut off at the end is reported at its lead byte, not at the end of the text.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return i;
    // Starts at the third byte because the second was just checked against its narrower range.
    for (std::size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
    }
    i += len;
  }
  return std::string_view::npos;
}

// windows-1252's 0x80..0x9F; the five unassigned bytes map to the C1 controls of the same value.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Strict decoding: an odd length or an unpaired surrogate fails the whole text instead of putting
// a replacement character in. The label only goes into the error texts.
Result<std::string> decode_utf16(std::string_view s, bool big_endian, const std::string& label) {
  if (s.size() % 2 != 0) return make_error("invalid " + label + ": odd number of bytes");
  auto unit = [&](std::size_t i) -> char16_t {
    auto b0 = static_cast<unsigned char>(s[i]), b1 = static_cast<unsigned char>(s[i + 1]);
    // With bytes AC 20, little-endian gives 0x20AC and big-endian gives 0xAC20.
    return static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
  };
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // The first unit is read in the byte order being decoded, so a matching mark shows as 0xFEFF for
  // either order and is left out of the result. Offsets in later errors still count its two bytes.
  if (s.size() >= 2 && unit(0) == 0xFEFF) i = 2;  // byte order mark
  for (; i < s.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // The second half of a pair occupies bytes i + 2 and i + 3, so both must exist before it is
      // read. A high surrogate at the very end falls through to the error.
      if (i + 3 < s.size()) {
        char16_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // Each half gives ten bits on top of 0x10000: for D83D DE00 that is 0x10000 + (0x3D <<
          // 10) + 0x200 = 0x1F600.
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          // Skips the low half; the loop's own step then moves past the high half.
          i += 2;
          continue;
        }
      }
      return make_error("invalid " + label + ": unpaired surrogate at byte " + std::to_string(i));
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      return make_error("invalid " + label + ": unpaired surrogate at byte " + std::to_string(i));
    }
    append_utf8(out, u);
  }
  return out;
}

// Returns the first charset parameter with surrounding quotes removed, so both charset=utf-8 and
// Charset="utf-8" give utf-8. The result is empty when there is none, which body_text reads as
// UTF-8. The name keeps its letter case, so callers must compare without regard to case.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && iequals(trim(param.substr(0, eq)), "charset")) {
      std::string_view value = trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    // next counts from the start of rest, which is one past pos. In "a/b;x=1;charset=l1" pos is 3
    // and next is 3, so the following semicolon is at 3 + 1 + 3 = 7.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// The body as UTF-8 text, decoded by the charset its content type names (UTF-8 when none).
Result<std::string> body_text(const std::string& body, const std::string& content_type) {
  const std::string charset = charset_of(content_type);
  auto is = [&](std::initializer_list<std::string_view> labels) {
    for (auto l : labels) {
      if (iequals(charset, l)) return true;
    }
    return false;
  };
  if (charset.empty() || is({"utf-8", "utf8", "unicode-1-1-utf-8"})) {
    std::string_view text = body;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (auto at = invalid_utf8_at(text); at != std::string_view::npos) {
      // The check ran on the text without its byte order mark, so the difference in size, 3 or 0,
      // is added back to give an offset into the body as received.
      return make_error("invalid utf-8 at byte " + std::to_string(at + (body.size() - text.size())));
    }
    return std::string(text);
  }
  if (is({"us-ascii", "ascii", "ansi_x3.4-1968"})) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (static_cast<unsigned char>(body[i]) >= 0x80) {
        return make_error("invalid us-ascii at byte " + std::to_string(i));
      }
    }
    return body;
  }
  // The two differ only for bytes 0x80 to 0x9F: byte 0x80 becomes U+0080 in latin1 and U+20AC in
  // windows-1252. Every other byte maps to the code point of the same value, so this branch cannot
  // fail.
  const bool latin1 = is({"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "l1"});
  const bool cp1252 = is({"windows-1252", "cp1252", "x-cp1252"});
  if (latin1 || cp1252) {
    std::string out;
    // Two output bytes per input byte cover all of latin1; some windows-1252 characters need
    // three, and the string then grows by itself.
    out.reserve(body.size() * 2);
    for (char ch : body) {
      auto c = static_cast<unsigned char>(ch);
      append_utf8(out, (cp1252 && c >= 0x80 && c <= 0x9F) ? kCp1252High[c - 0x80] : c);
    }
    return out;
  }
  if (is({"utf-16le"})) return decode_utf16(body, false, "utf-16le");
  if (is({"utf-16be"})) return decode_utf16(body, true, "utf-16be");
  if (is({"utf-16"})) {  // byte order from the mark; little-endian without one
    // Only the order is chosen here. The mark stays in the body and decode_utf16 drops it.
    const bool be = body.size() >= 2 && body[0] == '\xFE' && body[1] == '\xFF';
    return decode_utf16(body, be, "utf-16");
  }
  // Quoted as JSON text: the name comes from a header, whose bytes need not be UTF-8 or printable.
  return make_error("unsupported charset " + excerpt(charset));
}

// ---- The operations ----

constexpr std::string_view kTags = "/api/tags";
constexpr std::string_view kChat = "/api/chat";
constexpr std::string_view kEmbeddings = "/api/embeddings";
constexpr std::string_view kPull = "/api/pull";

// The body is read whatever the status unless the caller says otherwise; the availability check
// and the pull do.
http::Request make_request(const char* method, std::string_view path, std::optional<std::string> body,
                           milliseconds limit, http::Request::Read read = http::Request::Read::kAlways) {
  http::Request r;
  r.method = method;
  r.target = std::string(path);
  r.body = std::move(body);
  r.limit = limit;
  r.read_body = read;
  return r;
}

// POST or GET, then the whole body, whatever the status. Errors carry the transport texts.
awaitable<Result<std::string>> fetch_body(Exchange exchange, std::string base_url, http::Request request) {
  auto origin = http::parse_origin(base_url);
  if (!origin) co_return origin.error();
  // Built before the request is moved into the exchange, because the failure text needs the target
  // afterwards.
  const std::string url = url_of(base_url, request.target);
  auto outcome = co_await exchange(std::move(*origin), std::move(request));
  if (auto* f = std::get_if<http::Failure>(&outcome)) co_return make_error(failure_text(*f, url));
  // The status is dropped here on purpose of the contract above: an error answer goes to the
  // decoders like any other, and they report what it lacks.
  co_return std::move(std::get<http::Response>(outcome).body);
}

// A base URL that cannot be parsed is an error, while a failed exchange or a status outside 2xx is
// a plain false. Callers therefore have to test the result before its value.
awaitable<Result<bool>> do_check(Exchange exchange, std::string base_url, milliseconds limit) {
  auto origin = http::parse_origin(base_url);
  if (!origin) co_return origin.error();
  auto request = make_request("GET", kTags, std::nullopt, limit, http::Request::Read::kNone);
  auto outcome = co_await exchange(std::move(*origin), std::move(request));
  const auto* res = std::get_if<http::Response>(&outcome);
  co_return res != nullptr && res->status >= 200 && res->status <= 299;
}

awaitable<Result<std::vector<std::string>>> do_list(Exchange exchange, std::string base_url,
                                                    milliseconds limit) {
  auto body =
      co_await fetch_body(std::move(exchange), base_url, make_request("GET", kTags, std::nullopt, limit));
  if (!body) co_return body.error();
  co_return decode_tags(*body);
}

awaitable<Result<ChatReply>> do_chat(Exchange exchange, std::string base_url, milliseconds limit,
                                     std::string model, std::vector<ChatMessage> messages,
                                     std::optional<std::string> system_prompt, double temperature,
                                     std::uint32_t max_tokens) {
  ordered_json list = ordered_json::array();
  // Tests presence, not content: a prompt that is present but empty is still sent as the first
  // message.
  if (system_prompt) list.push_back(ordered_json{{"role", "system"}, {"content", std::move(*system_prompt)}});
  for (auto& m : messages)
    list.push_back(ordered_json{{"role", std::move(m.role)}, {"content", std::move(m.content)}});
  ordered_json options = ordered_json::object();
  // JSON has no form for NaN or infinity, so such a temperature is sent as null.
  options["temperature"] = std::isfinite(temperature) ? ordered_json(temperature) : ordered_json(nullptr);
  options["num_predict"] = max_tokens;
  ordered_json request = ordered_json::object();
  // Copied, not moved, because decode_chat puts the same name into the reply later.
  request["model"] = model;
  request["messages"] = std::move(list);
  // Asks for one complete JSON object; a streamed answer would be many objects, which parse_body
  // does not take apart.
  request["stream"] = false;
  request["options"] = std::move(options);

  auto body = co_await fetch_body(std::move(exchange), base_url,
                                  make_request("POST", kChat, dump_compact(request), limit));
  if (!body) co_return body.error();
  co_return decode_chat(*body, std::move(model));
}

awaitable<Result<std::vector<double>>> do_embed(Exchange exchange, std::string base_url, milliseconds limit,
                                                std::string text, std::string model) {
  const json request = {{"model", std::move(model)}, {"prompt", std::move(text)}};
  auto body = co_await fetch_body(std::move(exchange), base_url,
                                  make_request("POST", kEmbeddings, dump_compact(request), limit));
  if (!body) co_return body.error();
  auto parsed = parse_body(*body);
  if (!parsed) co_return parsed.error();
  const json* embedding = member(*parsed, "embedding");
  // An error status also ends here when its body is JSON without an embedding, as fetch_body does
  // not look at the status.
  if (embedding == nullptr || !embedding->is_array()) co_return make_error("No embedding in response");
  std::vector<double> out;
  out.reserve(embedding->size());
  // Elements that are not numbers are passed over, so the result can be shorter than the array; an
  // empty array gives an empty vector, not an error.
  for (const json& v : *embedding) {
    if (v.is_number()) out.push_back(v.get<double>());
  }
  co_return out;
}

// Its error texts carry a prefix for the step that failed: the URL, the sending or the reading. An
// error reported by the server inside a 2xx answer is passed on in its own words.
awaitable<Result<void>> do_pull(Exchange exchange, std::string base_url, milliseconds limit,
                                std::string name) {
  auto origin = http::parse_origin(base_url);
  if (!origin) co_return make_error("Client error: " + origin.error_text());
  const json request = {{"model", std::move(name)}, {"stream", false}};
  const std::string url = url_of(base_url, kPull);
  // The body is wanted only on success, since for any other status the error text is made from the
  // status alone.
  auto outcome = co_await exchange(std::move(*origin), make_request("POST", kPull, dump_compact(request),
                                                                    limit, http::Request::Read::kOnSuccess));
  if (auto* f = std::get_if<http::Failure>(&outcome)) {
    if (f->stage == http::Failure::Stage::kSend)
      co_return make_error("Pull failed: " + failure_text(*f, url));
    co_return make_error("Failed to read response: " + failure_text(*f, url));
  }
  const auto& res = std::get<http::Response>(outcome);
  if (res.status < 200 || res.status > 299)
    co_return make_error("Ollama returned " + http::status_text(res.status));
  // The one operation that honours the charset of the content type; the others parse the raw bytes
  // as JSON.
  auto text = body_text(res.body, res.content_type);
  if (!text) co_return make_error("Failed to read response: " + text.error_text());

  // One JSON object per line (a single-object body reads the same way); the first line carrying a
  // text "error" is the failure. Lines that are not JSON are passed over.
  std::string_view rest = *text;
  while (!rest.empty()) {
    // Without a further line feed nl is npos, so the line is all that remains and rest becomes
    // empty, which ends the loop.
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto value = parse_json(line);
    if (!value) continue;
    // A 2xx status does not settle the matter. With {"status":"pulling"} on one line and
    // {"error":"disk full"} on the next, the call fails with "disk full".
    if (auto error = string_member(*value, "error")) co_return make_error(std::move(*error));
  }
  // Reached when no line carried an error, which includes an empty body.
  co_return Result<void>();
}

}  // namespace

Client::Client(std::string base_url, TimeLimits limits, Exchange exchange)
    : base_url_(std::move(base_url)), limits_(limits), exchange_(std::move(exchange)) {
  // Calling an empty std::function throws, so the default is put in once here and the operations
  // can call their copy without a test. The base URL is not checked here; each call parses it and
  // reports a bad one.
  if (!exchange_) exchange_ = http::exchange;
}

// Each operation copies what it needs before its first suspension, so the client may go away while
// a call is under way.
awaitable<Result<bool>> Client::check_available() const {
  // A plain function, not a coroutine: the members are copied into the parameters of do_check
  // during this call. Were this a coroutine itself, its body would run only when awaited and read
  // them through this at that point.
  return do_check(exchange_, base_url_, limits_.check);
}

awaitable<Result<std::vector<std::string>>> Client::list_models() const {
  return do_list(exchange_, base_url_, limits_.list);
}

awaitable<Result<ChatReply>> Client::chat(std::string model, std::vector<ChatMessage> messages,
                                          std::optional<std::string> system_prompt, double temperature,
                                          std::uint32_t max_tokens) const {
  return do_chat(exchange_, base_url_, limits_.chat, std::move(model), std::move(messages),
                 std::move(system_prompt), temperature, max_tokens);
}

awaitable<Result<std::vector<double>>> Client::embed(std::string text, std::string model) const {
  return do_embed(exchange_, base_url_, limits_.embed, std::move(text), std::move(model));
}

awaitable<Result<void>> Client::pull_model(std::string name) const {
  return do_pull(exchange_, base_url_, limits_.pull, std::move(name));
}

}  // namespace orvane::ollama
