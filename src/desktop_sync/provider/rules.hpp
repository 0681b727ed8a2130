#pragma once
// The provider's rules about ids, placeholder identities, names and local paths, and the
// classes of errors it treats alike. Pure functions: nothing here touches the disk.
#include "common/text/uuid.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::desktop_sync {

// ---- ids -------------------------------------------------------------------------------------

// Ids of the file service compared as this program writes them: UUID text as lower-case
// hyphenated UUIDs (any text form of the same UUID is the same id), "<kind>:<uuid>" node ids
// by their kind and UUID; text that holds no UUID byte for byte.
bool same_uuid_text(std::string_view a, std::string_view b);
bool same_node_id(std::string_view a, std::string_view b);
// The item of the listing whose id is id in that sense.
const Item* listed_item(const Listing& listing, std::string_view id);

// Documents are the node ids "document:<uuid>"; the service's write calls name them by the
// UUID text alone.
inline constexpr std::string_view kDocumentPrefix = "document:";
std::string document_node_id(std::string_view document_id);
// The text after "document:", or none for a node id of another kind.
std::optional<std::string_view> document_id_of(std::string_view node_id);
// The document's UUID, for a "document:" node id that holds one.
std::optional<common::Uuid> document_uuid_of(std::string_view node_id);

// The node-id kinds whose files are placed writable: "case:", "folder:", "document:".
bool is_writable_kind(std::string_view id);
// parent "root", no revision, an id beginning "matter:".
bool is_matter_folder(const Item& item);
bool is_matter_id(std::string_view id);

// ---- placeholder identities ----------------------------------------------------------------------
// Every item the sync root shows is a placeholder whose identity is the item's node id, and
// for a file also "|" and its revision.

// "document:<uuid>|<revision>" for a file, the node id alone for a folder.
std::string placeholder_identity(const Item& item);
// An identity read back: "" is "root"; bytes that are not UTF-8 give an empty node id.
// The node id is the text before the first "|", the revision the text after it.
struct IdentityParts {
  std::string node_id;
  std::optional<std::string> revision;
};
IdentityParts split_identity(std::string_view identity);

// ---- names and local paths ----------------------------------------------------------------------

// Whether the last component is a side file's name (side_files.hpp): the kinds other
// programs may delete and rename freely, as editors do while they save.
bool is_temp_or_backup_name(const std::filesystem::path& path);
// Whether the listing holds the name, compared in full Unicode lower case.
bool listing_has_name(const Listing& listing, std::string_view name);

// Local paths are compared exactly (component by component): on this file system
// "Report.docx" and "report.docx" are two files.
// The comparison form of a local path: its lexical normal form, without a trailing separator.
std::filesystem::path normalize_local_path(const std::filesystem::path& path);
bool same_local_path(const std::filesystem::path& a, const std::filesystem::path& b);
// A path handed over by a sync-root callback, as a full path: absolute, without "." or ".."
// components; otherwise InvalidData.
std::expected<std::filesystem::path, DesktopSyncError> resolve_callback_path(const std::filesystem::path& path);
// Whether path lies at or below base (whole components compared): the rest below it.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& base);

// ---- classes of errors ---------------------------------------------------------------------------

// A failure of the local disk (full, read-only, failing), as opposed to a step that simply
// has to wait: logged at warning level once per cause rather than at debug every pass.
bool is_disk_fault(const DesktopSyncError& error);
// Whether an item's placeholder failed for a cause of the item's own (its name or its
// length cannot be a file's here), which no retry mends.
bool cannot_be_shown(const DesktopSyncError& error);

// The error of an update or an open that met another item's placeholder at the path.
inline constexpr std::string_view kOtherItemsPlaceholder = "Another item's placeholder is at this path";
DesktopSyncError other_items_placeholder();

}  // namespace quorvane::desktop_sync
