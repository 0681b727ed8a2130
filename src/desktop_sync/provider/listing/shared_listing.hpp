#pragma once
// A folder's cached listing, shared between copies of the folder map instead of copied: the
// writer's snapshot and a pass's copy of a folder hold the same records as the live map, so
// a folder of 50,000 entries is not held twice while a scan runs. A change made through the
// live map clones a listing that a copy still holds and edits the only one in place.
// Every new or edited listing gets a new stamp, so the catalogue writes only the folders
// whose stamp moved since it last wrote them.
#include "desktop_sync/client/records.hpp"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quorvane::desktop_sync {

class SharedListing {
 public:
  SharedListing() = default;
  SharedListing(std::nullopt_t) {}
  SharedListing(Listing listing) : listing_(std::make_shared<Listing>(std::move(listing))), stamp_(next_stamp()) {}

  explicit operator bool() const { return listing_ != nullptr; }
  const Listing& operator*() const { return *listing_; }
  const Listing* operator->() const { return listing_.get(); }
  void reset() { listing_.reset(); }
  std::uint64_t stamp() const { return stamp_; }
  // The last stamp given to any listing: nothing changed while it stays the same.
  static std::uint64_t latest_stamp() { return counter().load(std::memory_order_relaxed); }

  // For a holder of the folders' lock: copies of the map are only made under it, so a
  // count of one means nobody else can reach these records (the fence pairs with the
  // release of the last other holder's reference before their reads are done).
  Listing& edit() {
    assert(listing_);
    if (listing_.use_count() != 1)
      listing_ = std::make_shared<Listing>(std::as_const(*listing_));
    else
      std::atomic_thread_fence(std::memory_order_acquire);
    stamp_ = next_stamp();
    return *listing_;
  }

 private:
  static std::atomic<std::uint64_t>& counter() {
    static std::atomic<std::uint64_t> c{0};
    return c;
  }
  static std::uint64_t next_stamp() { return counter().fetch_add(1, std::memory_order_relaxed) + 1; }
  std::shared_ptr<Listing> listing_;
  std::uint64_t stamp_ = 0;
};

}  // namespace quorvane::desktop_sync
