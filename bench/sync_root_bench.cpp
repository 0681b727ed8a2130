// The sync root at a lawyer's scale: the program's FUSE mount over its store, against the
// tests' own file service on 127.0.0.1 (HTTPS), with a case folder of N documents
// (N = 1,000 and 10,000 by default; the arguments name others). Side by side in one run:
//  - lstat of every listed document through the mount (the kernel knowing nothing yet, and
//    again once it does) against the same names on tmpfs;
//  - `ls -l` and `find` of the folder: the first listing (which asks the service for the
//    children), one with nothing cached (the kernel told to drop its entries, as after a
//    new mount), one warm; tmpfs alike;
//  - the program's CPU over 10 s with nothing happening (its writer thread running), and
//    the CPU of one reconciliation pass (the 20-second pass) of the whole tree;
//  - its resident memory after `ls -l` (and what connecting and listing added to it);
//  - the first read of a 200 MiB document (fetched through the mount) against a plain
//    download of the same bytes, and reads of it once hydrated against reading the
//    store's file;
//  - the first read of 300 small documents (one `cat` of all) against 300 plain fetches.
// The program is a process of this benchmark's own, one per size (the mount is served by
// its threads); the file service is its child, forked before the program starts any
// thread, so the resident memory and CPU printed are the program's own; the other programs
// are processes of their own (ls, find, cat), or the program's main thread for lstat.
#include "common/fd.hpp"
#include "desktop_sync/client/api.hpp"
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
#include "support/command.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quorvane;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::FakeFileService;
using testsupport::run_command;
namespace ds = quorvane::desktop_sync;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string uid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

double cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double status_mib(const std::string& status_file, const char* field) {
  std::ifstream in(status_file);
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}
double rss_mib() { return status_mib("/proc/self/status", "VmRSS"); }

// Where the resident memory is: the heap's bytes in use and held free by malloc, the
// anonymous memory outside the heap's main arena, and the file-backed pages (the
// program's code and its libraries).
struct MemoryParts {
  double rss = 0, anon = 0, file = 0, heap_used = 0, heap_free = 0;
};
MemoryParts memory_parts() {
  MemoryParts m;
  m.rss = rss_mib();
  m.anon = status_mib("/proc/self/status", "RssAnon");
  m.file = status_mib("/proc/self/status", "RssFile") + status_mib("/proc/self/status", "RssShmem");
  struct mallinfo2 mi = ::mallinfo2();
  m.heap_used = static_cast<double>(mi.uordblks + mi.hblkhd) / (1 << 20);
  m.heap_free = static_cast<double>(mi.fordblks) / (1 << 20);
  return m;
}
void print_memory(const char* what, const MemoryParts& m) {
  std::printf("  %-44s %10.1f MiB (anonymous %.1f, file-backed %.1f; malloc: %.1f in use, %.1f free)\n", what, m.rss,
              m.anon, m.file, m.heap_used, m.heap_free);
}

// Milliseconds of one command, which must succeed.
double timed(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  auto r = run_command(argv, {}, std::chrono::minutes(5));
  const double ms = ms_since(t0);
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    std::exit(1);
  }
  return ms;
}

// Microseconds per lstat of each name in folder.
double lstat_each(const fs::path& folder, const std::vector<std::string>& names) {
  const auto t0 = Clock::now();
  struct stat st {};
  for (const auto& n : names)
    if (::lstat((folder / n).c_str(), &st) != 0) {
      std::perror(("lstat " + (folder / n).string()).c_str());
      std::exit(1);
    }
  return ms_since(t0) * 1000.0 / static_cast<double>(names.size());
}

constexpr std::uint64_t kBigSize = 200ull << 20;
constexpr int kSmall = 300;
constexpr std::size_t kSmallSize = 24 * 1024;

