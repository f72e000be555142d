#include "hardware/mount_probe.h"

#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane::hardware {

struct MountSpaceProbe::Shared {
  Ask ask;
  std::mutex mu;
  std::set<std::string> pending;  // mounts asked whose answer has not come yet
};

MountSpaceProbe::MountSpaceProbe(Ask ask, std::chrono::milliseconds limit)
    : shared_(std::make_shared<Shared>()), limit_(limit) {
  shared_->ask = std::move(ask);
}

std::optional<std::uint64_t> MountSpaceProbe::available(const std::string& mount_point) const {
  {
    std::lock_guard lock(shared_->mu);
    if (!shared_->pending.insert(mount_point).second) return std::nullopt;  // still not answered
  }
  std::promise<std::optional<std::uint64_t>> promise;
  auto answer = promise.get_future();
  try {
    // The thread owns what it uses: it may outlive this call, and the probe, when the mount hangs.
    std::thread([shared = shared_, mount_point, promise = std::move(promise)]() mutable {
      auto value = shared->ask(mount_point);
      {
        std::lock_guard lock(shared->mu);
        shared->pending.erase(mount_point);  // before the answer, so that a timely answer leaves nothing
      }
      promise.set_value(value);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: ask in place.
    {
      std::lock_guard lock(shared_->mu);
      shared_->pending.erase(mount_point);
    }
    return shared_->ask(mount_point);
  }
  if (answer.wait_for(limit_) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace orvane::hardware
