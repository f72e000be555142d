// The readers of /proc files: the processor list of /proc/cpuinfo and the local disk mounts of
// /proc/self/mountinfo. Each input is given to both, as either file's text, then the processor list
// goes into the hardware record as a machine with that list would give it.
//
// Checks: the first-only reading is the first entry of the full one; no mount point is listed twice
// for one device line; the hardware record is written as JSON.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "hardware/hardware.h"
#include "hardware/linux_proc.h"

namespace orvane::fuzz {
namespace {

class ParsedMachine final : public hardware::SystemInfo {
 public:
  explicit ParsedMachine(std::vector<std::string> brands, std::size_t volumes)
      : brands_(std::move(brands)), volumes_(volumes) {}
  hardware::CpuSnapshot snapshot() const override { return {brands_, 8ull << 30}; }
  std::vector<hardware::Volume> volumes() const override {
    hardware::Volume v;
    v.local = true;
    v.available = 1ull << 30;
    return std::vector<hardware::Volume>(volumes_, v);
  }

 private:
  std::vector<std::string> brands_;
  std::size_t volumes_;
};

}  // namespace
}  // namespace orvane::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  orvane::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvane;
  using namespace orvane::fuzz;
  const std::string_view text = as_text(data, size);

  const auto all = hardware::linux_proc::parse_cpu_brands(text, false);
  const auto first = hardware::linux_proc::parse_cpu_brands(text, true);
  check(first.size() == std::min<std::size_t>(1, all.size()), "first-only reading has another size");
  if (!first.empty()) check(first[0] == all[0], "first-only reading differs from the first entry");

  const auto mounts = hardware::linux_proc::local_disk_mounts(text);
  std::size_t lines = 0;
  for (char c : text)
    lines += c == '\n' ? 1 : 0;
  check(mounts.size() <= lines + 1, "more mounts than lines");

  const ParsedMachine machine(all, mounts.size());
  (void)dump_compact(hardware::detect_hardware(machine));
  (void)dump_compact(hardware::to_ordered_json(hardware::get_gpu_info(machine)));
  return 0;
}
