#pragma once
// The case synchronisation: the "citius-sync" events, the run of `citius_sync` (one sign-in,
// the unread notifications, every named case in turn) and the per-case synchronisation
// (header, parties, new movements oldest first and their documents).
#include "citius/client.hpp"
#include "citius/document_records.hpp"
#include "citius/pages/historico.hpp"
#include "citius/pages/notifications.hpp"
#include "citius/pages/parties.hpp"
#include "citius/state.hpp"
#include "citius/sync_options.hpp"
#include "common/json_fwd.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane::shell {
class App;
}
namespace quorvane::platform {
class CredentialStore;
}

namespace quorvane::citius {

// ---- events -----------------------------------------------------------------------------
namespace sync_event {
struct Started {};
struct UnreadNotifications {
  std::vector<Notification> notifications;
};
struct CaseStarted {
  std::string case_id;
  std::string court_case_number;
};
struct CaseSkipped {
  std::string case_id;
  std::string reason;
};
struct CaseMovementsPlanned {
  std::string case_id;
  std::uint32_t total = 0;
};
struct CaseHeader {
  std::string case_id;
  std::optional<std::string> court;
  std::optional<std::string> court_section;
  std::optional<std::string> species;
  std::optional<std::string> action_value;
  std::optional<std::string> filed_at;
};
struct Party {
  std::string case_id;
  std::string role;
  std::string name;
  std::optional<std::string> tax_id;
  std::string citius_interveniente_id;
  std::optional<std::string> parent_citius_interveniente_id;
  std::vector<Contact> contacts;
  std::optional<std::string> email;
};
struct Movement {
  std::string case_id;
  std::string reference;
  std::optional<std::string> occurred_at;
  std::string name;
  std::optional<std::string> destination;
  std::optional<std::string> quality;
  std::optional<std::string> party_name;
  bool is_unread = false;
  bool will_fetch_attachments = false;
};
struct Attachment {
  std::string case_id;
  std::string reference;
  std::uint32_t ordinal = 0;
  std::string name;
  std::string path;  // UTF-8; bytes that are not become U+FFFD
};
struct Warning {
  std::optional<std::string> case_id;
  std::string message;
};
struct Error {
  std::optional<std::string> case_id;
  std::string message;
};
struct CaseFinished {
  std::string case_id;
};
struct Done {
  std::uint32_t cases_processed = 0;
  std::uint32_t movements_emitted = 0;
  std::uint32_t attachments_emitted = 0;
};
}  // namespace sync_event

using CitiusSyncEvent =
    std::variant<sync_event::Started, sync_event::UnreadNotifications, sync_event::CaseStarted,
                 sync_event::CaseSkipped, sync_event::CaseMovementsPlanned, sync_event::CaseHeader,
                 sync_event::Party, sync_event::Movement, sync_event::Attachment, sync_event::Warning,
                 sync_event::Error, sync_event::CaseFinished, sync_event::Done>;

// One object: "type" first, then the kind's keys in their order; absent values left out.
common::Json citius_sync_event_json(const CitiusSyncEvent& event);

// Sends "citius-sync" to every web view; a failed send is logged (warn) and otherwise ignored.
void emit_citius_sync(shell::App& app, CitiusSyncEvent event);

// ---- unread reference groups --------------------------------------------------------------
using UnreadGroups = std::vector<std::pair<std::string, std::unordered_set<std::string>>>;

// The references of the notifications grouped by their trimmed process number, in the order
// each number is first met; notifications without a number or a reference are left out.
UnreadGroups unread_references_by_process(const std::vector<Notification>& notifications);
// The union of the groups whose number is the case's number (ignoring ASCII case), or whose
// part before the first "-" is, or which equals the case's part before its first "-".
std::unordered_set<std::string> unread_references_for_case(const UnreadGroups& groups, std::string_view case_number);

// ---- the run ------------------------------------------------------------------------------
// The "citius" folder of the application cache folder, created when missing.
CitiusResult<std::filesystem::path> citius_attachments_dir(const shell::App& app);

// One case; true when processed, false when skipped (a "caseSkipped" was sent). A history
// longer than the page bound fails the case after its newest movements were reported. The
// client is the one the run holds locked; the documents go to the run's folder.
CitiusResult<bool> sync_case(shell::App& app, CitiusClient& client, const SyncCaseOptions& sync_case_options,
                             const UnreadGroups& unread, bool fetch_unread, DocumentRecords& documents,
                             std::uint32_t& movements_emitted, std::uint32_t& attachments_emitted);

// The whole run under the portal lock. Every run that sent "started" ends with "done".
CitiusResult<void> run_sync(shell::App& app, commands::CitiusState& state, platform::CredentialStore& store,
                            const SyncOptions& options);

}  // namespace quorvane::citius