// The file service with its nodes, in a child process: what the program needs to connect,
// and the pipe whose closing ends the child.
struct ServiceChild {
  pid_t pid = -1;
  int control = -1;
  std::string base_url, tenant, user, credential;
  double rss_mib() const { return status_mib("/proc/" + std::to_string(pid) + "/status", "VmRSS"); }
  // Every later child holds this pipe's end too, so the child is also told by a signal.
  void stop() {
    if (control >= 0) ::close(control);
    control = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

std::string document_name(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "Document %05d.pdf", i);
  return name;
}

void populate(FakeFileService& service, int n) {
  const std::string matter = "matter:" + uid(1), kase = "case:" + uid(2), extra = "folder:" + uid(3);
  service.set_page_size(500);
  service.put_node({.id = matter, .parent = "root", .name = "Matter"});
  service.put_node({.id = kase, .parent = matter, .name = "Case", .case_id = uid(2)});
  service.put_node({.id = extra, .parent = kase, .name = "Reading", .case_id = uid(2)});
  for (int i = 0; i < n; ++i)
    service.put_node({.id = "document:" + uid(100000 + i), .parent = kase, .name = document_name(i), .revision = "r1",
                      .content = "x", .case_id = uid(2), .listed_size = 48 * 1024});
  service.put_node({.id = "document:" + uid(9), .parent = extra, .name = "big.bin", .revision = "r1",
                    .generated_size = kBigSize, .case_id = uid(2)});
  std::string small_content(kSmallSize, 's');
  for (int i = 0; i < kSmall; ++i)
    service.put_node({.id = "document:" + uid(200000 + i), .parent = extra, .name = "small " + std::to_string(i) + ".txt",
                      .revision = "r1", .content = small_content, .case_id = uid(2)});
}

// Forks the service for n documents. Called before this process starts any thread: the
// child then starts the service's own.
ServiceChild start_service(int n) {
  int info[2], control[2];
  if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives the benchmark, whatever stops it
    ::close(info[0]);
    ::close(control[1]);
    FakeFileService service;
    populate(service, n);
    const std::string text = service.base_url() + "\n" + service.tenant_id() + "\n" + service.user_id() + "\n" +
                             service.issue_credential() + "\n";
    (void)common::write_all(info[1], text);
    ::close(info[1]);
    char c;
    while (::read(control[0], &c, 1) != 0) {
    }
    ::_exit(0);  // no static destructors: the test CA's folder belongs to the parent
  }
  ::close(info[1]);
  ::close(control[0]);
  std::string text;
  char buf[512];
  for (ssize_t got; (got = ::read(info[0], buf, sizeof buf)) != 0;)
    if (got > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(info[0]);
  ServiceChild child;
  child.pid = pid;
  child.control = control[1];
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  if (lines.size() != 4) {
    std::fprintf(stderr, "the file service did not start\n");
    std::exit(1);
  }
  child.base_url = lines[0];
  child.tenant = lines[1];
  child.user = lines[2];
  child.credential = lines[3];
  return child;
}

struct Program {
  explicit Program(ServiceChild& s) : service(s) {}
  ServiceChild& service;
  testsupport::DesktopSyncEnv env;
  platform::FuseSyncRootPlatform fuse;
  std::optional<ds::SyncRootConnection> connection;

  void connect() {
    ds::Session session{service.credential, *common::parse_uuid(service.tenant),
                        *common::parse_uuid(service.user), service.base_url + "/"};
    auto e = env.env();
    e.roots = &fuse;
    auto c = ds::connect_session(session, e);
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().text().c_str());
      std::exit(1);
    }
    connection.emplace(std::move(*c));
  }
  fs::path root() const { return connection->root_path; }
  ds::SyncRootShared& shared() { return *connection->shared; }
};

// Has the kernel forget the entries it keeps of the mount, as after a new mount: every
// file system's entries are dropped, then the store's (and tmpfs's, which stay) are read
// again from outside the mount, so that only the mount starts cold.
void forget_cached(const fs::path& store) {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
  std::error_code ec;
  char buf[64];
  for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    (void)::lstat(it->path().c_str(), &st);
    (void)::lgetxattr(it->path().c_str(), "user.qv", buf, sizeof buf);
  }
}

