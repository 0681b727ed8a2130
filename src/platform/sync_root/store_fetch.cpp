// Asking the provider for what is not there yet: a folder's entries and a file's content.
#include "platform/sync_root/store_internal.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>

namespace quorvane::platform {

using namespace store_detail;

namespace {

// The answer to one fetch-placeholders request.
class PopulateRequest final : public FetchPlaceholdersRequest {
 public:
  PopulateRequest(SyncRootStore& store, int store_fd, std::string rel, std::string identity, CallerInfo caller)
      : store_(store), store_fd_(store_fd), rel_(std::move(rel)), path_(store.full(rel_)),
        identity_(std::move(identity)), caller_(caller) {}
  const std::filesystem::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  CallerInfo caller() const override { return caller_; }

  SyncResult<> transfer(std::span<const PlaceholderSpec> children, bool disable_population) override {
    if (answered_) return fail_code(EINVAL);
    answered_ = true;
    auto dir = walk_dir(store_fd_, rel_);
    if (!dir) return std::unexpected(dir.error());
    std::optional<SyncRootError> first;
    for (const auto& child : children) {
      auto r = create_placeholder_at(dir->get(), child);
      if (!r && r.error().code != EEXIST && !first) first = r.error();
    }
    if (first) return std::unexpected(*first);
    if (disable_population) {
      auto entry = load_entry(store_fd_, rel_);
      if (!entry) return std::unexpected(entry.error());
      auto w = update_state(store_, entry->fd.get(), static_cast<ino_t>(entry->stx.stx_ino),
                            [](std::optional<NodeState>& state) -> SyncResult<bool> {
                              if (!state) return false;
                              state->populated = true;
                              return true;
                            });
      if (!w) return std::unexpected(w.error());
    }
    transferred_ = true;
    return {};
  }
  void fail() override { answered_ = true; }
  bool transferred() const { return transferred_; }

 private:
  SyncRootStore& store_;
  int store_fd_;
  std::string rel_;
  std::filesystem::path path_;
  std::string identity_;
  CallerInfo caller_;
  bool answered_ = false;
  bool transferred_ = false;
};

// The answer to one fetch-data request: bytes go straight into the store's file. Each
// placed piece is told to `progressed`, so that reads waiting for it can go on.
class HydrateRequest final : public FetchDataRequest {
 public:
  HydrateRequest(SyncRootStore& store, int fd, ino_t ino, std::string rel, std::string identity, CallerInfo caller,
                 std::uint64_t size, std::uint64_t offset, std::uint64_t length, std::int64_t modified, bool unsized,
                 std::array<struct timespec, 2> times, std::function<void()> progressed)
      : store_(store), fd_(fd), ino_(ino), rel_(std::move(rel)), path_(store.full(rel_)), identity_(std::move(identity)),
        caller_(caller), size_(size), offset_(offset), length_(length), modified_(modified), unsized_(unsized),
        times_(times), progressed_(std::move(progressed)) {}
  const std::filesystem::path& path() const override { return path_; }
  const std::string& identity() const override { return identity_; }
  CallerInfo caller() const override { return caller_; }
  std::uint64_t file_size() const override { return size_; }
  std::uint64_t required_offset() const override { return offset_; }
  std::uint64_t required_length() const override { return length_; }

