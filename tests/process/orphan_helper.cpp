// Starts children the way the agent does, then waits to be killed. The test kills it with SIGKILL and
// watches what becomes of them.
// Usage: process_orphan_helper FOLDER. Writes FOLDER/task, the pid of a run_process child started
// from a thread that has ended since; FOLDER/detached, the pid of a spawn_detached child; then
// FOLDER/ready, and sleeps.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/process.h"

namespace fs = std::filesystem;
using namespace orvane;

namespace {

// A shell that writes its pid (atomically, through a rename) and becomes a long sleep.
std::string writes_its_pid(const fs::path& file) {
  const std::string tmp = file.string() + ".tmp";
  return "echo $$ > '" + tmp + "' && mv '" + tmp + "' '" + file.string() + "' && exec sleep 1000";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = argv[1];
  // The thread that starts the task's child ends while the child runs on.
  std::thread starter([&] {
    net::io_context io;
    net::co_spawn(io, run_process("sh", {"-c", writes_its_pid(folder / "task")}), net::detached);
    while (!fs::exists(folder / "task"))
      io.run_for(std::chrono::milliseconds(10));
  });
  starter.join();
  if (!spawn_detached("sh", {"-c", writes_its_pid(folder / "detached")})) return 1;
  while (!fs::exists(folder / "detached"))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ofstream(folder / "ready") << "";
  for (;;)
    ::pause();
}
