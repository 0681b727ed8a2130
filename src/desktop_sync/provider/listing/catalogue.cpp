#include "desktop_sync/provider/listing/catalogue.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/strict_json.hpp"
#include "common/log.hpp"
#include "common/text/utf8.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace quorvane::desktop_sync {
namespace {

using common::Json;

auto log() { return common::logger("quorvane::desktop_sync::sync_root"); }

}  // namespace

std::filesystem::path catalogue_journal_path(const std::filesystem::path& catalogue) {
  return catalogue.parent_path() / "catalogue.journal";
}

namespace {

// {"folder":F,"listing":L}: the folder's whole listing (null: the folder went).
bool apply_listing_record(const Json& tree, std::string folder, Catalogue& catalogue) {
  const auto& value = tree["listing"];
  if (value.is_null()) {
    catalogue.erase(folder);
    return true;
  }
  auto listing = deserialize_listing(value);
  if (!listing) return false;
  catalogue.insert_or_assign(std::move(folder), std::move(*listing));
  return true;
}

// {"folder":F,"items":{id:Item or null,…},"checkpoint":C}: the entries of a folder the
// catalogue holds that changed (null: the item went), and its checkpoint. Applied whole or
// not at all.
bool apply_changes_record(const Json& tree, const std::string& folder, Catalogue& catalogue) {
  auto listing = catalogue.find(folder);
  const auto& items = tree["items"];
  const auto& checkpoint = tree["checkpoint"];
  if (listing == catalogue.end() || !items.is_object() || !checkpoint.is_string()) return false;
  std::vector<std::pair<std::string, std::optional<Item>>> changes;
  changes.reserve(items.size());
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it.value().is_null()) {
      changes.emplace_back(it.key(), std::nullopt);
      continue;
    }
    auto item = deserialize_item(it.value());
    if (!item) return false;
    changes.emplace_back(it.key(), std::move(*item));
  }
  auto& held = listing->second.items;
  for (auto& [id, item] : changes) {
    if (item) held.insert_or_assign(std::move(id), std::move(*item));
    else held.erase(id);
  }
  listing->second.checkpoint = checkpoint.get<std::string>();
  return true;
}

}  // namespace

bool apply_catalogue_journal(std::string_view text, Catalogue& catalogue) {
  bool all = true;
  // Only whole lines count: the last one may have been cut short by a crash.
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const auto line = text.substr(start, end - start);
    if (line.empty()) continue;
    auto tree = common::parse_json(line);
    if (!tree || !tree->is_object() || !tree->contains("folder") || !(*tree)["folder"].is_string()) {
      all = false;
      continue;
    }
    auto folder = (*tree)["folder"].get<std::string>();
    bool applied = false;
    if (tree->size() == 2 && tree->contains("listing"))
      applied = apply_listing_record(*tree, std::move(folder), catalogue);
    else if (tree->size() == 3 && tree->contains("items") && tree->contains("checkpoint"))
      applied = apply_changes_record(*tree, folder, catalogue);
    all = all && applied;
  }
  return all;
}

std::expected<Catalogue, DesktopSyncError> read_catalogue(const std::filesystem::path& session_data_dir) {
  Catalogue catalogue;
  const auto path = session_data_dir / "catalogue.json";
  auto text = common::read_file(path);
  if (!text) {
    if (text.error() != ENOENT) return std::unexpected(DesktopSyncError::local_os(text.error()));
  } else {
    auto parsed = parse_catalogue(*text);
    if (!parsed) return std::unexpected(DesktopSyncError::invalid_data());
    catalogue = std::move(*parsed);
  }
  auto journal = common::read_file(catalogue_journal_path(path));
  if (!journal) {
    if (journal.error() != ENOENT) return std::unexpected(DesktopSyncError::local_os(journal.error()));
  } else if (!apply_catalogue_journal(*journal, catalogue)) {
    log()->debug("Desktop sync catalogue: a record of {} was cut short and is left out",
                 catalogue_journal_path(path).string());
  }
  return catalogue;
}

