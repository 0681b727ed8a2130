#pragma once
// The court documents folder of a synchronisation run, and its records of the documents
// written for cases that have not finished yet. A record is one small file per case in the
// folder (".case-" and the SHA-256 of the case's id), a line for each document written:
// the run, the movement's reference and the file's name, noted before the file takes that
// name. "caseFinished" removes it: the web interface holds the case. A record that is still
// there when the case is synchronised again was left by a run that ended without finishing
// the case (killed, or the case failed): its documents whose movements the web interface
// does not hold now are nobody's, and they are removed before the case is fetched again;
// the others belong to movements the web interface kept, and stay.
#include "citius/client.hpp"
#include "citius/pages/historico.hpp"
#include "common/fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::citius {

struct DocumentRecordLine {
  std::string run;        // 16 lower-case hexadecimal digits
  std::string reference;  // ASCII digits
  std::string file;       // "citius-….pdf", a name in the folder; empty on a "reported" line
  // What the document is reported with (absent on lines of an older form).
  std::optional<std::uint32_t> ordinal{};
  std::string name{};
  // A line of its own: the run reported the documents of this movement.
  bool reported = false;
};

// A document of a movement the web interface was told of, still to be had: tried again by
// later runs, after a pause that grows with each failed try, for kOwedFor from the run that
// first owed it; then it is given up.
struct OwedDocument {
  std::string reference;  // ASCII digits
  std::string link;       // the movement's document link (the popup's "w" value)
  bool every = false;     // every document of the movement: its popup could not be read
  DocumentPlace place{};  // otherwise the one at this place in the act
  std::string name{};     // what it is reported with
  std::uint32_t ordinal = 0;  // likewise (the first of them, for every document)
  std::int64_t since = 0;     // Unix seconds: when it was first owed
  std::uint32_t tries = 0;    // failed tries so far
  std::int64_t due = 0;       // Unix seconds from which it is tried again
  std::string cause{};        // why the last try failed
};
inline constexpr std::chrono::seconds kOwedFor{std::chrono::days(14)};

// "{reference}\t{hex link}\t{every}\t{hex attachment}\t{hex document}\t{hex name}\t{ordinal}\t
// {since}\t{tries}\t{due}\t{hex cause}\n" (one line; every is 0 or 1).
std::string format_owed_line(const OwedDocument& owed);
// The lines that read as such; anything else (lines of the older form, which knew documents
// by their label alone, among them) is passed over.
std::vector<OwedDocument> parse_owed_record(std::string_view text);

// "{run}\t{reference}\t{file}\t{ordinal}\t{hex name}\n", or "{run}\t{reference}\treported\n"
// ("{run}\t{reference}\t{file}\n" without an ordinal).
std::string format_document_record_line(const DocumentRecordLine& line);
// The lines of a record that read as such; a line cut short by a crash, or anything else,
// is passed over.
std::vector<DocumentRecordLine> parse_document_record(std::string_view text);

class DocumentRecords {
 public:
  // Takes the folder's lock for the run (".lock", released when the run ends, also by a
  // crash) and removes the temporary files an interrupted download left. When another
  // process holds the lock, what is in the folder is that process's and is left alone.
  static DocumentRecords open(std::filesystem::path folder);

  DocumentRecords(DocumentRecords&&) noexcept = default;
  DocumentRecords& operator=(DocumentRecords&&) noexcept = default;

  const std::filesystem::path& folder() const { return folder_; }

  // Before the case's first download in this run: the documents that an earlier run noted
  // for the case are removed unless the web interface holds their movement (`known`), and
  // the earlier runs' lines are dropped. Returned: the documents it holds whose movement an
  // earlier run reported but not them (killed in between); they stay noted, as this run's,
  // until reported() says they went out.
  std::vector<DocumentRecordLine> settle(std::string_view case_id, const std::set<std::string>& known);
  // Notes one document of the case, flushed, before it takes its name.
  CitiusResult<void> note(std::string_view case_id, std::string_view reference, const std::filesystem::path& file,
                          std::optional<std::uint32_t> ordinal = std::nullopt, std::string_view name = {});
  // The documents of the movement were reported.
  void reported(std::string_view case_id, std::string_view reference);
  // After "caseFinished" went out.
  void finished(std::string_view case_id);

  // The documents still owed for the case (".owed-" and the SHA-256 of its id), and their
  // new list, written whole and flushed (none: the record goes). A record that is there but
  // cannot be read, or a list that cannot be written, is an error: the step that needs it
  // fails, since a list lost or left stale forgets what is owed. Nothing while another
  // process holds the folder.
  CitiusResult<std::vector<OwedDocument>> owed(std::string_view case_id) const;
  CitiusResult<void> set_owed(std::string_view case_id, const std::vector<OwedDocument>& owed);

 private:
  DocumentRecords(std::filesystem::path folder, std::string run, common::UniqueFd lock);
  std::filesystem::path record_of(std::string_view case_id) const;
  std::filesystem::path owed_record_of(std::string_view case_id) const;

  std::filesystem::path folder_;
  std::string run_;
  common::UniqueFd lock_;  // invalid: another process holds the folder
};

}  // namespace quorvane::citius
