// The sync root at a firm's scale, side by side in one run with sshfs (over OpenSSH's SFTP
// server on a pipe, no SSH in between) and rclone mount (where it is installed), each over
// the same tree:
//  - a case of N folders of 10 documents (N = 10, 100, 1,000, 5,000): the first `ls -lR` of
//    the root, the first `cat` of 2,000 documents, the resident memory per entry after
//    them, the program's CPU while idle (its writer thread over 10 s, plus one 20-second
//    pass spread over its 20 s), what one changed folder writes of the catalogue, and the
//    disk space of the placeholder tree;
//  - one folder of M documents (M = 20,000 and 50,000): the resident memory the first
//    `ls -l` of it leaves, per entry;
//  - first reads of small documents alone and while a document of 200 MiB is read through
//    the same mount (reads N: N folders of 10 documents beside it);
//  - what one revision on the service makes the program write to disk at the next pass, in
//    a folder of M documents (revision-big M) and among N folders (revision-folders N, with
//    the service's one sequence as every folder's checkpoint; revision-folders-own N, with
//    each folder's own), against what the others write while `ls -lR` shows it;
//  - the program's CPU for one line appended to a document of a folder of M documents until
//    the service has it (edit M), against the others' for the append.
// The program serves the tree from the tests' file service (HTTPS on 127.0.0.1, pages of
// 500), a child process of its own forked before any thread, so the program's memory and
// CPU are its own. sshfs and rclone serve the same names and sizes as real (sparse) files
// in a folder under $BENCH_DIR (default /var/tmp). Each scenario is a process of its own.
//
//   bench_sync_scale                    # everything
//   bench_sync_scale folders 10 100     # or: folders N..., memory M..., reads N...,
//                                       # revision-big M..., revision-folders N...,
//                                       # revision-folders-own N..., edit M...
#include "common/fd.hpp"
#include "common/process_setup.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "platform/sync_root/fuse_sync_root.hpp"
#include "support/command.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace quorvane;

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::FakeFileService;
namespace ds = quorvane::desktop_sync;

constexpr std::int64_t kDocumentSize = 48 * 1024;
constexpr int kPerFolder = 10;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string uid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

double own_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The program's threads alone, for a step in which the bench's main thread is another
// program's stand-in (it starts `cat`, reads, waits): the process's CPU less the calling
// (main) thread's.
double program_cpu_seconds() {
  rusage self{}, thread{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_THREAD, &thread);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(self.ru_utime) + seconds(self.ru_stime) - seconds(thread.ru_utime) - seconds(thread.ru_stime);
}

// CPU seconds of another process (user and system).
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += text[i];
    }
  }
  // utime and stime are the 14th and 15th fields; fields[0] here is the 3rd.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double status_kib(const std::string& status_file, const char* field) {
  std::ifstream in(status_file);
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  return 0;
}
double status_kib_of(pid_t pid, const char* field) {
  return status_kib("/proc/" + std::to_string(pid) + "/status", field);
}

double timed(const std::vector<std::string>& argv) {
  const auto t0 = Clock::now();
  auto r = testsupport::run_command(argv, {}, std::chrono::minutes(10));
  const double ms = ms_since(t0);
  if (!r.ok()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r.err.c_str());
    std::exit(1);
  }
  return ms;
}

std::string folder_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Folder %04d", i);
  return buf;
}
std::string document_name(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Document %05d.pdf", i);
  return buf;
}

// The tree both sides serve: Matter / Case / `folders` folders of 10 documents, or (with
// `big` > 0) Matter / Case / Big with `big` documents; with `download`, also Matter / Case /
// Download / "Large document.bin" of kDownloadSize bytes.
struct Shape {
  int folders = 0;
  int big = 0;
  bool download = false;
  // The service's checkpoints: its one sequence (by default), or each folder's own.
  bool folder_checkpoints = false;
};
constexpr std::uint64_t kDownloadSize = 200ull << 20;
const std::string kDownloadName = "Large document.bin";

void populate_service(FakeFileService& service, const Shape& shape) {
  const std::string matter = "matter:" + uid(1), kase = "case:" + uid(2);
  service.set_page_size(500);
  // As a service behind a usual front end: a connection carries many requests.
  service.set_keep_alive_requests(100000);
  service.put_node({.id = matter, .parent = "root", .name = "Matter"});
  service.put_node({.id = kase, .parent = matter, .name = "Case", .case_id = uid(2)});
  int doc = 100000;
  auto add_docs = [&](const std::string& parent, int n) {
    for (int j = 0; j < n; ++j)
      service.put_node({.id = "document:" + uid(doc++), .parent = parent, .name = document_name(j), .revision = "r1",
                        .generated_size = kDocumentSize, .case_id = uid(2)});
  };
  for (int i = 0; i < shape.folders; ++i) {
    const std::string id = "folder:" + uid(1000 + i);
    service.put_node({.id = id, .parent = kase, .name = folder_name(i), .case_id = uid(2)});
    add_docs(id, kPerFolder);
  }
  if (shape.big > 0) {
    const std::string id = "folder:" + uid(999);
    service.put_node({.id = id, .parent = kase, .name = "Big", .case_id = uid(2)});
    add_docs(id, shape.big);
  }
  if (shape.download) {
    const std::string id = "folder:" + uid(998);
    service.put_node({.id = id, .parent = kase, .name = "Download", .case_id = uid(2)});
    service.put_node({.id = "document:" + uid(99), .parent = id, .name = kDownloadName, .revision = "r1",
                      .generated_size = kDownloadSize, .case_id = uid(2)});
  }
  service.set_folder_checkpoints(shape.folder_checkpoints);
}