std::expected<FolderMap, DesktopSyncError> load_catalogue(const std::filesystem::path& session_data_dir) {
  const auto root = session_data_dir / "Quorvane";
  auto read = read_catalogue(session_data_dir);
  if (!read) return std::unexpected(read.error());
  Catalogue catalogue = std::move(*read);
  FolderMap result;
  std::vector<std::pair<std::string, std::filesystem::path>> stack{{"root", root}};
  while (!stack.empty()) {
    auto [id, path] = std::move(stack.back());
    stack.pop_back();
    if (result.contains(id)) return std::unexpected(DesktopSyncError::invalid_data());
    SyncFolder folder{path, std::nullopt, {}};
    if (auto it = catalogue.find(id); it != catalogue.end()) {
      it->second.checkpoint.clear();
      folder.listing = std::move(it->second);
      for (const auto& [item_id, item] : folder.listing->items) {
        if (item.parent != id || !is_safe_item_name(item.name)) return std::unexpected(DesktopSyncError::invalid_data());
        if (!item.revision) stack.emplace_back(item.id, path / item.name);
      }
    }
    result.emplace(std::move(id), std::move(folder));
  }
  return result;
}

void rebase_folder_paths(FolderMap& folders, const std::filesystem::path& old_path, const std::filesystem::path& new_path) {
  for (auto& [id, folder] : folders)
    if (auto rest = path_below(folder.path, old_path)) folder.path = kept_path(rest->empty() ? new_path : new_path / *rest);
}

namespace {

// A JSON string as nlohmann's compact form writes it: the two escapes, the short forms of
// the usual controls and \u00xx for the others; UTF-8 as it is. Text that is not UTF-8
// cannot be written.
bool append_json_string(std::string& out, std::string_view s) {
  if (!common::utf8_valid(s)) return false;
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return true;
}

bool append_optional(std::string& out, const std::optional<std::string>& s) {
  if (!s) {
    out += "null";
    return true;
  }
  return append_json_string(out, *s);
}

bool append_item(std::string& out, const Item& item) {
  out += "{\"id\":";
  if (!append_json_string(out, item.id)) return false;
  out += ",\"parent\":";
  if (!append_json_string(out, item.parent)) return false;
  out += ",\"name\":";
  if (!append_json_string(out, item.name)) return false;
  out += ",\"revision\":";
  if (!append_optional(out, item.revision)) return false;
  out += ",\"size\":";
  out += item.size ? std::to_string(*item.size) : std::string("null");
  out += ",\"available\":";
  out += item.available ? "true" : "false";
  out += ",\"case_id\":";
  if (!append_optional(out, item.case_id)) return false;
  out += ",\"metadata_version\":";
  if (!append_optional(out, item.metadata_version)) return false;
  out += '}';
  return true;
}

}  // namespace

std::expected<void, DesktopSyncError> append_listing_json(std::string& out, const Listing& listing) {
  out += "{\"items\":{";
  bool first = true;
  for (const auto& [id, item] : listing.items) {
    if (!first) out += ',';
    first = false;
    if (!append_json_string(out, id)) return std::unexpected(DesktopSyncError::invalid_data());
    out += ':';
    if (!append_item(out, item)) return std::unexpected(DesktopSyncError::invalid_data());
  }
  out += "},\"checkpoint\":";
  if (!append_json_string(out, listing.checkpoint)) return std::unexpected(DesktopSyncError::invalid_data());
  out += '}';
  return {};
}

