/*
 * Feeds made-up machines through the hardware probe and compares the records it builds, mostly as
 * exact JSON text, so that key order and number form are tested along with the values. A
 * FixtureMachine stands in for the system: detect_hardware, get_gpu_info and
 * get_model_recommendation read processors, memory and volumes through its SystemInfo interface.
 * The tier bounds are tested on recommend_model directly, without a machine. The last test alone
 * probes the real one, so it can only check limits and types.
 */
#include "hardware/hardware.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvane::hardware {
namespace {

// Unsigned 64-bit on purpose: 4 * kGiB is 2^32, which would not fit in a 32-bit int.
constexpr std::uint64_t kGiB = 1ull << 30;

// A fixture machine: fixed processors, memory and volumes.
class FixtureMachine : public SystemInfo {
 public:
  // The list holds one brand per core: two equal entries give cpu_cores 2, an empty list gives 0
  // and an empty model. Snapshots are copies of these fixed values, so repeated probes of one
  // fixture see the same machine.
  FixtureMachine(std::vector<std::string> brands, std::uint64_t memory, std::vector<Volume> volumes = {})
      : brands_(std::move(brands)), memory_(memory), volumes_(std::move(volumes)) {}
  CpuSnapshot snapshot() const override { return {brands_, memory_}; }
  std::vector<Volume> volumes() const override { return volumes_; }

