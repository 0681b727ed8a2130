// Who holds an entry open, and the sharing rules between the provider's opens and other programs'.
#include "platform/sync_root/store_internal.hpp"

#include <algorithm>

namespace quorvane::platform {

using namespace store_detail;

SyncResult<> SyncRootStore::register_provider_open(ino_t ino, OpenMode mode) {
  if (mode == OpenMode::Attributes) return {};
  std::lock_guard l(open_mu_);
  // A refusal always finds some open counted, so the slot stays in use.
  auto& c = opens_[ino];
  if (c.exclusive > 0) return fail_code(EBUSY);
  switch (mode) {
    case OpenMode::Read: ++c.readers; break;
    case OpenMode::ReadDenyWriters:
      if (c.writers > 0) return fail_code(ETXTBSY);
      ++c.deny_writers;
      ++c.readers;
      break;
    case OpenMode::Exclusive:
      if (c.readers || c.writers || c.deny_writers) return fail_code(EBUSY);
      c.exclusive = 1;
      break;
    case OpenMode::Attributes: break;
  }
  return {};
}

SyncResult<> SyncRootStore::register_user_open(ino_t ino, bool writes) {
  std::unique_lock l(open_mu_);
  auto admitted = [&] {
    auto it = opens_.find(ino);
    return it == opens_.end() || it->second.exclusive == 0;
  };
  // The provider's exclusive opens are short: wait for them, within a bound.
  if (!admitted()) {
    ++user_opens_waiting_;
    const bool closed = open_cv_.wait_for(l, std::chrono::seconds(5), admitted);
    --user_opens_waiting_;
    if (!closed) return fail_code(EBUSY);
  }
  auto& c = opens_[ino];
  if (writes && c.deny_writers > 0) return fail_code(ETXTBSY);
  ++c.readers;
  if (writes) ++c.writers;
  return {};
}

int SyncRootStore::user_opens_waiting() {
  std::lock_guard l(open_mu_);
  return user_opens_waiting_;
}

SyncResult<> SyncRootStore::hold_mark(UserHandle& h, bool wrote) {
  // Counted first: a last holder that lets the mark go meanwhile sees this one and leaves it,
  // or has already taken it off, and it is put back below.
  {
    std::lock_guard l(open_mu_);
    auto& c = opens_[h.ino];
    if (!h.holds_mark) {
      h.holds_mark = true;
      ++c.marks;
    }
    if (wrote && !h.dirty) {
      h.dirty = true;
      ++c.dirty;
    }
  }
  // Outside the opens' lock: the flush holds up no other program's open.
  auto had = get_attr(h.fd.get(), kWritingAttr);
  if (!had) return std::unexpected(had.error());
  if (*had) return {};
  // On disk before the write it announces: a program's end that cuts the write short
  // must find it after any crash.
  if (auto s = set_attr(h.fd.get(), kWritingAttr, "1"); !s) return s;
  if (::fsync(h.fd.get()) != 0) return fail_errno();
  return {};
}

void SyncRootStore::settle_mark(UserHandle& h) {
  {
    std::lock_guard l(open_mu_);
    auto it = opens_.find(h.ino);
    if (it == opens_.end() || !h.holds_mark) return;
    auto& c = it->second;
    h.holds_mark = false;
    --c.marks;
    if (h.dirty) {
      h.dirty = false;
      --c.dirty;
    }
    // What the file holds now is what its programs made it, flushed: not cut short.
    if (c.marks == 0) drop_attr(h.fd.get(), kWritingAttr);
  }
  open_cv_.notify_all();
}

void SyncRootStore::release_open(ino_t ino, OpenMode mode, const UserHandle* h) {
  if (mode == OpenMode::Attributes) return;
  {
    std::lock_guard l(open_mu_);
    auto it = opens_.find(ino);
    if (it == opens_.end()) return;
    auto& c = it->second;
    switch (mode) {
      case OpenMode::Read:
        --c.readers;
        if (h && h->writes) {
          --c.writers;
          if (h->holds_mark) --c.marks;
          if (h->dirty) --c.dirty;
          // The last holder of the mark closed it (or the last writer, of a mark an earlier
          // run left): whatever it holds now, it was not cut short.
          if (c.marks == 0 && (h->holds_mark || c.writers == 0)) drop_attr(h->fd.get(), kWritingAttr);
          if (write_closes_.size() >= kMaxWriteCloses && !write_closes_.contains(ino)) {
            auto oldest = std::min_element(write_closes_.begin(), write_closes_.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
            write_closes_.erase(oldest);
          }
          write_closes_[ino] = std::chrono::steady_clock::now();
        }
        break;
      case OpenMode::ReadDenyWriters:
        --c.readers;
        --c.deny_writers;
        break;
      case OpenMode::Exclusive: c.exclusive = 0; break;
      case OpenMode::Attributes: break;
    }
    if (c.readers <= 0 && c.writers <= 0 && c.deny_writers <= 0 && c.exclusive <= 0) opens_.erase(it);
  }
  open_cv_.notify_all();
}

bool SyncRootStore::wait_writers_closed(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock l(open_mu_);
  releasing_ = true;
  return open_cv_.wait_until(l, deadline, [&] {
    return std::ranges::all_of(opens_, [](const auto& o) { return o.second.dirty <= 0; });
  });
}

SyncResult<WriteActivity> SyncRootStore::write_activity(std::string_view rel) {
  auto e = load_entry(store_fd_.get(), rel);
  if (!e) return std::unexpected(e.error());
  const auto ino = static_cast<ino_t>(e->stx.stx_ino);
  WriteActivity out;
  std::lock_guard l(open_mu_);
  out.releasing = releasing_;
  if (auto it = opens_.find(ino); it != opens_.end()) out.writers = it->second.writers;
  if (auto it = write_closes_.find(ino); it != write_closes_.end()) out.last_closed = it->second;
  if (out.writers == 0) {
    auto mark = get_attr(e->fd.get(), kWritingAttr);
    out.cut_off = mark && *mark;
  }
  return out;
}

}  // namespace quorvane::platform
