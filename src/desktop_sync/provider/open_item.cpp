/*
 * Turns a document id into a local path and hands local paths to the desktop. The path comes from
 * the cached folder map when the disk agrees with it; otherwise the service's ancestor chain is
 * walked from the root down, each folder being reconciled or listed directly until the next child
 * has a name. Opening is separate: it fetches a partial file, judges it by name, execute bit and
 * first bytes, and then opens either the item or its parent folder. Both take shared state from
 * the sync root, and the folder map is read and changed only under its lock.
 */
#include "desktop_sync/provider/open_item.hpp"

#include "common/text/text.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/io.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"

#include <span>
#include <utility>

namespace quorvane::desktop_sync {
namespace {

namespace ps = platform::placeholder_state;

}  // namespace

namespace {

// The document's placeholder as the catalogue alone places it, when exactly one folder
// lists it and it can be fetched.
std::expected<std::optional<std::pair<std::filesystem::path, std::string>>, DesktopSyncError> catalogue_place(
    SyncRootShared& shared, const std::string& document) {
  using Place = std::optional<std::pair<std::filesystem::path, std::string>>;
  auto folders = lock_folders(shared);
  if (!folders) return std::unexpected(folders.error());
  Place place;
  int found = 0;
  for (const auto& [id, folder] : **folders) {
    if (!folder.listing) continue;
    auto it = folder.listing->items.find(document);
    if (it == folder.listing->items.end()) continue;
    // Two folders listing the same document make the cached answer ambiguous, so an empty place is
    // returned and the caller asks the service. One listing that is unavailable or has no revision
    // also ends up empty.
    if (++found > 1) return Place{};
    if (it->second.available && it->second.revision)
      place.emplace(folder.path / it->second.name, placeholder_identity(it->second));
  }
  return place;
}

// Every failure becomes an empty result, which never equals an expected identity, so the caller
// simply takes the longer way.
std::optional<std::string> identity_at(ProviderRoot root, const std::filesystem::path& path) {
  auto file = root.open(path, platform::OpenMode::Attributes);
  if (!file) return std::nullopt;
  auto info = file->placeholder_info();
  if (!info) return std::nullopt;
  return info->identity;
}

}  // namespace

std::expected<std::filesystem::path, DesktopSyncError> ensure_document_path(const SyncRootConnection& connection,
                                                                           std::string_view document_id) {
  if (!connection.shared) return std::unexpected(DesktopSyncError::session_expired());
  SyncRootShared& shared = *connection.shared;
  ProviderRoot root = shared.root();
  const std::string document = document_node_id(document_id);

  auto place = catalogue_place(shared, document);
  if (!place) return std::unexpected(place.error());
  // The catalogue alone is not enough: the placeholder on disk must carry the same identity. A
  // missing, replaced or outdated one falls through to the walk below.
  if (*place && identity_at(root, (*place)->first) == (*place)->second) return (*place)->first;

  auto chain = get_document_path(shared.client(), shared.credential(), document_id);
  if (!chain) return std::unexpected(chain.error());
  auto& ancestors = chain->ancestors;
  // The result path starts at the root folder, so a chain that begins anywhere else could not be
  // turned into a path.
  if (ancestors.empty() || ancestors.front() != "root") return std::unexpected(DesktopSyncError::invalid_data());
  ancestors.push_back(document);

  std::filesystem::path result = connection.root_path;
  // Each step handles one parent and child pair. With root, A and the document in the chain there
  // are two steps, root to A and A to the document; the document itself is never listed as a
  // parent.
  for (std::size_t step = 0; step + 1 < ancestors.size(); ++step) {
    const std::string& parent = ancestors[step];
    const std::string& child = ancestors[step + 1];
    // Success does not prove that the folder was brought in step, since a busy or unlisted one is
    // skipped. That is why the name is looked up next and the folder listed directly when it is
    // still missing.
    if (auto r = reconcile_folder(shared, parent); !r) return std::unexpected(r.error());
    auto name = known_child_name(shared, parent, child);
    if (!name) return std::unexpected(name.error());
    if (*name) {
      result /= **name;
      continue;
    }
    auto fresh = list_folder(shared, parent, nullptr);
    if (!fresh) return std::unexpected(fresh.error());
    bool reconcile_root = false;
    {
      auto folders = lock_folders(shared);
      if (!folders) return std::unexpected(folders.error());
      FolderMap& map = **folders;
      auto entry = map.find(parent);
      if (entry == map.end()) return std::unexpected(DesktopSyncError::invalid_data());
      // Only noted here; the reconciliation runs after the scope holding the folders lock has
      // closed.
      if (parent == "root" && entry->second.listing && matter_check_needed(*entry->second.listing, *fresh)) {
        reconcile_root = true;
      } else {
        // The path is copied because the map is passed on and grows below; the parent is looked up
        // again before its listing is stored.
        const std::filesystem::path folder_path = entry->second.path;
        bool dropped = drop_unshowable(shared, map, parent, nullptr, *fresh);
        std::vector<std::string> left_out;
        for (const auto& [id, item] : fresh->items) {
          const auto local = folder_path / item.name;
          if (!root.stat(local)) {
            // A failed creation is forgiven if something now stands at that path. Otherwise only
            // an item that cannot be shown is skipped, and other errors end the call.
            if (auto c = create_placeholder(shared, folder_path, item); !c && !root.stat(local)) {
              if (!cannot_be_shown(c.error())) return std::unexpected(c.error());
              warn_not_shown(shared, parent, item, "its placeholder cannot be made: " + c.error().text());
              left_out.push_back(id);
              continue;
            }
          }
          // An item without a revision is entered as a folder with no listing yet, so the next
          // step can find it as a parent. Folders already known keep their entry.
          if (!item.revision && !map.contains(id)) map.emplace(id, SyncFolder{local, std::nullopt, {}});
        }
        // Erased after the loop, because erasing the current item inside it would invalidate the
        // iterator.
        for (const auto& id : left_out) fresh->items.erase(id);
        // A listing with entries taken out must not be saved under the checkpoint of the complete
        // one.
        if (dropped || !left_out.empty()) fresh->checkpoint.clear();
        if (auto still = map.find(parent); still != map.end()) still->second.listing.replace(std::move(*fresh));
        if (auto saved = save_catalogue(shared, map); !saved) return std::unexpected(saved.error());
      }
    }
    if (reconcile_root)
      if (auto r = reconcile_folder(shared, "root"); !r) return std::unexpected(r.error());
    name = known_child_name(shared, parent, child);
    if (!name) return std::unexpected(name.error());
    // Still nameless after a direct listing, for instance because the child was left out above, so
    // no path can be given.
    if (!*name) return std::unexpected(DesktopSyncError::invalid_data());
    result /= **name;
  }
  // Never hand back the place of another item's placeholder as this document's.
  if (auto identity = identity_at(root, result); identity && split_identity(*identity).node_id != document)
    return std::unexpected(other_items_placeholder());
  return result;
}

namespace {

// Names whose default handler runs or installs something rather than showing a document.
constexpr std::string_view kLaunchingExtensions[] = {
    "appimage", "bash", "bat", "cmd", "com", "command", "cpl", "csh", "deb", "desktop", "exe",
    "fish", "flatpak", "flatpakref", "flatpakrepo", "hta", "jar", "jnlp", "kdelnk", "ksh", "lnk", "msc",
    "msi", "msp", "pif", "pl", "ps1", "psm1", "py", "pyc", "pyw", "rb", "reg", "rpm", "run", "scr",
    "sh", "snap", "tcsh", "url", "vb", "vbe", "vbs", "ws", "wsf", "wsh", "zsh"};

constexpr std::size_t kHeadBytes = 4096;

// The first bytes of a file of the root, or none when they cannot be read.
std::optional<std::string> read_head(ProviderRoot root, const std::filesystem::path& path) {
  auto file = root.open(path, platform::OpenMode::Read);
  if (!file) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  auto got = read_up_to(std::span(head), *file);
  if (!got) return std::nullopt;
  // Cut to the bytes really read, so padding is not judged. An empty file gives an empty head,
  // which differs from the empty result of a failed read.
  head.resize(*got);
  return head;
}

}  // namespace

bool could_start_a_program(std::string_view name, bool executable, std::string_view head) {
  if (executable) return true;
  // Only the last extension counts, in any letter case: "report.pdf.EXE" is compared as "exe".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string ext = common::ascii_lower(name.substr(dot + 1));
    for (auto e : kLaunchingExtensions)
      if (ext == e) return true;
  }
  // Scripts, programs (ELF, PE) and launcher entries, whatever they are called.
  if (head.starts_with("#!") || head.starts_with("\x7f" "ELF") || head.starts_with("MZ")) return true;
  // Searched for anywhere in the head, since comments or blank lines may precede the group header
  // of a desktop entry.
  return head.find("[Desktop Entry]") != std::string_view::npos;
}

