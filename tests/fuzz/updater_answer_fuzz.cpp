// What a release server's answer tells the updater: a redirect's Location, resolved against
// the manifest's address, and a declared Content-Length. The input is split at the first
// newline: the Location before it, the length's value after it.
#include "shell/updater/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  const std::string location(text.substr(0, nl));
  const std::string length(nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1));
  (void)shell::updater::redirect_target("https://releases.example/releases/latest.json", location);
  (void)shell::updater::declared_length({{"Content-Type", "application/json"}, {"Content-Length", length}});
  return 0;
}
