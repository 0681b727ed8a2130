// A copy of the folder map (the writer's snapshot, a move worked on a copy) shares the
// folders' listings: it costs no copy of their records, and a change through one map never
// shows in another.
#include "desktop_sync/provider/connection.hpp"

#include <gtest/gtest.h>

namespace shared_listing_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;

namespace {

Item file(std::string id, std::string name) {
  Item item;
  item.id = std::move(id);
  item.parent = "case:1";
  item.name = std::move(name);
  item.revision = "r1";
  return item;
}

}  // namespace

TEST(SharedListing, ACopyOfTheMapSharesRecordsUntilOneSideChanges) {
  FolderMap live;
  live["case:1"] = SyncFolder{"/r/Case", Listing{{{"document:a", file("document:a", "a.txt")}}, "cp1"}, {}};
  const Item* record = &live.at("case:1").listing->items.at("document:a");

  FolderMap snapshot = live;
  EXPECT_EQ(&snapshot.at("case:1").listing->items.at("document:a"), record) << "the copy holds the same records";

  // The live map changes: the snapshot keeps what it was taken with.
  Listing& edited = live.at("case:1").listing.edit();
  edited.items.at("document:a").revision = "r2";
  edited.items.emplace("document:b", file("document:b", "b.txt"));
  edited.checkpoint.clear();
  const SyncFolder& kept = snapshot.at("case:1");
  EXPECT_EQ(kept.listing->items.size(), 1u);
  EXPECT_EQ(kept.listing->items.at("document:a").revision, "r1");
  EXPECT_EQ(kept.listing->checkpoint, "cp1");
  EXPECT_EQ(live.at("case:1").listing->items.at("document:a").revision, "r2");

  // Once the snapshot is gone the live listing is the only one and changes in place.
  snapshot.clear();
  const Listing* before = &*live.at("case:1").listing;
  live.at("case:1").listing.edit().checkpoint = "cp2";
  EXPECT_EQ(&*live.at("case:1").listing, before);
  EXPECT_EQ(live.at("case:1").listing->checkpoint, "cp2");

  // A copy changed on its own leaves the live map as it was (a move that fails).
  FolderMap work = live;
  work.at("case:1").listing.edit().items.erase("document:b");
  EXPECT_EQ(live.at("case:1").listing->items.size(), 2u);
  EXPECT_EQ(work.at("case:1").listing->items.size(), 1u);
}

}  // namespace shared_listing_test
