// Seam between the hardware probes and the operating system. The Linux backend reads /proc, sysinfo
// and statvfs; a macOS backend would use sysctl and the volume APIs. Tests feed fixture machines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::hardware {

struct CpuSnapshot {
  std::vector<std::string> brands;  // one entry per logical processor, in the system's order
  std::uint64_t total_memory_bytes = 0;
};

struct Volume {
  bool browsable = true;
  std::optional<bool> local;                         // absent: the system gives no local flag
  std::optional<std::uint64_t> available_important;  // free bytes for important usage, where known
  std::optional<std::uint64_t> available;            // free bytes available to the user
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // Processor list and memory total. Never fails: what cannot be read is empty or zero.
  virtual CpuSnapshot snapshot() const = 0;
  // Brand text of the first listed processor, absent when none is listed. May be cheaper than snapshot().
  virtual std::optional<std::string> first_cpu_brand() const;
  // Mounted volumes, read afresh. Never fails.
  virtual std::vector<Volume> volumes() const = 0;
};

// The backend of the platform this binary was built for.
const SystemInfo& platform_system_info();

}  // namespace orvane::hardware
