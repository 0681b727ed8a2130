#pragma once
// A connected sync root of one session against the fake file service, on either backend:
// the fake one (other programs played by the file-manager harness) or a real FUSE mount
// (other programs are real processes: ls, cat, dd, sha256sum). The service holds a matter
// with a case folder, a folder inside it and a few documents.
#include "common/text/hex.hpp"
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "platform/sync_root/fuse_sync_root.hpp"
#include "support/eventually.hpp"
#include "support/command.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/fake_file_service.hpp"
#include "support/file_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace quorvane::treetest {

namespace fs = std::filesystem;
using quorvane::desktop_sync::SyncRootConnection;
using quorvane::desktop_sync::SyncRootShared;
using Names = std::vector<std::string>;

enum class Backend { Fake, Fuse };
inline std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Fake ? "Fake" : "Fuse";
}

// "00000000-0000-4000-8000-00000000000n"
inline std::string uid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// What other programs do to the root.
class Programs {
 public:
  virtual ~Programs() = default;
  virtual std::expected<Names, std::string> list(const fs::path& folder) = 0;  // sorted
  virtual std::expected<std::string, std::string> read(const fs::path& file) = 0;
  // Up to size bytes from offset.
  virtual std::expected<std::string, std::string> read_range(const fs::path& file, off_t offset, std::size_t size) = 0;
  virtual std::expected<void, std::string> overwrite(const fs::path& file, off_t offset, const std::string& bytes) = 0;
  virtual std::expected<void, std::string> truncate(const fs::path& file, off_t size) = 0;
  virtual std::expected<void, std::string> make_folder(const fs::path& folder) = 0;
  virtual std::expected<void, std::string> save_new(const fs::path& file, const std::string& content) = 0;
  // Writes a new file beside it and renames it over the old one, as editors save.
  virtual std::expected<void, std::string> save_by_rename(const fs::path& file, const std::string& content) = 0;
  virtual std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) = 0;
  virtual std::expected<void, std::string> remove(const fs::path& file) = 0;
  virtual std::string sha256(const fs::path& file) = 0;
  // The length stat shows.
  virtual std::expected<std::uint64_t, std::string> size(const fs::path& file) = 0;
};

class HarnessPrograms final : public Programs {
 public:
  explicit HarnessPrograms(testsupport::FakeSyncRoot& root) : fm_(root) {}
  std::expected<Names, std::string> list(const fs::path& folder) override { return wrap(fm_.list(folder)); }
  std::expected<std::string, std::string> read(const fs::path& file) override { return wrap(fm_.read(file)); }
  std::expected<std::string, std::string> read_range(const fs::path& file, off_t offset, std::size_t size) override {
    return wrap(fm_.read_range(file, offset, size));
  }
  std::expected<void, std::string> overwrite(const fs::path& file, off_t offset, const std::string& bytes) override {
    return wrap(fm_.overwrite(file, offset, bytes));
  }
  std::expected<void, std::string> truncate(const fs::path& file, off_t size) override {
    return wrap(fm_.truncate(file, size));
  }
  std::expected<void, std::string> make_folder(const fs::path& folder) override { return wrap(fm_.mkdir(folder)); }
  std::expected<void, std::string> save_new(const fs::path& file, const std::string& content) override {
    return wrap(fm_.save(file, content));
  }
  std::expected<void, std::string> save_by_rename(const fs::path& file, const std::string& content) override {
    return wrap(fm_.save_by_rename(file, content));
  }
  std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    return wrap(fm_.rename(from, to));
  }
  std::expected<void, std::string> remove(const fs::path& file) override { return wrap(fm_.remove(file)); }
  std::string sha256(const fs::path& file) override {
    auto bytes = fm_.read(file);
    return bytes ? common::sha256_hex(*bytes) : std::string("unreadable");
  }
  std::expected<std::uint64_t, std::string> size(const fs::path& file) override {
    auto st = fm_.stat(file);
    if (!st) return std::unexpected(std::strerror(st.error()));
    return static_cast<std::uint64_t>(st->st_size);
  }

 private:
  template <class T>
  static std::expected<T, std::string> wrap(std::expected<T, int> r) {
    if (!r) return std::unexpected(std::strerror(r.error()));
    return std::move(*r);
  }
  static std::expected<void, std::string> wrap(std::expected<void, int> r) {
    if (!r) return std::unexpected(std::strerror(r.error()));
    return {};
  }
  testsupport::FileManager fm_;
};

