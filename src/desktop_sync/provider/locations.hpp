#pragma once
// Where the sync root of one file-service session keeps its files on this computer
// (cache: the application cache folder; data: the application data folder; <credential>
// and <identity>: lower-case hexadecimal SHA-256 digests):
//   cache/desktop-sync/<credential>/Quorvane        the sync-root folder (a mount point)
//   cache/desktop-sync/<credential>/catalogue.json  the known folders and their children
//   cache/desktop-sync/<credential>/metadata/       records of local moves
//   cache/desktop-sync/<credential>/writes/         an older journal folder, emptied at connect
//   data/desktop-sync/store/<credential>/           the real files behind the mount
//   data/desktop-sync/local/<credential>/           other programs' renames not yet taken
//                                                   up, and the files that stay local
//   data/desktop-sync/recovery/<identity>/          the write journal and preserved edits
// The journal holds the only copy of edits not yet sent, so it lives in the data folder,
// where cache cleaners do not reach.
#include "desktop_sync/client/session.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::desktop_sync {

// cache/"desktop-sync"/<SHA-256 of the credential>. Creates nothing.
std::filesystem::path session_data_dir(const std::filesystem::path& cache_dir, std::string_view credential);
// data/"desktop-sync"/"store"/<SHA-256 of the credential>: the files behind the mount.
std::filesystem::path session_store_dir(const std::filesystem::path& data_dir, std::string_view credential);
// data/"desktop-sync"/"local"/<SHA-256 of the credential>: the rename journal ("renames")
// and the record of the files that stay local ("local-files.json").
std::filesystem::path session_local_dir(const std::filesystem::path& data_dir, std::string_view credential);

// origin without trailing '/', "|", tenantId, "|", userId.
std::string recovery_identity_text(const Session& session);
// data/"desktop-sync"/"recovery"/<SHA-256 of the identity text>.
std::filesystem::path recovery_dir_of(const std::filesystem::path& data_dir, const Session& session);

}  // namespace quorvane::desktop_sync
