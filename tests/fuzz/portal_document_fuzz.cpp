// A downloaded court document's checks: where its header starts, whether it ends as a whole
// PDF by its own cross-reference (read whole and through bounded reads at offsets), and
// the answer checks that judge it.
#include "citius/pages/historico.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace quorvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = quorvane::citius;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)c::check_act_document_answer(bytes, "https://h/habilus/myhabilus/ActoProcessual.aspx", 200, true);
  (void)c::check_act_document_answer(bytes, "https://h/habilus/myhabilus/ActoProcessual.aspx", 200, false);
  (void)c::check_act_document_answer(bytes, "https://h/habilus/Erro.aspx", 404);
  const auto header = c::pdf_header_at(bytes);
  if (header && *header >= c::kPdfHeaderWithin) __builtin_trap();
  // Reads that hand back fewer bytes than asked near the end judge the same as the whole.
  const bool whole = c::pdf_cross_reference_whole(bytes);
  const bool read = c::pdf_cross_reference_whole(
      [bytes](std::uint64_t offset, std::size_t n) {
        if (offset >= bytes.size()) return std::string();
        return std::string(bytes.substr(static_cast<std::size_t>(offset), n));
      },
      bytes.size(), header.value_or(0));
  if (whole != read) __builtin_trap();
  return 0;
}
