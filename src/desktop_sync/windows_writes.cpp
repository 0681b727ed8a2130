#include "desktop_sync/windows_writes.hpp"

#include "common/utf8.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "common/fd.hpp"
#include "desktop_sync/api.hpp"
#include "desktop_sync/api_upload.hpp"
#include "desktop_sync/side_files.hpp"
#include "desktop_sync/windows_metadata.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>
#include <thread>

namespace app_lib::desktop_sync {
namespace {

using common::Json;

auto log() { return common::logger("app_lib::desktop_sync::windows::writes"); }

DesktopSyncError local_errno(int code) { return DesktopSyncError::local_os(code); }

std::optional<common::Uuid> uuid_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  auto u = common::parse_uuid(v.get<std::string>());
  if (!u) return std::nullopt;
  return *u;
}

// Reads a whole record, refusing one larger than a record can be. nullopt: no longer there.
std::expected<std::optional<std::string>, int> read_record(int dir_fd, const char* name) {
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
    if (out.size() > kMaxJobRecordBytes) break;
  }
  return std::optional<std::string>(std::move(out));
}

// Reads exactly buffer.size() bytes; a file that ends first is an error.
std::expected<void, DesktopSyncError> read_exact_fd(int fd, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(local_errno(errno));
    }
    if (n == 0)
      return std::unexpected(DesktopSyncError::local_provider(
          common::IoError::custom(common::IoError::Kind::UnexpectedEof, "failed to fill whole buffer")));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, DesktopSyncError> read_exact_file(platform::SyncFile& file, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = file.read(std::as_writable_bytes(buffer.subspan(done)));
    if (!n) return std::unexpected(sync_root_error(n.error()));
    if (*n == 0)
      return std::unexpected(DesktopSyncError::local_provider(
          common::IoError::custom(common::IoError::Kind::UnexpectedEof, "failed to fill whole buffer")));
    done += *n;
  }
  return {};
}

}  // namespace

std::expected<std::string, DesktopSyncError> serialize_job(const Job& job) {
  const std::string path = job.path.string();
  if (!common::utf8_valid(path)) return std::unexpected(DesktopSyncError::invalid_data());
  Json j = Json::object();
  j["operation"] = job.operation.to_string();
  j["path"] = path;
  j["parent"] = job.parent;
  // The journal form of the target (members in declared order), shared with the records.
  j["target"] = Json::parse(serialize_write_target_text(job.target));
  j["stamp"] = stamp_to_json(job.stamp);
  j["directory"] = job.directory;
  j["blocked"] = job.blocked;
  j["case_id"] = job.case_id ? Json(job.case_id->to_string()) : Json(nullptr);
  j["committed"] = job.committed ? write_result_to_json(*job.committed) : Json(nullptr);
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::unexpected(DesktopSyncError::invalid_data());
  }
}

std::optional<Job> parse_job(std::string_view text) {
  common::JsonLimits limits;
  limits.max_bytes = kMaxJobRecordBytes;
  limits.max_depth = 8;
  auto tree = common::parse_json(text, limits);
  if (!tree || !tree->is_object()) return std::nullopt;
  Job job;
  bool operation = false, path = false, parent = false, target = false, stamp = false, directory = false;
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (key == "operation") {
      auto u = uuid_text(v);
      if (!u) return std::nullopt;
      job.operation = *u;
      operation = true;
    } else if (key == "path") {
      if (!v.is_string()) return std::nullopt;
      job.path = v.get<std::string>();
      path = true;
    } else if (key == "parent") {
      if (!v.is_string()) return std::nullopt;
      job.parent = v.get<std::string>();
      parent = true;
    } else if (key == "target") {
      auto t = deserialize_write_target(v);
      if (!t) return std::nullopt;
      job.target = std::move(*t);
      target = true;
    } else if (key == "stamp") {
      auto s = deserialize_stamp(v);
      if (!s) return std::nullopt;
      job.stamp = *s;
      stamp = true;
    } else if (key == "directory") {
      if (!v.is_boolean()) return std::nullopt;
      job.directory = v.get<bool>();
      directory = true;
    } else if (key == "blocked") {
      if (!v.is_boolean()) return std::nullopt;
      job.blocked = v.get<bool>();
    } else if (key == "case_id") {
      if (v.is_null()) {
        job.case_id.reset();
      } else {
        auto u = uuid_text(v);
        if (!u) return std::nullopt;
        job.case_id = *u;
      }
    } else if (key == "committed") {
      if (v.is_null()) {
        job.committed.reset();
      } else {
        auto r = deserialize_write_result(v);
        if (!r) return std::nullopt;
        job.committed = *r;
      }
    }
  }
  if (!operation || !path || !parent || !target || !stamp || !directory) return std::nullopt;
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
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::expected<void, DesktopSyncError> write_job(const std::filesystem::path& record, const Job& job) {
  auto bytes = serialize_job(job);
  if (!bytes) return std::unexpected(bytes.error());
  // The record is committed only once its folder is on disk too.
  return common::durable_step_after(replace_file(record, *bytes, true), "journal record written");
}