namespace {

// The journal is folded into catalogue.json once it outgrows the whole (at least this much).
constexpr std::uint64_t kJournalFloor = 256 * 1024;

std::expected<void, DesktopSyncError> append_whole(std::string& text, const FolderMap& folders) {
  text.push_back('{');
  bool first = true;
  for (const auto& [id, entry] : folders) {
    if (!entry.listing) continue;
    if (!first) text += ',';
    first = false;
    if (!append_json_string(text, id)) return std::unexpected(DesktopSyncError::invalid_data());
    text += ':';
    if (auto l = append_listing_json(text, *entry.listing); !l) return l;
  }
  text += '}';
  return {};
}

std::expected<void, DesktopSyncError> append_record(std::string& text, const std::string& id, const Listing* listing) {
  text += "{\"folder\":";
  if (!append_json_string(text, id)) return std::unexpected(DesktopSyncError::invalid_data());
  text += ",\"listing\":";
  if (!listing) text += "null";
  else if (auto l = append_listing_json(text, *listing); !l) return l;
  text += "}\n";
  return {};
}

// The folder's changed entries as they are now (null for one that went) and its checkpoint.
std::expected<void, DesktopSyncError> append_changes(std::string& text, const std::string& id, const Listing& listing,
                                                     const std::set<std::string>& changed) {
  text += "{\"folder\":";
  if (!append_json_string(text, id)) return std::unexpected(DesktopSyncError::invalid_data());
  text += ",\"items\":{";
  bool first = true;
  for (const auto& item_id : changed) {
    if (!first) text += ',';
    first = false;
    if (!append_json_string(text, item_id)) return std::unexpected(DesktopSyncError::invalid_data());
    text += ':';
    auto it = listing.items.find(item_id);
    if (it == listing.items.end()) text += "null";
    else if (!append_item(text, it->second)) return std::unexpected(DesktopSyncError::invalid_data());
  }
  text += "},\"checkpoint\":";
  if (!append_json_string(text, listing.checkpoint)) return std::unexpected(DesktopSyncError::invalid_data());
  text += "}\n";
  return {};
}

std::uint64_t size_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

}  // namespace

namespace {

// A folder whose look just stored its listing, and the latest stamp before it.
struct Look {
  const std::string& folder;
  std::uint64_t before;
};

// The records of the folders whose listings changed since they were last written, and of
// those that went: the folders and what was written of them are walked together, both in
// id order, so a save costs one step per folder, not a look-up of each in the other. A
// folder new to the files, or changed in ways not named, is written whole; otherwise its
// changed entries alone. A checkpoint that moved with nothing else is written with the
// folder's next change or the next whole (a checkpoint is only a listing's starting point,
// and every one is emptied when the catalogue is loaded).
std::expected<void, DesktopSyncError> append_changed_folders(std::string& text, const FolderMap& folders,
                                                             const std::map<std::string, std::uint64_t>& written) {
  auto w = written.begin();
  for (const auto& [id, entry] : folders) {
    if (!entry.listing) continue;
    for (; w != written.end() && w->first < id; ++w)
      if (auto r = append_record(text, w->first, nullptr); !r) return r;
    const bool known = w != written.end() && w->first == id;
    const bool same = known && w->second == entry.listing.stamp();
    if (known) ++w;
    if (same) continue;
    const auto& changes = entry.listing.changes();
    if (!known || changes.whole) {
      if (auto r = append_record(text, id, &*entry.listing); !r) return r;
    } else if (!changes.items.empty()) {
      if (auto r = append_changes(text, id, *entry.listing, changes.items); !r) return r;
    }
  }
  for (; w != written.end(); ++w)
    if (auto r = append_record(text, w->first, nullptr); !r) return r;
  return {};
}

std::expected<CatalogueText, DesktopSyncError> make_text(SyncRootShared& shared, FolderMap& folders, const Look* look) {
  const auto& path = shared.catalogue_path();
  if (path.parent_path().empty()) return std::unexpected(DesktopSyncError::invalid_data());
  CatalogueWrites& cw = shared.catalogue();
  CatalogueText out;
  out.hold = std::unique_lock(cw.write_mutex());
  const bool marked = cw.changed();
  cw.clear_changed();
  // Read before the walk (the folders lock keeps this map's stamps still meanwhile).
  const std::uint64_t latest = SharedListing::latest_stamp();
  auto failed = [&](DesktopSyncError e) -> std::expected<CatalogueText, DesktopSyncError> {
    cw.mark_changed();
    cw.whole_next = true;
    return std::unexpected(std::move(e));
  };
  if (!cw.sizes_known) {
    cw.whole_bytes = size_of(path);
    cw.journal_bytes = size_of(catalogue_journal_path(path));
    cw.sizes_known = true;
  }
  // The records only mean something over a catalogue.json that is there.
  struct stat st {};
  bool whole = cw.whole_next || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  auto& written = cw.written();
  // Only the looked folder's listing changed since the last text that took in every
  // folder (no other stamp, nothing marked): its record alone, with no walk of the rest.
  FolderMap::iterator looked = folders.end();
  if (look && !marked && cw.complete_at != 0 && cw.complete_at == look->before) {
    looked = folders.find(look->folder);
    if (looked != folders.end() && !(looked->second.listing && looked->second.listing.stamp() == latest))
      looked = folders.end();
  }
  if (!whole) {
    if (!cw.journal_started) out.text += '\n';  // past what a crash may have cut short
    if (looked != folders.end()) {
      if (auto r = append_record(out.text, looked->first, &*looked->second.listing); !r) return failed(r.error());
    } else if (auto r = append_changed_folders(out.text, folders, written); !r) {
      return failed(r.error());
    }
    if (out.text.size() <= 1) out.text.clear();
    else whole = cw.journal_bytes + out.text.size() > std::max<std::uint64_t>(cw.whole_bytes, kJournalFloor);
  }
  if (whole) {
    out.text.clear();
    if (auto r = append_whole(out.text, folders); !r) return failed(r.error());
    out.whole = true;
  }
  // What the files hold from here on: the looked folder's stamp, or every folder's, walked
  // together with what was written the same way; each listing's changes are taken in.
  if (!whole && looked != folders.end()) {
    written.insert_or_assign(looked->first, latest);
    looked->second.listing.taken();
  } else {
    auto w = written.begin();
    for (auto& [id, entry] : folders) {
      if (!entry.listing) continue;
      while (w != written.end() && w->first < id) w = written.erase(w);
      if (w != written.end() && w->first == id) (w++)->second = entry.listing.stamp();
      else written.emplace_hint(w, id, entry.listing.stamp());
      entry.listing.taken();
    }
    written.erase(w, written.end());
  }
  cw.complete_at = latest;
  return out;
}

}  // namespace

