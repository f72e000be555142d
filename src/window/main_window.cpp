// orvane-agent-window: the window of the desktop agent, started by orvane-agent with its end of the
// channel as descriptor 3 ("--channel-fd 3"); not meant to be started by hand.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/logging.h"
#include "window/window.h"

int main(int argc, char** argv) {
  orvane::log::init_from_env();
  int fd = -1;
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--channel-fd") == 0 && i + 1 < argc) fd = std::atoi(argv[++i]);
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  }
  if (fd < 0) {
    std::fprintf(stderr, "orvane-agent-window is started by orvane-agent, not by hand\n");
    return 2;
  }
  return orvane::window::run(fd, automation);
}
