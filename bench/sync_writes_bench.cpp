// Many small files written back: 300 files of 2 KiB copied into a case folder of the
// program's FUSE mount with `cp -a`, timed until the last of them is on the tests' own file
// service (HTTPS on 127.0.0.1) and again until the last is an in-sync placeholder; side by
// side, in the same run and against the same service, a plain upload loop of the same 300
// files (write intent, upload and confirmation of each, one after another, as the writer
// sends them). The program's writer runs with its own clocks, so its settle time (2 s:
// a new file waits until it has stood still that long) and its cycle (2 s) are part of
// its figure; the figure without them is printed too.
#include "common/uuid.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/client/upload.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "platform/fuse_sync_root.hpp"
#include "support/command.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::FakeFileService;
namespace ds = app_lib::desktop_sync;

constexpr int kFiles = 300;
constexpr std::size_t kFileSize = 2048;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string uid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

std::string file_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "f%03d.txt", i);
  return name;
}

const std::string kMatter = "matter:" + uid(1);
const std::string kCase = "case:" + uid(2);
const std::string kOther = "case:" + uid(3);

std::size_t documents_in(const FakeFileService& service, const std::string& parent) {
  std::size_t n = 0;
  for (const auto& node : service.children(parent))
    if (node.revision) ++n;
  return n;
}

}  // namespace

// One run with the service answering listings `page_size` items per page.
int run_at(std::size_t page_size) {
  testsupport::TempDir tmp;
  const fs::path source = tmp.path() / "source";
  fs::create_directories(source);
  for (int i = 0; i < kFiles; ++i) std::ofstream(source / file_name(i)) << std::string(kFileSize, static_cast<char>('a' + i % 26));

  FakeFileService service;
  service.set_page_size(page_size);
  service.put_node({.id = kMatter, .parent = "root", .name = "Matter"});
  service.put_node({.id = kCase, .parent = kMatter, .name = "Case", .case_id = uid(2)});
  service.put_node({.id = kOther, .parent = kMatter, .name = "Other", .case_id = uid(3)});

  testsupport::DesktopSyncEnv env;
  platform::FuseSyncRootPlatform fuse;
  ds::Session session{service.issue_credential(), *common::parse_uuid(service.tenant_id()),
                      *common::parse_uuid(service.user_id()), service.base_url() + "/"};
  auto e = env.env();
  e.roots = &fuse;
  auto connection = ds::connect_session(session, e);
  if (!connection) {
    std::fprintf(stderr, "connect: %s\n", connection.error().text().c_str());
    return 1;
  }
  auto& shared = *connection->shared;
  const fs::path case_folder = connection->root_path / "Matter" / "Case";
  (void)testsupport::run_command({"ls", case_folder.string()});

  // The plain loop, into the other case.
  const auto plain_start = Clock::now();
  for (int i = 0; i < kFiles; ++i) {
    auto written = ds::upload_write_connected(shared.client(), shared.credential(), common::Uuid::random_v4(),
                                              ds::WriteTarget::create(kOther, file_name(i)), kFileSize,
                                              source / file_name(i), shared.active_flag());
    if (!written) {
      std::fprintf(stderr, "upload: %s\n", written.error().text().c_str());
      return 1;
    }
  }
  const double plain_ms = ms_since(plain_start);

  service.clear_requests();
  const auto start = Clock::now();
  auto cp = testsupport::run_command({"cp", "-a", source.string() + "/.", case_folder.string()});
  if (!cp.ok()) {
    std::fprintf(stderr, "cp: %s\n", cp.err.c_str());
    return 1;
  }
  const double copied_ms = ms_since(start);
  double first_sent_ms = -1, on_service_ms = -1;
  while (on_service_ms < 0) {
    const auto n = documents_in(service, kCase);
    if (n > 0 && first_sent_ms < 0) first_sent_ms = ms_since(start);
    if (n == kFiles) on_service_ms = ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ms_since(start) > 600'000) {
      std::fprintf(stderr, "only %zu of %d reached the service\n", n, kFiles);
      return 1;
    }
  }
  auto placed = [&] {
    for (int i = 0; i < kFiles; ++i) {
      auto info = shared.port().stat(case_folder / file_name(i));
      if (!info || (info->state & platform::placeholder_state::kInSync) == 0) return false;
    }
    return true;
  };
  while (!placed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double in_sync_ms = ms_since(start);
  const std::size_t listings = service.requests("GET /desktop/v1/children").size();
  std::size_t intents = 0;
  for (const auto& r : service.requests("POST /desktop/v1/writes"))
    if (r.path == "/desktop/v1/writes") ++intents;

  std::printf("== %d files of %zu bytes into one case folder (cp -a through the mount), %zu items per listing page\n",
              kFiles, kFileSize, page_size);
  std::printf("  %-52s %9.0f ms\n", "cp -a itself", copied_ms);
  std::printf("  %-52s %9.0f ms\n", "until the first is on the service", first_sent_ms);
  std::printf("  %-52s %9.0f ms vs %9.0f ms (plain upload loop) %6.2fx\n", "until all are on the service", on_service_ms,
              plain_ms, on_service_ms / plain_ms);
  std::printf("  %-52s %9.0f ms vs %9.0f ms (plain upload loop) %6.2fx\n", "... from the first sent to the last",
              on_service_ms - first_sent_ms, plain_ms, (on_service_ms - first_sent_ms) / plain_ms);
  std::printf("  %-52s %9.0f ms\n", "until all are in-sync placeholders", in_sync_ms);
  std::printf("  %-52s %9zu\n", "folder listings asked of the service meanwhile", listings);
  std::printf("  %-52s %9zu\n", "write intents sent", intents);
  connection->release();
  return 0;
}

int main() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "/dev/fuse is not usable here\n");
    return 1;
  }
  (void)testsupport::trusted_test_ca();
  // The smallest page size shows what each listing costs; 100 is the service's usual.
  for (std::size_t page_size : {std::size_t{2}, std::size_t{100}})
    if (int r = run_at(page_size); r != 0) return r;
  return 0;
}
