#pragma once
// The rename journal: every rename another program makes in the sync root is recorded and
// flushed before it is made (the sync root waits for it), so that once the program hears
// the rename succeeded, no crash can lose it. The writer takes the renames up and decides
// what each one means (a metadata move, an in-place save that keeps a backup, a new file
// taking a document's name); at start the renames still recorded are taken up again.
//
// The file holds one compact JSON object per line; a line cut short by a crash is passed
// over. Paths are stored as text (a path that is not UTF-8 is stored with its bad bytes
// replaced, which no entry then matches: such a rename is only ever taken up live).
#include "common/fd.hpp"
#include "desktop_sync/client/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::desktop_sync {

// A rename another program made, as recorded before it was made (it may still have failed).
struct RecordedRename {
  std::uint64_t seq = 0;  // order of recording
  std::filesystem::path from;
  std::filesystem::path to;
  std::uint64_t file_id = 0;
  bool placeholder = false;  // a placeholder when it was renamed
  bool directory = false;
  std::string identity;  // its placeholder identity then
  bool operator==(const RecordedRename&) const = default;
};

// One line of the file, without its line break.
std::string serialize_rename(const RecordedRename& rename);
// A line read back; nullopt for one that does not decode.
std::optional<RecordedRename> parse_rename(std::string_view line);
// Every whole line of a journal's text that decodes, in order (a last line without its
// line break is passed over).
std::vector<RecordedRename> parse_rename_journal(std::string_view text);

// A journal larger than this is read only this far.
inline constexpr std::size_t kMaxRenameJournalBytes = std::size_t{8} << 20;

class RenameJournal {
 public:
  // Without a file: the renames are kept in memory only.
  RenameJournal() = default;
  RenameJournal(const RenameJournal&) = delete;
  RenameJournal& operator=(const RenameJournal&) = delete;

  // Opens the journal file (created when missing, its folder too); the renames it holds are
  // the first the writer takes.
  std::expected<void, DesktopSyncError> open(const std::filesystem::path& file);
  // Appends the rename and flushes it to disk; only then may the rename be made.
  std::expected<void, DesktopSyncError> record(RecordedRename rename);
  // The renames recorded since the last call (those of the file first).
  std::vector<RecordedRename> take();
  // The writer still has these open (all others are done with): the file is made to hold
  // just them, once nothing was recorded since the last take. Failures are passed over
  // (the file then holds more, which the next start takes up and finds done).
  void keep_only(const std::vector<RecordedRename>& open);

 private:
  std::mutex mu_;  // guards the fields below
  std::filesystem::path file_;
  common::UniqueFd fd_;
  std::uint64_t next_seq_ = 1;
  std::vector<RecordedRename> fresh_;
  std::size_t in_file_ = 0;  // records the file holds
};

}  // namespace quorvane::desktop_sync