std::expected<std::vector<std::pair<std::filesystem::path, Job>>, DesktopSyncError> scan_journal(
    const std::filesystem::path& folder) {
  common::UniqueFd dir_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::unexpected(local_errno(errno));
  common::UniqueFd list_fd(::dup(dir_fd.get()));
  if (!list_fd) return std::unexpected(local_errno(errno));
  DIR* d = ::fdopendir(list_fd.get());
  if (!d) return std::unexpected(local_errno(errno));
  (void)list_fd.release();
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  std::vector<std::pair<std::filesystem::path, Job>> out;
  for (;;) {
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return std::unexpected(local_errno(errno));
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = ent->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if (type == DT_DIR || type == DT_LNK) continue;
    auto ext = file_extension(name);
    if (!ext || (*ext != "json" && *ext != "recovery")) continue;
    auto text = read_record(dir_fd.get(), name.c_str());
    if (!text) return std::unexpected(local_errno(text.error()));
    if (!*text) continue;
    auto job = (*text)->size() > kMaxJobRecordBytes ? std::nullopt : parse_job(**text);
    if (!job) {
      log()->warn("Desktop write journal record could not be decoded");
      continue;
    }
    out.emplace_back(folder / name, std::move(*job));
  }
  return out;
}

std::expected<bool, DesktopSyncError> relocate_job(Job& job, SyncRootShared& shared) {
  auto folders = shared.synced_folders.lock();
  if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
  std::string parent_id, name;
  if (const auto* r = job.target.as_replace()) {
    const std::string key = "document:" + r->document_id;
    bool found = false;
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
  if (path == job.path && parent_id == job.parent) return false;
  job.parent = std::move(parent_id);
  job.path = std::move(path);
  return true;
}

bool listing_has_name(const Listing& listing, std::string_view name) {
  const std::string wanted = common::lower_unicode(name);
  for (const auto& [id, item] : listing.items)
    if (common::lower_unicode(item.name) == wanted) return true;
  return false;
}

std::expected<std::unique_ptr<platform::SyncFile>, DesktopSyncError> ensure_edit_preserved(
    SyncRootShared& shared, const std::filesystem::path& local, std::string_view item_id) {
  constexpr std::string_view kPrefix = "document:";
  if (!item_id.starts_with(kPrefix)) return std::unexpected(DesktopSyncError::invalid_data());
  const std::string_view document = item_id.substr(kPrefix.size());
  if (!shared.root) return std::unexpected(DesktopSyncError::invalid_data());
  auto file = shared.root->open(local, platform::OpenMode::ReadDenyWriters);
  if (!file) return std::unexpected(sync_root_error(file.error()));
  auto info = (*file)->info();
  if (!info) return std::unexpected(sync_root_error(info.error()));
  const Stamp local_stamp{info->created, info->updated, info->size};
  auto records = scan_journal(shared.recovery_dir);
  if (!records) return std::unexpected(records.error());
  std::vector<char> a(65536), b(65536);
  for (const auto& [record, job] : *records) {
    const auto* replace = job.target.as_replace();
    if (!replace || !same_uuid_text(replace->document_id, document) || job.stamp != local_stamp || job.directory)
      continue;
    common::UniqueFd copy(::open(content_copy_path(record).c_str(), O_RDONLY | O_CLOEXEC));
    if (!copy) continue;
    struct stat st {};
    if (::fstat(copy.get(), &st) != 0) return std::unexpected(local_errno(errno));
    if (static_cast<std::uint64_t>(st.st_size) != info->size) continue;
    if (auto r = (*file)->rewind(); !r) return std::unexpected(sync_root_error(r.error()));
    bool same = true;
    for (std::uint64_t left = info->size; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, a.size()));
      if (auto r = read_exact_file(**file, std::span(a.data(), n)); !r) return std::unexpected(r.error());
      if (auto r = read_exact_fd(copy.get(), std::span(b.data(), n)); !r) return std::unexpected(r.error());
      if (std::memcmp(a.data(), b.data(), n) != 0) {
        same = false;
        break;
      }
      left -= n;
    }
    if (same) return std::move(*file);
  }
  return std::unexpected(DesktopSyncError::local_message(std::string(kEditNotPreserved)));
}

// ---- the change queue and the writer's lifetime ----------------------------------------------------

void ChangeQueue::push(platform::ChangeNotice notice) {
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    if (notices_.size() >= kChangeQueueCapacity) {
      lost_ = true;
      return;
    }
    notices_.push_back(std::move(notice));
  }
  cv_.notify_one();
}

ChangeQueue::Pop ChangeQueue::pop_until(std::chrono::steady_clock::time_point deadline, platform::ChangeNotice& out) {
  std::unique_lock l(mu_);
  if (!cv_.wait_until(l, deadline, [&] { return closed_ || lost_ || !notices_.empty(); })) return Pop::TimedOut;
  if (closed_) return Pop::Closed;
  if (!notices_.empty()) {
    out = std::move(notices_.front());
    notices_.pop_front();
    return Pop::Notice;
  }
  lost_ = false;
  return Pop::Lost;
}

void ChangeQueue::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    notices_.clear();
  }
  cv_.notify_all();
}

void WriterLifetime::started() {
  std::lock_guard l(mu_);
  running_ = true;
}

