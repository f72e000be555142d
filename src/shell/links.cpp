#include "shell/links.h"

#include <cstring>

#include <glib.h>

namespace orvane::shell {
namespace {

// A parsed URI, released with the object.
struct ParsedUri {
  GUri* uri = nullptr;
  ParsedUri(const std::string& text, GUriFlags flags) : uri(g_uri_parse(text.c_str(), flags, nullptr)) {}
  ~ParsedUri() {
    if (uri) g_uri_unref(uri);
  }
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;
};

// Valid UTF-8 without whitespace, control or invisible formatting characters (ASCII or not).
bool printable_text(std::string_view text) {
  if (!g_utf8_validate_len(text.data(), static_cast<gsize>(text.size()), nullptr)) return false;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const gunichar c = g_utf8_get_char(p);
    if (c <= 0x20 || c == 0x7f) return false;
    if (c >= 0x80 && (g_unichar_iscntrl(c) || g_unichar_isspace(c) || g_unichar_type(c) == G_UNICODE_FORMAT))
      return false;
    p = g_utf8_next_char(p);
  }
  return true;
}

// A DNS name (letters, digits, '-', '_', '.') or an IP address literal without zone.
bool plain_host(const char* host) {
  if (host == nullptr || *host == '\0') return false;
  if (std::strchr(host, ':') != nullptr)
    return std::strchr(host, '%') == nullptr && g_hostname_is_ip_address(host);
  for (const char* c = host; *c; ++c)
    if (!g_ascii_isalnum(*c) && *c != '-' && *c != '_' && *c != '.') return false;
  return true;
}

// The characters a URI may hold as they are; every other byte is percent-encoded.
bool uri_char(unsigned char c) {
  return g_ascii_isalnum(c) || (c != 0 && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr);
}

}  // namespace

bool is_page_url(std::string_view url) {
  ParsedUri parsed{std::string(url), G_URI_FLAGS_ENCODED};
  if (!parsed.uri) return false;
  const char* scheme = g_uri_get_scheme(parsed.uri);
  const char* host = g_uri_get_host(parsed.uri);
  return g_ascii_strcasecmp(scheme, "orvane") == 0 && host != nullptr &&
         std::strcmp(host, "localhost") == 0 && g_uri_get_port(parsed.uri) == -1 &&
         g_uri_get_userinfo(parsed.uri) == nullptr;
}

std::optional<std::string> web_link(std::string_view url) {
  if (!printable_text(url)) return std::nullopt;
  // Percent-escapes keep their meaning ("%2F" stays an escaped slash); only the form is normalised.
  ParsedUri parsed{std::string(url),
                   static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_SCHEME_NORMALIZE)};
  if (!parsed.uri) return std::nullopt;
  if (g_ascii_strcasecmp(g_uri_get_scheme(parsed.uri), "https") != 0) return std::nullopt;
  // A user name would let the text before '@' pose as the host ("https://good.com@evil.com/").
  if (g_uri_get_userinfo(parsed.uri) != nullptr) return std::nullopt;
  if (!plain_host(g_uri_get_host(parsed.uri))) return std::nullopt;
  gchar* text = g_uri_to_string(parsed.uri);
  std::string out;
  for (const char* c = text; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (uri_char(byte)) {
      out += *c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  g_free(text);
  return out;
}

}  // namespace orvane::shell
