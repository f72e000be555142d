/*
 * Builds a fixed list of names with settings, two of them filled from the manifest, and writes it
 * to the debug log; registering does nothing beyond that.
 */
#include "shell/facilities.h"

#include "core/logging.h"

namespace orvane::shell {

std::vector<Facility> facilities(const Manifest& manifest) {
  std::vector<Facility> out;
  out.push_back({"login item", json{{"mechanism", "xdg-autostart"}, {"args", manifest.autostart_args}}});
  // An empty object, not a default json, which would be null.
  out.push_back({"notifications", json::object()});
  out.push_back({"shell and process access", json::object()});
  out.push_back({"settings store", json::object()});
  out.push_back(
      {"updater", json{{"endpoints", manifest.updater_endpoints}, {"pubkey", manifest.updater_pubkey}}});
  return out;
}

void register_facilities(const Manifest& manifest) {
  for (const auto& f : facilities(manifest))
    log::agent()->debug("Facility registered (idle): {} {}", f.name, dump_compact(f.settings));
}

}  // namespace orvane::shell
