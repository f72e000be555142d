// Free-space queries that cannot stall their caller: a mount whose file system does not answer (a
// hung FUSE daemon, a dying disk) would otherwise block the hardware probe, and with it the
// connection loop that calls it for every heartbeat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane::hardware {

// How long one mount may take to give its free space before it counts as without figures.
inline constexpr std::chrono::milliseconds kMountAnswerLimit{2'000};

class MountSpaceProbe {
 public:
  // Free bytes of a mount point, or nothing when the system cannot say. May block.
  using Ask = std::function<std::optional<std::uint64_t>(const std::string& mount_point)>;

  explicit MountSpaceProbe(Ask ask, std::chrono::milliseconds limit = kMountAnswerLimit);

  // Asks on a helper thread and waits at most the limit. A mount that has not answered in time yields
  // nothing, and is not asked again (nothing is waited for) until its pending answer has come.
  std::optional<std::uint64_t> available(const std::string& mount_point) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds limit_;
};

}  // namespace orvane::hardware
