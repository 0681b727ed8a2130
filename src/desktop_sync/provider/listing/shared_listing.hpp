#pragma once
// A folder's cached listing, shared between copies of the folder map instead of copied: the
// writer's snapshot and a pass's copy of a folder hold the same records as the live map, so
// a folder of 50,000 entries is not held twice while a scan runs. A change made through the
// live map clones a listing that a copy still holds and edits the only one in place.
// Every new or edited listing gets a new stamp, so the catalogue writes only the folders
// whose stamp moved since it last wrote them; and each listing says what changed since the
// catalogue last took it (the items by id, the checkpoint, or all of it), so that the
// catalogue writes the changed entries of a folder rather than the folder.
//
// A SharedListing is used under the folders lock (SyncRootShared::folders) of the map that
// holds it, or on a copy of that map that only its own thread uses.
#include "desktop_sync/client/records.hpp"

#include <atomic>
#include <cassert>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quorvane::desktop_sync {

class SharedListing {
 public:
  // What changed since the catalogue last took the listing.
  struct Changes {
    bool whole = true;              // all of it (a listing new to the map, or an untracked edit)
    std::set<std::string> items{};  // the ids of the items changed, added or removed
    bool checkpoint = false;        // the checkpoint moved
  };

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

  const Changes& changes() const { return changes_; }
  // The catalogue holds the listing as it is now.
  void taken() { changes_ = Changes{.whole = false}; }

  // Changes named by what they touch (for a holder of the folders' lock, or of a copy of
  // the map of its own).
  // The item under that id, added or replacing the one there.
  void put(const std::string& id, Item item) { edit_items(id).items.insert_or_assign(id, std::move(item)); }
  void erase(const std::string& id) {
    if (!listing_ || !listing_->items.contains(id)) return;
    edit_items(id).items.erase(id);
  }
  void set_checkpoint(std::string checkpoint) {
    if (listing_ && listing_->checkpoint == checkpoint) return;
    clone_and_stamp().checkpoint = std::move(checkpoint);
    changes_.checkpoint = true;
  }
  // The listing becomes `fresh`; the items that differ from the present ones are what
  // changed (one step per item of the two).
  void replace(Listing fresh) {
    if (!listing_) {
      *this = SharedListing(std::move(fresh));
      return;
    }
    if (!changes_.whole) {
      const auto& before = listing_->items;
      auto b = before.begin();
      for (auto f = fresh.items.begin(); f != fresh.items.end(); ++f) {
        for (; b != before.end() && b->first < f->first; ++b) changes_.items.insert(b->first);
        if (b != before.end() && b->first == f->first) {
          if (!item_eq(b->second, f->second)) changes_.items.insert(f->first);
          ++b;
        } else {
          changes_.items.insert(f->first);
        }
      }
      for (; b != before.end(); ++b) changes_.items.insert(b->first);
      if (fresh.checkpoint != listing_->checkpoint) changes_.checkpoint = true;
      bound_changes(fresh.items.size());
    }
    listing_ = std::make_shared<Listing>(std::move(fresh));
    stamp_ = next_stamp();
  }
  // A change of any kind, not named: the catalogue writes the whole listing next time.
  Listing& edit() {
    changes_ = Changes{};
    return clone_and_stamp();
  }

 private:
  Listing& clone_and_stamp() {
    assert(listing_);
    // A count of one means nobody else can reach these records: copies of the map are only
    // made under the folders lock (the fence pairs with the release of the last other
    // holder's reference before their reads are done).
    if (listing_.use_count() != 1)
      listing_ = std::make_shared<Listing>(std::as_const(*listing_));
    else
      std::atomic_thread_fence(std::memory_order_acquire);
    stamp_ = next_stamp();
    return *listing_;
  }
  Listing& edit_items(const std::string& id) {
    Listing& listing = clone_and_stamp();
    if (!changes_.whole) {
      changes_.items.insert(id);
      bound_changes(listing.items.size());
    }
    return listing;
  }
  // Past half the folder, the whole is as small as its changes.
  void bound_changes(std::size_t size) {
    if (changes_.items.size() > 64 && changes_.items.size() > size / 2) changes_ = Changes{};
  }

  static std::atomic<std::uint64_t>& counter() {
    static std::atomic<std::uint64_t> c{0};
    return c;
  }
  static std::uint64_t next_stamp() { return counter().fetch_add(1, std::memory_order_relaxed) + 1; }
  // Under the folders lock (a copy of the pointer taken there may be read after it is let go).
  std::shared_ptr<Listing> listing_;
  std::uint64_t stamp_ = 0;
  Changes changes_;
};

}  // namespace quorvane::desktop_sync
