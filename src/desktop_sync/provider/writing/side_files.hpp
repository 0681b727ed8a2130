#pragma once
// Side files: what editors, file managers and tools write beside a user's documents while
// they work (swap and lock files, backups, half-written temporary files, folder caches,
// version-control folders). They are never documents of the user's: a new local entry
// under such a name is never journaled, other programs may delete and rename such files
// freely, and a rename of a placeholder to such a name in its own folder (a save that
// keeps a backup) is not a metadata change. An item the service lists under such a name
// is a document like any other.
#include <string_view>

namespace quorvane::desktop_sync {

// Whether a file or folder name (the last component alone) is a side file's.
bool is_side_file_name(std::string_view name);

// Whether renaming a file from `name` to `new_name` in its own folder may make a backup of
// it, as programs do before they write a file's new content under its name: its own name
// with something added ("notas.md.orig", "notas.md~", "notas.md.bak"), or a side file's
// name ("~WRL0001.tmp"). Whether it did is told by what the folder holds next (a new file
// at the old name), not by the name.
bool may_be_backup_name(std::string_view name, std::string_view new_name);

}  // namespace quorvane::desktop_sync