void WriterLifetime::ended() {
  {
    std::lock_guard l(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool WriterLifetime::wait_ended(std::chrono::milliseconds bound) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, bound, [&] { return !running_; });
}

void on_changed_path(SyncRootShared& shared, const platform::ChangeNotice& notice) {
  if (shared.is_active.load()) shared.changes.push(notice);
}

// ---- rules --------------------------------------------------------------------------------------

std::chrono::milliseconds retry_delay(std::uint32_t previous, std::chrono::milliseconds unit) {
  return unit * (2 << std::min<std::uint32_t>(previous, 5));
}

bool blocks_job(const DesktopSyncError& error) {
  if (error.kind() != DesktopSyncError::Kind::ServiceStatus) return false;
  const auto status = error.status();
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

namespace {

namespace ps = platform::placeholder_state;
using Clock = std::chrono::steady_clock;

void log_deferred(SyncRootShared& shared, std::string_view what, const DesktopSyncError& error) {
  desktop_sync::log_deferred(shared, *log(), what, error);
}

Stamp stamp_of(const platform::EntryInfo& info) { return Stamp{info.created, info.updated, info.size}; }

bool retryable_move_error(const DesktopSyncError& e) {
  if (e.kind() == DesktopSyncError::Kind::Unreachable) return true;
  return e.kind() == DesktopSyncError::Kind::ServiceStatus && (e.status() == 429 || (e.status() >= 500 && e.status() <= 599));
}

DesktopSyncError custom_local(common::IoError::Kind kind, std::string_view text) {
  return DesktopSyncError::local_provider(common::IoError::custom(kind, std::string(text)));
}

DesktopSyncError end_of_stream() {
  return custom_local(common::IoError::Kind::UnexpectedEof, "failed to fill whole buffer");
}

bool exists_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads exactly out.size() bytes of a download; one that ends first is an error.
std::expected<void, DesktopSyncError> read_exact_download(DownloadStream& body, std::span<char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    auto n = body.read(out.subspan(done));
    if (!n) return std::unexpected(DesktopSyncError::local_provider(n.error()));
    if (*n == 0) return std::unexpected(end_of_stream());
    done += *n;
  }
  return {};
}

// Whether the content copy holds exactly the document's base revision, so that nothing
// needs writing. Only asked when the catalogue lists the base revision with the same size.
std::expected<bool, DesktopSyncError> unchanged_content(SyncRootShared& shared, const Job& job,
                                                        const WriteTarget::Replace& replace,
                                                        const std::filesystem::path& copy) {
  const std::string node = "document:" + replace.document_id;
  bool listed = false;
  {
    auto folders = shared.synced_folders.lock();
    if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
    for (const auto& [id, folder] : **folders) {
      if (!folder.listing) continue;
      const Item* item = listed_item(*folder.listing, node);
      if (item && item->revision == replace.base_revision && item->size && *item->size >= 0 &&
          static_cast<std::uint64_t>(*item->size) == job.stamp.size) {
        listed = true;
        break;
      }
    }
  }
  if (!listed) return false;
  auto body = download_item(shared.service_client, shared.connected_session.credential, node, replace.base_revision);
  if (!body) return std::unexpected(body.error());
  common::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(local_errno(errno));
  std::vector<char> a(65536), b(65536);
  for (std::uint64_t left = job.stamp.size; left > 0;) {
    if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, a.size()));
    if (auto r = read_exact_download(*body, std::span(a.data(), n)); !r) return std::unexpected(r.error());
    if (auto r = read_exact_fd(fd.get(), std::span(b.data(), n)); !r) return std::unexpected(r.error());
    if (std::memcmp(a.data(), b.data(), n) != 0) return false;
    left -= n;
  }
  char one = 0;
  auto more = body->read(std::span(&one, 1));
  if (!more) return std::unexpected(DesktopSyncError::local_provider(more.error()));
  if (*more > 0) return false;
  for (;;) {
    ssize_t n = ::read(fd.get(), &one, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(local_errno(errno));
    return n == 0;
  }
}

bool is_document_uuid(std::string_view node) {
  return node.starts_with("document:") && common::parse_uuid(node.substr(9)).has_value();
}

}  // namespace

// ---- write-back of one record ----------------------------------------------------------------------

std::expected<void, DesktopSyncError> update_written_item(SyncRootShared& shared, const Job& job, const Item& item,
                                                          const std::optional<Listing>& children) {
  platform::SyncRoot& root = *shared.root;
  auto moves = shared.pending_moves.lock();
  if (!moves) return std::unexpected(DesktopSyncError::invalid_data());
  // A move being settled may change where the item belongs.
  if (!(*moves)->empty()) return std::unexpected(custom_local(common::IoError::Kind::WouldBlock, kMovePending));
  auto folders = shared.synced_folders.lock();
  if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  FolderMap& map = **folders;
  auto parent = map.find(job.parent);
  if (parent == map.end()) return std::unexpected(DesktopSyncError::invalid_data());
  const auto projected = parent->second.path / item.name;

  auto info = root.stat(job.path);
  if (!info) {
    if (info.error().code != ENOENT) return std::unexpected(sync_root_error(info.error()));
    info = root.stat(projected);
    if (!info) return std::unexpected(sync_root_error(info.error()));
  } else if (!same_local_path(job.path, projected)) {
    auto occupied = [] { return custom_local(common::IoError::Kind::AlreadyExists, kProjectedPathOccupied); };
    if (auto there = root.stat(projected, true); there || there.error().code != ENOENT)
      return std::unexpected(occupied());
    // Never over anything: an entry that appeared meanwhile stays.
    if (auto m = root.move(job.path, projected, platform::MoveMode::NoReplace); !m)
      return std::unexpected(m.error().code == EEXIST ? occupied() : sync_root_error(m.error()));
    info = root.stat(projected);
    if (!info) return std::unexpected(sync_root_error(info.error()));
  }
  const bool unchanged = job.directory || stamp_of(*info) == job.stamp;
  // A link or anything else that is neither a file nor a folder is not ours to convert.
  if (!(info->state & ps::kPlaceholder) && info->kind != platform::EntryKind::File &&
      info->kind != platform::EntryKind::Directory)
    return std::unexpected(DesktopSyncError::invalid_data());
  if (auto c = convert_to_placeholder(shared, projected, item, info->state, unchanged); !c) return c;
  common::durable_step("placeholder converted");

  if (!parent->second.listing) return std::unexpected(DesktopSyncError::invalid_data());
  auto& items = parent->second.listing->items;
  if (auto it = items.find(item.id); it == items.end() || !item_eq(it->second, item)) {
    items.insert_or_assign(item.id, item);
    parent->second.listing->checkpoint.clear();
  }
  if (children && !map.contains(item.id)) map.emplace(item.id, SyncFolder{projected, *children, {}});
  return common::durable_step_after(save_catalogue(shared, map), "catalogue saved");
}

