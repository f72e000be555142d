// A stand-in system tray host on the session bus, until SIGTERM or SIGINT: lets the agent hide its
// window under Xvfb (benchmarks, manual checks). Prints "ready" once it owns the watcher name.
#include <csignal>
#include <cstdio>

#include <unistd.h>

#include "gui_support.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  orvane::testing::StandInWatcher watcher;
  std::puts("ready");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
