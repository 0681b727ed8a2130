// StoreSyncRoot: the provider's SyncRoot over a store, telling the store's watcher of each change.
#include "platform/sync_root/store_internal.hpp"

#include <unistd.h>

namespace quorvane::platform {

using namespace store_detail;

namespace {
// A provider's open file whose placeholder changes are told to the store's watcher.
class WatchedFile final : public SyncFile {
 public:
  WatchedFile(std::shared_ptr<SyncRootStore> store, std::string rel, std::unique_ptr<SyncFile> inner)
      : store_(std::move(store)), rel_(std::move(rel)), inner_(std::move(inner)) {}
  SyncResult<EntryInfo> info() override { return inner_->info(); }
  SyncResult<PlaceholderInfo> placeholder_info() override { return inner_->placeholder_info(); }
  SyncResult<std::size_t> read(std::span<std::byte> buffer) override { return inner_->read(buffer); }
  SyncResult<> rewind() override { return inner_->rewind(); }
  SyncResult<> update_placeholder(const PlaceholderUpdate& update) override {
    auto r = inner_->update_placeholder(update);
    store_->watch(rel_, update.dehydrate ? StoreWatcher::Change::Content : StoreWatcher::Change::Attributes);
    return r;
  }
  SyncResult<> convert_to_placeholder(std::string_view identity, bool mark_in_sync) override {
    auto r = inner_->convert_to_placeholder(identity, mark_in_sync);
    store_->watch(rel_, StoreWatcher::Change::Attributes);
    return r;
  }

 private:
  std::shared_ptr<SyncRootStore> store_;
  std::string rel_;
  std::unique_ptr<SyncFile> inner_;
};
}  // namespace

#define QV_REL(var, path)                          \
  auto var##_r = store_->relative(path);           \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  const std::string& var = *var##_r

SyncResult<EntryInfo> StoreSyncRoot::stat(const std::filesystem::path& path, bool follow) {
  QV_REL(rel, path);
  return store_->stat(rel, follow);
}
SyncResult<std::vector<std::string>> StoreSyncRoot::list(const std::filesystem::path& folder) {
  QV_REL(rel, folder);
  return store_->list(rel);
}
// The provider's changes are told to the store's watcher (a cache of what the store shows).
// Changes made by other programs pass through the file system that caches them, which
// keeps track of them itself.
using Change = StoreWatcher::Change;
SyncResult<> StoreSyncRoot::populate(const std::filesystem::path& folder) {
  QV_REL(rel, folder);
  auto r = store_->populate(rel, CallerInfo{::getpid()});
  store_->watch(rel, Change::Attributes);
  return r;
}
SyncResult<std::unique_ptr<SyncFile>> StoreSyncRoot::open(const std::filesystem::path& path, OpenMode mode) {
  QV_REL(rel, path);
  auto file = store_->open_file(rel, mode);
  if (!file) return file;
  // Changes through the handle are told under the name it was opened by.
  return std::unique_ptr<SyncFile>(new WatchedFile(store_, rel, std::move(*file)));
}
SyncResult<std::vector<SyncResult<>>> StoreSyncRoot::create_placeholders(const std::filesystem::path& parent,
                                                                         std::span<const PlaceholderSpec> specs) {
  QV_REL(rel, parent);
  auto r = store_->create_placeholders(rel, specs);
  // A name may have been free a moment ago: the folder changed, and so did the names.
  if (r) {
    store_->watch(rel, Change::Attributes);
    for (std::size_t i = 0; i < specs.size() && i < r->size(); ++i)
      if ((*r)[i]) store_->watch(rel.empty() ? specs[i].name : rel + "/" + specs[i].name, Change::Removed);
  }
  return r;
}
SyncResult<> StoreSyncRoot::hydrate(const std::filesystem::path& path) {
  QV_REL(rel, path);
  auto r = store_->hydrate(rel);
  store_->watch(rel, Change::Attributes);
  return r;
}
SyncResult<> StoreSyncRoot::remove_file(const std::filesystem::path& path) {
  QV_REL(rel, path);
  auto r = store_->remove_file(rel);
  if (r) store_->watch(rel, Change::Removed);
  return r;
}
SyncResult<> StoreSyncRoot::remove_dir(const std::filesystem::path& path) {
  QV_REL(rel, path);
  auto r = store_->remove_dir(rel);
  if (r) store_->watch(rel, Change::Removed);
  return r;
}
SyncResult<> StoreSyncRoot::set_readonly(const std::filesystem::path& path, bool readonly) {
  QV_REL(rel, path);
  auto r = store_->set_readonly(rel, readonly);
  if (r) store_->watch(rel, Change::Attributes);
  return r;
}
SyncResult<> StoreSyncRoot::move(const std::filesystem::path& from, const std::filesystem::path& to, MoveMode mode) {
  QV_REL(a, from);
  QV_REL(b, to);
  auto r = store_->move(a, b, mode);
  if (r) {
    store_->watch(b, Change::Removed);  // whatever stood there, and the name itself
    store_->watch(a, Change::Removed);
  }
  return r;
}
std::optional<std::uint64_t> StoreSyncRoot::file_id(const std::filesystem::path& path) {
  auto rel = store_->relative(path);
  if (!rel) return std::nullopt;
  return store_->file_id(*rel);
}
SyncResult<> StoreSyncRoot::publish_file(const std::filesystem::path& path, std::string_view content) {
  QV_REL(rel, path);
  auto r = store_->publish_file(rel, content);
  if (r) store_->watch(rel, Change::Removed);  // a new file under the name
  return r;
}
SyncResult<WriteActivity> StoreSyncRoot::write_activity(const std::filesystem::path& path) {
  QV_REL(rel, path);
  return store_->write_activity(rel);
}
#undef QV_REL

}  // namespace quorvane::platform