std::expected<void, DesktopSyncError> apply_journal_job(SyncRootShared& shared, const std::filesystem::path& root,
                                                        const std::filesystem::path& record, Job& job) {
  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  const auto copy = content_copy_path(record);
  const auto& credential = shared.connected_session.credential;
  enum class Kind { Written, Folder, Unchanged } kind = Kind::Written;
  std::string node;
  std::optional<std::string> revision;
  bool write_now = false;

  // Confirmed earlier while its record could not say so: it is not sent again; the record
  // is told once the disk lets it.
  if (!job.committed)
    if (auto known = shared.confirmed.find(job.operation)) {
      job.committed = *known;
      if (write_job(record, job)) shared.confirmed.forget(job.operation);
    }
  if (job.committed) {
    node = "document:" + job.committed->document_id.to_string();
    revision = job.committed->version_id.to_string();
  } else if (job.directory) {
    const auto* create = job.target.as_create();
    if (!create) return std::unexpected(DesktopSyncError::invalid_data());
    auto folder = post_folder(shared.service_client, credential, job.operation, create->parent, create->name);
    if (!folder) return std::unexpected(folder.error());
    node = "folder:" + folder->id.to_string();
    kind = Kind::Folder;
  } else if (const auto* replace = job.target.as_replace()) {
    auto same = unchanged_content(shared, job, *replace, copy);
    if (!same) return std::unexpected(same.error());
    node = "document:" + replace->document_id;
    if (*same) {
      revision = replace->base_revision;
      kind = Kind::Unchanged;
    } else {
      write_now = true;
    }
  } else {
    write_now = true;
  }

  if (write_now) {
    auto written = upload_write_connected(shared.service_client, credential, job.operation, job.target,
                                          job.stamp.size, copy, shared.is_active);
    if (!written) return std::unexpected(written.error());
    if (job.target.as_create()) node = "document:" + written->document_id.to_string();
    revision = written->version_id.to_string();
    // Recorded before anything else: from now on the file is never written a second time.
    auto version = common::parse_uuid(*revision);
    if (!is_document_uuid(node) || !version) return std::unexpected(DesktopSyncError::invalid_data());
    job.committed = WriteResult{*common::parse_uuid(node.substr(9)), *version};
    // A record that cannot be rewritten now (a full or read-only disk) does not make the
    // write happen twice: the connection remembers it, and the placeholder stage goes on.
    if (auto w = write_job(record, job); !w) {
      shared.confirmed.remember(job.operation, *job.committed);
      log_deferred(shared, "Desktop queued write: ", w.error());
    }
  }

  const bool inside = path_below(job.path, root).has_value();
  if (auto moved = relocate_job(job, shared); !moved) return std::unexpected(moved.error());
  if (inside && path_below(job.path, root)) {
    auto listing = list_folder(shared, job.parent, nullptr);
    if (!listing) return std::unexpected(listing.error());
    const Item* listed = listed_item(*listing, node);
    if (!listed) {
      if (kind != Kind::Written) return std::unexpected(DesktopSyncError::service_status(404));
      // A new document the listing does not show yet keeps its committed record until it
      // does: finishing now would leave a plain file that the next scan sends as a second
      // new document.
      if (job.target.as_create()) return std::unexpected(custom_local(common::IoError::Kind::WouldBlock, kNotListedYet));
    } else {
      Item item = *listed;
      if (kind == Kind::Unchanged && item.revision != revision)
        return std::unexpected(DesktopSyncError::service_status(409));
      std::optional<Listing> children;
      if (kind == Kind::Folder) {
        auto inner = list_folder(shared, item.id, nullptr);
        if (!inner) return std::unexpected(inner.error());
        children = std::move(*inner);
      } else {
        if (job.stamp.size > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(DesktopSyncError::invalid_data());
        item.revision = revision;
        item.size = static_cast<std::int64_t>(job.stamp.size);
      }
      if (auto u = update_written_item(shared, job, item, children); !u) {
        const auto* cause = u.error().io_error();
        const bool gone = cause && cause->kind() == common::IoError::Kind::NotFound;
        if (!gone || kind == Kind::Unchanged) return u;
      }
    }
  }

  if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
  if (::unlink(record.c_str()) != 0) return std::unexpected(local_errno(errno));
  shared.confirmed.forget(job.operation);
  if (!job.directory) (void)::unlink(copy.c_str());
  (void)common::sync_folder(record.parent_path());
  common::durable_step("journal record removed");
  return {};
}

void run_journal_job(RetryMap& retries, SyncRootShared& shared, const std::filesystem::path& root,
                     const std::filesystem::path& record, Job& job) {
  const std::string key = job.operation.to_string();
  auto it = retries.find(key);
  if (it != retries.end() && Clock::now() < it->second.next_attempt) return;
  const std::uint32_t previous = it != retries.end() ? it->second.attempts : 0;
  auto attempt = apply_journal_job(shared, root, record, job);
  if (attempt) {
    retries.erase(key);
    return;
  }
  const auto unit = shared.environment.write_timings.retry_unit;
  auto wait = [&] {
    retries[key] = RetryEntry{previous == UINT32_MAX ? previous : previous + 1, Clock::now() + retry_delay(previous, unit)};
  };
  if (blocks_job(attempt.error())) {
    job.blocked = true;
    if (write_job(record, job)) {
      retries.erase(key);
    } else {
      // Not marked: it is offered again, but after a wait, not at every pass.
      job.blocked = false;
      wait();
    }
  } else {
    wait();
  }
  log_deferred(shared, "Desktop queued write: ", attempt.error());
}

// ---- local change processing ------------------------------------------------------------------------

namespace {

using JournalIndex = std::map<std::filesystem::path, std::pair<std::filesystem::path, Job>>;

// The error of one entry, and whether it ends the whole pass.
struct EntryFailure {
  DesktopSyncError error;
  bool ends_pass = false;
};
using EntryResult = std::expected<void, EntryFailure>;
std::unexpected<EntryFailure> entry_error(DesktopSyncError e) { return std::unexpected(EntryFailure{std::move(e), false}); }

std::optional<common::Uuid> uuid_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto u = common::parse_uuid(*text);
  if (!u) return std::nullopt;
  return *u;
}

struct ScanContext {
  WriterState& state;
  SyncRootShared& shared;
  const std::filesystem::path& root;
  const JournalIndex& index;
  const RenameCandidates& renames;
  std::set<std::filesystem::path>& seen;
  // The last entry ended in a state that only another program's change (a notice) can
  // move: an in-sync placeholder, a placeholder folder, a link or the like.
  bool entry_stable = false;
};

// Moves a blocked record aside once its file was changed again: the new state of the file
// starts afresh, the refused edit stays a recovery.
EntryResult set_blocked_aside(ScanContext& c, const std::filesystem::path& record) {
  auto lock = c.shared.write_lock.lock();
  if (!lock) return std::unexpected(EntryFailure{DesktopSyncError::invalid_data(), true});
  auto text = common::read_file(record);
  if (!text) return {};
  auto job = parse_job(*text);
  if (!job || !job->blocked) return {};
  auto aside = record;
  aside.replace_extension("recovery");
  if (::rename(record.c_str(), aside.c_str()) != 0) return entry_error(local_errno(errno));
  (void)common::sync_folder(record.parent_path());
  return {};
}

// Copies the file's bytes beside a new record and runs it. Skips (success) when the file
// changes before or while it is copied: a later pass takes it once it is still.
EntryResult journal_file(ScanContext& c, const std::filesystem::path& path, Job job,
                         const std::pair<std::filesystem::path, Job>* superseded) {
  platform::SyncRoot& root = *c.shared.root;
  const auto record = c.state.journal_dir / (job.operation.to_string() + ".json");
  auto file = root.open(path, platform::OpenMode::Read);
  if (!file) return entry_error(sync_root_error(file.error()));
  auto before = (*file)->info();
  if (!before) return entry_error(sync_root_error(before.error()));
  if (stamp_of(*before) != job.stamp) return {};

  auto temp = common::create_temp_file(c.state.journal_dir);
  if (!temp) {
    if (temp.error() == EEXIST)
      return entry_error(DesktopSyncError::local_message(std::string(common::kTooManyTemporaryFiles)));
    return entry_error(local_errno(temp.error()));
  }
  auto& [fd, tmp] = *temp;
  auto undo = [&](DesktopSyncError e) -> EntryResult {
    fd.reset();
    ::unlink(tmp.c_str());
    return entry_error(std::move(e));
  };
  std::vector<char> buffer(65536);
  std::uint64_t copied = 0;
  for (;;) {
    auto n = (*file)->read(std::as_writable_bytes(std::span(buffer)));
    if (!n) return undo(sync_root_error(n.error()));
    if (*n == 0) break;
    if (auto w = common::write_all(fd.get(), std::string_view(buffer.data(), *n)); !w) return undo(local_errno(w.error()));
    copied += *n;
  }
  if (::fsync(fd.get()) != 0) return undo(local_errno(errno));
  // Changed while it was copied: the copy may be torn. Nothing is journaled now.
  auto after = (*file)->info();
  if (!after) return undo(sync_root_error(after.error()));
  if (stamp_of(*after) != job.stamp || copied != job.stamp.size) {
    fd.reset();
    ::unlink(tmp.c_str());
    return {};
  }
  file->reset();
  if (auto w = write_job(record, job); !w) return undo(w.error());
  if (::rename(tmp.c_str(), content_copy_path(record).c_str()) != 0) {
    const int e = errno;
    ::unlink(record.c_str());
    return undo(local_errno(e));
  }
  fd.reset();
  // The new record carries the document on from the confirmed write, which is thereby
  // done with: it goes only once the new one is whole on disk.
  if (superseded && ::unlink(superseded->first.c_str()) == 0) {
    (void)::unlink(content_copy_path(superseded->first).c_str());
    c.state.retries.erase(superseded->second.operation.to_string());
    c.shared.confirmed.forget(superseded->second.operation);
  }
  (void)common::sync_folder(c.state.journal_dir);
  common::durable_step("journal folder flushed");
  run_journal_job(c.state.retries, c.shared, c.root, record, job);
  return {};
}

EntryResult scan_entry(ScanContext& c, const std::string& folder_id, const SyncFolder& folder, const std::string& name) {
  platform::SyncRoot& root = *c.shared.root;
  const auto path = folder.path / name;
  c.seen.insert(path);
  c.entry_stable = false;
  if (c.renames.contains(path)) return {};  // the new name of a rename still to be written back

  // A write the service confirmed whose placeholder waits (a program keeps the file open,
  // and turning it back into a placeholder needs it to itself): a later edit is sent on
  // top of it at once rather than held up until the file is closed.
  const std::pair<std::filesystem::path, Job>* superseded = nullptr;
  std::optional<WriteResult> confirmed;
  if (auto rec = c.index.find(path); rec != c.index.end()) {
    const auto& [record, job] = rec->second;
    if (!job.blocked) {
      confirmed = job.committed ? job.committed : c.shared.confirmed.find(job.operation);
      if (!confirmed || job.directory) return {};  // a write-back is under way
      // Done since the index was made: the entry is looked at afresh below.
      if (exists_regular(record)) superseded = &rec->second;
    } else {
      auto info = root.stat(path);
      if (!info || stamp_of(*info) == job.stamp) return {};  // nothing changed since the refusal
      return set_blocked_aside(c, record);
    }
  }

  auto info = root.stat(path);
  if (!info) return entry_error(sync_root_error(info.error()));
  const std::uint32_t state = info->state;
  const bool directory = info->kind == platform::EntryKind::Directory;
  const bool placeholder = state & ps::kPlaceholder;

  // The item this entry stands for: a placeholder by its identity, a plain entry by its
  // exact name (names differing only in letter case are different files here).
  const Item* match = nullptr;
  if (placeholder) {
    // Only a file whose content is all here and differs from the service's can carry an edit.
    const bool fully_present = !(state & (ps::kPartial | ps::kPartiallyOnDisk));
    // (Content that a reader brings down changes no notice-free state here: an in-sync
    // file stays in sync, and a file not in sync that is not all here stays unstable.)
    c.entry_stable = (state & ps::kInSync) || directory;
    if ((state & ps::kInSync) || directory || !fully_present) return {};
    auto opened = root.open(path, platform::OpenMode::Attributes);
    if (!opened) return entry_error(sync_root_error(opened.error()));
    auto own = read_placeholder_info(**opened);
    if (!own) return entry_error(own.error());
    const auto node = split_identity(own->identity).node_id;
    if (!node.empty() && node != "root") match = listed_item(*folder.listing, node);
    if (!match) return {};
  } else {
    if (!directory && info->kind != platform::EntryKind::File) {  // links and the like
      c.entry_stable = true;
      return {};
    }
    for (const auto& [id, item] : folder.listing->items)
      if (item.name == name) {
        match = &item;
        break;
      }
  }
  if (name.empty() || !common::utf8_valid(name)) return entry_error(DesktopSyncError::invalid_data());

  if (!match && !superseded) {
    // Editors' and tools' side files are no documents of the user's.
    if (is_side_file_name(name)) return {};
    std::optional<common::PoisonMutex<std::map<std::string, PendingMove>>::Guard> moves;
    if (c.shared.pending_moves.try_lock(moves) != common::PoisonMutex<std::map<std::string, PendingMove>>::TryResult::Acquired)
      return {};
    if (!(*moves)->empty()) return {};
    auto folders = c.shared.synced_folders.lock();
    if (!folders) return entry_error(DesktopSyncError::invalid_data());
    auto live = (*folders)->find(folder_id);
    // Meanwhile come from the service: reconciliation places it. (Exact names: one that
    // differs only in letter case is another file here.)
    if (live != (*folders)->end() && live->second.listing)
      for (const auto& [id, item] : live->second.listing->items)
        if (item.name == name) return {};
  }

  const Stamp stamp = stamp_of(*info);
  if (superseded && stamp == superseded->second.stamp) return {};  // still the content that was sent
  const auto now = Clock::now();
  auto [settle, fresh] = c.state.settling.try_emplace(path, SettleEntry{stamp, now});
  if (!fresh && settle->second.stamp != stamp) settle->second = SettleEntry{stamp, now};
  if (!directory && now - settle->second.since < c.shared.environment.write_timings.settle) return {};

  Job job;
  job.operation = common::Uuid::random_v4();
  job.path = path;
  job.parent = folder_id;
  job.stamp = stamp;
  job.directory = directory;
  if (superseded) {
    // The document as the confirmed write left it: its id and the revision it made.
    if (directory) return {};
    const WriteResult& done = *confirmed;
    job.target = WriteTarget::replace(done.document_id.to_string(), done.version_id.to_string());
    job.case_id = superseded->second.case_id;
  } else if (match) {
    if (directory || !match->revision) return {};
    if (!match->id.starts_with("document:")) return entry_error(DesktopSyncError::invalid_data());
    job.target = WriteTarget::replace(match->id.substr(9), *match->revision);
    job.case_id = uuid_of(match->case_id);
  } else {
    job.target = WriteTarget::create(folder_id, name);
    auto folders = c.shared.synced_folders.lock();
    if (!folders) return entry_error(DesktopSyncError::invalid_data());
    if (const Item* own = find_item(**folders, folder_id)) job.case_id = uuid_of(own->case_id);
  }
  if (!directory) return journal_file(c, path, std::move(job), superseded);
  const auto record = c.state.journal_dir / (job.operation.to_string() + ".json");
  if (auto w = write_job(record, job); !w) return entry_error(w.error());
  run_journal_job(c.state.retries, c.shared, c.root, record, job);
  return {};
}

}  // namespace

