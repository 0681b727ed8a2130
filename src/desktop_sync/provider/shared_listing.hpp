#pragma once
// A folder's cached listing, shared between copies of the folder map instead of copied: the
// writer's snapshot and a pass's copy of a folder hold the same records as the live map, so
// a folder of 50,000 entries is not held twice while a scan runs. A change made through the
// live map clones a listing that a copy still holds and edits the only one in place.
#include "desktop_sync/client/records.hpp"

#include <atomic>
#include <cassert>
#include <memory>
#include <optional>
#include <utility>

namespace app_lib::desktop_sync {

class SharedListing {
 public:
  SharedListing() = default;
  SharedListing(std::nullopt_t) {}
  SharedListing(Listing listing) : listing_(std::make_shared<Listing>(std::move(listing))) {}

  explicit operator bool() const { return listing_ != nullptr; }
  const Listing& operator*() const { return *listing_; }
  const Listing* operator->() const { return listing_.get(); }
  void reset() { listing_.reset(); }

  // For a holder of the folders' lock: copies of the map are only made under it, so a
  // count of one means nobody else can reach these records (the fence pairs with the
  // release of the last other holder's reference before their reads are done).
  Listing& edit() {
    assert(listing_);
    if (listing_.use_count() != 1)
      listing_ = std::make_shared<Listing>(std::as_const(*listing_));
    else
      std::atomic_thread_fence(std::memory_order_acquire);
    return *listing_;
  }

 private:
  std::shared_ptr<Listing> listing_;
};

}  // namespace app_lib::desktop_sync
