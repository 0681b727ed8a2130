#include "desktop_sync/provider/writing/journal_leftovers.hpp"

#include "common/atomic_file.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/writing/journal.hpp"

#include <unistd.h>

#include <set>
#include <string>

namespace quorvane::desktop_sync {

void remove_journal_leftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  std::set<std::string> names;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  if (ec) return;
  auto has_record = [&](const std::string& stem) {
    return names.contains(stem + ".json") || names.contains(stem + ".recovery");
  };
  bool removed = false;
  auto remove = [&](const std::string& name) {
    if (::unlink((folder / name).c_str()) == 0) {
      removed = true;
      names.erase(name);
    }
  };

  // A live record of a file without its content copy can never be run nor listed: the copy
  // is placed after the record, so the write never started, and the file is still there to
  // be taken up afresh.
  if (auto records = scan_journal(folder))
    for (const auto& [record, job] : *records)
      if (record.extension() == ".json" && !job.directory && !exists_regular(content_copy_path(record)))
        remove(record.filename().string());

  for (const std::string& name : std::set<std::string>(names)) {
    if (!exists_regular(folder / name)) continue;
    const std::filesystem::path p(name);
    if (common::is_temp_file_name(name)) {
      remove(name);
    } else if (p.extension() == ".bytes") {
      // A copy outlives its record only once the write is done (the record goes first).
      if (!has_record(p.stem().string())) remove(name);
    } else if ((p.extension() == ".reapply" || p.extension() == ".conflict") && name.starts_with(".")) {
      // The pin, or the conflict told, of a recovery that was settled: ".<operation>.reapply".
      if (!has_record(p.stem().string().substr(1))) remove(name);
    }
  }
  if (removed) (void)common::sync_folder(folder);
}

}  // namespace quorvane::desktop_sync
