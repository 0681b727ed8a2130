// What the root folder holds when the store is to be mounted over it: files other programs
// wrote there while nothing was mounted (a script, a backup tool, an editor finishing its
// save after the program's quit). They are the user's work: taken into the store where the
// store has room for them, kept aside where it has none, never hidden or lost.
#include "platform/sync_root/store_internal.hpp"

#include <ctime>

namespace quorvane::platform {

using namespace store_detail;

namespace {

// Deeper than this a found tree is left where it is (the mount hides it until it is gone).
constexpr int kMaxFoundDepth = 64;

// Moves the entry `name` of from_dir to `to` in to_dir, never over anything; across file
// systems a regular file or a link is copied (and the original removed once the copy is
// whole), anything else stays (EXDEV).
SyncResult<> move_entry(int from_dir, const std::string& name, int to_dir, const std::string& to, mode_t mode) {
  if (::renameat2(from_dir, name.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EXDEV) return fail_errno();
  if (S_ISREG(mode)) {
    if (auto c = copy_file_into(from_dir, name, to_dir, to); !c) return c;
  } else if (S_ISLNK(mode)) {
    char target[4096];
    const ssize_t n = ::readlinkat(from_dir, name.c_str(), target, sizeof target - 1);
    if (n < 0) return fail_errno();
    target[n] = '\0';
    if (::symlinkat(target, to_dir, to.c_str()) != 0) return fail_errno();
  } else {
    return fail_code(EXDEV);
  }
  (void)::unlinkat(from_dir, name.c_str(), 0);
  return {};
}

// One folder of the found tree and the store folder it goes into.
struct Level {
  common::UniqueFd found;  // O_RDONLY | O_DIRECTORY
  common::UniqueFd store;  // O_PATH
  std::string rel;
  int depth = 0;
};

class Intake {
 public:
  Intake(SyncRootStore::FoundReport& report, int root_fd, std::filesystem::path aside_parent)
      : report_(report), root_fd_(root_fd), aside_parent_(std::move(aside_parent)) {}

  void run(Level top) {
    std::vector<Level> stack;
    stack.push_back(std::move(top));
    while (!stack.empty()) {
      Level level = std::move(stack.back());
      stack.pop_back();
      for (const auto& name : all_names(level.found.get())) one(level, name, stack);
    }
    // The folders taken in, deepest first: emptied, they go.
    for (auto it = emptied_.rbegin(); it != emptied_.rend(); ++it)
      if (::unlinkat(root_fd_, it->c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY) report_.left.push_back(*it);
  }

 private:
  void one(Level& level, const std::string& name, std::vector<Level>& stack) {
    const std::string rel = join_rel(level.rel, name);
    struct stat st {};
    if (::fstatat(level.found.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A name the store keeps for itself would be hidden in it.
    if (!valid_name(name) || hidden_name(name)) return aside(level, name, rel, st.st_mode);
    auto there = entry_at(level.store.get(), name);
    if (!there && there.error().code != ENOENT) return report_.left.push_back(rel);
    if (S_ISDIR(st.st_mode)) return folder(level, name, rel, st, there ? &*there : nullptr, stack);
    if (!there) return take(level, name, rel, st.st_mode, std::nullopt, false);
    // Over a file of the store: its new content, as a program's write through the mount
    // would have made it (a read-only one takes none).
    if (S_ISREG(st.st_mode) && there->is_file() && !(there->placeholder() && there->state->readonly)) {
      std::optional<NodeRecord> record;
      if (there->placeholder()) {
        NodeState s = *there->state;
        s.in_sync = false;
        s.partial = false;
        s.unsized = false;
        s.present.clear();
        const auto size = static_cast<std::uint64_t>(st.st_size);
        s.modified = static_cast<std::int64_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(s.modified) + size, INT64_MAX));
        record = NodeRecord{std::move(s), there->identity};
      }
      return take(level, name, rel, st.st_mode, std::move(record), true);
    }
    aside(level, name, rel, st.st_mode);
  }

  void folder(Level& level, const std::string& name, const std::string& rel, const struct stat& st, const Entry* there,
              std::vector<Level>& stack) {
    if (there && !there->is_dir()) return aside(level, name, rel, st.st_mode);
    if (level.depth + 1 > kMaxFoundDepth) return report_.left.push_back(rel);
    if (!there && ::mkdirat(level.store.get(), name.c_str(), st.st_mode & 07777) != 0)
      return report_.left.push_back(rel);
    Level next;
    next.found.reset(::openat(level.found.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    next.store.reset(::openat(level.store.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.found || !next.store) return report_.left.push_back(rel);
    next.rel = rel;
    next.depth = level.depth + 1;
    emptied_.push_back(rel);
    stack.push_back(std::move(next));
  }

  // Into the store under a hidden name, stripped of any record of ours it may carry (a
  // program could have written one), given `record`, then put at its name.
  void take(Level& level, const std::string& name, const std::string& rel, mode_t mode,
            std::optional<NodeRecord> record, bool replace) {
    const std::string tmp = std::string(kStoreTempPrefix) + random_suffix();
    if (auto m = move_entry(level.found.get(), name, level.store.get(), tmp, mode); !m) return report_.left.push_back(rel);
    auto back = [&] {
      if (::renameat2(level.store.get(), tmp.c_str(), level.found.get(), name.c_str(), RENAME_NOREPLACE) != 0)
        (void)::renameat2(level.store.get(), tmp.c_str(), level.store.get(), (name + ".found").c_str(), RENAME_NOREPLACE);
      report_.left.push_back(rel);
    };
    if (!S_ISLNK(mode)) {
      common::UniqueFd fd(::openat(level.store.get(), tmp.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return back();
      drop_records(fd.get());
      drop_attr(fd.get(), kWritingAttr);
      if (record)
        if (auto w = write_record(fd.get(), *record, false); !w) return back();
    }
    if (::renameat2(level.store.get(), tmp.c_str(), level.store.get(), name.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0)
      return back();
    report_.taken.push_back(rel);
  }

  void aside(Level& level, const std::string& name, const std::string& rel, mode_t mode) {
    if (!aside_fd_) {
      // A folder of its own for each start, never one that holds anything already.
      char stamp[32];
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      ::localtime_r(&now, &tm);
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H.%M.%S", &tm);
      std::error_code ec;
      std::filesystem::create_directories(aside_parent_, ec);
      for (int n = 1; n < 100 && !aside_fd_; ++n) {
        auto candidate = aside_parent_ / (n == 1 ? std::string(stamp) : std::string(stamp) + " (" + std::to_string(n) + ")");
        if (::mkdir(candidate.c_str(), 0700) == 0) {
          aside_fd_.reset(::open(candidate.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
          report_.aside_folder = candidate;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (!aside_fd_) return report_.left.push_back(rel);
    }
    // Under the path it had, so that the user finds each where it was.
    std::string parent;
    for (std::string_view rest = level.rel; !rest.empty();) {
      const auto slash = rest.find('/');
      parent = join_rel(parent, rest.substr(0, slash));
      (void)::mkdirat(aside_fd_.get(), parent.c_str(), 0700);
      rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    }
    common::UniqueFd into(parent.empty() ? ::dup(aside_fd_.get())
                                         : ::openat(aside_fd_.get(), parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!into || !move_entry(level.found.get(), name, into.get(), name, mode)) return report_.left.push_back(rel);
    report_.aside.push_back(rel);
  }

  SyncRootStore::FoundReport& report_;
  int root_fd_;
  std::filesystem::path aside_parent_;
  common::UniqueFd aside_fd_;
  std::vector<std::string> emptied_;
};

}  // namespace

SyncResult<SyncRootStore::FoundReport> SyncRootStore::take_in_found(const std::filesystem::path& folder,
                                                                    const std::filesystem::path& aside_parent) {
  FoundReport report;
  Level top;
  top.found.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.found) return fail_errno();
  top.store.reset(::openat(store_fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top.store) return fail_errno();
  const int root_fd = top.found.get();
  common::UniqueFd keep(::dup(root_fd));
  if (!keep) return fail_errno();
  Intake(report, keep.get(), aside_parent).run(std::move(top));
  return report;
}

}  // namespace quorvane::platform
