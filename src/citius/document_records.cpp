/*
 * Keeps two small files per case in the document folder: a record of the documents noted by each
 * run, and the list of documents still owed. Both hold tab-separated lines, with free text in hex
 * so that it cannot break a line. Opening takes the folder's lock and sweeps leftovers; settle
 * then sorts out what earlier runs recorded, note and reported append to the record as work
 * proceeds, and finished removes it. The owed list is read and replaced as a whole. The run id in
 * each record line is what separates this run's documents from those of a run that ended early.
 */
#include "citius/document_records.hpp"

#include "common/atomic_file.hpp"
#include "common/text/hex.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <optional>
#include <random>

namespace quorvane::citius {

namespace {

// A record is a handful of lines for the documents of one case; one far larger than any
// case writes is no record of ours, and is not read.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

// Matches what new_run_id makes: 8 bytes written as 16 lower-case hex digits.
bool is_run_id(std::string_view s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Digits only, kept as text, so leading zeros survive and the value can stand in a line without
// hex.
bool is_reference(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A document name of ours, and nothing that could reach outside the folder.
bool is_document_name(std::string_view s) {
  // settle joins this name to the folder and may delete the result. A slash could lead elsewhere,
  // and a NUL would end the path early at the system call, after the ".pdf" check had passed on
  // the full name.
  return s.size() <= 255 && s.starts_with("citius-") && s.ends_with(".pdf") &&
         s.find('/') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

std::string new_run_id() {
  std::random_device rd;
  std::string bytes(8, '\0');
  for (char& c : bytes) c = static_cast<char>(rd() & 0xff);
  return common::hex_lower(bytes);
}

void warn(const std::string& text) { common::logger("quorvane::citius::sync")->warn("{}", text); }

}  // namespace

namespace {

// Reverses common::hex_lower: "4a" gives 4 * 16 + 10 = 74, the byte 'J'. Empty input gives an
// empty string, not a failure, so optional texts can be stored empty; upper-case digits are
// refused.
std::optional<std::string> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const int hi = digit(s[i]), lo = digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// At most 18 digits always fit an unsigned long long, so std::stoull cannot throw; the limit of T
// is checked afterwards. For std::uint32_t, "4294967295" is read and "4294967296" is refused, as
// is "007".
template <typename T>
std::optional<T> number(std::string_view s) {
  // Written as std::to_string writes it: no sign, no leading zero.
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  const auto v = std::stoull(std::string(s));
  if (v > static_cast<unsigned long long>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(v);
}

// Keeps empty fields, since the callers go by position: "a\t\tb" gives "a", "" and "b", and an
// empty line gives one empty field. The results are views and last only as long as the text behind
// the line.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

}  // namespace

// Writes eleven fields, in the order parse_owed_record reads them by index; change both together.
// The reference goes out bare, so it must be all digits or the line is skipped on reading.
std::string format_owed_line(const OwedDocument& o) {
  return o.reference + "\t" + common::hex_lower(o.link) + "\t" + (o.every ? "1" : "0") + "\t" +
         common::hex_lower(o.place.attachment) + "\t" + common::hex_lower(o.place.document) + "\t" +
         common::hex_lower(o.name) + "\t" + std::to_string(o.ordinal) + "\t" + std::to_string(o.since) + "\t" +
         std::to_string(o.tries) + "\t" + std::to_string(o.due) + "\t" + common::hex_lower(o.cause) + "\n";
}

// A malformed line is skipped by itself and the lines after it are still read.
std::vector<OwedDocument> parse_owed_record(std::string_view text) {
  std::vector<OwedDocument> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // the last line, cut short
    const auto f = fields(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (f.size() != 11 || !is_reference(f[0]) || (f[2] != "0" && f[2] != "1")) continue;
    auto link = unhex(f[1]);
    auto attachment = unhex(f[3]);
    auto document = unhex(f[4]);
    auto name = unhex(f[5]);
    const auto ordinal = number<std::uint32_t>(f[6]);
    const auto since = number<std::int64_t>(f[7]);
    const auto tries = number<std::uint32_t>(f[8]);
    const auto due = number<std::int64_t>(f[9]);
    auto cause = unhex(f[10]);
    // Only the link must be non-empty; the place, name and cause may be empty strings.
    if (!link || link->empty() || !attachment || !document || !name || !ordinal || !since || !tries || !due || !cause)
      continue;
    out.push_back({std::string(f[0]), std::move(*link), f[2] == "1", {std::move(*attachment), std::move(*document)},
                   std::move(*name), *ordinal, *since, *tries, *due, std::move(*cause)});
  }
  return out;
}

// Three shapes: run and reference with "reported"; with a file name; or with a file name, ordinal
// and hex name. The name is written only along with an ordinal. "reported" cannot be mistaken for
// a file, since document names start with "citius-".
std::string format_document_record_line(const DocumentRecordLine& line) {
  if (line.reported) return line.run + "\t" + line.reference + "\treported\n";
  std::string out = line.run + "\t" + line.reference + "\t" + line.file;
  if (line.ordinal) out += "\t" + std::to_string(*line.ordinal) + "\t" + common::hex_lower(line.name);
  return out + "\n";
}

std::vector<DocumentRecordLine> parse_document_record(std::string_view text) {
  std::vector<DocumentRecordLine> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // the last line, cut short
    const auto f = fields(text.substr(0, end));
    text.remove_prefix(end + 1);
    if ((f.size() != 3 && f.size() != 5) || !is_run_id(f[0]) || !is_reference(f[1])) continue;
    DocumentRecordLine line{std::string(f[0]), std::string(f[1]), {}, {}, {}, false};
    if (f.size() == 3 && f[2] == "reported") {
      line.reported = true;
    } else {
      if (!is_document_name(f[2])) continue;
      line.file = std::string(f[2]);
      if (f.size() == 5) {
        line.ordinal = number<std::uint32_t>(f[3]);
        auto name = unhex(f[4]);
        // A damaged ordinal or name drops the whole line, so settle does not act on its file.
        if (!line.ordinal || !name) continue;
        line.name = std::move(*name);
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

DocumentRecords::DocumentRecords(std::filesystem::path folder, std::string run, common::UniqueFd lock)
    : folder_(std::move(folder)), run_(std::move(run)), lock_(std::move(lock)) {}

// Always returns an object; without the lock it has an empty lock_, which callers cannot see from
// a failure. The folder must exist already, since only the lock file is created.
DocumentRecords DocumentRecords::open(std::filesystem::path folder) {
  common::UniqueFd lock(::open((folder / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // LOCK_NB makes a held lock fail at once instead of waiting for the other process. The lock
  // lasts as long as its descriptor stays open, so it is moved into the records object.
  if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    warn("another process holds " + folder.string() + "; what it holds there is left alone");
    lock.reset();
  }
  DocumentRecords records(std::move(folder), new_run_id(), std::move(lock));
  // This return must come before the sweep: without the lock, a temporary file may belong to a
  // download running in another process.
  if (!records.lock_) return records;
  // No download runs while the lock is ours: a temporary file here is what a killed one left.
  std::error_code ec;
  // Uses records.folder_ because `folder` has been moved from. The error_code forms end the sweep
  // quietly when the folder cannot be listed.
  for (std::filesystem::directory_iterator it(records.folder_, ec), end; !ec && it != end; it.increment(ec)) {
    if (common::is_temp_file_name(it->path().filename().string())) ::unlink(it->path().c_str());
  }
  return records;
}

// Hashing gives a name of fixed length that is valid whatever characters the case id holds.
std::filesystem::path DocumentRecords::record_of(std::string_view case_id) const {
  return folder_ / (".case-" + common::sha256_hex(case_id));
}

// Lines of this run stay as they are. For other runs, a document whose movement is not in `known`
// is deleted; one with an ordinal, whose movement is known but was not marked reported by that
// run, is taken over and returned. Other lines are dropped from the record and their files stay.
std::vector<DocumentRecordLine> DocumentRecords::settle(std::string_view case_id, const std::set<std::string>& known) {
  std::vector<DocumentRecordLine> unreported;
  if (!lock_) return unreported;
  const auto path = record_of(case_id);
  auto text = common::read_regular_file(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().kind() != common::IoError::Kind::NotFound) {
      warn("cannot read " + path.string() + ": " + text.error().text());
    }
    return unreported;
  }
  const auto lines = parse_document_record(*text);
  // Collected in a pass of its own, because a "reported" line is appended after the lines of the
  // documents it covers. The run is part of the key: a report by one run says nothing about
  // another's documents.
  std::set<std::pair<std::string, std::string>> reported_movements;
  for (const auto& line : lines)
    if (line.reported) reported_movements.insert({line.run, line.reference});
  std::string kept;
  for (auto line : lines) {
    if (line.run == run_) {
      kept += format_document_record_line(line);
    } else if (line.reported) {
      continue;
    } else if (!known.contains(line.reference)) {
      ::unlink((folder_ / line.file).c_str());
    } else if (line.ordinal && !reported_movements.contains({line.run, line.reference})) {
      // Its movement went out and it did not: it is this run's to report.
      struct stat st {};
      // A file that is gone leaves nothing to report, so its line is dropped.
      if (::stat((folder_ / line.file).c_str(), &st) != 0) continue;
      // Under this run's id the line is covered by this run's own "reported" mark; if the run ends
      // before that, a later one can take the document over again.
      line.run = run_;
      kept += format_document_record_line(line);
      unreported.push_back(std::move(line));
    }
  }
  if (kept.empty()) {
    ::unlink(path.c_str());
  } else if (auto w = common::write_file_atomic(path, kept); !w) {
    warn("cannot rewrite " + path.string() + ": " + common::os_error_text(w.error()));
  }
  (void)common::sync_folder(folder_);
  return unreported;
}

// Success means the line has been flushed to disk, so a crash afterwards still leaves settle a
// trace of the document. Only the file name is recorded, so the file must lie in this folder.
CitiusResult<void> DocumentRecords::note(std::string_view case_id, std::string_view reference,
                                         const std::filesystem::path& file, std::optional<std::uint32_t> ordinal,
                                         std::string_view name) {
  auto fail = [](int code) {
    return std::unexpected(
        new_citius_error(CitiusErrorCode::UnexpectedResponse, "failed to note the document: " + common::os_error_text(code)));
  };
  const auto path = record_of(case_id);
  struct stat st {};
  // Asked before the open, since O_CREAT makes the file exist.
  const bool is_new = ::stat(path.c_str(), &st) != 0;
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return fail(errno);
  const std::string line = format_document_record_line(
      {run_, std::string(reference), file.filename().string(), ordinal, std::string(name), false});
  if (auto w = common::write_all(fd.get(), line); !w) return fail(w.error());
  if (::fdatasync(fd.get()) != 0) return fail(errno);
  if (auto c = fd.close(); !c) return fail(c.error());
  // fdatasync covers the file's contents but not its entry in the folder, so a newly created
  // record needs the folder synced too.
  if (is_new) {
    if (auto s = common::sync_folder(folder_); !s) return fail(s.error());
  }
  return {};
}

// Marks every document this run noted for the movement, with one line. If the mark is lost, a
// later settle returns those with an ordinal again, so a failed write only warns.
void DocumentRecords::reported(std::string_view case_id, std::string_view reference) {
  if (!lock_) return;
  const auto path = record_of(case_id);
  // No O_CREAT: a case without noted documents must not gain a record.
  common::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return;  // nothing noted for the case
  const std::string line = format_document_record_line({run_, std::string(reference), {}, {}, {}, true});
  if (auto w = common::write_all(fd.get(), line); !w) warn("cannot note a report in " + path.string());
}

// Leaves the owed list alone, which has a file of its own and outlives the run.
void DocumentRecords::finished(std::string_view case_id) { ::unlink(record_of(case_id).c_str()); }

std::filesystem::path DocumentRecords::owed_record_of(std::string_view case_id) const {
  return folder_ / (".owed-" + common::sha256_hex(case_id));
}

// Unlike settle, a read failure is returned: an empty list would claim that nothing is owed.
CitiusResult<std::vector<OwedDocument>> DocumentRecords::owed(std::string_view case_id) const {
  if (!lock_) return std::vector<OwedDocument>{};
  const auto path = owed_record_of(case_id);
  auto text = common::read_regular_file(path, kMaxRecordBytes);
  if (!text) {
    if (text.error().kind() == common::IoError::Kind::NotFound) return std::vector<OwedDocument>{};
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse,
                                            "failed to read the documents still owed: " + text.error().text()));
  }
  return parse_owed_record(*text);
}

namespace {
// Test builds: the n-th write of an owed list in this process fails (QUORVANE_TEST_FAIL_OWED_WRITE).
bool owed_write_fails_here() {
  static const auto nth = [] {
    const auto seam = common::test_seam("FAIL_OWED_WRITE");
    return seam ? std::strtoull(seam->c_str(), nullptr, 10) : 0ull;
  }();
  static unsigned long long writes = 0;
  // The count moves only while the seam is set. With 3, the first two calls pass, the third fails
  // and later ones pass; a value that is no number reads as 0 and turns this off.
  return nth != 0 && ++writes == nth;
}
}  // namespace

// Replaces the whole list, so the caller passes every document still owed, not just new ones.
// Without the lock it reports success and writes nothing.
CitiusResult<void> DocumentRecords::set_owed(std::string_view case_id, const std::vector<OwedDocument>& owed) {
  if (!lock_) return {};
  auto fail = [](int code) -> CitiusResult<void> {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse,
                                            "failed to write the documents still owed: " + common::os_error_text(code)));
  };
  if (owed_write_fails_here()) return fail(EIO);
  const auto path = owed_record_of(case_id);
  if (owed.empty()) {
    // An empty list is stored as no file, which owed() reads back as empty. A file already absent
    // is the wanted state, hence success on ENOENT.
    if (::unlink(path.c_str()) != 0) return errno == ENOENT ? CitiusResult<void>{} : fail(errno);
    if (auto s = common::sync_folder(folder_); !s) return fail(s.error());
    return {};
  }
  std::string text;
  for (const auto& o : owed) text += format_owed_line(o);
  if (auto w = common::write_file_atomic(path, text); !w) return fail(w.error());
  return {};
}

}  // namespace quorvane::citius
