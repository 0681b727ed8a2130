#pragma once
#include "shell/loop/paths.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane {
inline constexpr std::string_view kOutsideDocumentVersions = "Path is outside the document versions folder";
// The folder itself stays writable: the program and the page keep their files in it.
inline constexpr std::string_view kDocumentVersionsItself = "Path is the document versions folder itself";
// A FIFO, socket or device node has no read-only state worth keeping.
inline constexpr std::string_view kNeitherFileNorFolder = "Path is neither a file nor a folder";
// Sets or clears the read-only attribute of one file inside the document versions folder.
// A path whose text or whose walk leaves the folder answers kOutsideDocumentVersions,
// whether or not anything is there. `may_change` is asked right before the change (false:
// the call was answered meanwhile, and nothing changes).
std::expected<void, std::string> set_file_readonly(const shell::PathResolver& paths, std::string_view path,
                                                   bool readonly,
                                                   const std::function<bool()>& may_change = [] { return true; });
}  // namespace quorvane
