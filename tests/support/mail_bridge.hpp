#pragma once
// The mail commands' tests through the real program: an isolated program with the
// in-memory credential store and the test CA, reply helpers, and a look into its cache.
#include "common/json.hpp"
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

struct sqlite3;

namespace quorvane::testsupport {

std::filesystem::path mail_cache_path(const TempDir& root);

// Started and ready; extra env is added (e.g. PATH for a stand-in browser).
std::unique_ptr<BridgeProcess> start_mail_app(const TempDir& root, std::map<std::string, std::string> extra = {});

// The reply's value; fails the test (and gives null) when the call failed.
Json ok_value(const Json& reply);
// The reply's error text; fails the test when the call succeeded.
std::string error_text(const Json& reply);

// Rows of `table` in the program's cache whose account column holds the id.
std::int64_t count_rows(const TempDir& root, const std::string& table, const std::string& account_id);
// One value of the cache (first column of the first row), as text; "" when none or NULL.
std::string query_text(const TempDir& root, const std::string& sql);

// Holds the program's cache file write-locked (BEGIN EXCLUSIVE from this process) until
// release() or destruction: the program's writes then wait on the lock.
class CacheWriteLock {
 public:
  explicit CacheWriteLock(const TempDir& root);
  ~CacheWriteLock();
  CacheWriteLock(const CacheWriteLock&) = delete;
  CacheWriteLock& operator=(const CacheWriteLock&) = delete;
  bool held() const { return held_; }
  void release();

 private:
  ::sqlite3* db_ = nullptr;
  bool held_ = false;
};

// The "email-sync" payloads seen so far.
std::vector<Json> sync_events(BridgeProcess& app);
// Waits for an "email-sync" event of that kind and account.
std::optional<Json> wait_sync_event(BridgeProcess& app, const std::string& account_id, const std::string& kind,
                                    std::chrono::milliseconds timeout = kEventBound);

// A folder holding an executable "xdg-open" that plays the user's browser during a
// Microsoft sign-in: it calls the authorization URL's redirect with ?code=<code>.
std::filesystem::path fake_browser(const TempDir& root, const std::string& code);

}  // namespace quorvane::testsupport