  SyncResult<> transfer(std::uint64_t offset, std::span<const std::byte> data) override {
    if (failed_) return fail_code(EINVAL);
    if (data.size() > UINT64_MAX - offset || offset + data.size() > static_cast<std::uint64_t>(INT64_MAX))
      return fail_code(EINVAL);
    auto placed = update_state(store_, fd_, ino_, [&](std::optional<NodeState>& state, const std::string& identity) -> SyncResult<bool> {
      // The fetch goes on after the read that asked for it, maybe after the file's last
      // close: another program's edit meanwhile makes the content theirs, and the
      // provider's new content (another revision) is not this one. It stops rather than
      // write over either.
      if (edited(state, identity)) return fail_code(ECANCELED);
      // Counted before it lands: a write that fails part-way has placed some of it.
      add_range(written_, offset, offset + data.size());
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail_errno();
        }
        done += static_cast<std::size_t>(n);
      }
      keep_times();
      if (!state->partial) return false;
      add_range(state->present, offset, offset + data.size());
      // Content longer than the placeholder was: its length is known only once set_length
      // says where the content ends, and until then the file is not whole.
      if (offset + data.size() > size_) state->unsized = true;
      if (!state->unsized) {
        auto stx = statx_fd(fd_);
        if (!stx) return std::unexpected(stx.error());
        if (covered(state->present, 0, stx->stx_size)) {
          state->partial = false;
          state->present.clear();
        }
      }
      return true;
    });
    if (placed && progressed_) progressed_();
    note_store_failure(placed);
    return placed;
  }
  SyncResult<> set_length(std::uint64_t length) override {
    if (failed_ || length > static_cast<std::uint64_t>(INT64_MAX)) return fail_code(EINVAL);
    auto cut = update_state(store_, fd_, ino_, [&](std::optional<NodeState>& state, const std::string& identity) -> SyncResult<bool> {
      // Edited or replaced meanwhile (see transfer): that length stands.
      if (edited(state, identity)) return false;
      if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return fail_errno();
      keep_times();
      if (!state->partial) return false;
      // Longer than listed: the kernel is told before the content counts as whole, so that
      // no read answered from here on leaves a reader at the listed end.
      if (length > size_) store_.watch(rel_, StoreWatcher::Change::Attributes);
      auto& s = *state;
      trim_ranges(s.present, length);
      s.unsized = false;
      if (covered(s.present, 0, length)) {
        s.partial = false;
        s.present.clear();
      }
      return true;
    });
    if (cut && progressed_) progressed_();
    note_store_failure(cut);
    return cut;
  }
  void fail() override { failed_ = true; }
  bool failed() const { return failed_; }
  // The error of the store's own disk that made the fetch fail (a full disk, a failing
  // one), if that is what did.
  std::optional<int> store_failure() const { return store_failure_; }

  // After a failed fetch: what it placed goes again (the space it took is freed), so that
  // neither bytes nor a length of a fetch that did not finish count as the content, and
  // the next read fetches afresh. Where the store's disk failed, all of it; where the
  // provider did (the service, the network), only what would otherwise show a wrong
  // length (content of a placeholder whose length was not known): the whole pieces that
  // arrived of a listed length are the revision's bytes and stay. An edit made meanwhile
  // (see transfer) is left as it is. True when something was undone.
  bool undo() {
    if (!store_failure_ && !unsized_) return false;
    if (written_.empty()) return false;
    // No read answers from what is taken back (see SyncRootStore::user_prepare_read).
    std::unique_lock alone(store_.content_mutex());
    bool undone = false;
    (void)update_state(store_, fd_, ino_, [&](std::optional<NodeState>& state, const std::string& identity) -> SyncResult<bool> {
      if (edited(state, identity)) return false;
      auto& s = *state;
      if (unsized_) {
        if (::ftruncate(fd_, 0) != 0 || ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) return fail_errno();
        s.unsized = true;
        s.present.clear();
      } else {
        auto stx = statx_fd(fd_);
        if (!stx) return std::unexpected(stx.error());
        if (!s.partial) s.present = {{0, stx->stx_size}};
        for (auto [b, e] : written_) {
          const auto end = std::min<std::uint64_t>(e, stx->stx_size);
          if (b >= end) continue;
          (void)::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(b),
                            static_cast<off_t>(end - b));
          remove_range(s.present, b, end);
        }
      }
      s.partial = true;
      keep_times();
      undone = true;
      return true;
    });
    return undone;
  }

 private:
  // Placing the listed content is no change of the document: its times stay as listed
  // while the fetch goes on (other programs may read and stat it meanwhile), so that backup
  // tools and tar do not see a file that changed while it was read.
  void keep_times() { (void)::futimens(fd_, times_.data()); }
  // Programs' writes and truncations count their bytes (under the node lock) before they
  // land, so a count other than the one the fetch began with is an edit; another identity
  // is the provider's update of the placeholder.
  bool edited(const std::optional<NodeState>& state, const std::string& identity) const {
    return !state || state->modified != modified_ || identity != identity_;
  }

  SyncRootStore& store_;
  int fd_;
  ino_t ino_;
  std::string rel_;
  std::filesystem::path path_;
  std::string identity_;
  CallerInfo caller_;
  template <class Result>
  void note_store_failure(const Result& r) {
    // ECANCELED: stopped for an edit, not a failure of the disk.
    if (!r && r.error().code != ECANCELED && !store_failure_) store_failure_ = r.error().code;
  }

  std::uint64_t size_, offset_, length_;
  std::int64_t modified_;
  bool unsized_;  // the length was not known when it began
  std::array<struct timespec, 2> times_;
  std::function<void()> progressed_;
  bool failed_ = false;
  std::optional<int> store_failure_;
  Ranges written_;  // what it placed (or began to place)
};
}  // namespace

