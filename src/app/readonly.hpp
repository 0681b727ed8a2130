#pragma once
#include "shell/paths.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace app_lib {
inline constexpr std::string_view kOutsideDocumentVersions = "Path is outside the document versions folder";
// Sets or clears the read-only attribute of one file inside the document versions folder.
std::expected<void, std::string> set_file_readonly(const shell::PathResolver& paths, std::string_view path,
                                                   bool readonly);
}  // namespace app_lib
