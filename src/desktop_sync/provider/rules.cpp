/*
 * Decides by text and error code alone how ids, placeholder identities, names, paths and failures
 * are to be read. The id functions build on each other: node ids are compared by kind and then by
 * UUID, and listing lookups use that comparison. placeholder_identity and split_identity are a
 * pair and must agree on the separator. Nothing here keeps state between calls.
 */
#include "desktop_sync/provider/rules.hpp"

#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/provider/writing/side_files.hpp"

#include <cerrno>

namespace quorvane::desktop_sync {
namespace {

bool has_prefix(std::string_view id, std::string_view prefix) { return id.size() >= prefix.size() && id.starts_with(prefix); }

constexpr std::string_view kMatterPrefix = "matter:";

}  // namespace

// Equal text matches even when it is no UUID; differing texts match only if both parse to the same
// value.
bool same_uuid_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto x = common::parse_uuid(a);
  auto y = common::parse_uuid(b);
  return x && y && *x == *y;
}

// The kind before the first colon must match exactly, so "case:" and "folder:" ids with one UUID
// differ. Without a colon in both, only identical text matches.
bool same_node_id(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto ca = a.find(':'), cb = b.find(':');
  if (ca == std::string_view::npos || cb == std::string_view::npos || a.substr(0, ca) != b.substr(0, cb)) return false;
  return same_uuid_text(a.substr(ca + 1), b.substr(cb + 1));
}

// Tries the exact key first and scans the whole listing only if that fails, for an id written in
// another UUID form. The pointer leads into the listing and is valid only while that item stays
// there.
const Item* listed_item(const Listing& listing, std::string_view id) {
  if (auto it = listing.items.find(std::string(id)); it != listing.items.end()) return &it->second;
  for (const auto& [key, item] : listing.items)
    if (same_node_id(key, id)) return &item;
  return nullptr;
}

std::string document_node_id(std::string_view document_id) { return std::string(kDocumentPrefix) + std::string(document_id); }

// The result is a view into node_id's own text, so it must not outlive it. A bare "document:"
// gives an empty view, not none.
std::optional<std::string_view> document_id_of(std::string_view node_id) {
  if (!node_id.starts_with(kDocumentPrefix)) return std::nullopt;
  return node_id.substr(kDocumentPrefix.size());
}

std::optional<common::Uuid> document_uuid_of(std::string_view node_id) {
  auto document = document_id_of(node_id);
  if (!document) return std::nullopt;
  auto uuid = common::parse_uuid(*document);
  if (!uuid) return std::nullopt;
  return *uuid;
}

bool is_writable_kind(std::string_view id) {
  return has_prefix(id, "case:") || has_prefix(id, "folder:") || has_prefix(id, kDocumentPrefix);
}

// An id "document:7" with revision "3" becomes "document:7|3". The id itself must hold no "|",
// since split_identity cuts at the first one.
std::string placeholder_identity(const Item& item) {
  if (!item.revision) return item.id;
  return item.id + "|" + *item.revision;
}

// "document:7|a|b" gives the node id "document:7" and the revision "a|b". A trailing bar gives an
// empty revision, which is still distinct from having none.
IdentityParts split_identity(std::string_view identity) {
  if (identity.empty()) return {"root", std::nullopt};
  if (!common::utf8_valid(identity)) return {};
  auto bar = identity.find('|');
  if (bar == std::string_view::npos) return {std::string(identity), std::nullopt};
  return {std::string(identity.substr(0, bar)), std::string(identity.substr(bar + 1))};
}

bool is_matter_id(std::string_view id) { return has_prefix(id, kMatterPrefix); }

bool is_matter_folder(const Item& item) { return item.parent == "root" && !item.revision && is_matter_id(item.id); }

// A name that is not valid UTF-8 is never taken for a side file.
bool is_temp_or_backup_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  return common::utf8_valid(name) && is_side_file_name(name);
}

bool listing_has_name(const Listing& listing, std::string_view name) {
  const std::string wanted = common::lower_unicode(name);
  for (const auto& [id, item] : listing.items)
    if (common::lower_unicode(item.name) == wanted) return true;
  return false;
}

std::filesystem::path normalize_local_path(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  // "/a/./b/" first becomes "/a/b/", whose last component is empty, and then "/a/b". The root "/"
  // has no relative part and stays as it is.
  if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

bool same_local_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return normalize_local_path(a) == normalize_local_path(b);
}

std::expected<std::filesystem::path, DesktopSyncError> resolve_callback_path(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::unexpected(DesktopSyncError::invalid_data());
  // Checked before normalizing, which would resolve such parts: "/a/../b" is refused here rather
  // than turned into "/b".
  for (const auto& part : path.relative_path())
    if (part == "." || part == "..") return std::unexpected(DesktopSyncError::invalid_data());
  return normalize_local_path(path);
}

// "/a/b/c" below "/a" gives "b/c", while "/ab" is not below "/a". Equal paths give an empty path,
// not none. The base must have no trailing separator, because that adds an empty last component
// which nothing below it matches.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

// Goes by the errno value alone, so an error that carries no system code is never a disk fault.
bool is_disk_fault(const DesktopSyncError& error) {
  const auto* cause = error.io_error();
  if (!cause || !cause->os_code()) return false;
  switch (*cause->os_code()) {
    case ENOSPC: case EDQUOT: case EROFS: case EIO: case EACCES: case EPERM: case EFBIG: case EMFILE: case ENFILE:
      return true;
    default:
      return false;
  }
}

bool cannot_be_shown(const DesktopSyncError& error) {
  const auto* cause = error.io_error();
  if (!cause || !cause->os_code()) return false;
  const int code = *cause->os_code();
  // EFBIG is also in is_disk_fault's list, so the two classes overlap and the order in which a
  // caller asks matters.
  return code == ENAMETOOLONG || code == EFBIG || code == EINVAL || code == EILSEQ || code == EOVERFLOW;
}

DesktopSyncError other_items_placeholder() {
  return DesktopSyncError::local_provider(
      common::IoError::custom(common::IoError::Kind::AlreadyExists, std::string(kOtherItemsPlaceholder)));
}

}  // namespace quorvane::desktop_sync
