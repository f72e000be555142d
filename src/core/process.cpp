#include "core/process.h"

#include "core/os_error.h"

namespace orvane {

// Placeholder until the spawning code lands.
awaitable<Result<ProcessOutput>> run_process(std::string program, std::vector<std::string>, ProcessOptions) {
  co_return make_error("cannot start " + program + ": " + os_error_text(38), 38);
}

Result<int> spawn_detached(const std::string& program, const std::vector<std::string>&, const ProcessOptions&) {
  return make_error("cannot start " + program + ": " + os_error_text(38), 38);
}

}  // namespace orvane
