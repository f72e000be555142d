// detect_hardware next to the floor of the same work: reading the same system files and volume
// figures once, with no parsing or record building.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hardware/hardware.h"
#include "hardware/linux_proc.h"

namespace {

std::size_t slurp(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[16384];
  std::size_t total = 0;
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

void BM_DetectHardware(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(orvane::hardware::detect_hardware());
}
BENCHMARK(BM_DetectHardware);

void BM_Floor_ReadSameSources(benchmark::State& state) {
  // The mount points to stat are found once outside the loop: the floor only reads.
  std::string info;
  {
    int fd = ::open("/proc/self/mountinfo", O_RDONLY);
    char buf[16384];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      info.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  }
  const auto mounts = orvane::hardware::linux_proc::local_disk_mounts(info);
  for (auto _ : state) {
    benchmark::DoNotOptimize(slurp("/proc/cpuinfo"));
    struct sysinfo si {};
    benchmark::DoNotOptimize(::sysinfo(&si));
    benchmark::DoNotOptimize(slurp("/proc/self/mountinfo"));
    for (const auto& m : mounts) {
      struct statvfs st {};
      benchmark::DoNotOptimize(::statvfs(m.c_str(), &st));
    }
  }
}
BENCHMARK(BM_Floor_ReadSameSources);

}  // namespace

BENCHMARK_MAIN();
