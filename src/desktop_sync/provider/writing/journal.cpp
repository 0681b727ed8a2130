/*
 * Encodes journal records as JSON, decodes them, and works on the folder that holds them.
 * scan_journal is the common way in: the move from the older folder, the recovery listing and
 * unblocking all start from its list of record paths and jobs. Records it cannot decode are
 * skipped with a warning and stay on disk, while a failed read ends the scan with an error. A
 * record and its content copy are tied by file name alone, so steps that move or remove the pair
 * do so in an order that survives an interruption.
 */
#include "desktop_sync/provider/writing/journal.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/strict_json.hpp"
#include "common/text/utf8.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace quorvane::desktop_sync {
namespace {

using common::Json;

auto log() { return common::logger("quorvane::desktop_sync::sync_root::writes"); }

std::optional<common::Uuid> uuid_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto u = common::parse_uuid(v.get<std::string>());
  if (!u) return std::nullopt;
  return *u;
}

// Reads a whole record, refusing one larger than a record can be. nullopt: no longer there.
std::expected<std::optional<std::string>, int> read_record(int dir_fd, const char* name) {
  // Opened relative to the folder's descriptor, so the name is looked up in the folder that was
  // listed, even if its path has changed. O_NOFOLLOW makes a link fail with ELOOP.
  common::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Gone since the listing, or replaced by a link meanwhile: not a record.
    if (errno == ENOENT || errno == ELOOP) return std::optional<std::string>{};
    return std::unexpected(errno);
  }
  std::string out;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // Stops just past the limit, and the excess length is what tells scan_journal to refuse the
    // record. With 16,384-byte reads, 64 full ones give exactly 1,048,576 bytes, which is still
    // accepted; any further byte ends the loop.
    if (out.size() > kMaxJobRecordBytes) break;
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Stamp stamp_of(const platform::EntryInfo& info) { return Stamp{info.created, info.updated, info.size}; }

std::expected<std::string, DesktopSyncError> serialize_job(const Job& job) {
  const std::string path = job.path.string();
  // Checked before anything is built, since a file name on disk can hold bytes that JSON text
  // cannot carry.
  if (!common::utf8_valid(path)) return std::unexpected(DesktopSyncError::invalid_data());
  Json j = Json::object();
  j["version"] = kJobFormatVersion;
  j["operation"] = job.operation.to_string();
  j["path"] = path;
  j["parent"] = job.parent;
  // The journal form of the target (members in declared order), shared with the records.
  j["target"] = Json::parse(serialize_write_target_text(job.target));
  j["stamp"] = stamp_to_json(job.stamp);
  j["directory"] = job.directory;
  j["blocked"] = job.blocked;
  // An absent value is written as null rather than left out; decode_job reads null and a missing
  // member alike.
  j["case_id"] = job.case_id ? Json(job.case_id->to_string()) : Json(nullptr);
  j["committed"] = job.committed ? write_result_to_json(*job.committed) : Json(nullptr);
  try {
    // The strict handler throws on invalid UTF-8 in any string, such as the parent id, and the
    // catch turns that into InvalidData.
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(DesktopSyncError::invalid_data());
  }
}

namespace {

// The version member's verdict: none when the record is of this program's format.
std::optional<JobUnread> version_fault(const Json& record) {
  auto v = record.find("version");
  if (v == record.end()) return std::nullopt;  // written before records named their format
  // Unsigned values are compared as unsigned, so a huge number cannot wrap into a match. A version
  // of 1 passes; "1" as a string or 1.0 is neither kind of integer and counts as unknown.
  const bool known = v->is_number_unsigned() ? v->get<std::uint64_t>() == std::uint64_t{kJobFormatVersion}
                     : v->is_number_integer() && v->get<std::int64_t>() == kJobFormatVersion;
  if (known) return std::nullopt;
  // Only the start is kept: the text goes to a log line.
  constexpr std::size_t kShown = 40;
  // Invalid bytes are replaced here instead of throwing, as this text is only for showing. A
  // 60-byte version comes out as 40 bytes plus "...".
  std::string shown = v->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (shown.size() > kShown) shown = shown.substr(0, kShown) + "...";
  return JobUnread{JobUnread::Why::UnknownVersion, std::move(shown)};
}

}  // namespace

