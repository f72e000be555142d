// Hardware profile of this machine: processor, memory, free disk, NPU and GPU, and the local models
// that suit it. Every call probes afresh; nothing here fails or caches.
#pragma once

#include <optional>
#include <string>

#include "core/json_util.h"
#include "hardware/system_info.h"

namespace orvane::hardware {

struct ModelRecommendation {
  std::string recommended_model;
  std::string recommended_embedding;
  std::string tier;
  std::string reason;
};

struct GpuInfo {
  std::string name;
  std::optional<double> vram_gb;
  std::optional<std::string> cuda_version;
  bool metal_available = true;
};

// Field order (the record returned on its own) and key order (nested in the hardware record).
ordered_json to_ordered_json(const ModelRecommendation& rec);
json to_json(const ModelRecommendation& rec);
ordered_json to_ordered_json(const GpuInfo& gpu);
json to_json(const GpuInfo& gpu);

// The recommendation for a memory size in GiB (unrounded). Pure.
ModelRecommendation recommend_model(double ram_gb);

// The ten-key hardware record, keys in ascending order at every depth.
json detect_hardware(const SystemInfo& sys = platform_system_info());

// Command bodies.
GpuInfo get_gpu_info(const SystemInfo& sys = platform_system_info());
ModelRecommendation get_model_recommendation(const SystemInfo& sys = platform_system_info());

}  // namespace orvane::hardware
