/*
 * Lists, exports and sends again the local edits preserved for the active session. The work starts
 * from a copy of the session and its records taken under the DesktopSync lock; the slow disk and
 * network steps then run without that lock, so the code keeps comparing the copy with the active
 * session through same_session_guard. A re-apply is upload_recovery followed by settle_recovery.
 * Two small files beside the preserved copy carry its state from one attempt to the next: the pin
 * fixes the base revision, and through it the write operation's UUID, and the conflict marker says
 * that a 409 was already reported.
 */
#include "desktop_sync/recovery.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/seams.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "desktop_sync/checked_upload.hpp"
#include "desktop_sync/mod_session.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace quorvane::desktop_sync {
namespace {

using Unexpected = std::unexpected<DesktopSyncError>;

DesktopSyncError local_errno(int code) { return DesktopSyncError::local_os(code); }

common::Json uuid_or_null(const std::optional<common::Uuid>& u) {
  return u ? common::Json(u->to_string()) : common::Json(nullptr);
}

// A temporary file that is deleted unless it was moved into place.
struct TempFile {
  common::UniqueFd fd;
  std::filesystem::path path;
  // Set once the move onto the final name has succeeded. From then on the temporary name is no
  // longer this object's to delete.
  bool placed = false;
  TempFile() = default;
  // Emptying the source's path keeps its destructor from deleting the file the new object now
  // owns, as when new_temp_file hands its result on.
  TempFile(TempFile&& o) noexcept : fd(std::move(o.fd)), path(std::exchange(o.path, {})), placed(o.placed) {}
  // Assigning over a TempFile would first have to delete the file it holds; without assignment one
  // object stands for one file for its whole life.
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path.empty() && !placed) (void)::unlink(path.c_str());
  }
};

// Pass the folder the finished file will live in: rename works within one file system, so a
// temporary file made elsewhere might not be movable into place.
std::expected<TempFile, DesktopSyncError> new_temp_file(const std::filesystem::path& folder) {
  auto made = common::create_temp_file(folder);
  if (!made) return Unexpected(local_errno(made.error()));
  TempFile t;
  t.fd = std::move(made->first);
  t.path = std::move(made->second);
  return t;
}

// The whole content of `from` from its start into `to`, then flushed to disk.
std::expected<void, DesktopSyncError> copy_and_flush(int from, int to) {
  // The read offset belongs to the open file, so a descriptor that was read before would otherwise
  // give only its tail.
  if (::lseek(from, 0, SEEK_SET) < 0) return Unexpected(local_errno(errno));
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    // A short read is normal and is written as it came; 0 alone means the end. A file of 150 KiB
    // may arrive as 64, 64 and 22 KiB, followed by the 0.
    ssize_t got = ::read(from, buf.data(), buf.size());
    if (got < 0) {
      // A signal came before a byte was read, so nothing is lost by asking again.
      if (errno == EINTR) continue;
      return Unexpected(local_errno(errno));
    }
    if (got == 0) break;
    if (auto w = common::write_all(to, std::string_view(buf.data(), static_cast<std::size_t>(got))); !w)
      return Unexpected(local_errno(w.error()));
  }
  // Flushed before the caller renames, so that the final name does not come to stand for content
  // that a power loss took away.
  if (::fsync(to) != 0) return Unexpected(local_errno(errno));
  return {};
}

// The access check and then the session check: the two questions asked before each step
// that the user would regret if the recovery or the session were gone meanwhile.
std::expected<void, DesktopSyncError> still_allowed(const RecoveryEntry& record, const FileServiceClient& client,
                                                    const Session& captured, const DesktopSync& state) {
  // The access check is a network request that can take a while; comparing the session after it
  // covers that time too.
  if (auto access = check_recovery_access(record, client, captured.credential); !access)
    return Unexpected(access.error());
  return same_session_guard(state, captured);
}