std::optional<Job> parse_job(std::string_view text) {
  auto job = decode_job(text);
  if (!job) return std::nullopt;
  return std::move(*job);
}

std::expected<Job, JobUnread> decode_job(std::string_view text) {
  const auto undecodable = std::unexpected(JobUnread{});
  common::JsonLimits limits;
  limits.max_bytes = kMaxJobRecordBytes;
  limits.max_depth = 8;
  auto tree = common::parse_json(text, limits);
  if (!tree || !tree->is_object()) return undecodable;
  // Tested before the loop, so a record of another version is reported as such even when its other
  // members would not decode.
  if (auto fault = version_fault(*tree)) return std::unexpected(std::move(*fault));
  Job job;
  bool operation = false, path = false, parent = false, target = false, stamp = false, directory = false;
  // Members with other names are skipped. A known member with a wrong type or value refuses the
  // whole record, so no half-filled job is returned.
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "operation") {
      auto u = uuid_text(v);
      if (!u) return undecodable;
      job.operation = *u;
      operation = true;
    } else if (key == "path") {
      if (!v.is_string()) return undecodable;
      job.path = v.get<std::string>();
      path = true;
    } else if (key == "parent") {
      if (!v.is_string()) return undecodable;
      job.parent = v.get<std::string>();
      parent = true;
    } else if (key == "target") {
      auto t = deserialize_write_target(v);
      if (!t) return undecodable;
      job.target = std::move(*t);
      target = true;
    } else if (key == "stamp") {
      auto s = deserialize_stamp(v);
      if (!s) return undecodable;
      job.stamp = *s;
      stamp = true;
    } else if (key == "directory") {
      if (!v.is_boolean()) return undecodable;
      job.directory = v.get<bool>();
      directory = true;
    } else if (key == "blocked") {
      if (!v.is_boolean()) return undecodable;
      job.blocked = v.get<bool>();
    } else if (key == "case_id") {
      if (v.is_null()) {
        job.case_id.reset();
      } else {
        auto u = uuid_text(v);
        if (!u) return undecodable;
        job.case_id = *u;
      }
    } else if (key == "committed") {
      if (v.is_null()) {
        job.committed.reset();
      } else {
        auto r = deserialize_write_result(v);
        if (!r) return undecodable;
        job.committed = *r;
      }
    }
  }
  // These six are required. "blocked", "case_id" and "committed" may be missing and keep their
  // defaults: a record without "blocked" is read as not blocked.
  if (!operation || !path || !parent || !target || !stamp || !directory) return undecodable;
  return job;
}

std::filesystem::path content_copy_path(const std::filesystem::path& record) {
  auto copy = record;
  copy.replace_extension("bytes");
  return copy;
}

std::optional<std::string> file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // "a.tar.gz" gives "gz" and "name." gives an empty extension. A name such as ".tmpAb12Cd" has
  // its only dot in front and gives none, which is how scan_journal passes over files still being
  // written.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::expected<void, DesktopSyncError> write_job(const std::filesystem::path& record, const Job& job,
                                                bool flush_folder) {
  // Serialized in full first, so a job that cannot be encoded leaves the existing record
  // untouched.
  auto bytes = serialize_job(job);
  if (!bytes) return std::unexpected(bytes.error());
  // The record is committed only once its folder is on disk too.
  return common::durable_step_after(replace_file(record, *bytes, flush_folder), "journal record written");
}

