// minisign signature files as release manifests carry them (or their base64), checked
// against a fixed key so the verification path runs too.
#include "shell/updater/signature.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto sig = shell::updater::parse_minisign_signature(text);
  (void)shell::updater::parse_minisign_key(text);
  if (sig) {
    shell::updater::MinisignKey key;
    key.key_id = sig->key_id;
    (void)shell::updater::verify_minisign_data(key, *sig, text);
  }
  return 0;
}