std::expected<void, DesktopSyncError> process_local_writes(WriterState& state, SyncRootShared& shared,
                                                           const std::filesystem::path& root,
                                                           const std::vector<std::filesystem::path>& dirty_folders,
                                                           const RenameCandidates& renames) {
  // A. The journal: every record whose content copy is there, the later of two for one path.
  auto records = scan_journal(state.journal_dir);
  if (!records) return std::unexpected(records.error());
  JournalIndex index;
  for (auto& [record, job] : *records) {
    if (file_extension(record) == "recovery") continue;
    if (!job.directory && !exists_regular(content_copy_path(record))) continue;
    auto moved = relocate_job(job, shared);
    if (!moved) return std::unexpected(moved.error());
    if (*moved && !job.blocked)
      if (auto w = write_job(record, job); !w) return w;
    index.insert_or_assign(job.path, std::pair{record, job});
  }
  for (auto& [path, entry] : index)
    if (!entry.second.blocked) run_journal_job(state.retries, shared, root, entry.first, entry.second);

  // B. The scan of the listed writable folders, on a snapshot of the folder map.
  //
  // Which folders need it. Where the root tells every change other programs make
  // (notices_complete: on Linux they all pass through the mount, and the store that holds
  // the files is out of their sight), what a folder's scan finds can change between two
  // passes only
  //  - by another program: a notice names the folder (a dirty folder of this pass);
  //  - by the program's own work: a write-back runs for one of its entries (a journal
  //    record names it), or its place changed (the folder moved: another path);
  //  - with time or other state: an entry whose change has not stood still for two
  //    seconds, or that waits for a pending move, a rename, a record or a listing.
  // A folder whose last scan left every entry in a state that only another program can
  // change (in-sync placeholders, placeholder folders, links) is quiet: passing over it
  // finds what its scan would find, until one of the above makes it scanned again.
  // Without that guarantee (no notices, some lost, the fake backend whose folder tests
  // write into directly) every folder is scanned.
  const bool pick = state.notices_complete;
  std::set<std::filesystem::path> dirty, with_records;
  if (pick) {
    for (const auto& d : dirty_folders) dirty.insert(normalize_local_path(d));
    for (const auto& [path, entry] : index) with_records.insert(normalize_local_path(path.parent_path()));
  }
  FolderMap snapshot;
  std::vector<std::filesystem::path> passed_over;
  {
    auto folders = shared.synced_folders.lock();
    if (!folders) return std::unexpected(DesktopSyncError::invalid_data());
    std::erase_if(state.quiet, [&](const auto& q) { return !(*folders)->contains(q.first); });
    for (const auto& [id, folder] : **folders) {
      if (pick && folder.listing && is_writable_kind(id)) {
        auto q = state.quiet.find(id);
        const auto path = normalize_local_path(folder.path);
        if (q != state.quiet.end() && q->second == folder.path && !dirty.contains(path) && !with_records.contains(path)) {
          passed_over.push_back(folder.path);
          continue;
        }
      }
      snapshot.emplace(id, folder);
    }
  }
  std::set<std::filesystem::path> seen;
  ScanContext context{state, shared, root, index, renames, seen};
  for (const auto& [id, folder] : snapshot) {
    if (!shared.is_active.load()) return std::unexpected(DesktopSyncError::session_expired());
    if (!is_writable_kind(id)) continue;
    if (!folder.listing) {
      // Looking into a folder that was never listed has the sync root ask for its children.
      for (const auto& dirty_folder : dirty_folders)
        if (same_local_path(dirty_folder, folder.path)) {
          (void)shared.root->populate(folder.path);
          break;
        }
      continue;
    }
    state.quiet.erase(id);
    auto names = shared.root->list(folder.path);
    if (!names) continue;
    bool quiet = true;
    for (const auto& name : *names) {
      auto r = scan_entry(context, id, folder, name);
      quiet = quiet && r && context.entry_stable;
      if (r) continue;
      if (r.error().ends_pass) return std::unexpected(r.error().error);
      log_deferred(shared, "Desktop local write deferred: ", r.error().error);
    }
    if (quiet) state.quiet.emplace(id, folder.path);
  }

  // C. Settle times of paths no longer there. In a folder passed over, a path still there
  // is one its scan would have seen.
  std::set<std::filesystem::path> unscanned;
  for (const auto& p : passed_over) unscanned.insert(normalize_local_path(p));
  std::erase_if(state.settling, [&](const auto& entry) {
    if (seen.contains(entry.first)) return false;
    if (!unscanned.contains(normalize_local_path(entry.first.parent_path()))) return true;
    return !shared.root->stat(entry.first);
  });
  return {};
}

