#pragma once
// The folder map as the provider knows it: catalogue.json (the listed folders and their
// children), listing a folder from the file service, what of a listing can be shown, and
// looking items and folders up in the map.
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/connection.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::desktop_sync {

// catalogue.json and catalogue.journal beside it read together: the whole as last written,
// then each folder's records as it changed since (a record a crash cut short is left out).
// A record is a folder's whole listing, {"folder":F,"listing":L} (null: the folder went), or
// its entries that changed, {"folder":F,"items":{id:Item or null},"checkpoint":C}.
std::expected<Catalogue, DesktopSyncError> read_catalogue(const std::filesystem::path& session_data_dir);
std::filesystem::path catalogue_journal_path(const std::filesystem::path& catalogue);
// Applies the journal's whole lines in order; false when one of them was not a record.
bool apply_catalogue_journal(std::string_view text, Catalogue& catalogue);
// The folders of the catalogue reachable from "root", every checkpoint emptied.
std::expected<FolderMap, DesktopSyncError> load_catalogue(const std::filesystem::path& session_data_dir);
// Writes what of the map changed since the last write (the caller holds the folders lock):
// the changed entries of each changed folder (a folder new to the files whole) appended to
// the journal, or the whole map replacing catalogue.json when the journal has outgrown it
// (or it is not there); the listings' changes count as taken in. Never leaves a partly
// written catalogue: a record cut short is left out when read.
std::expected<void, DesktopSyncError> save_catalogue(SyncRootShared& shared, FolderMap& folders);
// The same in two steps, so that the folders lock is let go before the file is written:
// the text (under the folders lock; it holds the catalogue's write lock until written),
// then its write.
struct CatalogueText {
  std::string text;
  bool whole = false;
  std::unique_lock<std::mutex> hold;
};
std::expected<CatalogueText, DesktopSyncError> catalogue_text(SyncRootShared& shared, FolderMap& folders);
// The text after a folder's look stored its listing, `before` being the latest stamp before
// it: when the last text took in everything up to that stamp and nothing else changed
// since (no other stamp, nothing marked), the folder's record alone, without a walk of
// every folder; otherwise catalogue_text's.
std::expected<CatalogueText, DesktopSyncError> catalogue_text_after_look(SyncRootShared& shared, FolderMap& folders,
                                                                         const std::string& folder_id, std::uint64_t before);
std::expected<void, DesktopSyncError> write_catalogue(SyncRootShared& shared, CatalogueText text);
// The map changed in a way the next pass writes (one write for many changes), called with
// the folders lock held.
void note_catalogue_changed(SyncRootShared& shared);
// catalogue.json's form of the listed folders, written item by item (no tree of the whole).
std::expected<void, DesktopSyncError> append_listing_json(std::string& out, const Listing& listing);
// The folder's children from the file service: incremental from `previous` when its
// checkpoint and records allow it, otherwise in full; a 409 is asked once more in full.
std::expected<Listing, DesktopSyncError> list_folder(SyncRootShared& shared, std::string_view folder_id,
                                                     const Listing* previous);
// The changes of a folder since a checkpoint of a listing that incremental_base accepts;
// none when the service no longer knows the checkpoint (409): the caller lists in full.
std::expected<std::optional<ListingChanges>, DesktopSyncError> list_folder_changes(SyncRootShared& shared,
                                                                                   std::string_view folder_id,
                                                                                   std::string_view checkpoint);
// Whether an incremental listing can start from `previous`.
bool incremental_base(const Listing* previous);
// Whether the root's matter folders must be looked at on disk before its listing is used.
bool matter_check_needed(const Listing& stored, const Listing& fresh);
// Takes out of a fresh listing of folder_id what the sync root cannot show, each item told
// once at warning level with its name: an id that is the root, the folder itself or one of
// its ancestors (a listing cycle), a name no file can have here (longer than 255 bytes),
// and the second of two items with one name: the one the folder already shows stays,
// otherwise the one of the lowest id (byte order). An id another folder already shows is
// also left out, until that folder lets it go (an item moved on the service). Only ids
// new to the folder's previous listing are looked for elsewhere. True when any item was
// taken out: the listing must then be asked in full next time. Called with the folders
// map locked.
bool drop_unshowable(SyncRootShared& shared, const FolderMap& folders, const std::string& folder_id,
                     const ItemMap* previous, Listing& fresh);
// A folder's path as the folder map keeps it: a path made by appending keeps room for more
// parts and text (about a third more, 12 parts deep), a copy holds what it has alone.
inline std::filesystem::path kept_path(const std::filesystem::path& path) { return std::filesystem::path(path); }
// A folder moved from old_path to new_path takes its own entry and every entry below it along.
void rebase_folder_paths(FolderMap& folders, const std::filesystem::path& old_path, const std::filesystem::path& new_path);
// The first folder (in id order) whose path is path.
std::optional<std::string> find_folder_id_by_path(const FolderMap& folders, const std::filesystem::path& path);
// The item with that id from the first listed folder (in id order) that lists it.
const Item* find_item(const FolderMap& folders, std::string_view id);
// The id of the listed item whose local path (its folder's path and its name) is path.
std::expected<std::optional<std::string>, DesktopSyncError> find_node_by_path(SyncRootShared& shared,
                                                                             const std::filesystem::path& path);
// The name under which the parent's listing shows the child, when it does.
std::expected<std::optional<std::string>, DesktopSyncError> known_child_name(SyncRootShared& shared,
                                                                            std::string_view parent,
                                                                            std::string_view child);

}  // namespace quorvane::desktop_sync
