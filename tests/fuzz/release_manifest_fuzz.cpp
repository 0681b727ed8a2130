// The updater's release manifest, as the release server sends it.
#include "shell/updater/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto release = shell::updater::parse_release_manifest(text, "linux-x86_64");
  if (release) (void)shell::updater::parse_version(release->version);
  // The version rules on their own, with the same bytes.
  if (auto v = shell::updater::parse_version(text)) (void)shell::updater::compare_versions(*v, *v);
  return 0;
}