std::expected<std::vector<std::pair<std::filesystem::path, Job>>, DesktopSyncError> scan_journal(
    const std::filesystem::path& folder) {
  common::UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(DesktopSyncError::local_os(errno));
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate goes
  // there, and dir_fd stays usable for the lookups and reads below.
  common::UniqueFd list_fd(::dup(dir_fd.get()));
  if (!list_fd) return std::unexpected(DesktopSyncError::local_os(errno));
  DIR* d = ::fdopendir(list_fd.get());
  if (!d) return std::unexpected(DesktopSyncError::local_os(errno));
  (void)list_fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<std::pair<std::filesystem::path, Job>> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it has
    // to be zero before each call.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return std::unexpected(DesktopSyncError::local_os(errno));
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = ent->d_type;
    // Some file systems do not report the type with the name. The lookup does not follow links, so
    // a link is still recognized and skipped; an entry that cannot be looked up is skipped too.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR || type == DT_LNK) continue;
    auto ext = file_extension(name);
    if (!ext || (*ext != "json" && *ext != "recovery")) continue;
    auto text = read_record(dir_fd.get(), name.c_str());
    if (!text) return std::unexpected(DesktopSyncError::local_os(text.error()));
    if (!*text) continue;
    // Starts as undecodable, so an oversized record is never parsed and takes the same warning
    // path as a damaged one.
    std::expected<Job, JobUnread> job = std::unexpected(JobUnread{});
    if ((*text)->size() <= kMaxJobRecordBytes) job = decode_job(**text);
    if (!job) {
      // Left where it is: neither run nor removed, for a program that reads it.
      if (job.error().why == JobUnread::Why::UnknownVersion)
        log()->warn("Desktop write journal record {} has format version {}, which this program does not read; kept",
                    name, job.error().version);
      else
        log()->warn("Desktop write journal record could not be decoded");
      continue;
    }
    out.emplace_back(folder / name, std::move(*job));
  }
  return out;
}

// Finds the target's current parent and name under the folders' lock, then builds the path from
// the parent's present location. Every exit that returns false or an error leaves the job
// unchanged.
std::expected<bool, DesktopSyncError> relocate_job(Job& job, SyncRootShared& shared) {
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  std::string parent_id, name;
  if (const auto* r = job.target.as_replace()) {
    const std::string key = document_node_id(r->document_id);
    bool found = false;
    // A replaced document is known by its id alone, so the cached listings are searched for it.
    // Folders without a listing cannot answer, and a document found in none of them returns false.
    for (const auto& [id, folder] : **folders) {
      if (!folder.listing) continue;
      const Item* item = listed_item(*folder.listing, key);
      if (!item) continue;
      parent_id = item->parent;
      name = item->name;
      found = true;
      break;
    }
    if (!found) return false;
  } else if (const auto* c = job.target.as_create()) {
    parent_id = c->parent;
    name = c->name;
  }
  auto folder = (*folders)->find(parent_id);
  if (folder == (*folders)->end()) return false;
  auto path = folder->second.path / name;
  // Both are compared because either can change alone: when a parent folder is renamed, its id
  // stays the same but the path differs, and the result is true.
  if (path == job.path && parent_id == job.parent) return false;
  job.parent = std::move(parent_id);
  job.path = std::move(path);
  return true;
}

std::expected<std::filesystem::path, DesktopSyncError> prepare_session_dirs(const Session& session,
                                                                            const std::filesystem::path& data_dir,
                                                                            const std::filesystem::path& session_dir) {
  const auto recovery = recovery_dir_of(data_dir, session);
  std::error_code ec;
  std::filesystem::create_directories(recovery, ec);
  if (ec) return std::unexpected(DesktopSyncError::local_os(ec.value()));
  const auto older = session_dir / "writes";
  if (!exists_nofollow(older)) return recovery;
  auto records = scan_journal(older);
  if (!records) return std::unexpected(records.error());
  bool moved = false;
  // Both folders are flushed, since a move adds a name to one and takes it from the other. The
  // error exits call this too, so moves already made are flushed before returning.
  auto flush = [&] {
    if (moved) {
      (void)common::sync_folder(recovery);
      (void)common::sync_folder(older);
    }
  };
  for (const auto& [record, job] : *records) {
    const auto target = recovery / record.filename();
    // A record of the same name already in the recovery folder wins, and the older one stays where
    // it is.
    if (exists_nofollow(target)) continue;
    if (!job.directory) {
      const auto copy = content_copy_path(record), target_copy = content_copy_path(target);
      // The copy moves before its record, so a moved file record has its bytes beside it. If the
      // run stops between the two moves, the next one finds the copy in place and moves just the
      // record.
      if (exists_nofollow(copy) && !exists_nofollow(target_copy)) {
        if (auto m = move_file(copy, target_copy); !m) {
          flush();
          return std::unexpected(DesktopSyncError::local_os(m.error()));
        }
        moved = true;
      }
      // With no copy in either folder the record is left in the older one.
      if (!exists_nofollow(target_copy)) continue;
    }
    if (auto m = move_file(record, target); !m) {
      flush();
      return std::unexpected(DesktopSyncError::local_os(m.error()));
    }
    moved = true;
  }
  flush();
  return recovery;
}

