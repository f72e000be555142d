/*
 * Fetches the manifest bytes from the GResource data registered in this process and passes on
 * whatever parse_manifest makes of them.
 */
#include "shell/bundle.h"

#include <gio/gio.h>

namespace orvane::shell {

Result<Manifest> load_manifest() {
  GBytes* bytes =
      g_resources_lookup_data("/ai/orvane/agent/config/manifest.json", G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return make_error("manifest: not found in the executable");
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The view borrows the GBytes memory, so the reference is dropped only after parsing.
  auto manifest = parse_manifest(std::string_view(data, size));
  g_bytes_unref(bytes);
  return manifest;
}

}  // namespace orvane::shell