 private:
  std::vector<std::string> brands_;
  std::uint64_t memory_;
  std::vector<Volume> volumes_;
};

// Sets the plain availability alone and leaves the other fields at their defaults; the cast drops
// any fraction of a byte. `gib` must not be negative, as that cast to an unsigned type would be
// undefined.
Volume free_gib(double gib) {
  Volume v;
  v.available = static_cast<std::uint64_t>(gib * static_cast<double>(kGiB));
  return v;
}

TEST(Hardware, RecordHasTenKeysInAscendingOrderWithNestedKeyOrder) {
  // Free space adds up to 100.25, a tie at one decimal that goes up to 100.3.
  FixtureMachine m({"Apple M4 Max", "Apple M4 Max"}, 16 * kGiB, {free_gib(100.0), free_gib(0.25)});
  json rec = detect_hardware(m);
  EXPECT_EQ(
      dump_compact(rec),
      R"({"cpu_cores":2,"cpu_model":"Apple M4 Max","disk_free_gb":100.3,)"
      R"("gpu_info":{"cuda_version":null,"metal_available":true,"name":"Apple M4 Max GPU","vram_gb":null},)"
      R"("gpu_name":"Apple M4 Max GPU","gpu_vram_gb":null,)"
      R"("model_recommendation":{"reason":"16GB RAM: standard model, fast & capable",)"
      R"("recommended_embedding":"nomic-embed-text","recommended_model":"qwen3:8b","tier":"standard"},)"
      R"("npu_available":true,"npu_tops":38.0,"ram_gb":16.0})");
}

TEST(Hardware, ProcessorFamilies) {
  struct Case {
    const char* brand;
    bool npu;
    double tops;
    const char* gpu;
  };
  // The Ultra pair shows that the match is on literal text: "(TM)" between "Core" and "Ultra" is
  // enough to lose the NPU. "Apple M" fits no numbered row, yet still counts as having an NPU,
  // with 0.0 tops.
  const Case cases[] = {
      {"Apple M4 Max", true, 38.0, "Apple M4 Max GPU"},
      {"Apple M3 Pro", true, 18.0, "Apple M3 Pro GPU"},
      {"Apple M2 Pro", true, 15.8, "Apple M2 Pro GPU"},
      {"Apple M1", true, 11.0, "Apple M1 GPU"},
      {"Apple M10", true, 11.0, "Apple M10 GPU"},  // first table row that matches wins
      {"Apple M", true, 0.0, "Apple M GPU"},
      {"Snapdragon X Elite - X1E78100", true, 45.0, "Unknown"},
      {"Intel(R) Core(TM) Ultra 7 155H", false, 0.0, "Unknown"},
      {"Intel(R) Core Ultra 7 155H", true, 34.0, "Unknown"},
      {"Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz", false, 0.0, "Unknown"},
      {"apple m2", false, 0.0, "Unknown"},  // tests are case-sensitive
  };
  for (const auto& c : cases) {
    FixtureMachine m({c.brand}, 8 * kGiB);
    json rec = detect_hardware(m);
    EXPECT_EQ(rec["npu_available"], c.npu) << c.brand;
    EXPECT_EQ(rec["npu_tops"].get<double>(), c.tops) << c.brand;
    // The comparison above would also pass for an integer 0; this one keeps the value printing as
    // 0.0.
    EXPECT_TRUE(rec["npu_tops"].is_number_float()) << c.brand;
    EXPECT_EQ(rec["gpu_name"], c.gpu) << c.brand;
    EXPECT_EQ(rec["gpu_info"]["name"], c.gpu) << c.brand;
    EXPECT_EQ(rec["gpu_info"]["metal_available"], true) << c.brand;
  }
}

TEST(Hardware, RoundingIsOneDecimalHalvesAwayFromZeroButRecommendationSeesRawMemory) {
  // 12.25 GiB reports 12.3 but recommends for 12.25; 15.99 GiB rounds to 16.0 yet stays "compact".
  FixtureMachine a({"x"}, static_cast<std::uint64_t>(12.25 * kGiB));
  // 12.25 GiB is a whole number of bytes, so the tie is exact: 122.5 tenths become 123. Rounding
  // halves to even would give 12.2.
  EXPECT_EQ(dump_compact(detect_hardware(a)["ram_gb"]), "12.3");
  FixtureMachine b({"x"}, static_cast<std::uint64_t>(15.99 * kGiB));
  json rb = detect_hardware(b);
  EXPECT_EQ(dump_compact(rb["ram_gb"]), "16.0");
  EXPECT_EQ(rb["model_recommendation"]["tier"], "compact");
  EXPECT_EQ(to_json(get_model_recommendation(b)), rb["model_recommendation"]);
}

TEST(Hardware, VolumeSelectionAndFreeSpaceFallbacks) {
  Volume important;  // important-usage figure wins when non-zero
  important.available_important = 2 * kGiB;
  important.available = 1 * kGiB;
  Volume zero_important;  // zero important figure falls back to plain availability
  zero_important.available_important = 0;
  zero_important.available = 1 * kGiB;
  Volume hidden = free_gib(50);
  hidden.browsable = false;
  Volume remote = free_gib(50);
  remote.local = false;
  Volume no_flag = free_gib(0.5);  // no local flag: counts
  Volume no_figures;               // no capacity figures: adds 0
  FixtureMachine m({"x"}, 4 * kGiB, {important, zero_important, hidden, remote, no_flag, no_figures});
  // 2 + 1 + 0.5 = 3.5. Taking the plain figure for the first volume, or the zero for the second,
  // would give 2.5; counting the hidden or the remote one would add 50.
  EXPECT_EQ(dump_compact(detect_hardware(m)["disk_free_gb"]), "3.5");
}

TEST(Hardware, EmptyMachineYieldsEmptyValues) {
  FixtureMachine m({}, 0);
  EXPECT_EQ(dump_compact(detect_hardware(m)),
            R"({"cpu_cores":0,"cpu_model":"","disk_free_gb":0.0,)"
            R"("gpu_info":{"cuda_version":null,"metal_available":true,"name":"Unknown","vram_gb":null},)"
            R"("gpu_name":"Unknown","gpu_vram_gb":null,)"
            R"("model_recommendation":{"reason":"Limited RAM: tiny model for basic tasks",)"
            R"("recommended_embedding":"nomic-embed-text","recommended_model":"gemma3:1b","tier":"tiny"},)"
            R"("npu_available":false,"npu_tops":0.0,"ram_gb":0.0})");
}

// Here the fields stand in the order they are written, name first, while the full record sorts its
// keys and starts gpu_info with cuda_version. 64 GiB is exactly the lower bound of "large".
TEST(Hardware, RecordsOnTheirOwnKeepFieldOrder) {
  FixtureMachine m({"Apple M2 Pro"}, 64 * kGiB);
  EXPECT_EQ(dump_compact(to_ordered_json(get_gpu_info(m))),
            R"({"name":"Apple M2 Pro GPU","vram_gb":null,"cuda_version":null,"metal_available":true})");
  EXPECT_EQ(dump_compact(to_ordered_json(get_model_recommendation(m))),
            R"({"recommended_model":"qwen3:32b","recommended_embedding":"nomic-embed-text","tier":"large",)"
            R"("reason":"64GB+ RAM: large model for best quality"})");
}

TEST(Recommendation, BoundsBelongToTheTierAbove) {
  // Values just under a bound, such as 15.99, must not be rounded up into the next tier. NaN
  // compares false with everything, so it reaches "tiny" only while the tiers are tested from the
  // top with "at least"; "less than" tests from the bottom would let it fall through to "large".
  const std::pair<double, const char*> cases[] = {
      {0.0, "tiny"},
      {7.9, "tiny"},
      {8.0, "compact"},
      {15.99, "compact"},
      {16.0, "standard"},
      {31.99, "standard"},
      {32.0, "medium"},
      {63.9, "medium"},
      {64.0, "large"},
      {128.0, "large"},
      {std::numeric_limits<double>::quiet_NaN(), "tiny"},
      {-1.0, "tiny"},
  };
  for (const auto& [gib, tier] : cases) {
    auto rec = recommend_model(gib);
    EXPECT_EQ(rec.tier, tier) << gib;
    EXPECT_EQ(rec.recommended_embedding, "nomic-embed-text");
  }
  EXPECT_EQ(recommend_model(16.0).recommended_model, "qwen3:8b");
  EXPECT_EQ(recommend_model(8.0).reason, "8GB RAM: compact model, fast responses");
}

TEST(Hardware, ThisMachineIsProbedWithoutFailing) {
  json rec = detect_hardware();
  EXPECT_EQ(rec.size(), 10u);
  EXPECT_GE(rec["cpu_cores"].get<int>(), 1);
  EXPECT_GT(rec["ram_gb"].get<double>(), 0.0);
  // Type only, since a full disk may rightly report 0.0.
  EXPECT_TRUE(rec["disk_free_gb"].is_number_float());
}

}  // namespace
}  // namespace orvane::hardware
