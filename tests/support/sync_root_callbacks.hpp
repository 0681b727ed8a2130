#pragma once
// Callbacks for sync-root tests: a small tree of "service" items answers fetches, and
// every notice is recorded; verdicts and failures can be set per test.
#include "platform/sync_root/sync_root.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::testsupport {

class ScriptedCallbacks final : public platform::SyncRootCallbacks {
 public:
  // Children answered for a folder identity ("" is the root).
  std::map<std::string, std::vector<platform::PlaceholderSpec>> folders;
  // Content answered for a file identity.
  std::map<std::string, std::string> contents;
  bool disable_population = true;
  bool fail_fetches = false;
  // Send the whole content, however long the placeholder was, and let it set the length.
  bool length_from_content = false;
  std::size_t chunk = 1 << 20;
  // Deletions are refused and renames allowed unless a test says otherwise.
  std::function<platform::Verdict(const platform::DeleteNotice&)> on_delete;
  std::function<platform::Verdict(const platform::RenameNotice&)> on_rename;
  std::function<platform::Verdict(const platform::RenameNotice&)> on_renaming;  // told before every rename
  std::function<void()> during_fetch;  // runs inside a fetch, before it is answered
  std::function<void()> after_fetch;   // runs inside a fetch, once all of it is answered

  void fetch_placeholders(platform::FetchPlaceholdersRequest& request) override {
    note("populate " + request.identity());
    if (during_fetch) during_fetch();
    if (fail_fetches) return request.fail();
    std::vector<platform::PlaceholderSpec> kids;
    {
      std::lock_guard l(mu);
      kids = folders[request.identity()];
    }
    if (!request.transfer(kids, disable_population)) request.fail();
  }

  void fetch_data(platform::FetchDataRequest& request) override {
    note("fetch " + request.identity());
    if (during_fetch) during_fetch();
    std::string body;
    {
      std::lock_guard l(mu);
      body = contents[request.identity()];
    }
    if (fail_fetches) return request.fail();
    if (length_from_content) {
      for (std::size_t off = 0; off < body.size(); off += chunk) {
        const std::size_t n = std::min(chunk, body.size() - off);
        if (!request.transfer(off, std::as_bytes(std::span(body.data() + off, n)))) return request.fail();
      }
      if (!request.set_length(body.size())) return request.fail();
      if (after_fetch) after_fetch();
      return;
    }
    for (std::size_t off = 0; off < request.file_size(); off += chunk) {
      const std::size_t n = std::min<std::size_t>(chunk, request.file_size() - off);
      if (off + n > body.size()) return request.fail();
      if (!request.transfer(off, std::as_bytes(std::span(body.data() + off, n)))) return request.fail();
    }
    if (after_fetch) after_fetch();
  }

  platform::Verdict notify_delete(const platform::DeleteNotice& n) override {
    note("delete " + n.path.filename().string() + (n.directory ? "/" : ""));
    {
      std::lock_guard l(mu);
      deletes.push_back(n);
    }
    return on_delete ? on_delete(n) : platform::Verdict::Deny;
  }
  platform::Verdict notify_rename(const platform::RenameNotice& n) override {
    note("rename " + n.source.filename().string() + " " + n.target.filename().string());
    {
      std::lock_guard l(mu);
      renames.push_back(n);
    }
    return on_rename ? on_rename(n) : platform::Verdict::Allow;
  }
  platform::Verdict renaming(const platform::RenameNotice& n) override {
    note("renaming " + n.source.filename().string() + " " + n.target.filename().string());
    {
      std::lock_guard l(mu);
      renamings.push_back(n);
    }
    return on_renaming ? on_renaming(n) : platform::Verdict::Allow;
  }
  void rename_completed(const platform::RenameCompletion& c) override {
    note("renamed " + c.target.filename().string());
    std::lock_guard l(mu);
    completions.push_back(c);
  }
  void changed(const platform::ChangeNotice& c) override {
    std::lock_guard l(mu);
    changes.push_back(c);
    cv.notify_all();
  }

  std::vector<std::string> log() {
    std::lock_guard l(mu);
    return events;
  }
  void clear_log() {
    std::lock_guard l(mu);
    events.clear();
  }
  // The renames among the change notices, each an old-name notice directly followed by its
  // new-name notice; -1 when some old-name notice is not.
  int paired_renames() {
    std::lock_guard l(mu);
    int renames = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (changes[i].kind != platform::ChangeNotice::Kind::RenamedFrom) continue;
      if (i + 1 == changes.size() || changes[i + 1].kind != platform::ChangeNotice::Kind::RenamedTo) return -1;
      ++renames;
    }
    return renames;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<platform::DeleteNotice> deletes;
  std::vector<platform::RenameNotice> renames;
  std::vector<platform::RenameNotice> renamings;
  std::vector<platform::RenameCompletion> completions;
  std::vector<platform::ChangeNotice> changes;

 private:
  void note(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
};

inline platform::PlaceholderSpec file_spec(std::string name, std::string identity, std::uint64_t size,
                                           bool readonly = false) {
  platform::PlaceholderSpec s;
  s.name = std::move(name);
  s.identity = std::move(identity);
  s.size = size;
  s.readonly = readonly;
  return s;
}
inline platform::PlaceholderSpec folder_spec(std::string name, std::string identity) {
  platform::PlaceholderSpec s;
  s.name = std::move(name);
  s.identity = std::move(identity);
  s.directory = true;
  return s;
}

}  // namespace quorvane::testsupport