// Other programs, each a process of its own on the real mount. A program's close reaches
// the mount a moment after the program has ended (the kernel tells the file system of the
// last close on its own time): a program that wrote returns once the mount has seen its
// handles closed, as a user's next step would find it.
class ProcessPrograms final : public Programs {
 public:
  using Closed = std::function<void(const fs::path&)>;
  explicit ProcessPrograms(Closed closed) : closed_(std::move(closed)) {}
  std::expected<Names, std::string> list(const fs::path& folder) override {
    auto r = run({"ls", "-1A", folder.string()});
    if (!r) return std::unexpected(r.error());
    Names names;
    std::istringstream lines(*r);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
  }
  std::expected<std::string, std::string> read(const fs::path& file) override { return run({"cat", file.string()}); }
  std::expected<std::string, std::string> read_range(const fs::path& file, off_t offset, std::size_t size) override {
    return run({"dd", "if=" + file.string(), "iflag=skip_bytes,count_bytes", "bs=65536",
                "skip=" + std::to_string(offset), "count=" + std::to_string(size), "status=none"});
  }
  std::expected<void, std::string> overwrite(const fs::path& file, off_t offset, const std::string& bytes) override {
    return wrote(file, run({"dd", "of=" + file.string(), "bs=1", "seek=" + std::to_string(offset), "conv=notrunc",
                            "status=none"},
                           bytes));
  }
  std::expected<void, std::string> truncate(const fs::path& file, off_t size) override {
    return wrote(file, run({"truncate", "-s", std::to_string(size), file.string()}));
  }
  std::expected<void, std::string> make_folder(const fs::path& folder) override {
    return done(run({"mkdir", folder.string()}));
  }
  std::expected<void, std::string> save_new(const fs::path& file, const std::string& content) override {
    return wrote(file, run({"sh", "-c", "cat > \"$0\"", file.string()}, content));
  }
  std::expected<void, std::string> save_by_rename(const fs::path& file, const std::string& content) override {
    return wrote(file, run({"sh", "-c", "cat > \"$0.part\" && mv -T \"$0.part\" \"$0\"", file.string()}, content));
  }
  std::expected<void, std::string> rename(const fs::path& from, const fs::path& to) override {
    return done(run({"mv", "-T", from.string(), to.string()}));
  }
  std::expected<void, std::string> remove(const fs::path& file) override { return done(run({"rm", "-f", file.string()})); }
  std::string sha256(const fs::path& file) override {
    auto r = run({"sha256sum", file.string()});
    return r ? r->substr(0, 64) : "unreadable: " + r.error();
  }
  std::expected<std::uint64_t, std::string> size(const fs::path& file) override {
    auto r = run({"stat", "-c", "%s", file.string()});
    if (!r) return std::unexpected(r.error());
    return std::stoull(*r);
  }

 private:
  static std::expected<std::string, std::string> run(const std::vector<std::string>& argv, const std::string& in = {}) {
    auto r = testsupport::run_command(argv, in);
    if (!r.ok()) return std::unexpected(argv[0] + ": " + r.err);
    return r.out;
  }
  static std::expected<void, std::string> done(std::expected<std::string, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<void, std::string> wrote(const fs::path& file, std::expected<std::string, std::string> r) {
    if (r) closed_(file);
    return done(std::move(r));
  }
  Closed closed_;
};

inline bool mounted_under(const fs::path& dir) {
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);)
    if (line.find(dir.string()) != std::string::npos) return true;
  return false;
}

constexpr auto kInSyncPlaceholder = platform::placeholder_state::kPlaceholder | platform::placeholder_state::kInSync;
// An in-sync placeholder (Harness::state gives all bits set for an entry it cannot stat).
inline bool in_sync(std::uint32_t state) {
  return (state & kInSyncPlaceholder) == kInSyncPlaceholder && state != 0xffffffffu;
}

