// A downloaded court document's checks: its start and end as a PDF, read whole and in the
// pieces a transfer hands over, and the answer checks that judge it.
#include "citius/historico.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace c = app_lib::citius;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)c::check_act_document_answer(bytes, "https://h/habilus/myhabilus/ActoProcessual.aspx", 200);
  (void)c::check_act_document_answer(bytes, "https://h/habilus/Erro.aspx", 404);
  // The tail seen through pieces of every size must be the tail of the whole.
  c::DocumentTail tail;
  std::size_t step = size == 0 ? 1 : (data[0] % 64) + 1;
  for (std::size_t at = 0; at < size; at += step) tail.add(bytes.substr(at, step));
  const std::string_view whole_tail = bytes.substr(size > c::kPdfTailBytes ? size - c::kPdfTailBytes : 0);
  if (tail.bytes() != whole_tail) __builtin_trap();
  if (c::ends_as_pdf(tail.bytes()) != c::ends_as_pdf(whole_tail)) __builtin_trap();
  (void)c::starts_as_pdf(bytes);
  return 0;
}