// ---- the writer thread --------------------------------------------------------------------------------

void settle_rename_candidates(SyncRootShared& shared, RenameCandidates& renames) {
  platform::SyncRoot& root = *shared.root;
  for (auto it = renames.begin(); it != renames.end();) {
    const std::filesystem::path to = it->first, from = it->second;
    auto keep = [&](const DesktopSyncError& e) {
      log()->debug("Desktop edited rename deferred: {}", e.text());
      ++it;
    };
    auto drop = [&] { it = renames.erase(it); };
    if (is_temp_or_backup_name(from) || is_temp_or_backup_name(to)) {
      drop();
      continue;
    }
    auto node = find_node_by_path(shared, from);
    if (!node) {
      keep(node.error());
      continue;
    }
    if (!*node) {
      drop();
      continue;
    }
    {
      auto moves = shared.pending_moves.lock();
      if (!moves) {
        keep(DesktopSyncError::invalid_data());
        continue;
      }
      // Its move came through the rename callbacks and is under way.
      if ((*moves)->contains(**node)) {
        drop();
        continue;
      }
    }
    auto info = root.stat(to);
    if (!info) {
      if (info.error().code == ENOENT) drop();
      else keep(sync_root_error(info.error()));
      continue;
    }
    // Folders, links and placeholders are not edited renames (the callbacks have those).
    if (info->kind != platform::EntryKind::File || info->state != ps::kNone) {
      drop();
      continue;
    }
    auto index = file_index(shared, to);
    if (!index) {
      keep(DesktopSyncError::invalid_data());
      continue;
    }
    auto written = write_back_metadata(shared, **node, from, to, *index, true);
    if (written) {
      if (auto applied = apply_local_move(shared, **node, to, *index); applied) drop();
      else keep(applied.error());
      continue;
    }
    if (retryable_move_error(written.error())) {
      keep(written.error());
      continue;
    }
    // Refused: put back under its old name, when that is free and the file is the same one.
    if (!same_local_path(from, to)) {
      auto old = root.stat(from);
      if (old || old.error().code != ENOENT) {
        keep(written.error());
        continue;
      }
    }
    if (file_index(shared, to) != *index) {
      keep(written.error());
      continue;
    }
    if (auto back = root.move(to, from, platform::MoveMode::NoReplace); back) drop();
    else keep(sync_root_error(back.error()));
  }
}