// Ids of the service's tree.
inline const std::string kMatter = "matter:" + uid(1);
inline const std::string kCase = "case:" + uid(2);
inline const std::string kFolder = "folder:" + uid(3);
inline const std::string kBrief = uid(10);  // document ids (without "document:")
inline const std::string kNotes = uid(11);
inline const std::string kBig = uid(12);
inline const std::string kAttachment = "attachment:" + uid(13);
inline const std::string kCaseId = uid(2);
inline constexpr std::uint64_t kBigSize = 2'621'440;

class Harness {
 public:
  using Node = testsupport::FakeFileService::Node;

  // Sets the tree up and connects; false (with a message) when the backend is not here.
  std::optional<std::string> start(Backend b) {
    backend = b;
    if (b == Backend::Fuse) {
      int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
      if (fd < 0) return std::string("/dev/fuse cannot be opened: no FUSE mount here");
      ::close(fd);
    }
    service.put_node({.id = kMatter, .parent = "root", .name = "Matter One"});
    service.put_node(in_case({.id = kCase, .parent = kMatter, .name = "Case 1"}));
    service.put_node(in_case({.id = kFolder, .parent = kCase, .name = "Pleadings"}));
    service.put_node(in_case({.id = "document:" + kBrief, .parent = kCase, .name = "brief.pdf", .revision = "r1",
                              .content = "brief, first revision"}));
    service.put_node(in_case({.id = "document:" + kNotes, .parent = kCase, .name = "notes.txt", .revision = "r1",
                              .content = "notes one"}));
    service.put_node(in_case({.id = kAttachment, .parent = kCase, .name = "att.pdf", .revision = "a1",
                              .content = "%PDF attachment"}));
    service.put_node(in_case({.id = "document:" + kBig, .parent = kFolder, .name = "big.bin", .revision = "r1",
                              .generated_size = kBigSize}));
    connect();
    return std::nullopt;
  }

  void connect() {
    session = quorvane::desktop_sync::Session{service.issue_credential(), *common::parse_uuid(service.tenant_id()),
                                             *common::parse_uuid(service.user_id()), service.base_url() + "/"};
    auto env = e.env();
    env.write_timings = timings;
    if (backend == Backend::Fuse) env.roots = &fuse;
    auto c = quorvane::desktop_sync::connect_session(session, env);
    ASSERT_TRUE(c) << c.error().text();
    connection.emplace(std::move(*c));
    shared = connection->shared;
    if (backend == Backend::Fake)
      programs = std::make_unique<HarnessPrograms>(*e.roots.find(connection->root_path));
    else
      programs = std::make_unique<ProcessPrograms>([this](const fs::path& file) {
        EXPECT_TRUE(testsupport::eventually([&] {
          auto activity = shared->port().write_activity(file);
          return !activity || activity->writers == 0;
        })) << file << " still has a writer after its program ended";
      });
  }

  void stop() {
    programs.reset();
    shared.reset();
    connection.reset();
    service.release();
    EXPECT_FALSE(mounted_under(e.tmp.path())) << "a mount was left behind";
  }

  static Node in_case(Node n) {
    n.case_id = kCaseId;
    return n;
  }
  // A change of a node on the service (its record replaced as given).
  void change(const std::string& id, const std::function<void(Node&)>& edit) {
    auto n = service.node(id);
    ASSERT_TRUE(n) << id;
    edit(*n);
    service.put_node(*n);
  }

  fs::path root() const { return connection->root_path; }
  fs::path matter() const { return root() / "Matter One"; }
  fs::path case_folder() const { return matter() / "Case 1"; }
  fs::path folder() const { return case_folder() / "Pleadings"; }
  std::uint32_t state(const fs::path& p) const {
    auto info = shared->port().stat(p);
    return info ? info->state : 0xffffffffu;
  }
  std::string identity(const fs::path& p) const {
    auto f = shared->port().open(p, platform::OpenMode::Attributes);
    if (!f) return "(cannot open)";
    auto info = (*f)->placeholder_info();
    return info ? info->identity : "(not a placeholder)";
  }
  std::size_t count(const std::string& route) const { return service.requests(route).size(); }
  // The item that the folder's listing holds under that id, as the connection knows it.
  std::optional<quorvane::desktop_sync::Item> catalogued(const std::string& folder_id, const std::string& id) const {
    auto folders = shared->folders().lock();
    auto f = (*folders)->find(folder_id);
    if (f == (*folders)->end() || !f->second.listing) return std::nullopt;
    auto it = f->second.listing->items.find(id);
    if (it == f->second.listing->items.end()) return std::nullopt;
    return it->second;
  }
  static std::string generated(std::uint64_t size) {
    std::string s(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) s[i] = testsupport::FakeFileService::generated_byte(i);
    return s;
  }

