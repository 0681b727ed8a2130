#pragma once
// What a write-back cut short (the program killed, the power gone) can leave in the journal
// folder, and that nothing would ever take up again: temporary files of an atomic write, a
// record whose content copy never arrived, a content copy whose record is done with, and the
// re-apply pin of a recovery that is gone.
#include <filesystem>

namespace quorvane::desktop_sync {

// Removes those from the identity's journal folder. Called at connect, before the writer
// thread starts, when nothing else writes there. Failures are passed over: what stays is
// taken at the next connect.
void remove_journal_leftovers(const std::filesystem::path& folder);

}  // namespace quorvane::desktop_sync