std::expected<CatalogueText, DesktopSyncError> catalogue_text(SyncRootShared& shared, FolderMap& folders) {
  return make_text(shared, folders, nullptr);
}

std::expected<CatalogueText, DesktopSyncError> catalogue_text_after_look(SyncRootShared& shared, FolderMap& folders,
                                                                         const std::string& folder_id, std::uint64_t before) {
  const Look look{folder_id, before};
  return make_text(shared, folders, &look);
}

std::expected<void, DesktopSyncError> write_catalogue(SyncRootShared& shared, CatalogueText text) {
  CatalogueWrites& cw = shared.catalogue();
  if (!text.hold.owns_lock()) text.hold = std::unique_lock(cw.write_mutex());
  if (text.text.empty()) return {};
  const auto& path = shared.catalogue_path();
  auto failed = [&](DesktopSyncError e) -> std::expected<void, DesktopSyncError> {
    // Still to be written: the next save writes the whole map.
    cw.whole_next = true;
    cw.mark_changed();
    return std::unexpected(std::move(e));
  };
  if (text.whole) {
    // Flushed, with its folder, before the records it takes in go: a catalogue emptied by a
    // power loss would keep every later connection of this session from loading.
    if (auto w = replace_file(path, text.text, true); !w) return failed(w.error());
    if (::unlink(catalogue_journal_path(path).c_str()) != 0 && errno != ENOENT)
      return failed(DesktopSyncError::local_os(errno));
    cw.whole_bytes = text.text.size();
    cw.journal_bytes = 0;
    cw.journal_started = false;
    cw.whole_next = false;
    return {};
  }
  common::UniqueFd fd(::open(catalogue_journal_path(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return failed(DesktopSyncError::local_os(errno));
  if (auto w = common::write_all(fd.get(), text.text); !w) return failed(DesktopSyncError::local_os(w.error()));
  cw.journal_bytes += text.text.size();
  cw.journal_started = true;
  return {};
}

std::expected<void, DesktopSyncError> save_catalogue(SyncRootShared& shared, FolderMap& folders) {
  auto text = catalogue_text(shared, folders);
  if (!text) return std::unexpected(text.error());
  return write_catalogue(shared, std::move(*text));
}

void note_catalogue_changed(SyncRootShared& shared) { shared.catalogue().mark_changed(); }

// An incremental listing needs a checkpoint and the records that a later change can be
// matched against.
bool incremental_base(const Listing* previous) {
  if (!previous || previous->checkpoint.empty()) return false;
  for (const auto& [id, item] : previous->items) {
    if (!item.case_id) return false;
    if ((document_id_of(id) || id.starts_with("folder:")) && !item.metadata_version) return false;
  }
  return true;
}

std::expected<Listing, DesktopSyncError> list_folder(SyncRootShared& shared, std::string_view folder_id,
                                                     const Listing* previous) {
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  const Listing* base = incremental_base(previous) ? previous : nullptr;
  const auto& credential = shared.credential();
  auto listing = list_children(shared.client(), credential, folder_id, base);
  if (!listing && listing.error().kind() == DesktopSyncError::Kind::ServiceStatus && listing.error().status() == 409)
    listing = list_children(shared.client(), credential, folder_id, nullptr);
  if (!listing) return listing;
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  return listing;
}

std::expected<std::optional<ListingChanges>, DesktopSyncError> list_folder_changes(SyncRootShared& shared,
                                                                                   std::string_view folder_id,
                                                                                   std::string_view checkpoint) {
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  auto changes = list_children_changes(shared.client(), shared.credential(), folder_id, checkpoint);
  if (!changes) {
    // The service no longer knows the checkpoint: the caller lists in full.
    if (changes.error().kind() == DesktopSyncError::Kind::ServiceStatus && changes.error().status() == 409)
      return std::optional<ListingChanges>{};
    return std::unexpected(changes.error());
  }
  if (!shared.is_active()) return std::unexpected(DesktopSyncError::session_expired());
  return std::optional<ListingChanges>(std::move(*changes));
}

bool matter_check_needed(const Listing& stored, const Listing& fresh) {
  if (stored.checkpoint.empty()) return true;
  for (const auto& [id, item] : stored.items) {
    if (!is_matter_folder(item)) continue;
    auto now = fresh.items.find(id);
    if (now != fresh.items.end() && now->second.name != item.name) return true;
  }
  return false;
}

void ShownIndex::refresh(const FolderMap& folders) {
  const auto latest = SharedListing::latest_stamp();
  if (latest == seen_) return;
  seen_ = latest;
  // Folders that went leave entries behind (checked at each answer): past twice the
  // folders, it starts afresh.
  if (indexed_.size() > 2 * folders.size() + 64) {
    indexed_.clear();
    shown_.clear();
  }
  for (const auto& [id, folder] : folders)
    if (folder.listing) take(id, folder);
}

void ShownIndex::take(const std::string& id, const SyncFolder& folder) {
  auto [at, fresh] = indexed_.try_emplace(&folder, 0);
  if (!fresh && at->second == folder.listing.stamp()) return;
  at->second = folder.listing.stamp();
  auto [number, added] = numbers_.try_emplace(id, static_cast<std::uint32_t>(names_.size()));
  if (added) names_.push_back(id);
  for (const auto& [item_id, item] : folder.listing->items)
    shown_.insert_or_assign(std::hash<std::string>{}(item_id), number->second);
}

void ShownIndex::stored(const std::string& id, const SyncFolder& folder, std::uint64_t before) {
  if (!folder.listing || seen_ != before || SharedListing::latest_stamp() != folder.listing.stamp()) return;
  take(id, folder);
  seen_ = folder.listing.stamp();
}

const std::string* ShownIndex::folder_showing(const FolderMap& folders, std::string_view id, std::string_view except) {
  refresh(folders);
  auto it = shown_.find(std::hash<std::string_view>{}(id));
  if (it == shown_.end()) return nullptr;
  const std::string& name = names_[it->second];
  if (name == except) return nullptr;
  auto folder = folders.find(name);
  if (folder == folders.end() || !folder->second.listing || !folder->second.listing->items.contains(std::string(id)))
    return nullptr;
  return &folder->first;
}

bool drop_unshowable(SyncRootShared& shared, const FolderMap& folders, const std::string& folder_id,
                     const ItemMap* previous, Listing& fresh) {
  // The folder and the folders above it, each shown in the listing of the next.
  std::set<std::string> ancestors{"root", folder_id};
  for (std::string at = folder_id; at != "root" && ancestors.size() < 4096;) {
    const std::string* above = shared.shown().folder_showing(folders, at, at);
    if (!above || !ancestors.insert(*above).second) break;
    at = *above;
  }
  auto shown_before = [&](const std::string& id, const Item& item) {
    if (!previous) return false;
    auto it = previous->find(id);
    return it != previous->end() && it->second.name == item.name;
  };
  std::vector<std::string> out;
  std::map<std::string, std::string> names;  // name -> the id that shows it
  auto keep = [&](const std::string& id, const Item& item) {
    if (ancestors.contains(id)) {
      warn_not_shown(shared, folder_id, item, "it is this folder or one above it (a listing cycle)");
      return false;
    }
    // NAME_MAX of Linux file systems, and the limit of Windows file names too.
    if (item.name.size() > 255) {
      warn_not_shown(shared, folder_id, item, "its name is longer than a file name can be");
      return false;
    }
    if (!previous || !previous->contains(id))
      if (const std::string* other_id = shared.shown().folder_showing(folders, id, folder_id)) {
        if (shared.told().first("elsewhere|" + folder_id + "|" + id))
          log()->debug("Desktop sync item not shown: \"{}\" ({}) in {}: {} shows it", item.name, id, folder_id,
                       *other_id);
        return false;
      }
    return true;
  };
  // Items the folder already shows claim their names first, then the rest in id order.
  for (int round = 0; round < 2; ++round)
    for (const auto& [id, item] : fresh.items) {
      if (shown_before(id, item) != (round == 0)) continue;
      if (!keep(id, item)) {
        out.push_back(id);
        continue;
      }
      auto [at, inserted] = names.try_emplace(item.name, id);
      if (!inserted) {
        warn_not_shown(shared, folder_id, item, "another item of the folder (" + at->second + ") has its name");
        out.push_back(id);
      }
    }
  for (const auto& id : out) fresh.items.erase(id);
  return !out.empty();
}

std::optional<std::string> find_folder_id_by_path(const FolderMap& folders, const std::filesystem::path& path) {
  for (const auto& [id, folder] : folders)
    if (same_local_path(folder.path, path)) return id;
  return std::nullopt;
}

const Item* find_item(const FolderMap& folders, std::string_view id) {
  for (const auto& [folder_id, folder] : folders) {
    if (!folder.listing) continue;
    if (auto it = folder.listing->items.find(std::string(id)); it != folder.listing->items.end()) return &it->second;
  }
  return nullptr;
}

std::expected<std::optional<std::string>, DesktopSyncError> find_node_by_path(SyncRootShared& shared,
                                                                             const std::filesystem::path& path) {
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  for (const auto& [id, folder] : **folders) {
    if (!folder.listing) continue;
    for (const auto& [item_id, item] : folder.listing->items)
      if (same_local_path(folder.path / item.name, path)) return std::optional<std::string>(item_id);
  }
  return std::optional<std::string>{};
}

std::expected<std::optional<std::string>, DesktopSyncError> known_child_name(SyncRootShared& shared,
                                                                            std::string_view parent,
                                                                            std::string_view child) {
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  auto it = (*folders)->find(std::string(parent));
  if (it == (*folders)->end() || !it->second.listing) return std::optional<std::string>{};
  auto item = it->second.listing->items.find(std::string(child));
  if (item == it->second.listing->items.end()) return std::optional<std::string>{};
  return std::optional<std::string>(item->second.name);
}

}  // namespace quorvane::desktop_sync
