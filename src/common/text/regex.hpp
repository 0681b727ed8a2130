#pragma once
// Regular expressions over UTF-8 text (PCRE2 with UTF and Unicode classes: \d, \s and \w
// match any Unicode digit, white space or word character). A compiled pattern may be
// shared between threads; each search uses its own match state.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pcre2_real_code_8;

namespace quorvane::common {

class Regex {
 public:
  // The error text is PCRE2's message and the offset in the pattern.
  static std::expected<Regex, std::string> compile(std::string_view pattern);

  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;

  // The groups of the first match (index 0 is the whole match; a group that took no part
  // is absent), or nothing when the text does not match. Invalid UTF-8 in the text never
  // matches, it does not fail.
  std::optional<std::vector<std::optional<std::string>>> first_match(std::string_view text) const;
  // Group `group` of the first match, when there is a match and the group took part.
  std::optional<std::string> first_group(std::string_view text, std::size_t group) const;
  bool matches(std::string_view text) const { return first_match(text).has_value(); }

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const;
  };
  explicit Regex(pcre2_real_code_8* code) : code_(code) {}
  std::unique_ptr<pcre2_real_code_8, Free> code_;
};

}  // namespace quorvane::common
