#include "hardware/hardware.h"

#include <array>
#include <cmath>
#include <utility>

namespace orvane::hardware {
namespace {

constexpr double kBytesToGiB = 1.0 / 1073741824.0;  // 2^-30

// One decimal, halves away from zero (12.25 -> 12.3).
double round1(double v) {
  return std::round(v * 10.0) / 10.0;
}

bool contains(const std::string& s, std::string_view needle) {
  return s.find(needle) != std::string::npos;
}

}  // namespace

ordered_json to_ordered_json(const ModelRecommendation& rec) {
  ordered_json j;
  j["recommended_model"] = rec.recommended_model;
  j["recommended_embedding"] = rec.recommended_embedding;
  j["tier"] = rec.tier;
  j["reason"] = rec.reason;
  return j;
}

json to_json(const ModelRecommendation& rec) {
  return json{{"recommended_model", rec.recommended_model},
              {"recommended_embedding", rec.recommended_embedding},
              {"tier", rec.tier},
              {"reason", rec.reason}};
}

template <class J>
static J gpu_to(const GpuInfo& gpu) {
  J j;
  j["name"] = gpu.name;
  j["vram_gb"] = gpu.vram_gb ? J(*gpu.vram_gb) : J(nullptr);
  j["cuda_version"] = gpu.cuda_version ? J(*gpu.cuda_version) : J(nullptr);
  j["metal_available"] = gpu.metal_available;
  return j;
}

ordered_json to_ordered_json(const GpuInfo& gpu) {
  return gpu_to<ordered_json>(gpu);
}
json to_json(const GpuInfo& gpu) {
  return gpu_to<json>(gpu);
}

ModelRecommendation recommend_model(double ram_gb) {
  const char* embedding = "nomic-embed-text";
  // Comparisons are false for NaN, which therefore falls through to the smallest tier.
  if (ram_gb >= 64.0) return {"qwen3:32b", embedding, "large", "64GB+ RAM: large model for best quality"};
  if (ram_gb >= 32.0) return {"qwen3:14b", embedding, "medium", "32GB RAM: medium model, good balance"};
  if (ram_gb >= 16.0) return {"qwen3:8b", embedding, "standard", "16GB RAM: standard model, fast & capable"};
  if (ram_gb >= 8.0) return {"gemma3:4b", embedding, "compact", "8GB RAM: compact model, fast responses"};
  return {"gemma3:1b", embedding, "tiny", "Limited RAM: tiny model for basic tasks"};
}

namespace {

// Whether the processor family has an NPU, and its throughput in TOPS (0.0 when the brand names none).
bool npu_available_for(const std::string& brand) {
  return contains(brand, "Apple M") || contains(brand, "Snapdragon X") || contains(brand, "Core Ultra");
}

double npu_tops_for(const std::string& brand) {
  // First match wins, so "Apple M10" reads as "Apple M1".
  static constexpr std::array<std::pair<std::string_view, double>, 6> kTable{{
      {"Apple M4", 38.0},
      {"Apple M3", 18.0},
      {"Apple M2", 15.8},
      {"Apple M1", 11.0},
      {"Snapdragon X", 45.0},
      {"Core Ultra", 34.0},
  }};
  for (const auto& [family, tops] : kTable) {
    if (contains(brand, family)) return tops;
  }
  return 0.0;
}

std::string gpu_name_for(const std::optional<std::string>& first_brand) {
  if (first_brand && contains(*first_brand, "Apple M")) return *first_brand + " GPU";
  return "Unknown";
}

GpuInfo gpu_info_named(std::string name) {
  return GpuInfo{std::move(name), std::nullopt, std::nullopt, true};
}

std::string detect_gpu_name(const SystemInfo& sys) {
  return gpu_name_for(sys.first_cpu_brand());
}

}  // namespace

GpuInfo get_gpu_info(const SystemInfo& sys) {
  return gpu_info_named(detect_gpu_name(sys));
}

ModelRecommendation get_model_recommendation(const SystemInfo& sys) {
  return recommend_model(static_cast<double>(sys.snapshot().total_memory_bytes) * kBytesToGiB);
}

json detect_hardware(const SystemInfo& sys) {
  CpuSnapshot snap = sys.snapshot();
  const std::string brand = snap.brands.empty() ? std::string() : snap.brands.front();
  const double ram_gib = static_cast<double>(snap.total_memory_bytes) * kBytesToGiB;

  double disk_gib = 0.0;
  for (const Volume& v : sys.volumes()) {
    if (!v.browsable || !v.local.value_or(true)) continue;
    std::uint64_t free_bytes = 0;
    if (v.available_important && *v.available_important != 0) {
      free_bytes = *v.available_important;
    } else if (v.available) {
      free_bytes = *v.available;
    }
    disk_gib += static_cast<double>(free_bytes) * kBytesToGiB;
  }

  json record;
  record["cpu_cores"] = snap.brands.size();
  record["cpu_model"] = brand;
  record["ram_gb"] = round1(ram_gib);
  record["disk_free_gb"] = round1(disk_gib);
  record["npu_available"] = npu_available_for(brand);
  record["npu_tops"] = npu_tops_for(brand);
  // The GPU name comes from the processor list of this same snapshot: reading the processor list
  // is most of the probe's cost (the kernel samples every core's clock for it), and the brand
  // cannot differ between two reads.
  const std::string gpu_name =
      gpu_name_for(snap.brands.empty() ? std::nullopt : std::optional<std::string>(brand));
  record["gpu_name"] = gpu_name;
  record["gpu_vram_gb"] = nullptr;
  record["gpu_info"] = to_json(gpu_info_named(gpu_name));
  record["model_recommendation"] = to_json(recommend_model(ram_gib));
  return record;
}

}  // namespace orvane::hardware