// A plain download of a document's bytes: the URL, then the body, read and dropped (or,
// with a target, written to that file as a downloaded document is).
double plain_download_ms(ds::SyncRootShared& shared, const std::string& id, const std::string& revision,
                         const fs::path& target = {}) {
  static std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  common::UniqueFd out;
  if (!target.empty()) out.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto body = ds::download_item(shared.client(), shared.credential(), id, revision);
  if (!body) {
    std::fprintf(stderr, "download: %s\n", body.error().text().c_str());
    std::exit(1);
  }
  for (;;) {
    auto n = body->read(buf);
    if (!n || *n == 0) break;
    if (out) (void)common::write_all(out.get(), std::string_view(buf.data(), *n));
  }
  if (out) (void)out.close();
  return ms_since(t0);
}

void row(const char* what, double mount, double base, const char* unit, const char* against) {
  std::printf("  %-44s %10.2f %-3s vs %10.2f %-3s %-20s %6.2fx\n", what, mount, unit, base, unit, against,
              base > 0 ? mount / base : 0.0);
}

void run(int n, ServiceChild& service) {
  std::printf("== %d documents in one case folder\n", n);
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back(document_name(i));

  testsupport::TempDir shm_parent;  // tmpfs: /dev/shm when there is one
  fs::path tmpfs = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("qv-bench-" + std::to_string(::getpid())) : shm_parent.path() / "tmpfs";
  fs::create_directories(tmpfs);
  for (const auto& name : names) std::ofstream(tmpfs / name) << "x";

  const MemoryParts mem_before = memory_parts();
  Program p(service);
  p.connect();
  const fs::path folder = p.root() / "Matter" / "Case";
  const double first_ls = timed({"ls", "-l", folder.string()});
  const MemoryParts mem_after_ls = memory_parts();
  forget_cached(p.env.tmp.path() / "data");
  const double cold_ls = timed({"ls", "-l", folder.string()});
  const double warm_ls = timed({"ls", "-l", folder.string()});
  const double tmpfs_ls = timed({"ls", "-l", tmpfs.string()});
  forget_cached(p.env.tmp.path() / "data");
  const double cold_find = timed({"find", folder.string()});
  const double warm_find = timed({"find", folder.string()});
  const double tmpfs_find = timed({"find", tmpfs.string()});
  forget_cached(p.env.tmp.path() / "data");
  (void)timed({"ls", "-1", p.root().string()});
  const double cold_lstat = lstat_each(folder, names);
  const double warm_lstat = lstat_each(folder, names);
  const double tmpfs_lstat = lstat_each(tmpfs, names);
  (void)timed({"ls", "-l", folder.string()});
  const MemoryParts mem_now = memory_parts();

  if (std::getenv("BENCH_PASSES_ONLY")) {  // for a profile of the 20-second pass alone
    for (int i = 0; i < 6; ++i) (void)ds::refresh_all_folders(p.shared());
    p.connection.reset();
    fs::remove_all(tmpfs);
    service.stop();
    return;
  }
  // Idle: the writer thread goes through its cycles; nothing else happens.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu0 = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double idle = (cpu_seconds() - cpu0) / 10.0 * 100.0;
  // The 20-second pass: the first after connecting lists every folder in full; the
  // next ones are what an idle program does every 20 seconds.
  double pass_ms = 0, pass_cpu = 0, first_pass_ms = 0;
  for (int i = 0; i < 2; ++i) {
    const double cpu1 = cpu_seconds();
    const auto t_pass = Clock::now();
    if (auto r = ds::refresh_all_folders(p.shared()); !r) std::fprintf(stderr, "refresh: %s\n", r.error().text().c_str());
    pass_ms = ms_since(t_pass);
    pass_cpu = (cpu_seconds() - cpu1) * 1000.0;
    if (i == 0) first_pass_ms = pass_ms;
  }

  // Content.
  const fs::path reading = p.root() / "Matter" / "Case" / "Reading";
  (void)timed({"ls", reading.string()});
  const double download = plain_download_ms(p.shared(), "document:" + uid(9), "r1");
  const double download2 = plain_download_ms(p.shared(), "document:" + uid(9), "r1");
  const fs::path downloaded = p.env.tmp.path() / "data" / "downloaded.bin";
  const double download_file = plain_download_ms(p.shared(), "document:" + uid(9), "r1", downloaded);
  fs::remove(downloaded);
  const double first_big = timed({"sh", "-c", "cat \"$0\" > /dev/null", (reading / "big.bin").string()});
  const double second_big = timed({"sh", "-c", "cat \"$0\" > /dev/null", (reading / "big.bin").string()});
  const double hot_big = timed({"sh", "-c", "cat \"$0\" > /dev/null", (reading / "big.bin").string()});
  const fs::path backing = p.env.tmp.path() / "data";
  auto found = run_command({"find", backing.string(), "-name", "big.bin"});
  std::string backing_big = found.out.substr(0, found.out.find('\n'));
  (void)timed({"sh", "-c", "cat \"$0\" > /dev/null", backing_big});
  const double backing_hot = timed({"sh", "-c", "cat \"$0\" > /dev/null", backing_big});
  std::vector<std::string> cat{"sh", "-c", "cat \"$@\" > /dev/null", "cat"};
  for (int i = 0; i < kSmall; ++i) cat.push_back((reading / ("small " + std::to_string(i) + ".txt")).string());
  const double small_first = timed(cat);
  double small_plain = 0;
  for (int i = 0; i < kSmall; ++i) small_plain += plain_download_ms(p.shared(), "document:" + uid(200000 + i), "r1");

  row("lstat per entry, nothing cached", cold_lstat, tmpfs_lstat, "us", "(tmpfs)");
  row("lstat per entry, cached", warm_lstat, tmpfs_lstat, "us", "(tmpfs)");
  row("ls -l, first (lists with the service)", first_ls, tmpfs_ls, "ms", "(tmpfs)");
  row("ls -l, nothing cached", cold_ls, tmpfs_ls, "ms", "(tmpfs)");
  row("ls -l, again", warm_ls, tmpfs_ls, "ms", "(tmpfs)");
  row("find, nothing cached", cold_find, tmpfs_find, "ms", "(tmpfs)");
  row("find, again", warm_find, tmpfs_find, "ms", "(tmpfs)");
  row("first read of 200 MiB", first_big, (download + download2) / 2, "ms", "(download, dropped)");
  row("first read of 200 MiB", first_big, download_file, "ms", "(download to a file)");
  row("read of 200 MiB, hydrated (first after)", second_big, backing_hot, "ms", "(store's file)");
  row("read of 200 MiB, hydrated (again)", hot_big, backing_hot, "ms", "(store's file)");
  row("first read of 300 small documents", small_first, small_plain, "ms", "(300 plain fetches)");
  std::printf("  %-44s %10.2f %% of a core\n", "CPU while idle (10 s)", idle);
  std::printf("  %-44s %10.1f ms (%.1f ms of the program's CPU; every 20 s: %.2f %% of a core; the first, in full: %.1f ms)\n",
              "one reconciliation pass", pass_ms, pass_cpu, pass_cpu / 200.0, first_pass_ms);
  print_memory("program's resident memory, before connecting", mem_before);
  print_memory("... after the first ls -l", mem_after_ls);
  print_memory("... after the listings, find and lstat", mem_now);
  std::printf("  %-44s %10.1f MiB (its own process)\n", "the file service's resident memory", service.rss_mib());
  p.connection.reset();
  fs::remove_all(tmpfs);
  service.stop();
}

}  // namespace

int main(int argc, char** argv) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "/dev/fuse is not usable here\n");
    return 1;
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000};
  // The test CA first (its certificate's path is in the environment the children inherit).
  // Each size is a program process of its own, so that its memory starts from nothing; it
  // forks its service while it has one thread.
  (void)testsupport::trusted_test_ca();
  for (int n : sizes) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      ServiceChild service = start_service(n);
      run(n, service);
      std::fflush(nullptr);
      ::_exit(0);  // the test CA's folder belongs to the parent
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
