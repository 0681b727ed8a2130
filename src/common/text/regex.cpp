#include "common/text/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quorvane::common {

void Regex::Free::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    const int n = pcre2_get_error_message(error, message, sizeof message);
    std::string text = n > 0 ? std::string(reinterpret_cast<const char*>(message), static_cast<std::size_t>(n))
                             : std::string("unknown error");
    return std::unexpected(text + " at offset " + std::to_string(offset));
  }
  // Machine code for the pattern where PCRE2 has a JIT for this processor: the same
  // matches, several times faster. Without it (or if it fails) the interpreter runs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(code);
}

std::optional<std::vector<std::optional<std::string>>> Regex::first_match(std::string_view text) const {
  if (!code_) return std::nullopt;
  struct MatchData {
    pcre2_match_data* p;
    ~MatchData() { pcre2_match_data_free(p); }
  } md{pcre2_match_data_create_from_pattern(code_.get(), nullptr)};
  if (md.p == nullptr) return std::nullopt;
  // A non-null subject pointer even for empty text.
  const char* subject = text.empty() ? "" : text.data();
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, md.p, nullptr);
  // The JIT's stack is smaller than what the interpreter may take from the heap: a search
  // that runs out of it is done again by the interpreter, so the answer never depends on it.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, PCRE2_NO_JIT, md.p, nullptr);
  if (rc < 0) return std::nullopt;
  const std::uint32_t count = pcre2_get_ovector_count(md.p);
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.p);
  std::vector<std::optional<std::string>> groups;
  groups.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const PCRE2_SIZE b = ov[2 * i];
    const PCRE2_SIZE e = ov[2 * i + 1];
    if (b == PCRE2_UNSET || e < b) {
      groups.emplace_back(std::nullopt);
    } else {
      groups.emplace_back(std::string(text.substr(b, e - b)));
    }
  }
  return groups;
}

std::optional<std::string> Regex::first_group(std::string_view text, std::size_t group) const {
  auto m = first_match(text);
  if (!m || group >= m->size()) return std::nullopt;
  return (*m)[group];
}

}  // namespace quorvane::common