void writer_loop(SyncRootShared& shared, const std::filesystem::path& root) {
  WriterState state;
  state.journal_dir = shared.recovery_dir;
  RenameCandidates renames;
  std::optional<std::filesystem::path> pending_old;
  const auto& timings = shared.environment.write_timings;
  for (;;) {
    if (!shared.is_active.load()) return;
    const auto deadline = Clock::now() + timings.cycle;
    std::vector<std::filesystem::path> dirty;
    bool lost = false;
    for (bool gathering = true; gathering;) {
      platform::ChangeNotice notice{};
      switch (shared.changes.pop_until(deadline, notice)) {
        case ChangeQueue::Pop::Notice:
          if (notice.path.has_parent_path()) dirty.push_back(notice.path.parent_path());
          // A rename is an old-name notice immediately followed by a new-name one.
          if (notice.kind == platform::ChangeNotice::Kind::RenamedFrom) {
            pending_old = std::move(notice.path);
          } else if (notice.kind == platform::ChangeNotice::Kind::RenamedTo && pending_old) {
            renames.insert_or_assign(std::move(notice.path), std::move(*pending_old));
            pending_old.reset();
          } else {
            pending_old.reset();
          }
          break;
        case ChangeQueue::Pop::Lost:
          lost = true;
          log()->debug("Desktop file notification: {}", "some change notices were lost (too many at once)");
          break;
        case ChangeQueue::Pop::Closed:
          if (shared.is_active.load()) std::this_thread::sleep_until(deadline);
          gathering = false;
          break;
        case ChangeQueue::Pop::TimedOut: gathering = false; break;
      }
    }
    if (!shared.is_active.load()) return;
    settle_rename_candidates(shared, renames);
    state.notices_complete = !lost && shared.root && shared.root->notices_every_change();
    if (auto r = process_local_writes(state, shared, root, dirty, renames); !r)
      log_deferred(shared, "Desktop write scan: ", r.error());
  }
}

void desktop_sync_writer_thread(std::filesystem::path root, std::shared_ptr<SyncRootShared> shared) {
  try {
    writer_loop(*shared, root);
  } catch (const std::exception& e) {
    log()->error("Desktop sync writer stopped: {}", e.what());
  }
  shared->writer.ended();
  shared.reset();
  root.clear();
}

}  // namespace app_lib::desktop_sync