SyncResult<> SyncRootStore::ensure_populated(std::string_view dir_rel, CallerInfo caller, bool provider) {
  auto entry = load_entry(store_fd_.get(), dir_rel);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->is_dir()) return provider ? fail_code(ENOTDIR) : SyncResult<>{};
  if (!entry->managed_dir() || entry->state->populated) return {};
  auto lock = keyed_lock(populate_locks_, static_cast<ino_t>(entry->stx.stx_ino));
  std::lock_guard l(*lock);
  auto again = load_entry(store_fd_.get(), dir_rel);
  if (!again) return std::unexpected(again.error());
  if (!again->managed_dir() || again->state->populated) return {};
  auto cb = use_callbacks();
  // Without a provider a program sees what is there; the provider itself is told.
  if (!cb) return provider ? fail_code(ENOTCONN) : SyncResult<>{};
  PopulateRequest request(*this, store_fd_.get(), std::string(dir_rel), again->identity, caller);
  cb->fetch_placeholders(request);
  if (!request.transferred()) return fail_code(EIO);
  // The listed children are no change of the folder: its times stay as they were.
  const struct timespec times[2] = {{again->stx.stx_atime.tv_sec, again->stx.stx_atime.tv_nsec},
                                    {again->stx.stx_mtime.tv_sec, again->stx.stx_mtime.tv_nsec}};
  (void)::utimensat(AT_FDCWD, proc_path(again->fd.get()).c_str(), times, 0);
  return {};
}