// The same names and sizes as files (sparse: no content on disk).
void populate_files(const fs::path& top, const Shape& shape) {
  const fs::path kase = top / "Matter" / "Case";
  auto add_docs = [&](const fs::path& folder, int n) {
    fs::create_directories(folder);
    for (int j = 0; j < n; ++j) {
      common::UniqueFd fd(::open((folder / document_name(j)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd || ::ftruncate(fd.get(), kDocumentSize) != 0) {
        std::perror("populate");
        std::exit(1);
      }
    }
  };
  fs::create_directories(kase);
  for (int i = 0; i < shape.folders; ++i) add_docs(kase / folder_name(i), kPerFolder);
  if (shape.big > 0) add_docs(kase / "Big", shape.big);
  if (shape.download) {
    fs::create_directories(kase / "Download");
    common::UniqueFd fd(::open((kase / "Download" / kDownloadName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kDownloadSize)) != 0) {
      std::perror("populate");
      std::exit(1);
    }
  }
}

// ---- the file service in a child process --------------------------------------------------

// Asked over its control pipe, one line each, answered with one line:
//   "revise <node id>"   the document gets a new revision (a colleague's), "ok"
//   "content <node id>"  the length of its current content
struct ServiceChild {
  pid_t pid = -1;
  int control = -1;
  int answers = -1;
  std::string base_url, tenant, user, credential;
  std::string ask(const std::string& line) {
    if (!common::write_all(control, line + "\n")) std::exit(1);
    std::string answer;
    for (char c; ::read(answers, &c, 1) == 1 && c != '\n';) answer += c;
    return answer;
  }
  void stop() {
    if (control >= 0) ::close(control);
    if (answers >= 0) ::close(answers);
    control = answers = -1;
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
};

ServiceChild start_service(const Shape& shape) {
  int info[2], control[2];
  if (::pipe2(info, O_CLOEXEC) != 0 || ::pipe2(control, O_CLOEXEC) != 0) std::exit(1);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::close(info[0]);
    ::close(control[1]);
    FakeFileService service;
    populate_service(service, shape);
    const std::string text = service.base_url() + "\n" + service.tenant_id() + "\n" + service.user_id() + "\n" +
                             service.issue_credential() + "\n";
    (void)common::write_all(info[1], text);
    std::string line;
    int revisions = 1;
    for (char c; ::read(control[0], &c, 1) == 1;) {
      if (c != '\n') {
        line += c;
        continue;
      }
      const auto space = line.find(' ');
      const std::string verb = line.substr(0, space), id = space == std::string::npos ? "" : line.substr(space + 1);
      std::string answer = "?";
      if (auto node = service.node(id); node && verb == "revise") {
        node->revision = "r" + std::to_string(++revisions);
        service.put_node(*node);
        answer = "ok";
      } else if (node && verb == "content") {
        answer = std::to_string(node->content.size());
      }
      (void)common::write_all(info[1], answer + "\n");
      line.clear();
    }
    ::_exit(0);
  }
  ::close(info[1]);
  ::close(control[0]);
  std::string text;
  for (char c; text.size() < 4096 && std::count(text.begin(), text.end(), '\n') < 4 && ::read(info[0], &c, 1) == 1;)
    text += c;
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  if (lines.size() != 4) {
    std::fprintf(stderr, "the file service did not start\n");
    std::exit(1);
  }
  return ServiceChild{pid, control[1], info[0], lines[0], lines[1], lines[2], lines[3]};
}

struct Program {
  explicit Program(ServiceChild& s) : service(s) {}
  ServiceChild& service;
  testsupport::DesktopSyncEnv env;
  platform::FuseSyncRootPlatform fuse;
  std::optional<ds::SyncRootConnection> connection;
  ds::Session session;

  void connect() {
    session = ds::Session{service.credential, *common::parse_uuid(service.tenant), *common::parse_uuid(service.user),
                          service.base_url + "/"};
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
  fs::path store() { return ds::session_store_dir(env.env().data_dir, session.credential); }
  ds::SyncRootShared& shared() { return *connection->shared; }
};

// ---- the other tools: sshfs over sftp-server on a pipe, rclone mount --------------------

pid_t spawn(const std::vector<std::string>& args, int in_fd = -1, int out_fd = -1) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool mounted_at(const fs::path& point) {
  std::ifstream in("/proc/self/mountinfo");
  const std::string want = " " + point.string() + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find(want) != std::string::npos) return true;
  return false;
}

// A mount of another tool: its processes and the folder.
struct OtherMount {
  std::string tool;
  fs::path point;
  std::vector<pid_t> pids;
  bool up = false;
  double cpu() const {
    double sum = 0;
    for (pid_t p : pids) sum += cpu_seconds_of(p);
    return sum;
  }
  double rss_kib() const {
    double sum = 0;
    for (pid_t p : pids) sum += status_kib_of(p, "VmRSS");
    return sum;
  }
  void stop() {
    if (up) (void)testsupport::run_command({"fusermount3", "-u", "-z", point.string()});
    for (pid_t p : pids) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    pids.clear();
    up = false;
  }
};

bool wait_mounted(OtherMount& m) {
  for (int i = 0; i < 200 && !mounted_at(m.point); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m.up = mounted_at(m.point);
  return m.up;
}

OtherMount mount_sshfs(const fs::path& source, const fs::path& point) {
  OtherMount m{"sshfs", point, {}, false};
  fs::create_directories(point);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return m;
  const pid_t server = spawn({"/usr/lib/openssh/sftp-server"}, pair[0], pair[0]);
  const pid_t client = spawn({"sshfs", "-f", "-o", "passive", "localhost:" + source.string(), point.string()}, pair[1], pair[1]);
  ::close(pair[0]);
  ::close(pair[1]);
  if (server > 0) m.pids.push_back(server);
  if (client > 0) m.pids.push_back(client);
  if (server <= 0 || client <= 0 || !wait_mounted(m)) m.stop();
  return m;
}

// Without a cache rclone reads and writes files whole or not at all (an append fails):
// `cache_mode` "writes" where a scenario writes.
OtherMount mount_rclone(const fs::path& source, const fs::path& point, const fs::path& scratch,
                        const char* cache_mode = "off") {
  OtherMount m{"rclone mount", point, {}, false};
  if (::access("/usr/bin/rclone", X_OK) != 0) return m;
  fs::create_directories(point);
  ::setenv("RCLONE_CONFIG", (scratch / "rclone.conf").c_str(), 1);
  const pid_t pid = spawn({"rclone", "mount", source.string(), point.string(), "--vfs-cache-mode", cache_mode,
                           "--cache-dir", (scratch / "rclone-cache").string()});
  if (pid > 0) m.pids.push_back(pid);
  if (pid <= 0 || !wait_mounted(m)) m.stop();
  return m;
}

// Disk space a tree takes (allocated blocks) and its entries.
struct Space {
  std::uint64_t allocated = 0, entries = 0;
};
Space space_of(const fs::path& top) {
  Space s;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    s.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
    ++s.entries;
  }
  return s;
}

fs::path bench_folder(const char* what) {
  const char* base = std::getenv("BENCH_DIR");
  fs::path p = fs::path(base ? base : "/var/tmp") / ("qv-scale-" + std::string(what) + "-" + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

// A scene's folder, and in it the plain tree of `shape` that the service serves.
struct Scene {
  fs::path work, files;
};
Scene populated(const char* what, const Shape& shape) {
  Scene scene{bench_folder(what), {}};
  scene.files = scene.work / "files";
  populate_files(scene.files, shape);
  return scene;
}

// The other tools in turn (sshfs, then rclone) mounted over the same files, each handed to
// `use` and unmounted after it; one that does not mount is said so.
template <class Use>
void on_other_mounts(const Scene& scene, Use use, const char* rclone_cache = "off") {
  for (int tool = 0; tool < 2; ++tool) {
    OtherMount m = tool == 0 ? mount_sshfs(scene.files, scene.work / "sshfs")
                             : mount_rclone(scene.files, scene.work / "rclone", scene.work, rclone_cache);
    if (!m.up) {
      std::printf("  %-46s not available\n", m.tool.c_str());
      continue;
    }
    use(m);
    m.stop();
  }
}

void idle_line(const char* who, double percent) { std::printf("  %-46s %8.3f %% of a core\n", who, percent); }

// ---- the scenarios ---------------------------------------------------------------------

// The first 2,000 documents under a root (in `find`'s order), each read whole with cat.
std::vector<std::string> first_reads(const fs::path& root) {
  return {"sh", "-c", "find \"$0\" -type f | head -n 2000 | xargs -d '\\n' cat > /dev/null", root.string()};
}

// What the service alone costs of those reads: as many plain fetches of documents of the
// tree by the program's own client (the URL, then the body, read and dropped), one after
// another as `cat` reads.
double plain_fetches_ms(ds::SyncRootShared& shared, int count) {
  static std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto body = ds::download_item(shared.client(), shared.credential(), "document:" + uid(100000 + i), "r1");
    if (!body) {
      std::fprintf(stderr, "download: %s\n", body.error().text().c_str());
      std::exit(1);
    }
    for (;;) {
      auto got = body->read(buf);
      if (!got || *got == 0) break;
    }
  }
  return ms_since(t0);
}

void folders_scenario(int n, ServiceChild& service) {
  const Shape shape{.folders = n};
  std::printf("== a case of %d folders of %d documents (%d entries)\n", n, kPerFolder, n * (kPerFolder + 1) + 2);
  const Scene scene = populated("folders", shape);
  const fs::path& files = scene.files;

  Program p(service);
  p.connect();
  const double anon0 = status_kib("/proc/self/status", "RssAnon");
  const double entries = n * (kPerFolder + 1) + 2;
  const double first_ls = timed({"ls", "-lR", p.root().string()});
  const double again_ls = timed({"ls", "-lR", p.root().string()});
  if (std::getenv("BENCH_SPLIT")) {
    struct mallinfo2 m = ::mallinfo2();
    std::printf("  %-46s %10.1f MiB in use (%.0f bytes per entry), %.1f MiB held free (anonymous %.1f MiB)\n",
                "after the listings, malloc's", static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20),
                static_cast<double>(m.uordblks + m.hblkhd) / entries, static_cast<double>(m.fordblks) / (1 << 20),
                (status_kib("/proc/self/status", "RssAnon") - anon0) / 1024);
  }
  // The placeholders alone, before any content arrives.
  const Space store = space_of(p.store());
  const double cat_cpu0 = program_cpu_seconds();
  const double cat_ms = timed(first_reads(p.root()));
  const double cat_cpu = program_cpu_seconds() - cat_cpu0;
  const double anon1 = status_kib("/proc/self/status", "RssAnon");
  if (std::getenv("BENCH_SPLIT")) {
    struct mallinfo2 m = ::mallinfo2();
    std::printf("  %-46s %10.1f MiB in use (%.0f bytes per entry), %.1f MiB held free\n", "... of which malloc's",
                static_cast<double>(m.uordblks + m.hblkhd) / (1 << 20),
                static_cast<double>(m.uordblks + m.hblkhd) / entries, static_cast<double>(m.fordblks) / (1 << 20));
  }
  const int fetched = std::min(n * kPerFolder, 2000);
  const double plain_cpu0 = own_cpu_seconds();
  const double plain_ms = plain_fetches_ms(p.shared(), fetched);
  const double plain_cpu = own_cpu_seconds() - plain_cpu0;
  // The first pass writes what the listings left to it; the next ones are the idle ones.
  auto t_pass = Clock::now();
  double cpu0 = own_cpu_seconds();
  (void)ds::refresh_all_folders(p.shared());
  const double first_pass_ms = ms_since(t_pass), first_pass_cpu = own_cpu_seconds() - cpu0;
  // The idle pass: the mean of a few, since one pass's CPU moves with the machine's load.
  constexpr int kIdlePasses = 3;
  t_pass = Clock::now();
  cpu0 = own_cpu_seconds();
  for (int i = 0; i < kIdlePasses; ++i) (void)ds::refresh_all_folders(p.shared());
  const double pass_ms = ms_since(t_pass) / kIdlePasses, pass_cpu = (own_cpu_seconds() - cpu0) / kIdlePasses;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cpu0 = own_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double between = (own_cpu_seconds() - cpu0) / 10.0;
  const double idle = (between + pass_cpu / 20.0) * 100.0;
  const Space plain = space_of(files);
  // One document of one folder changes (as a write-back records it): what the catalogue writes.
  const auto session_dir = p.shared().catalogue_path().parent_path();
  auto catalogue_bytes = [&] {
    std::error_code ec;
    auto a = fs::file_size(p.shared().catalogue_path(), ec);
    if (ec) a = 0;
    auto b = fs::file_size(ds::catalogue_journal_path(p.shared().catalogue_path()), ec);
    if (ec) b = 0;
    return static_cast<double>(a + b);
  };
  const double catalogue_size = catalogue_bytes();
  double change_bytes = 0;
  {
    auto folders = p.shared().folders().lock();
    if (folders) {
      for (auto& [id, folder] : **folders)
        if (folder.listing && id.starts_with("folder:") && !folder.listing->items.empty()) {
          auto item = folder.listing->items.begin()->second;
          item.revision = "changed";
          folder.listing.put(item.id, item);
          break;
        }
      const auto before = catalogue_bytes();
      (void)ds::save_catalogue(p.shared(), **folders);
      const auto after = catalogue_bytes();
      // A fold replaces the whole: its size is what was written.
      change_bytes = after >= before ? after - before : after;
    }
  }
  (void)session_dir;

  std::printf("  %-46s %10.1f ms   (again: %.1f ms)\n", "first ls -lR, the program", first_ls, again_ls);
  std::printf("  %-46s %10.1f ms   (%.2f ms a document, %.2f ms of the program's CPU)\n",
              "first cat of 2,000 documents, the program", cat_ms, cat_ms / fetched, cat_cpu * 1000 / fetched);
  std::printf("  %-46s %10.1f ms   (%.2f ms a document, %.2f ms of the program's CPU)\n",
              "as many plain fetches, the program's client", plain_ms, plain_ms / fetched, plain_cpu * 1000 / fetched);
  std::printf("  %-46s %10.1f MiB  (%.0f bytes per entry)\n", "program's memory after them (anonymous)",
              (anon1 - anon0) / 1024, (anon1 - anon0) * 1024 / entries);
  std::printf("  %-46s %10.1f KiB  (one changed folder writes %.1f KiB)\n", "catalogue on disk", catalogue_size / 1024,
              change_bytes / 1024);
  std::printf("  %-46s %10.1f ms   (%.1f ms of CPU)\n", "first pass after the listing", first_pass_ms,
              first_pass_cpu * 1000);
  std::printf("  %-46s %10.1f ms   (%.2f ms of CPU)\n", "an idle pass (the mean of 3)", pass_ms, pass_cpu * 1000);
  idle_line("program idle (writer 10 s + one pass per 20 s)", idle);
  std::printf("  %-46s %10.1f KiB  (%.0f bytes per entry, %llu entries)\n", "placeholder tree on disk (allocated)",
              static_cast<double>(store.allocated) / 1024,
              store.entries ? static_cast<double>(store.allocated) / static_cast<double>(store.entries) : 0.0,
              static_cast<unsigned long long>(store.entries));
  std::printf("  %-46s %10.1f KiB  (the same names as sparse files, served by the others)\n", "the plain tree on disk",
              static_cast<double>(plain.allocated) / 1024);
  p.connection.reset();
  service.stop();

  // BENCH_PROGRAM_ONLY: the program's figures alone (quicker while working on it).
  if (!std::getenv("BENCH_PROGRAM_ONLY")) {
    on_other_mounts(scene, [&](OtherMount& m) {
      const double rss0 = m.rss_kib();
      const double ls = timed({"ls", "-lR", m.point.string()});
      const double ls2 = timed({"ls", "-lR", m.point.string()});
      const double cat = timed(first_reads(m.point));
      const double rss1 = m.rss_kib();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double c0 = m.cpu();
      std::this_thread::sleep_for(std::chrono::seconds(10));
      const double tool_idle = (m.cpu() - c0) / 10.0 * 100.0;
      std::printf("  %-46s %10.1f ms   (again: %.1f ms)\n", ("first ls -lR, " + m.tool).c_str(), ls, ls2);
      std::printf("  %-46s %10.1f ms   (%.2f ms a document)\n", ("first cat of 2,000 documents, " + m.tool).c_str(), cat,
                  cat / fetched);
      std::printf("  %-46s %10.1f MiB  (%.0f bytes per entry)\n", (m.tool + "'s memory after them (resident)").c_str(),
                  (rss1 - rss0) / 1024, (rss1 - rss0) * 1024 / entries);
      idle_line((m.tool + " idle (10 s)").c_str(), tool_idle);
    });
  }
  fs::remove_all(scene.work);
}

void memory_scenario(int n, ServiceChild& service) {
  const Shape shape{.big = n};
  std::printf("== one folder of %d documents\n", n);
  const Scene scene = populated("memory", shape);

  const double anon0 = status_kib("/proc/self/status", "RssAnon");
  const double rss0 = status_kib("/proc/self/status", "VmRSS");
  Program p(service);
  p.connect();
  const fs::path folder = p.root() / "Matter" / "Case" / "Big";
  if (std::getenv("BENCH_SPLIT")) {  // the listing alone, by the program's own look
    (void)timed({"ls", "-l", (p.root() / "Matter" / "Case").string()});
    (void)p.shared().port().populate(folder);
    struct mallinfo2 m0 = ::mallinfo2();
    std::printf("  %-46s %10.1f MiB in use, %.1f MiB held free (anonymous %.1f MiB)\n", "after the listing alone",
                static_cast<double>(m0.uordblks + m0.hblkhd) / (1 << 20), static_cast<double>(m0.fordblks) / (1 << 20),
                (status_kib("/proc/self/status", "RssAnon") - anon0) / 1024);
  }
  const double first_ls = timed({"ls", "-l", folder.string()});
  const double anon1 = status_kib("/proc/self/status", "RssAnon"), rss1 = status_kib("/proc/self/status", "VmRSS");
  if (std::getenv("BENCH_SPLIT")) {  // the kernel forgets its entries: the file system's nodes go
    ::sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    std::this_thread::sleep_for(std::chrono::seconds(2));
    struct mallinfo2 m0 = ::mallinfo2();
    std::printf("  %-46s %10.1f MiB in use, %.1f MiB held free\n", "once the kernel forgot the entries",
                static_cast<double>(m0.uordblks + m0.hblkhd) / (1 << 20), static_cast<double>(m0.fordblks) / (1 << 20));
  }
  if (std::getenv("BENCH_SPLIT")) {
    struct mallinfo2 m = ::mallinfo2();
    std::printf("  %-46s heap chunks %.1f MiB, mapped chunks %.1f MiB (%zu), arenas' size %.1f MiB, threads %.0f\n",
                "malloc's parts", static_cast<double>(m.uordblks) / (1 << 20), static_cast<double>(m.hblkhd) / (1 << 20),
                m.hblks, static_cast<double>(m.arena) / (1 << 20), status_kib("/proc/self/status", "Threads"));
  }
  struct mallinfo2 mi = ::mallinfo2();
  const double used1 = static_cast<double>(mi.uordblks + mi.hblkhd) / 1024, free1 = static_cast<double>(mi.fordblks) / 1024;
  (void)ds::refresh_all_folders(p.shared());
  (void)ds::refresh_all_folders(p.shared());
  const double anon2 = status_kib("/proc/self/status", "RssAnon"), rss2 = status_kib("/proc/self/status", "VmRSS");
  auto per_entry = [&](double kib) { return kib * 1024.0 / n; };
  std::printf("  %-46s %10.1f ms\n", "first ls -l, the program", first_ls);
  std::printf("  %-46s %10.1f MiB  (anonymous %.1f MiB: %.0f bytes per entry; before connecting %.1f MiB)\n",
              "program's resident memory after it", rss1 / 1024, (anon1 - anon0) / 1024, per_entry(anon1 - anon0),
              rss0 / 1024);
  std::printf("  %-46s %10.1f MiB in use (%.0f bytes per entry), %.1f MiB held free\n", "... of which malloc's",
              used1 / 1024, per_entry(used1), free1 / 1024);
  std::printf("  %-46s %10.1f MiB  (anonymous %.1f MiB: %.0f bytes per entry)\n", "... after two passes", rss2 / 1024,
              (anon2 - anon0) / 1024, per_entry(anon2 - anon0));
  p.connection.reset();
  service.stop();

  on_other_mounts(scene, [&](OtherMount& m) {
    const double before = m.rss_kib();
    const double ls = timed({"ls", "-l", (m.point / "Matter" / "Case" / "Big").string()});
    const double after = m.rss_kib();
    std::printf("  %-46s %10.1f ms\n", ("first ls -l, " + m.tool).c_str(), ls);
    std::printf("  %-46s %10.1f MiB  (%.0f bytes per entry over its %.1f MiB at the start)\n",
                (m.tool + "'s resident memory after it").c_str(), after / 1024, per_entry(after - before),
                before / 1024);
  });
  fs::remove_all(scene.work);
}

// ---- a first read beside a download, a revision's writes, an edit's CPU -----------------

// A field of /proc/<pid>/io ("write_bytes": what was sent to the disk, counted as pages
// are dirtied).
double io_field(const std::string& who, const char* field) {
  std::ifstream in("/proc/" + who + "/io");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size()));
  return 0;
}

