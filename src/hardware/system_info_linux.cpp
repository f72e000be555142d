// Linux backend: /proc/cpuinfo for the processor list, sysinfo(2) for memory, /proc/self/mountinfo
// and statvfs(3) for the volumes. Every read is a few system calls; nothing is cached.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string_view>

#include "core/text.h"
#include "hardware/linux_proc.h"
#include "hardware/mount_probe.h"
#include "hardware/system_info.h"

namespace orvane::hardware {
namespace {

// Reads up to `limit` bytes of a file (proc files report size 0, so read until end).
std::string read_file(const char* path, std::size_t limit) {
  std::string data;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return data;
  std::array<char, 16384> buf;
  while (data.size() < limit) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// One brand per "processor" block. The brand is "model name" (x86, most others) or, failing that,
// "Processor"/"cpu model"/"Hardware" as some architectures name it.
}  // namespace

namespace linux_proc {

std::vector<std::string> parse_cpu_brands(std::string_view text, bool first_only) {
  std::vector<std::string> brands;
  std::string block_brand;
  bool in_block = false;
  auto flush = [&] {
    if (in_block) brands.push_back(block_brand);
    block_brand.clear();
    in_block = false;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto key = trim(line.substr(0, colon));
    auto value = trim(line.substr(colon + 1));
    if (key == "processor") {
      flush();
      if (first_only && !brands.empty()) return brands;
      in_block = true;
    } else if (in_block && block_brand.empty() &&
               (key == "model name" || key == "cpu model" || key == "Processor")) {
      block_brand = std::string(value);
    }
  }
  flush();
  if (first_only && brands.size() > 1) brands.resize(1);
  return brands;
}

}  // namespace linux_proc

namespace {

// Filesystems that hold user data on local storage. Pseudo filesystems (proc, tmpfs, cgroup, ...)
// and network ones (nfs, cifs, sshfs, ...) are left out.
bool is_local_disk_fs(std::string_view type, std::string_view source) {
  static const std::set<std::string_view> kLocal = {
      "ext2",  "ext3", "ext4",    "xfs",  "btrfs", "zfs",      "f2fs",     "vfat",    "exfat", "ntfs",
      "ntfs3", "hfs",  "hfsplus", "apfs", "jfs",   "reiserfs", "bcachefs", "fuseblk", "msdos", "nilfs2"};
  if (!kLocal.contains(type)) return false;
  // zfs datasets and btrfs subvolumes are named by pool; every other local fs sits on a device node.
  return type == "zfs" || source.starts_with("/dev/");
}

// Unescapes the octal escapes (\040 for a space) that mountinfo uses in paths.
std::string unescape_mount_path(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> linux_proc::local_disk_mounts(std::string_view text) {
  std::vector<std::string> mounts;
  std::set<std::string_view> seen_devices;  // a device mounted twice (bind mounts) counts once
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    std::array<std::string_view, 5> head{};
    std::size_t pos = 0;
    bool ok = true;
    for (auto& field : head) {
      auto sp = line.find(' ', pos);
      if (sp == std::string_view::npos) {
        ok = false;
        break;
      }
      field = line.substr(pos, sp - pos);
      pos = sp + 1;
    }
    auto sep = line.find(" - ", pos);
    if (!ok || sep == std::string_view::npos) continue;
    std::string_view tail = line.substr(sep + 3);
    auto sp1 = tail.find(' ');
    if (sp1 == std::string_view::npos) continue;
    std::string_view type = tail.substr(0, sp1);
    std::string_view source = tail.substr(sp1 + 1);
    source = source.substr(0, source.find(' '));
    if (!is_local_disk_fs(type, source)) continue;
    if (!seen_devices.insert(head[2]).second) continue;
    mounts.push_back(unescape_mount_path(head[4]));
  }
  return mounts;
}

namespace {

// Space the user may use on the file system holding `mount_point`. May block on a hung mount.
std::optional<std::uint64_t> statvfs_available(const std::string& mount_point) {
  struct statvfs st {};
  if (::statvfs(mount_point.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

class LinuxSystemInfo final : public SystemInfo {
 public:
  CpuSnapshot snapshot() const override {
    CpuSnapshot snap;
    snap.brands = linux_proc::parse_cpu_brands(read_file("/proc/cpuinfo", 16u << 20), false);
    struct sysinfo si {};
    if (::sysinfo(&si) == 0) {
      snap.total_memory_bytes = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
    }
    return snap;
  }

  std::optional<std::string> first_cpu_brand() const override {
    // The first processor's block sits in the first few hundred bytes.
    auto brands = linux_proc::parse_cpu_brands(read_file("/proc/cpuinfo", 8192), true);
    if (brands.empty()) return std::nullopt;
    return brands.front();
  }

  std::vector<Volume> volumes() const override {
    std::vector<Volume> result;
    for (const std::string& mount_point :
         linux_proc::local_disk_mounts(read_file("/proc/self/mountinfo", 16u << 20))) {
      Volume v;
      v.local = true;
      v.available = space_.available(mount_point);
      result.push_back(v);
    }
    return result;
  }

 private:
  MountSpaceProbe space_{statvfs_available};
};

}  // namespace

std::optional<std::string> SystemInfo::first_cpu_brand() const {
  auto snap = snapshot();
  if (snap.brands.empty()) return std::nullopt;
  return snap.brands.front();
}

const SystemInfo& platform_system_info() {
  static const LinuxSystemInfo info;
  return info;
}

}  // namespace orvane::hardware
