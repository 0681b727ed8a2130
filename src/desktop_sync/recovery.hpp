#pragma once
// Recoveries: local edits the file service refused or that were left unfinished, kept with
// a copy of their content in the identity's recovery folder. Listing them (with the
// service's word on each), saving a copy of one where the user picks, and sending a
// blocked one again as a new revision, settling its record once the service has it.
//
// Every operation blocks (the disk, the file service, the save dialog): the commands run
// them on the runtime's blocking pool, one after the other.
#include "common/fd.hpp"
#include "common/json_fwd.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "desktop_sync/state.hpp"
#include "platform/save_dialog.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::desktop_sync {

// What the first step of every recovery command hands on: a copy of the active session
// (the one same_session_guard compares with later) and its recoveries in listing order.
struct RecoveryContext {
  Session session;
  std::vector<RecoveryEntry> records;
};

// One element of the listing's answer.
struct RecoverySummary {
  common::Uuid operation;
  std::string name;
  std::optional<common::Uuid> document_id;
  std::optional<common::Uuid> current_revision;
  bool blocked = false;
};
// [{"operation":…,"name":…,"documentId":…,"currentRevision":…,"blocked":…},…]
common::Json recovery_summaries_json(const std::vector<RecoverySummary>& summaries);

// The identity names the active session (origins compared after the origin rule, the
// identity's origin an allowed base): its session and connection. Otherwise SessionExpired.
std::expected<std::pair<const Session*, const SyncRootConnection*>, DesktopSyncError> require_session(
    const DesktopSyncRecord& record, const RecoveryIdentity& identity);
// Under the DesktopSync lock: require_session, a copy of the session, its recoveries.
std::expected<RecoveryContext, DesktopSyncError> load_recovery_context(const RecoveryIdentity& identity,
                                                                       const DesktopSync& state);
// GET /desktop/v1/recovery for one record: `document` for an edit of a document; otherwise
// `parent`, then `caseId` when the record names a case.
std::expected<Access, DesktopSyncError> check_recovery_access(const RecoveryEntry& record,
                                                              const FileServiceClient& client,
                                                              std::string_view credential);
// The access check of every record (a 404 leaves the record out), each after a check that
// the captured session is still the active one, and that check once more at the end.
std::expected<std::vector<RecoverySummary>, DesktopSyncError> collect_recovery_summaries(
    const RecoveryContext& context, const DesktopSync& state, const FileServiceOptions& options = {});

// The preserved copy opened for reading: a regular file (a folder or a link is InvalidData).
std::expected<common::UniqueFd, DesktopSyncError> open_preserved_bytes(const RecoveryEntry& record);
// Asks where to save the preserved copy (suggesting the file's name) and writes it there
// through a temporary file in the chosen folder, checking access and session before the
// dialog, after it and before the final move. True: written; false: the user cancelled.
std::expected<bool, DesktopSyncError> export_recovery(platform::SaveDialog& dialog, const Session& captured,
                                                      const RecoveryEntry& record, const DesktopSync& state,
                                                      const FileServiceOptions& options = {});

// ---- re-apply ----------------------------------------------------------------------------------

// The write operation of a re-application: the first 16 bytes of SHA-256 over the two
// UUIDs' 32 bytes, marked as a version 8 UUID of the RFC 4122 variant.
common::Uuid derive_reapply_operation(const common::Uuid& operation, const common::Uuid& base_revision);
// "." + operation + ".reapply" beside the record's preserved copy.
std::filesystem::path pin_file_path(const RecoveryEntry& record, const common::Uuid& operation);
// "." + operation + ".conflict" beside the pin: the page was told that the document has
// left the revision the recovery was made on, so its next re-apply is a knowing one.
std::filesystem::path conflict_file_path(const std::filesystem::path& pin);
// A pin file's content: UTF-8 text that is a UUID in any of its text forms and nothing else
// (LocalProvider for text that is not UTF-8, InvalidData for one that is no UUID).
std::expected<common::Uuid, DesktopSyncError> parse_pin_text(std::string_view text);
// The whole file, read by parse_pin_text.
std::expected<common::Uuid, DesktopSyncError> read_pinned_revision(const std::filesystem::path& pin);
// The pinned base revision; when there is no pin file yet, the candidate, written there
// first (a pin made meanwhile by another attempt wins and is read back).
std::expected<common::Uuid, DesktopSyncError> pin_base_revision(const std::filesystem::path& pin,
                                                                const common::Uuid& candidate);
// One attempt to send a blocked recovery's content as the next revision of its document,
// on top of the pinned base revision. A 409 while the session is still the captured one
// removes the pin, so the next attempt pins its own base revision. A recovery made on a
// revision that is no longer the document's current one is refused as a conflict (409)
// the first time, with nothing sent: only the page's next attempt, made knowing it, puts
// the preserved bytes over the current revision.

std::expected<WriteResult, DesktopSyncError> upload_recovery(const RecoveryEntry& record, const Session& captured,
                                                             const std::filesystem::path& pin,
                                                             const DesktopSync& state,
                                                             const common::Uuid& base_revision,
                                                             const common::Uuid& operation,
                                                             const FileServiceOptions& options = {});
// Under the DesktopSync lock: the identity and the captured credential still active, the
// record settled (unblock_recovery), the pin removed.
std::expected<void, DesktopSyncError> settle_recovery(const RecoveryIdentity& identity, std::string_view credential,
                                                      const std::filesystem::path& pin,
                                                      const common::Uuid& operation, const WriteResult& result,
                                                      const DesktopSync& state);

}  // namespace quorvane::desktop_sync