  Backend backend = Backend::Fake;
  // The writer thread waits out its first cycle until the connection is released, unless a
  // test sets shorter times before start(): tests drive the writing themselves.
  quorvane::desktop_sync::WriteTimings timings{.cycle = std::chrono::hours(1)};
  testsupport::FakeFileService service;
  testsupport::DesktopSyncEnv e;
  platform::FuseSyncRootPlatform fuse;
  quorvane::desktop_sync::Session session;
  std::optional<SyncRootConnection> connection;
  std::shared_ptr<SyncRootShared> shared;
  std::unique_ptr<Programs> programs;
};

// The same scenarios on both backends.
class Tree : public ::testing::TestWithParam<Backend>, protected Harness {
 protected:
  void SetUp() override {
    if (auto skip = start(GetParam())) GTEST_SKIP() << *skip;
  }
  void TearDown() override { stop(); }
};

// Every write announcement the service received (their confirmations aside).
inline std::vector<testsupport::FakeFileService::Logged> write_requests(const testsupport::FakeFileService& service) {
  auto all = service.requests("POST /desktop/v1/writes");
  std::erase_if(all, [](const auto& r) { return r.path != "/desktop/v1/writes"; });
  return all;
}
// The writes the service was told of, each once: a write that failed on the way (the
// service out of reach on a busy machine) is announced again under its operation id, and
// the service takes that as the same write.
inline std::vector<testsupport::FakeFileService::Logged> write_intents(const testsupport::FakeFileService& service) {
  auto all = write_requests(service);
  std::set<std::string> seen;
  std::erase_if(all, [&](const auto& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("operation") && !seen.insert(body["operation"].dump()).second;
  });
  return all;
}

// The real writer thread, with short clocks, on both backends.
class LiveTree : public ::testing::TestWithParam<Backend>, protected Harness {
 protected:
  void SetUp() override {
    timings = quorvane::desktop_sync::WriteTimings{.cycle = std::chrono::milliseconds(100),
                                                  .settle = settle_time(),
                                                  .retry_unit = std::chrono::milliseconds(20),
                                                  .move_due = std::chrono::milliseconds(0)};
    if (auto skip = start(GetParam())) GTEST_SKIP() << *skip;
  }
  void TearDown() override { stop(); }
  // Short, for the writer's own steps. Real tools, whose steps must fall within it as they
  // do on a user's machine, are given the program's own.
  virtual std::chrono::milliseconds settle_time() const { return std::chrono::milliseconds(300); }
  static std::chrono::milliseconds program_settle_time() { return quorvane::desktop_sync::WriteTimings{}.settle; }
  static bool eventually(const std::function<bool()>& done) { return testsupport::eventually(done); }
  // The service's documents of the case with that name.
  std::vector<Node> named(const std::string& name) const {
    std::vector<Node> out;
    for (auto& n : service.children(kCase))
      if (n.name == name) out.push_back(n);
    return out;
  }
  // A new file written and closed; once it is on the service, every pass that could have
  // sent anything written before it has been made.
  void after_a_later_file(const std::string& name) {
    ASSERT_TRUE(programs->save_new(case_folder() / name, "later"));
    ASSERT_TRUE(eventually([&] { return named(name).size() == 1 && in_sync(state(case_folder() / name)); })) << name;
  }
};

// Scenarios that only need the fake backend.
class FakeTree : public ::testing::Test, protected Harness {
 protected:
  void SetUp() override { ASSERT_FALSE(start(Backend::Fake)); }
  void TearDown() override { stop(); }
};

}  // namespace quorvane::treetest
