// A machine of fixed make for the command tests: two processors of an M2 Pro, 16 GiB, one local
// volume with 200 GiB free.
#pragma once

#include <vector>

#include "hardware/system_info.h"

namespace orvane::testing {

class FixtureSystem final : public hardware::SystemInfo {
 public:
  hardware::CpuSnapshot snapshot() const override { return {{"Apple M2 Pro", "Apple M2 Pro"}, 16ull << 30}; }
  std::vector<hardware::Volume> volumes() const override {
    hardware::Volume v;
    v.local = true;
    v.available = 200ull << 30;
    return {v};
  }
};

}  // namespace orvane::testing
