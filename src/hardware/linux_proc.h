// Parsers of the Linux /proc files the system-information backend reads (exposed for tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::hardware::linux_proc {

// One brand per processor block of /proc/cpuinfo, in order; with first_only, at most the first.
std::vector<std::string> parse_cpu_brands(std::string_view cpuinfo, bool first_only);

// Mount points of /proc/self/mountinfo that hold local disk filesystems, each device once
// (bind mounts and subvolume mounts of a device already listed are left out).
std::vector<std::string> local_disk_mounts(std::string_view mountinfo);

}  // namespace orvane::hardware::linux_proc