// What lstat says of a preserved copy: a regular file, or why it cannot be used.
std::expected<void, DesktopSyncError> preserved_copy_usable(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link fails the regular-file test below instead of being
  // judged by its target.
  if (::lstat(path.c_str(), &st) != 0) return Unexpected(local_errno(errno));
  // A folder or a link is not a copy of ours; nor is a pipe or device, which could also
  // hold the read up for ever.
  if (!S_ISREG(st.st_mode)) return Unexpected(DesktopSyncError::invalid_data());
  return {};
}

}  // namespace

// Missing UUIDs are written as null rather than left out, so the objects share the same five keys.
// An empty list gives [].
common::Json recovery_summaries_json(const std::vector<RecoverySummary>& summaries) {
  common::Json out = common::Json::array();
  for (const auto& s : summaries) {
    common::Json j = common::Json::object();
    j["operation"] = s.operation.to_string();
    j["name"] = s.name;
    j["documentId"] = uuid_or_null(s.document_id);
    j["currentRevision"] = uuid_or_null(s.current_revision);
    j["blocked"] = s.blocked;
    out.push_back(std::move(j));
  }
  return out;
}

// The returned pointers lead into `record`: they hold only while the caller keeps the lock it read
// the record under. load_recovery_context copies the session out for that reason, and
// settle_recovery finishes with both before its guard goes.
std::expected<std::pair<const Session*, const SyncRootConnection*>, DesktopSyncError> require_session(
    const DesktopSyncRecord& record, const RecoveryIdentity& identity) {
  if (!record.active) return Unexpected(DesktopSyncError::session_expired());
  // The rule's result is used for the allowed-base check and for the comparison, so both judge the
  // same origin.
  const auto origin = apply_origin_rule(identity.origin);
  if (!is_allowed_api_base(origin)) return Unexpected(DesktopSyncError::session_expired());
  const Session& session = record.active->first;
  if (!session_matches(session, origin, identity.user_id, identity.tenant_id))
    return Unexpected(DesktopSyncError::session_expired());
  return std::pair{&session, &record.active->second};
}

std::expected<RecoveryContext, DesktopSyncError> load_recovery_context(const RecoveryIdentity& identity,
                                                                       const DesktopSync& state) {
  // Held across the scan of the records too, so the copied session and the records belong to the
  // same connection.
  auto guard = state.inner->lock();
  if (!guard) return Unexpected(DesktopSyncError::invalid_data());
  auto active = require_session(**guard, identity);
  if (!active) return Unexpected(active.error());
  RecoveryContext context{*active->first, {}};
  auto records = list_recoveries(*active->second);
  if (!records) return Unexpected(records.error());
  context.records = std::move(*records);
  return context;
}

std::expected<Access, DesktopSyncError> check_recovery_access(const RecoveryEntry& record,
                                                              const FileServiceClient& client,
                                                              std::string_view credential) {
  QueryPairs query;
  if (record.document_id) {
    query.emplace_back("document", record.document_id->to_string());
  } else {
    query.emplace_back("parent", record.parent);
    if (record.case_id) query.emplace_back("caseId", record.case_id->to_string());
  }
  return get_recovery_access(client, credential, query);
}

// One request per record, in the order of the records. A 404 drops its record, but another error
// drops the whole answer: of three records with a 404 for the second, two summaries come back;
// with a 500 for it, the error alone.
std::expected<std::vector<RecoverySummary>, DesktopSyncError> collect_recovery_summaries(
    const RecoveryContext& context, const DesktopSync& state, const FileServiceOptions& options) {
  auto client = new_file_service_client(context.session.origin, options);
  if (!client) return Unexpected(client.error());
  std::vector<RecoverySummary> out;
  for (const auto& record : context.records) {
    // Compared before the request, so that the copied credential is not used further once its
    // session was replaced.
    if (auto same = same_session_guard(state, context.session); !same) return Unexpected(same.error());
    auto access = check_recovery_access(record, *client, context.session.credential);
    if (!access) {
      // The service no longer lets the user recover it: left out, silently.
      if (access.error().kind() == DesktopSyncError::Kind::ServiceStatus && access.error().status() == 404) continue;
      return Unexpected(access.error());
    }
    // The revision is the one the service reports now, not the one the edit was made on.
    out.push_back(RecoverySummary{record.operation, record.name, record.document_id, access->revision, record.blocked});
  }
  // The check in the loop comes before a request; this one covers the last request, and also an
  // empty list.
  if (auto same = same_session_guard(state, context.session); !same) return Unexpected(same.error());
  return out;
}

