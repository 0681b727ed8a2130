// A store file of the key-value store service, as it is read back from the data folder.
#include "shell/services/store.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)shell::parse_store_file(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
