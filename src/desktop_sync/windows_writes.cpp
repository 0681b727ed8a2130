#include "desktop_sync/windows_writes.hpp"

#include "common/utf8.hpp"
#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"
#include "common/fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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
  return replace_file(record, *bytes, true);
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
      auto it = folder.listing->items.find(key);
      if (it == folder.listing->items.end()) continue;
      parent_id = it->second.parent;
      name = it->second.name;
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
    if (!replace || replace->document_id != document || job.stamp != local_stamp || job.directory) continue;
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

}  // namespace app_lib::desktop_sync
