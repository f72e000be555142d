// Which URLs the shell lets through: the page's own origin, and web links for the system browser in
// the form that is launched.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/links.h"

namespace orvane::shell {
namespace {

TEST(Links, OnlyThePagesOwnOriginIsThePage) {
  struct Case {
    const char* url;
    bool page;
  };
  const Case cases[] = {
      {"orvane://localhost/index.html", true},
      {"orvane://localhost/", true},
      {"orvane://localhost", true},
      {"ORVANE://localhost/index.html?x#y", true},
      {"orvane://evil.example/index.html", false},
      {"orvane://localhost.evil.example/", false},
      {"orvane://LOCALHOST/", false},
      {"orvane://localhost:8080/", false},
      {"orvane://user@localhost/", false},
      {"orvane:localhost/index.html", false},
      {"orvane:///index.html", false},
      {"https://localhost/", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_page_url(c.url), c.page) << c.url;
}

TEST(Links, WebLinksAreCheckedAndLaunchedInGLibsForm) {
  struct Case {
    std::string url;
    std::optional<std::string> launched;  // nothing: refused
  };
  const Case cases[] = {
      {"https://orvane.ai/dashboard", "https://orvane.ai/dashboard"},
      {"https://app.orvane.ai/devices?tab=new#token", "https://app.orvane.ai/devices?tab=new#token"},
      // Normalised: scheme case, default port, dot segments, an empty path.
      {"HTTPS://orvane.ai:443/a/../docs", "https://orvane.ai/docs"},
      {"https://orvane.ai", "https://orvane.ai/"},
      {"https://localhost:8443/x", "https://localhost:8443/x"},
      {"https://[::1]:8443/x", "https://[::1]:8443/x"},
      // Escapes keep their meaning; characters a URL may not hold are escaped.
      {"https://x.example/a%2Fb%20c", "https://x.example/a%2Fb%20c"},
      {"https://x.example/a\\b?q=<1>|\"2\"", "https://x.example/a%5Cb?q=%3C1%3E%7C%222%22"},
      {"https://ex\xC3\xA4mple.com/p\xC3\xA4th", "https://xn--exmple-cua.com/p%C3%A4th"},
      // Whitespace and control characters, anywhere.
      {"https://localhost:1/ok\nX", std::nullopt},
      {"https://a b/", std::nullopt},
      {" https://orvane.ai/", std::nullopt},
      {"https://orvane.ai/\t", std::nullopt},
      {"https://orvane.ai/\x7f", std::nullopt},
      {std::string("https://orvane.ai/\0x", 20), std::nullopt},
      {"https://orvane.ai/\xC2\xA0", std::nullopt},         // no-break space
      {"https://orvane.ai/\xE2\x80\xAEtxt", std::nullopt},  // right-to-left override
      {"https://orvane.ai/\xC2\x85", std::nullopt},         // next line (C1 control)
      {"https://orvane.ai/\xFF", std::nullopt},             // not UTF-8
      // A user name before the host, however written.
      {"https://evil.com\\@good.com/", std::nullopt},
      {"https://user@orvane.ai/", std::nullopt},
      {"https://user:pw@orvane.ai/", std::nullopt},
      {"https://@orvane.ai/", std::nullopt},
      // Not an https: link with a plain host.
      {"http://orvane.ai/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"mailto:x@example.com", std::nullopt},
      {"orvane://localhost/x", std::nullopt},
      {"https:nohost", std::nullopt},
      {"https:///x", std::nullopt},
      {"https://a<b/", std::nullopt},
      {"https://[::1%25eth0]/", std::nullopt},
      {"https://x.example/%zz", std::nullopt},
      {"https://x.example:99999/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web_link(c.url), c.launched) << c.url;
}

}  // namespace
}  // namespace orvane::shell
