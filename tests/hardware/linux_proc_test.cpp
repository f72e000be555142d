#include "hardware/linux_proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "hardware/mount_probe.h"

namespace orvane::hardware::linux_proc {
namespace {

TEST(LinuxProc, CpuBrandsPerProcessorBlock) {
  const char* x86 =
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n\n"
      "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n\n";
  EXPECT_EQ(parse_cpu_brands(x86, false).size(), 2u);
  EXPECT_EQ(parse_cpu_brands(x86, true),
            (std::vector<std::string>{"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz"}));
  // Some architectures list processors without a brand line: they still count, with an empty brand.
  const char* arm = "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n";
  EXPECT_EQ(parse_cpu_brands(arm, false), (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(parse_cpu_brands("", false).empty());
}

TEST(LinuxProc, LocalDiskMountsSkipPseudoNetworkAndDuplicateDevices) {
  const char* mountinfo =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "23 1 0:22 / /sys rw - sysfs sysfs rw\n"
      "24 1 0:5 / /dev rw - devtmpfs udev rw\n"
      "25 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
      "26 25 8:1 / /boot/efi rw - vfat /dev/sda1 rw\n"
      "27 25 0:25 / /run rw - tmpfs tmpfs rw\n"
      "28 25 8:2 /srv /mnt/bind rw - ext4 /dev/sda2 rw\n"  // bind mount of the root device
      "29 25 0:40 / /mnt/nas rw - nfs4 server:/export rw\n"
      "30 25 0:41 / /mnt/share rw - cifs //host/share rw\n"
      "31 25 259:3 / /home/my\\040disk rw shared:1 - btrfs /dev/nvme0n1p3 rw\n"  // optional field, escaped
                                                                                 // space
      "32 25 0:50 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw\n"
      "33 25 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro\n"
      "garbage line\n";
  EXPECT_EQ(local_disk_mounts(mountinfo), (std::vector<std::string>{"/", "/boot/efi", "/home/my disk"}));
}

// A mount that does not answer costs the probe one wait, then is skipped until its answer comes; the
// other mounts answer as usual.
TEST(MountSpace, AHungMountIsSkippedUntilItAnswers) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> hung_asks{0};
  MountSpaceProbe probe(
      [&](const std::string& mount) -> std::optional<std::uint64_t> {
        if (mount == "/ok") return 100;
        if (mount == "/gone") return std::nullopt;
        ++hung_asks;
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        return 7;
      },
      std::chrono::seconds(3));  // the one wait for the hung mount; ample for the others
  struct Case {
    const char* mount;
    std::optional<std::uint64_t> available;
    int hung_asks;  // how often the hung mount has been asked after this call
  } cases[] = {
      {"/ok", 100, 0}, {"/hung", std::nullopt, 1}, {"/hung", std::nullopt, 1},  // skipped, not asked again
      {"/ok", 100, 1}, {"/gone", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount);
    EXPECT_EQ(probe.available(c.mount), c.available);
    EXPECT_EQ(hung_asks.load(), c.hung_asks);
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  // Once its late answer has come, the mount is asked again (and now answers at once).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<std::uint64_t> value;
  while (!(value = probe.available("/hung")) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(value, 7u);
  EXPECT_GE(hung_asks.load(), 2);
}

}  // namespace
}  // namespace orvane::hardware::linux_proc
