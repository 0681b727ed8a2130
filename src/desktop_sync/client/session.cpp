/*
 * Decides whether an origin is among a comma-separated list of allowed API bases;
 * desktop_sync_enabled strips trailing slashes first, while is_allowed_api_base expects that to be
 * done.
 */
#include "desktop_sync/client/session.hpp"

#include "common/seams.hpp"
#include "common/text/text.hpp"

#include "build_settings.hpp"

namespace quorvane::desktop_sync {

std::string_view apply_origin_rule(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

bool is_allowed_api_base_in(std::string_view bases, std::string_view origin) {
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = bases.find(',', start);
    std::string_view piece = bases.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string trimmed = common::trim_unicode(piece);
    if (apply_origin_rule(trimmed) == origin) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

bool is_allowed_api_base(std::string_view origin) {
  // The test build may name other bases (a file service of its own on 127.0.0.1).
  if (auto bases = common::test_seam("ALLOWED_API_BASES")) return is_allowed_api_base_in(*bases, origin);
  return is_allowed_api_base_in(QUORVANE_ALLOWED_API_BASES, origin);
}

bool desktop_sync_enabled(std::string_view origin) { return is_allowed_api_base(apply_origin_rule(origin)); }

}  // namespace quorvane::desktop_sync