SyncResult<> SyncRootStore::ensure_ancestors_populated(std::string_view rel, CallerInfo caller, common::UniqueFd* folder) {
  if (rel.empty()) return {};
  // A missing step is the lookup's own answer, which the caller gives.
  auto missing = [](const SyncRootError& e) { return e.code == ENOENT || e.code == ENOTDIR; };
  // One walk down from the top, each folder opened from the one above it: a folder that
  // is populated costs its look alone, one that is not is populated on the way.
  common::UniqueFd next(::openat(store_fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!next) return missing(os_error(errno)) ? SyncResult<>{} : fail_errno();
  for (std::size_t start = 0;;) {
    auto slash = rel.find('/', start);
    // The folder reached (rel up to `start`), and the entry there: a file or link above
    // rel ends the walk, as it ends the look-up.
    auto dir = entry_of(std::move(next));
    if (!dir) return missing(dir.error()) ? SyncResult<>{} : std::unexpected(dir.error());
    if (!dir->is_dir()) return {};
    if (dir->managed_dir() && !dir->state->populated) {
      auto r = ensure_populated(rel.substr(0, start == 0 ? 0 : start - 1), caller, false);
      if (!r) return missing(r.error()) ? SyncResult<>{} : r;
    }
    if (slash == std::string_view::npos) {
      if (folder) *folder = std::move(dir->fd);
      return {};
    }
    const std::string name(rel.substr(start, slash - start));
    next.reset(::openat(dir->fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return missing(os_error(errno)) ? SyncResult<>{} : fail_errno();
    start = slash + 1;
  }
}

// What a fetch of a range starts from (the file's identity, length, edit count and whether
// the length is known), or none when the range is there.
using Missing = std::optional<std::tuple<std::string, std::uint64_t, std::int64_t, bool>>;

// One fetch of a file's content: the reads that wait for it, and what it has placed so far.
// Every field is under the store's fetch_mu_.
struct SyncRootStore::Fetch {
  std::condition_variable cv;  // with fetch_mu_: a piece placed, or the fetch's end
  // Under fetch_mu_ (error is final once done is set).
  std::uint64_t progress = 0;  // pieces placed
  bool done = false;           // the provider answered
  int error = EIO;             // what a read that it left without its range fails with
  int reads = 0;               // other programs' reads that have waited for it
  bool counted = false;        // one of the fetches run for other programs (running_fetches_)
  bool superseded = false;     // the content it brings was replaced: reads ask afresh

  // Runs another program's fetch on a thread of the store's own, one that waits for work
  // or a new one (under fetch_mu_).
  static SyncResult<> start_thread(SyncRootStore& store, const std::shared_ptr<Fetch>& fetch,
                                   const std::shared_ptr<FetchJob>& job, ino_t ino);
};

// One of the store's fetch threads. Only an idle one is given a fetch: one that is
// fetching is busy until that fetch has ended, whatever it holds meanwhile.
struct SyncRootStore::FetchThread {
  enum class State : std::uint8_t {
    Idle,      // waits for a fetch (or for its idle time to pass)
    Given,     // a fetch was handed to it, not yet taken up
    Fetching,  // runs a fetch
    Ended,     // has nothing left to do but return
  };
  std::thread thread;          // set under fetch_mu_; joined by whoever takes it out of fetch_threads_
  std::condition_variable cv;  // with fetch_mu_: a fetch given, or the end asked for
  State state = State::Idle;            // under fetch_mu_
  std::shared_ptr<Fetch> fetch;         // under fetch_mu_: the one given
  std::shared_ptr<FetchJob> job;        // under fetch_mu_: the one given
  // Under fetch_mu_: the store, held while a fetch is given to it, so that it outlives the fetch.
  std::shared_ptr<SyncRootStore> keep;
};

// What one fetch needs, made before it starts.
// Made under fetch_mu_, then the one fetch thread that runs it owns it.
struct SyncRootStore::FetchJob {
  std::string rel;
  ino_t ino = 0;
  common::UniqueFd writable;
  std::uint64_t listed_size = 0;
  std::array<struct timespec, 2> times{};
  std::optional<HydrateRequest> request;
  std::optional<CallbackUse> callbacks;

  // The job of a fetch of what `missing` says is not there yet, through the callbacks `cb`
  // (moved in); `fetch` is made for it (under fetch_mu_).
  static SyncResult<std::shared_ptr<FetchJob>> make(
      SyncRootStore& store, std::string_view rel, int fd, ino_t ino, std::uint64_t offset, std::uint64_t length,
      CallerInfo caller, const Missing::value_type& missing, CallbackUse& cb, std::shared_ptr<Fetch>& fetch);
};

SyncRootStore::~SyncRootStore() {
  // Only a fetch thread can still hold one; the last of them may be the one ending here.
  // The waiting ones hold none, and end when told.
  {
    std::lock_guard l(fetch_mu_);
    fetch_threads_end_ = true;
    for (auto& t : fetch_threads_) t->cv.notify_all();
  }
  for (auto& t : fetch_threads_) {
    if (!t->thread.joinable()) continue;
    if (t->thread.get_id() == std::this_thread::get_id()) t->thread.detach();
    else t->thread.join();
  }
}

void SyncRootStore::reap_fetches(bool all) {
  std::vector<std::shared_ptr<FetchThread>> ended;
  {
    std::lock_guard l(fetch_mu_);
    // All: the waiting ones end too, and those still finishing a fetch once it is done.
    if (all) {
      fetch_threads_end_ = true;
      for (auto& t : fetch_threads_) t->cv.notify_all();
    }
    auto keep = std::partition(fetch_threads_.begin(), fetch_threads_.end(), [&](const std::shared_ptr<FetchThread>& t) {
      return !(all || t->state == FetchThread::State::Ended);
    });
    std::move(keep, fetch_threads_.end(), std::back_inserter(ended));
    fetch_threads_.erase(keep, fetch_threads_.end());
  }
  for (auto& t : ended)
    if (t->thread.joinable()) t->thread.join();
  if (all) {
    std::lock_guard l(fetch_mu_);
    fetch_threads_end_ = false;
  }
}

void SyncRootStore::serve_fetches(FetchThread& t) {
  using State = FetchThread::State;
  std::unique_lock l(fetch_mu_);
  for (;;) {
    if (t.state == State::Idle && !fetch_threads_end_)
      t.cv.wait_for(l, kFetchThreadIdle, [&] { return t.state == State::Given || fetch_threads_end_; });
    if (t.state != State::Given) {
      // Nothing given for a while, or told to end.
      t.state = State::Ended;
      return;
    }
    // Busy from here until its fetch has ended: no other fetch is handed to it meanwhile.
    t.state = State::Fetching;
    auto fetch = std::move(t.fetch);
    auto job = std::move(t.job);
    auto self = std::move(t.keep);
    l.unlock();
    run_fetch(*fetch, *job);
    job.reset();  // the callbacks are released: a detach waiting for them may go on
    fetch.reset();
    std::weak_ptr<SyncRootStore> store = self;
    // When this was the store's last owner it ends here (and lets this thread go): nothing
    // of it is touched after. When another's release ends it, its end waits for this
    // thread, which returns at once.
    self.reset();
    if (store.expired()) return;
    l.lock();
    t.state = State::Idle;
  }
}

void SyncRootStore::run_fetch(Fetch& fetch, FetchJob& job) {
  (*job.callbacks)->fetch_data(*job.request);
  const bool undone = job.request->failed() && job.request->undo();
  // Whether the kernel is told the new status here. A notice that reaches the kernel while
  // it waits for an answer that gives the length (a read, a stat) makes it disregard that
  // answer's length, so a new length is told once, and only where nothing else tells it:
  // a longer one was told as the content set it (HydrateRequest::set_length), before any
  // read could go on; a shorter one is told by the short answer of each read that waited
  // for this fetch, and is told here only when none did (whether such a read has been
  // answered yet is not known here).
  auto after = statx_fd(job.writable.get());
  bool tell = true;
  if (!job.request->failed() && after && after->stx_size != job.listed_size) {
    std::lock_guard l(fetch_mu_);
    tell = after->stx_size < job.listed_size && fetch.reads == 0;
  }
  // (Only the status: the pages a read already took hold the revision's own bytes, and
  // telling the kernel to drop pages here would wait for the very reads that wait for it.)
  if (tell || undone) watch(job.rel, StoreWatcher::Change::Attributes);
  {
    std::lock_guard l(fetch_mu_);
    fetch.done = true;
    // A full or failing disk is told as such; anything else as an I/O error.
    if (auto e = job.request->store_failure(); e && job.request->failed()) fetch.error = *e;
    if (auto it = fetches_.find(job.ino); it != fetches_.end() && it->second.get() == &fetch)
      fetches_.erase(it);
    if (fetch.counted) --running_fetches_;
  }
  fetch.cv.notify_all();
  fetch_slot_cv_.notify_all();
}

void SyncRootStore::supersede_fetch(ino_t ino) {
  std::lock_guard l(fetch_mu_);
  auto it = fetches_.find(ino);
  if (it == fetches_.end()) return;
  // Its thread goes on until the provider answers (a write of another revision's bytes
  // stops at the changed record) and is joined as before; reads waiting on it, and those
  // from here on, ask for a fetch of their own.
  it->second->superseded = true;
  it->second->cv.notify_all();
  fetches_.erase(it);
}

namespace {

// What a fetch of [offset, offset + length) of the file open as fd starts from.
SyncResult<Missing> missing_range(int fd, std::uint64_t offset, std::uint64_t length) {
  auto stx = statx_fd(fd);
  if (!stx) return std::unexpected(stx.error());
  // State and identity are one record: read once.
  auto record = read_record(fd);
  if (!record) return std::unexpected(record.error());
  if (!*record) return std::nullopt;
  const NodeState& state = (*record)->state;
  if (state.sync_root || !state.partial) return std::nullopt;
  const std::uint64_t size = stx->stx_size;
  const std::uint64_t end = length > size - std::min(size, offset) ? size : offset + length;
  // Of a length that is not known nothing is there; only an empty range needs none of it.
  if (state.unsized ? length == 0 : covered(state.present, std::min(offset, size), end)) return std::nullopt;
  return std::optional(std::tuple{std::move((*record)->identity), size, state.modified, state.unsized});
}

}  // namespace

SyncResult<bool> SyncRootStore::range_on_disk(int fd, std::uint64_t offset, std::uint64_t length) {
  auto missing = missing_range(fd, offset, length);
  if (!missing) return std::unexpected(missing.error());
  return !missing->has_value();
}

SyncResult<std::shared_ptr<SyncRootStore::FetchJob>> SyncRootStore::FetchJob::make(
    SyncRootStore& store, std::string_view rel, int fd, ino_t ino, std::uint64_t offset, std::uint64_t length,
    CallerInfo caller, const Missing::value_type& missing, CallbackUse& cb, std::shared_ptr<Fetch>& fetch) {
  auto& [identity, size, modified, unsized] = missing;
  auto job = std::make_shared<FetchJob>();
  job->rel = std::string(rel);
  job->listed_size = size;
  // The content is written through a descriptor of the fetch's own: the one it was
  // asked through may be open for reading only.
  job->writable.reset(::open(proc_path(fd).c_str(), O_RDWR | O_CLOEXEC));
  if (!job->writable) return fail_errno();
  auto before = statx_fd(fd);
  if (!before) return std::unexpected(before.error());
  job->times = {timespec{before->stx_atime.tv_sec, before->stx_atime.tv_nsec},
                timespec{before->stx_mtime.tv_sec, before->stx_mtime.tv_nsec}};
  fetch = std::make_shared<Fetch>();
  job->request.emplace(store, job->writable.get(), ino, std::string(rel), identity, caller, size, std::min(offset, size),
                       std::min(length, size - std::min(offset, size)), modified, unsized, job->times,
                       [&store, f = fetch.get()] {
                         {
                           std::lock_guard pl(store.fetch_mu_);
                           ++f->progress;
                         }
                         f->cv.notify_all();
                       });
  job->callbacks.emplace(std::move(cb));
  job->ino = ino;
  return job;
}

SyncResult<> SyncRootStore::Fetch::start_thread(SyncRootStore& store, const std::shared_ptr<Fetch>& fetch,
                                                const std::shared_ptr<FetchJob>& job, ino_t ino) {
  using State = FetchThread::State;
  auto& threads = store.fetch_threads_;
  auto waiting = std::find_if(threads.begin(), threads.end(),
                              [](const std::shared_ptr<FetchThread>& t) { return t->state == State::Idle; });
  FetchThread* t = waiting != threads.end() ? waiting->get() : nullptr;
  if (!t || store.fetch_threads_end_) {
    // Those that ended are joined as new ones start (an ended one only returns).
    std::erase_if(threads, [](const std::shared_ptr<FetchThread>& e) {
      if (e->state != State::Ended) return false;
      if (e->thread.joinable()) e->thread.join();
      return true;
    });
    auto fresh = std::make_shared<FetchThread>();
    try {
      fresh->thread = std::thread([&store, raw = fresh.get()] { store.serve_fetches(*raw); });
    } catch (const std::system_error& e) {
      store.fetches_.erase(ino);
      return fail_code(e.code().value() ? e.code().value() : EAGAIN);
    }
    t = fresh.get();
    threads.push_back(std::move(fresh));
  }
  t->state = State::Given;
  t->fetch = fetch;
  t->job = job;
  t->keep = store.shared_from_this();
  t->cv.notify_one();
  fetch->counted = true;
  ++store.running_fetches_;
  return {};
}

SyncResult<> SyncRootStore::ensure_present(std::string_view rel, int fd, ino_t ino, std::uint64_t offset,
                                           std::uint64_t length, CallerInfo caller, bool provider) {
  auto check = [&] { return missing_range(fd, offset, length); };
  auto need = check();
  if (!need) return std::unexpected(need.error());
  if (!*need) return {};
  // A read answers with what is on disk once its range is there (see run_fetch); a call
  // for the whole file answers no read.
  const bool read_waiter = !provider && length != UINT64_MAX;
  std::unique_lock l(fetch_mu_);
  std::shared_ptr<Fetch> fetch;
  // Whether this read is counted among the fetch's waiting reads (one it runs itself is,
  // before it starts).
  bool waiting = false;
  for (bool asked = false;;) {
    // A fetch just given to a thread has placed nothing yet (the thread takes it under
    // fetch_mu_, held since the range was found missing): its first wait needs no look.
    bool started = false;
    if (auto it = fetches_.find(ino); it != fetches_.end()) {
      fetch = it->second;
    } else {
      // None running: asked again under the lock, since one may have ended meanwhile.
      need = check();
      if (!need) return std::unexpected(need.error());
      if (!*need) return {};
      // Fetches go on after the reads that asked for them: as many run at once as the file
      // system has threads to ask for them, and a read beyond waits for one to end.
      if (!provider && running_fetches_ >= kMaxRunningFetches) {
        fetch_slot_cv_.wait(l);
        continue;
      }
      auto cb = use_callbacks();
      if (!cb) return fail_code(provider ? ENOTCONN : EIO);
      auto made = FetchJob::make(*this, rel, fd, ino, offset, length, caller, **need, cb, fetch);
      if (!made) return std::unexpected(made.error());
      auto job = std::move(*made);
      fetches_[ino] = fetch;
      asked = true;
      // A read that reaches the content's end goes on only once all of it is there: its
      // fetch runs on the read's own thread, with no hand-over to another one and back (a
      // small document's first read is one such). It counts as one of the fetches run for
      // other programs, and its read as one that waits for it.
      const std::uint64_t size = std::get<1>(**need);
      const bool reaches_end = read_waiter && !std::get<3>(**need) && (offset >= size || length >= size - offset);
      if (provider || reaches_end) {
        // The provider's own call fetches on its thread, as its callers expect.
        if (reaches_end) {
          fetch->counted = true;
          ++running_fetches_;
          ++fetch->reads;
          waiting = true;
        }
        l.unlock();
        run_fetch(*fetch, *job);
        job.reset();
        l.lock();
      } else if (auto on = Fetch::start_thread(*this, fetch, job, ino); !on) {
        return std::unexpected(on.error());
      } else {
        started = true;
      }
    }
    {
      // Waits for the range, or for the fetch's end.
      if (read_waiter && !std::exchange(waiting, true)) ++fetch->reads;
      bool replaced = false;
      for (;;) {
        const std::uint64_t seen = fetch->progress;
        const bool was_done = fetch->done;
        replaced = fetch->superseded;
        if (!std::exchange(started, false)) {
          l.unlock();
          need = check();
          l.lock();
          if (!need) return std::unexpected(need.error());
          if (!*need) return {};
        }
        if (was_done || replaced) break;
        fetch->cv.wait(l, [&] { return fetch->progress != seen || fetch->done || fetch->superseded; });
      }
      // What it brings is no longer the content: it is not this call's answer, whoever
      // asked for it. (Only the provider's update supersedes, so this does not go round.)
      if (replaced) {
        fetch.reset();
        asked = waiting = false;
        continue;
      }
    }
    // The fetch ended without the range. A read fails, and the next read asks again; the
    // provider, when it only waited for another's fetch, asks once itself.
    if (asked || !provider) return fail_code(fetch->error);
    fetch.reset();
    waiting = false;
  }
}

}  // namespace quorvane::platform