std::expected<void, DesktopSyncError> open_synced_item(SyncRootShared& shared, const std::filesystem::path& path) {
  ProviderRoot root = shared.root();
  if (!shared.environment().opener) return std::unexpected(DesktopSyncError::local_message("Could not open the synced item"));
  const std::string name = path.filename().string();
  bool reveal = false;
  if (auto info = root.stat(path); info) {
    if (info->kind == platform::EntryKind::File) {
      // Fetched before the head is read, so the judgement rests on real content; a failed fetch
      // opens nothing.
      if ((info->state & ps::kPlaceholder) && (info->state & ps::kPartial))
        if (auto h = root.hydrate(path); !h) return h;
      // What cannot be read cannot be judged: it is shown, not opened.
      auto head = read_head(root, path);
      reveal = !head || could_start_a_program(name, info->executable, *head);
    } else if (info->kind != platform::EntryKind::Directory) {
      reveal = true;  // a link or a device: its target is nobody's to vouch for
    }
  } else {
    reveal = could_start_a_program(name, false, {});
  }
  const auto target = reveal ? path.parent_path() : path;
  if (auto r = shared.environment().opener->open(target.string()); !r)
    return std::unexpected(DesktopSyncError::local_message(r.error()));
  return {};
}

}  // namespace quorvane::desktop_sync