// What the catalogue's two files took of a step: catalogue.json's size when it was written
// anew, and what the journal grew by (all of it when it started afresh).
struct CatalogueFiles {
  fs::path whole, journal;
  struct Seen {
    std::uint64_t whole_size = 0, whole_ino = 0, journal_size = 0;
    std::int64_t whole_mtime = 0;
  };
  Seen look() const {
    Seen s;
    struct stat st {};
    if (::stat(whole.c_str(), &st) == 0) {
      s.whole_size = static_cast<std::uint64_t>(st.st_size);
      s.whole_ino = st.st_ino;
      s.whole_mtime = st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec;
    }
    if (::stat(journal.c_str(), &st) == 0) s.journal_size = static_cast<std::uint64_t>(st.st_size);
    return s;
  }
  static double written(const Seen& a, const Seen& b) {
    double bytes = 0;
    if (b.whole_ino != a.whole_ino || b.whole_mtime != a.whole_mtime) bytes += static_cast<double>(b.whole_size);
    bytes += static_cast<double>(b.journal_size >= a.journal_size ? b.journal_size - a.journal_size : b.journal_size);
    return bytes;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path case_path(const fs::path& root) { return root / "Matter" / "Case"; }
fs::path small_document(const fs::path& root, int folder) {
  return case_path(root) / folder_name(folder) / document_name(0);
}

// A first read of a document, as `cat` reads it (open, reads of 128 KiB to the end,
// close) but in this process, so that no process start is timed: its time in ms.
double read_whole(const fs::path& path) {
  static std::vector<char> buf(128 << 10);
  const auto t0 = Clock::now();
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::perror(path.c_str());
    std::exit(1);
  }
  for (ssize_t got; (got = ::read(fd.get(), buf.data(), buf.size())) != 0;)
    if (got < 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
  return ms_since(t0);
}

// First reads of small documents (each a document never read, one after another), alone
// and while another document of 200 MiB is read through the same mount (`cat` of it started
// first; the reads begin once its download is under way, `under_way` telling so), with the
// program's CPU over the reads alone when `cpu` is given.
struct ReadsBeside {
  std::vector<double> alone, beside;
  int during = 0;  // of the reads beside, those that ended while the download still ran
  double download_ms = 0;
  double cpu_alone = 0;  // seconds
};
ReadsBeside reads_beside(const fs::path& root, const std::function<bool()>& under_way,
                         const std::function<double()>& cpu = {}) {
  // BENCH_READS: another count (at most the folders' half), as for a profile of the reads.
  const char* count = std::getenv("BENCH_READS");
  const int kReads = count ? std::atoi(count) : 40;
  ReadsBeside r;
  const double cpu0 = cpu ? cpu() : 0;
  for (int i = 0; i < kReads; ++i) r.alone.push_back(read_whole(small_document(root, i)));
  r.cpu_alone = cpu ? cpu() - cpu0 : 0;
  const auto t0 = Clock::now();
  const pid_t download =
      spawn({"sh", "-c", "cat \"$0\" > /dev/null", (case_path(root) / "Download" / kDownloadName).string()});
  while (!under_way()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  bool running = true;
  for (int i = 0; i < kReads; ++i) {
    r.beside.push_back(read_whole(small_document(root, kReads + i)));
    if (running && ::waitpid(download, nullptr, WNOHANG) == download) {
      running = false;
      r.download_ms = ms_since(t0);
    }
    if (running) ++r.during;
  }
  if (running) {
    ::waitpid(download, nullptr, 0);
    r.download_ms = ms_since(t0);
  }
  return r;
}

void print_reads(const std::string& who, const ReadsBeside& r) {
  std::printf("  %-46s %10.2f ms a document (median; the slowest %.2f ms)\n", ("first reads alone, " + who).c_str(),
              median(r.alone), *std::max_element(r.alone.begin(), r.alone.end()));
  std::printf("  %-46s %10.2f ms a document (median; the slowest %.2f ms; %d of %zu while it ran, %.0f ms)\n",
              ("... beside a 200 MiB download, " + who).c_str(), median(r.beside),
              *std::max_element(r.beside.begin(), r.beside.end()), r.during, r.beside.size(), r.download_ms);
}

void reads_scenario(int n, ServiceChild& service) {
  const Shape shape{.folders = n, .download = true};
  std::printf("== first reads beside a download: %d folders of %d documents and one of 200 MiB\n", n, kPerFolder);
  const Scene scene = populated("reads", shape);
  {
    Program p(service);
    p.connect();
    (void)timed({"ls", "-lR", p.root().string()});
    // The download is under way once its first piece is in the store.
    const fs::path stored = ds::session_store_dir(p.env.env().data_dir, p.session.credential) / "Matter" / "Case" /
                            "Download" / kDownloadName;
    auto under_way = [&] {
      struct stat st {};
      return ::stat(stored.c_str(), &st) == 0 && st.st_blocks > 0;
    };
    const auto r = reads_beside(p.root(), under_way, program_cpu_seconds);
    print_reads("the program", r);
    std::printf("  %-46s %10.2f ms\n", "the program's CPU a first read (alone)", r.cpu_alone * 1000 / r.alone.size());
    // The service's part of a first read: its two requests by the program's own client.
    const double plain_cpu0 = own_cpu_seconds();
    const double plain_ms = plain_fetches_ms(p.shared(), static_cast<int>(r.alone.size()));
    std::printf("  %-46s %10.2f ms a document (%.2f ms of CPU)\n", "... of which the service's: plain fetches",
                plain_ms / r.alone.size(), (own_cpu_seconds() - plain_cpu0) * 1000 / r.alone.size());
    p.connection.reset();
  }
  service.stop();
  if (!std::getenv("BENCH_PROGRAM_ONLY")) {
    on_other_mounts(scene, [&](OtherMount& m) {
      (void)timed({"ls", "-lR", m.point.string()});
      // Their reads pass through at once: under way as soon as `cat` started.
      const auto r = reads_beside(m.point, [] { return true; }, [&] { return m.cpu(); });
      print_reads(m.tool, r);
      std::printf("  %-46s %10.2f ms\n", (m.tool + "'s CPU a first read (alone)").c_str(),
                  r.cpu_alone * 1000 / r.alone.size());
    });
  }
  fs::remove_all(scene.work);
}

// One revision of one document on the service, then one pass: what the program writes to
// disk for it (the catalogue's files, and the process's write_bytes). The others serve the
// revised file as it is; what they write while `ls -lR` shows it is their figure.
void revision_scenario(const Shape& shape, ServiceChild& service) {
  const int entries = shape.big > 0 ? shape.big : shape.folders * kPerFolder;
  if (shape.big > 0) std::printf("== one revision in a folder of %d documents", shape.big);
  else std::printf("== one revision among %d folders of %d documents", shape.folders, kPerFolder);
  std::printf(" (checkpoints: %s)\n", shape.folder_checkpoints ? "each folder's own" : "the service's one sequence");
  const Scene scene = populated("revision", shape);
  const fs::path& files = scene.files;
  const std::string revised = "document:" + uid(100000 + entries / 2);
  const fs::path revised_file = shape.big > 0 ? case_path(files) / "Big" / document_name(entries / 2)
                                              : case_path(files) / folder_name(entries / 2 / kPerFolder) / document_name(0);
  {
    Program p(service);
    p.connect();
    (void)timed({"ls", "-lR", p.root().string()});
    // The first passes after the listings: what the looks left, then an idle one.
    (void)ds::refresh_all_folders(p.shared());
    (void)ds::refresh_all_folders(p.shared());
    CatalogueFiles catalogue{p.shared().catalogue_path(), ds::catalogue_journal_path(p.shared().catalogue_path())};
    const auto size = catalogue.look();
    if (service.ask("revise " + revised) != "ok") std::exit(1);
    const auto seen = catalogue.look();
    const double disk0 = io_field("self", "write_bytes"), cpu0 = own_cpu_seconds();
    const auto t0 = Clock::now();
    (void)ds::refresh_all_folders(p.shared());
    const double pass_ms = ms_since(t0), cpu = own_cpu_seconds() - cpu0, disk = io_field("self", "write_bytes") - disk0;
    const double written = CatalogueFiles::written(seen, catalogue.look());
    std::printf("  %-46s %10.1f KiB  (the catalogue on disk %.1f MiB)\n", "the program: catalogue written for it",
                written / 1024, static_cast<double>(size.whole_size + size.journal_size) / (1 << 20));
    std::printf("  %-46s %10.1f KiB  (the pass %.0f ms, %.0f ms of CPU)\n", "... the program's write_bytes over the pass",
                disk / 1024, pass_ms, cpu * 1000);
    p.connection.reset();
  }
  service.stop();
  if (!std::getenv("BENCH_PROGRAM_ONLY")) {
    on_other_mounts(scene, [&](OtherMount& m) {
      (void)timed({"ls", "-lR", m.point.string()});
      double disk0 = 0;
      for (pid_t pid : m.pids) disk0 += io_field(std::to_string(pid), "write_bytes");
      // The colleague's revision: other bytes in the file they serve.
      { std::ofstream(revised_file, std::ios::in | std::ios::out) << "revised"; }
      (void)timed({"ls", "-lR", m.point.string()});
      double disk = 0;
      for (pid_t pid : m.pids) disk += io_field(std::to_string(pid), "write_bytes");
      std::printf("  %-46s %10.1f KiB\n", (m.tool + ": write_bytes while ls -lR shows it").c_str(), (disk - disk0) / 1024);
    });
  }
  fs::remove_all(scene.work);
}

// One line appended to a document of a folder (the document read first, as an editor
// would), until the service has it: the program's CPU over that time, its idle CPU over as
// long subtracted (the writer's cycles and the settle time take seconds). The others' CPU
// over the append.
void edit_scenario(int n, ServiceChild& service) {
  const Shape shape{.big = n};
  std::printf("== one appended line in a folder of %d documents\n", n);
  const Scene scene = populated("edit", shape);
  const fs::path& files = scene.files;
  const std::string id = "document:" + uid(100000 + n / 2);
  const std::string name = document_name(n / 2);
  {
    Program p(service);
    p.connect();
    const fs::path doc = case_path(p.root()) / "Big" / name;
    (void)timed({"ls", "-l", doc.parent_path().string()});
    (void)timed({"cat", doc.string()});
    const auto before = service.ask("content " + id);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpu0 = program_cpu_seconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double idle_per_s = (program_cpu_seconds() - cpu0) / (ms_since(t0) / 1000);
    CatalogueFiles catalogue{p.shared().catalogue_path(), ds::catalogue_journal_path(p.shared().catalogue_path())};
    const auto seen = catalogue.look();
    cpu0 = program_cpu_seconds();
    t0 = Clock::now();
    (void)timed({"sh", "-c", "echo 'one more line' >> \"$0\"", doc.string()});
    while (service.ask("content " + id) == before) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double on_service = ms_since(t0);
    // The write-back then keeps the new revision in the catalogue.
    while (CatalogueFiles::written(seen, catalogue.look()) == 0 && ms_since(t0) < on_service + 5000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (double last = -1; CatalogueFiles::written(seen, catalogue.look()) != last;) {  // until it is all there
      last = CatalogueFiles::written(seen, catalogue.look());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double ms = ms_since(t0), cpu = program_cpu_seconds() - cpu0;
    std::printf("  %-46s %10.1f ms of CPU (%.1f ms over its idle; on the service after %.0f ms, in the catalogue "
                "after %.0f ms: %.1f KiB written)\n",
                "the program", cpu * 1000, (cpu - idle_per_s * ms / 1000) * 1000, on_service, ms,
                CatalogueFiles::written(seen, catalogue.look()) / 1024);
    p.connection.reset();
  }
  service.stop();
  if (!std::getenv("BENCH_PROGRAM_ONLY")) {
    on_other_mounts(scene, [&](OtherMount& m) {
      const fs::path doc = case_path(m.point) / "Big" / name;
      (void)timed({"ls", "-l", doc.parent_path().string()});
      (void)timed({"cat", doc.string()});
      const double c0 = m.cpu();
      const auto t0 = Clock::now();
      (void)timed({"sh", "-c", "echo 'one more line' >> \"$0\"", doc.string()});
      // Until the files they serve have it (rclone writes back a few seconds after the close).
      const fs::path source = case_path(files) / "Big" / name;
      std::error_code ec;
      while (fs::file_size(source, ec) == static_cast<std::uintmax_t>(kDocumentSize) && ms_since(t0) < 60'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const double ms = ms_since(t0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::printf("  %-46s %10.1f ms of CPU (in the files after %.0f ms)\n", m.tool.c_str(), (m.cpu() - c0) * 1000, ms);
    }, "writes");
  }
  fs::remove_all(scene.work);
}

}  // namespace

int main(int argc, char** argv) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "/dev/fuse is not usable here\n");
    return 1;
  }
  std::vector<std::pair<std::string, int>> runs;
  std::string mode;
  const std::set<std::string> modes{"folders", "memory", "reads", "revision-big", "revision-folders",
                                    "revision-folders-own", "edit"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (modes.contains(a)) mode = a;
    else if (!mode.empty()) runs.emplace_back(mode, std::atoi(argv[i]));
  }
  if (runs.empty())
    runs = {{"folders", 10},        {"folders", 100},          {"folders", 1000},
            {"folders", 5000},      {"memory", 20000},         {"memory", 50000},
            {"reads", 1000},        {"reads", 5000},           {"revision-big", 20000},
            {"revision-folders", 2000}, {"revision-folders-own", 2000}, {"edit", 10},
            {"edit", 20000}};
  // As the program sets itself up at its start.
  common::prepare_process();
  (void)testsupport::trusted_test_ca();
  for (const auto& [what, n] : runs) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
      Shape shape{.big = n};
      if (what == "folders" || what == "revision-folders") shape = Shape{.folders = n};
      if (what == "revision-folders-own") shape = Shape{.folders = n, .folder_checkpoints = true};
      if (what == "reads") shape = Shape{.folders = n, .download = true};
      ServiceChild service = start_service(shape);
      if (what == "folders") folders_scenario(n, service);
      else if (what == "memory") memory_scenario(n, service);
      else if (what == "reads") reads_scenario(n, service);
      else if (what == "edit") edit_scenario(n, service);
      else revision_scenario(shape, service);
      std::fflush(nullptr);
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  }
  return 0;
}