std::expected<std::vector<RecoveryEntry>, DesktopSyncError> list_recoveries(const SyncRootConnection& connection) {
  if (!connection.shared || !connection.shared->is_active()) return std::unexpected(DesktopSyncError::session_expired());
  auto records = scan_journal(connection.shared->recovery_dir());
  if (!records) return std::unexpected(records.error());
  std::vector<RecoveryEntry> out;
  for (const auto& [record, job] : *records) {
    // A confirmed write is no recovery, also while its record waits to be rewritten.
    if (job.directory || job.committed || connection.shared->confirmed().find(job.operation)) continue;
    const auto copy = content_copy_path(record);
    struct stat st {};
    // lstat does not follow links, so the copy has to be a regular file itself. A record without
    // one has no content to offer and is left out.
    if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::optional<common::Uuid> document, base;
    if (const auto* r = job.target.as_replace()) {
      // An id that is no UUID leaves its field empty and does not drop the entry.
      if (auto u = common::parse_uuid(r->document_id)) document = *u;
      if (auto u = common::parse_uuid(r->base_revision)) base = *u;
    }
    const std::string name = job.path.filename().string();
    // A single unusable name fails the whole listing instead of being left out.
    if (name.empty() || name == "." || name == ".." || !common::utf8_valid(name))
      return std::unexpected(DesktopSyncError::invalid_data());
    out.push_back(RecoveryEntry{name, copy, job.parent, job.operation, document, job.case_id, job.blocked, base});
  }
  return out;
}

std::expected<void, DesktopSyncError> unblock_recovery(const SyncRootConnection& connection,
                                                       const common::Uuid& operation, const WriteResult& result) {
  if (!connection.shared) return std::unexpected(DesktopSyncError::session_expired());
  auto& shared = *connection.shared;
  // Held from before the scan until the record is rewritten or removed, so other holders of the
  // journal lock cannot change it in between. The active check follows because the connection may
  // end while this waits.
  auto lock = lock_journal(shared);
  if (!lock) return std::unexpected(lock.error());
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  auto records = scan_journal(shared.recovery_dir());
  if (!records) return std::unexpected(records.error());
  for (auto& [record, job] : *records) {
    if (job.operation != operation) continue;
    const auto* replace = job.target.as_replace();
    // The result must belong to the document this record replaces. A create target or another
    // document's result is refused before anything is changed.
    if (!replace || !same_uuid_text(replace->document_id, result.document_id.to_string()))
      return std::unexpected(DesktopSyncError::invalid_data());
    // A record set aside is removed outright. It goes before its copy: an interruption then leaves
    // only a "bytes" file, which scan_journal ignores, and not a record without content.
    if (file_extension(record) == "recovery") {
      if (::unlink(record.c_str()) != 0) return std::unexpected(DesktopSyncError::local_os(errno));
      (void)::unlink(content_copy_path(record).c_str());
      (void)common::sync_folder(shared.recovery_dir());
      common::durable_step("recovery removed");
      return {};
    }
    // A "json" record is kept and marked as confirmed with the given result. list_recoveries
    // passes over it from then on, because committed is set.
    job.committed = result;
    job.blocked = false;
    return write_job(record, job);
  }
  // No record of this operation counts as success, so repeating the call after a removal does no
  // harm.
  return {};
}

}  // namespace quorvane::desktop_sync