std::expected<common::UniqueFd, DesktopSyncError> open_preserved_bytes(const RecoveryEntry& record) {
  if (auto usable = preserved_copy_usable(record.content_path); !usable) return Unexpected(usable.error());
  // O_NOFOLLOW turns a link put there after the lstat into ELOOP, and O_NONBLOCK keeps the open
  // from waiting for a writer if the path has become a pipe. Reads of a regular file are not
  // changed by it.
  common::UniqueFd fd(::open(record.content_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) {
    if (errno == ELOOP) return Unexpected(DesktopSyncError::invalid_data());
    return Unexpected(local_errno(errno));
  }
  // What was opened is what was looked at: replaced by something else meanwhile, it is not used.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Unexpected(local_errno(errno));
  if (!S_ISREG(st.st_mode)) return Unexpected(DesktopSyncError::invalid_data());
  return fd;
}

std::expected<bool, DesktopSyncError> export_recovery(platform::SaveDialog& dialog, const Session& captured,
                                                      const RecoveryEntry& record, const DesktopSync& state,
                                                      const FileServiceOptions& options) {
  auto client = new_file_service_client(captured.origin, options);
  if (!client) return Unexpected(client.error());
  // Asked before the dialog, so that the user is not made to choose a place for a copy they may no
  // longer have.
  if (auto ok = still_allowed(record, *client, captured, state); !ok) return Unexpected(ok.error());

  platform::SaveDialogOptions asked;
  asked.default_path = std::filesystem::path(record.name);
  auto answer = dialog.save(asked);
  if (!answer) return Unexpected(DesktopSyncError::local_message(answer.error()));
  if (!*answer) return false;
  const std::filesystem::path chosen = **answer;
  // A relative path would depend on the process's working directory, and a path ending in a slash
  // has no file name to rename onto.
  if (!chosen.is_absolute() || !chosen.has_filename()) return Unexpected(DesktopSyncError::invalid_data());

  // The dialog can stay open for a long time, so the answer from before it is stale by now.
  if (auto ok = still_allowed(record, *client, captured, state); !ok) return Unexpected(ok.error());
  auto source = open_preserved_bytes(record);
  if (!source) return Unexpected(source.error());
  const auto folder = chosen.parent_path();
  if (folder.empty()) return Unexpected(DesktopSyncError::invalid_data());
  auto temp = new_temp_file(folder);
  if (!temp) return Unexpected(temp.error());
  if (auto copied = copy_and_flush(source->get(), temp->fd.get()); !copied) return Unexpected(copied.error());
  // Asked once more after the copying. A refusal leaves the chosen file as it was, and the
  // destructor of `temp` deletes the copy.
  if (auto ok = still_allowed(record, *client, captured, state); !ok) return Unexpected(ok.error());
  // An existing file of that name is replaced in one step: a reader finds the old file or the
  // whole new one.
  if (::rename(temp->path.c_str(), chosen.c_str()) != 0) return Unexpected(local_errno(errno));
  temp->placed = true;
  (void)common::sync_folder(folder);
  return true;
}

// ---- re-apply ----------------------------------------------------------------------------------

common::Uuid derive_reapply_operation(const common::Uuid& operation, const common::Uuid& base_revision) {
  // The operation fills bytes 0 to 15 and the base revision bytes 16 to 31. The same pair gives
  // the same UUID, so a retry on an unchanged pin repeats its write operation, while a new pin
  // makes a new one.
  std::array<unsigned char, 32> input{};
  std::copy(operation.bytes.begin(), operation.bytes.end(), input.begin());
  std::copy(base_revision.bytes.begin(), base_revision.bytes.end(), input.begin() + 16);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(input.data(), input.size(), digest);
  common::Uuid out;
  std::copy(digest, digest + 16, out.bytes.begin());
  // The upper half of byte 6 holds the version and the top two bits of byte 8 the variant: a 0xA7
  // in byte 6 becomes 0x87, and a 0xE5 in byte 8 becomes 0xA5.
  out.bytes[6] = static_cast<std::uint8_t>((out.bytes[6] & 0x0F) | 0x80);
  out.bytes[8] = static_cast<std::uint8_t>((out.bytes[8] & 0x3F) | 0x80);
  return out;
}

// Named after the recovery's own operation, because the derived one is not known until the pin has
// been read.
std::filesystem::path pin_file_path(const RecoveryEntry& record, const common::Uuid& operation) {
  return record.content_path.parent_path() / common::concat(".", operation.to_string(), ".reapply");
}

std::filesystem::path conflict_file_path(const std::filesystem::path& pin) {
  auto conflict = pin;
  conflict.replace_extension("conflict");
  return conflict;
}

namespace {
// The pin's text: nullopt when there is no pin file.
std::expected<std::optional<std::string>, DesktopSyncError> read_pin_text(const std::filesystem::path& pin) {
  auto text = common::read_file(pin);
  if (!text) {
    // Only a missing file means that there is no pin. Taking another read error for that would let
    // pin_base_revision choose a new base while an old one still stands.
    if (text.error() == ENOENT) return std::optional<std::string>{};
    return Unexpected(local_errno(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

// Moves from onto to unless something is at to already (EEXIST).
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The test and the move are one step in the kernel, so of two attempts racing for the name one
  // gets EEXIST and neither overwrites the other.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  (void)::unlink(from.c_str());
  return 0;
}
}  // namespace

std::expected<common::Uuid, DesktopSyncError> parse_pin_text(std::string_view text) {
  if (!common::utf8_valid(text))
    return Unexpected(DesktopSyncError::local_provider(
        common::IoError::custom(common::IoError::Kind::InvalidData, "stream did not contain valid UTF-8")));
  auto u = common::parse_uuid(text);
  if (!u) return Unexpected(DesktopSyncError::invalid_data());
  return *u;
}

std::expected<common::Uuid, DesktopSyncError> read_pinned_revision(const std::filesystem::path& pin) {
  auto text = read_pin_text(pin);
  if (!text) return Unexpected(text.error());
  if (!*text) return Unexpected(local_errno(ENOENT));
  return parse_pin_text(**text);
}

std::expected<common::Uuid, DesktopSyncError> pin_base_revision(const std::filesystem::path& pin,
                                                                const common::Uuid& candidate) {
  auto text = read_pin_text(pin);
  if (!text) return Unexpected(text.error());
  // An existing pin wins over the candidate: with A pinned and a retry that brings B, A is
  // returned, and the derived write operation stays the same.
  if (*text) return parse_pin_text(**text);
  const auto folder = pin.parent_path();
  if (folder.empty()) return Unexpected(DesktopSyncError::invalid_data());
  auto temp = new_temp_file(folder);
  if (!temp) return Unexpected(temp.error());
  if (auto w = common::write_all(temp->fd.get(), candidate.to_string()); !w) return Unexpected(local_errno(w.error()));
  if (::fsync(temp->fd.get()) != 0) return Unexpected(local_errno(errno));
  // The text is complete and flushed before it gets the pin's name, so a crash does not leave a
  // pin holding half a UUID.
  if (int moved = move_no_replace(temp->path, pin); moved != 0) {
    if (moved == EEXIST) return read_pinned_revision(pin);  // another attempt pinned first
    return Unexpected(local_errno(moved));
  }
  temp->placed = true;
  (void)common::sync_folder(folder);
  common::durable_step("re-apply pin written");
  return candidate;
}

// The upload starts only after access, session, preserved copy and conflict check have passed and
// the pin is on disk, so an attempt cut off midway is repeated under the same operation UUID. The
// record itself is not touched here: after a success the caller still has to call settle_recovery.
std::expected<WriteResult, DesktopSyncError> upload_recovery(const RecoveryEntry& record, const Session& captured,
                                                             const std::filesystem::path& pin,
                                                             const DesktopSync& state,
                                                             const common::Uuid& base_revision,
                                                             const common::Uuid& operation,
                                                             const FileServiceOptions& options) {
  if (!record.document_id) return Unexpected(DesktopSyncError::invalid_data());
  auto client = new_file_service_client(captured.origin, options);
  if (!client) return Unexpected(client.error());
  auto access = check_recovery_access(record, *client, captured.credential);
  if (!access) return Unexpected(access.error());
  // Without a current revision there is nothing to replace, which is reported like a missing
  // document.
  if (!access->revision) return Unexpected(DesktopSyncError::service_status(404));
  if (auto same = same_session_guard(state, captured); !same) return Unexpected(same.error());

  auto copy = open_preserved_bytes(record);
  if (!copy) return Unexpected(copy.error());
  // The document has moved on from what the recovery was made on (a later save, a
  // colleague's revision): put over it only once the page has been told so and asks again.
  const auto conflict = conflict_file_path(pin);
  // Take a recovery made on revision A while the service is at B. With neither file there, the
  // marker is written and 409 returned; the next attempt finds the marker, makes its pin and
  // uploads. A pin that exists also skips the question, since an earlier attempt got past it.
  if (record.base_revision && *record.base_revision != *access->revision && ::access(pin.c_str(), F_OK) != 0 &&
      ::access(conflict.c_str(), F_OK) != 0) {
    // Without the marker on disk the next attempt would be refused in the same way again.
    if (auto made = common::write_file_atomic(conflict, ""); !made) return Unexpected(local_errno(made.error()));
    return Unexpected(DesktopSyncError::service_status(409));
  }
  // From here on the pinned revision counts, which may differ from the `base_revision` passed in.
  auto pinned = pin_base_revision(pin, base_revision);
  if (!pinned) return Unexpected(pinned.error());
  const common::Uuid write_operation = derive_reapply_operation(operation, *pinned);
  const WriteTarget target = WriteTarget::replace(record.document_id->to_string(), pinned->to_string());
  struct stat st {};
  if (::fstat(copy->get(), &st) != 0) return Unexpected(local_errno(errno));
  auto written = upload_write_checked(*client, captured.credential, write_operation, target,
                                      static_cast<std::uint64_t>(st.st_size), record.content_path, state, captured);
  // Other errors keep the pin, so the next attempt sends the same operation on the same base. A
  // conflict marker stays even after a 409.
  if (!written && written.error().kind() == DesktopSyncError::Kind::ServiceStatus && written.error().status() == 409) {
    // The service has moved on from the pinned base: the next attempt pins its own, unless
    // the session changed meanwhile, in which case nothing here is ours to touch.
    if (auto same = same_session_guard(state, captured); !same) return Unexpected(same.error());
    (void)::unlink(pin.c_str());
  }
  return written;
}

// The DesktopSync lock is held throughout, and unblock_recovery takes the connection's write_lock
// inside it. Code that needs both has to take them in this order.
std::expected<void, DesktopSyncError> settle_recovery(const RecoveryIdentity& identity, std::string_view credential,
                                                      const std::filesystem::path& pin,
                                                      const common::Uuid& operation, const WriteResult& result,
                                                      const DesktopSync& state) {
  auto guard = state.inner->lock();
  if (!guard) return Unexpected(DesktopSyncError::invalid_data());
  auto active = require_session(**guard, identity);
  if (!active) return Unexpected(active.error());
  // The same user may have signed in again meanwhile, so the identity would match; the credential
  // tells the new session from the one that uploaded.
  if (active->first->credential != credential) return Unexpected(DesktopSyncError::session_expired());
  // The pin goes after the record is settled. If settling fails, pin and marker remain, and a
  // repeated re-apply uses the same operation UUID.
  if (auto unblocked = unblock_recovery(*active->second, operation, result); !unblocked) return unblocked;
  (void)::unlink(pin.c_str());
  (void)::unlink(conflict_file_path(pin).c_str());
  return {};
}

}  // namespace quorvane::desktop_sync
