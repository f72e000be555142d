// A stand-in window process for the agent's side of the lifecycle: speaks the channel on descriptor 3,
// writes each message it gets to $STANDIN_LOG ("PID KIND"), answers "show" with "shown" and then, with
// --close, "hidden" (the user closed the window) followed by the requests --invoke names, and exits at
// the end of its channel.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/channel.h"

using namespace orvane;
using namespace orvane::bridge;

namespace {
void send(const Message& m) {
  auto frame = encode_frame(m, kMaxFrameToAgent);
  const std::string& f = *frame;
  for (std::size_t at = 0; at < f.size();) {
    const ssize_t n = ::write(3, f.data() + at, f.size() - at);
    if (n <= 0) std::exit(3);
    at += static_cast<std::size_t>(n);
  }
}
}  // namespace

int main(int argc, char** argv) {
  bool close = false;
  std::vector<std::string> invoke;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--close") close = true;
    if (a == "--invoke" && i + 1 < argc) invoke.push_back(argv[++i]);
  }
  FILE* log = std::fopen(std::getenv("STANDIN_LOG"), "a");
  FrameReader reader(kMaxFrameToWindow);
  std::string key;
  std::uint64_t id = 0;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(3, buf, sizeof buf);
    if (n <= 0) break;
    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    while (auto next = reader.next()) {
      if (!*next) return 2;
      const Message& m = next->value();
      std::fprintf(log, "%d %s\n", static_cast<int>(::getpid()), m.kind().c_str());
      std::fflush(log);
      if (m.kind() == kind::kHello) key = m.head.value("key", "");
      if (m.kind() != kind::kShow) continue;
      send(make_message(kind::kShown));
      if (!close) continue;
      send(make_message(kind::kHidden));
      for (const auto& command : invoke)
        send(make_message(kind::kRequest, json{{"id", ++id}, {"own", true}, {"key", key}, {"text", true}},
                          json{{"kind", "invoke"}, {"command", command}}.dump()));
    }
  }
  return 0;
}
