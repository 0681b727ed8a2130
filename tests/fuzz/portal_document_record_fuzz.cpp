// The records of documents written for unfinished cases, read back after a crash: every
// line read back must format to what the record held for it.
#include "citius/document_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = app_lib::citius;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : c::parse_document_record(text)) {
    const std::string again = c::format_document_record_line(line);
    if (text.find(again) == std::string_view::npos) __builtin_trap();
    if (line.file.find('/') != std::string::npos) __builtin_trap();
  }
  return 0;
}
