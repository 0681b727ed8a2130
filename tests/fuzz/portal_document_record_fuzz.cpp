// The records of documents written for unfinished cases, read back after a crash: every
// line read back must format to what the record held for it; and the records of documents
// still owed, which read back to themselves.
#include "citius/document_records.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = quorvane::citius;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& line : c::parse_document_record(text)) {
    const std::string again = c::format_document_record_line(line);
    if (text.find(again) == std::string_view::npos) __builtin_trap();
    if (line.file.find('/') != std::string::npos) __builtin_trap();
  }
  // The documents still owed: each read back formats and reads again to itself.
  for (const auto& owed : c::parse_owed_record(text)) {
    const std::string again = c::format_owed_line(owed);
    const auto twice = c::parse_owed_record(again);
    if (twice.size() != 1 || c::format_owed_line(twice[0]) != again || owed.link.empty()) __builtin_trap();
  }
  return 0;
}
