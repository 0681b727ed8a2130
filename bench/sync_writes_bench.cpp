// Many small files written back: 300 files of 2 KiB copied with `cp -a` into a new folder of
// a case folder of the program's FUSE mount, timed until the last of them is on the tests'
// own file service (HTTPS on 127.0.0.1) and again until the last is an in-sync placeholder;
// side by side, in the same run and against the same service, a plain loop of the same 300
// files into a new folder of another case (the folder made, then write intent, upload and
// confirmation of each, one after another, as the writer sends them). Both at 2 and at 100
// items per listing page, in one run, printed together at the end; and the same files in
// five copies of 60 into that folder, each once the ones before are on the service. The
// program's writer runs with its own clocks, so its settle time (2 s: a new file waits until
// it has stood still that long) and its cycle (2 s) are part of its figure; the figure
// without them is printed too. The program's passes run at its own interval (20 s) meanwhile.
#include "common/text/uuid.hpp"
#include "desktop_sync/client/api.hpp"
#include "desktop_sync/client/upload.hpp"
#include "desktop_sync/mod_session.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "platform/sync_root/fuse_sync_root.hpp"
#include "support/command.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace quorvane;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::FakeFileService;
namespace ds = quorvane::desktop_sync;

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

// What one run measured.
struct Figures {
  std::size_t page_size = 0;
  int copies = 1;
  double plain_ms = 0, copied_ms = 0, first_sent_ms = 0, on_service_ms = 0, in_sync_ms = 0;
  std::size_t listings = 0, folder_listings = 0, folder_from_scratch = 0, intents = 0;
};

}  // namespace

// One run with the service answering listings `page_size` items per page; the files copied
// with one cp -a, or in `copies` of them (the first makes the folder, each later one copies
// into it once the files before it are all on the service).
std::optional<Figures> run_at(std::size_t page_size, int copies) {
  testsupport::TempDir tmp;
  const fs::path source = tmp.path() / "source";
  fs::create_directories(source);
  for (int i = 0; i < kFiles; ++i) std::ofstream(source / file_name(i)) << std::string(kFileSize, static_cast<char>('a' + i % 26));
  const int per_copy = kFiles / copies;
  auto part = [&](int c) { return tmp.path() / ("part" + std::to_string(c)); };
  for (int i = 0; i < kFiles && copies > 1; ++i) {
    fs::create_directories(part(i / per_copy));
    fs::copy_file(source / file_name(i), part(i / per_copy) / file_name(i));
  }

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
    return std::nullopt;
  }
  auto& shared = *connection->shared;
  const fs::path case_folder = connection->root_path / "Matter" / "Case";
  (void)testsupport::run_command({"ls", case_folder.string()});
  (void)testsupport::run_command({"ls", (connection->root_path / "Matter" / "Other").string()});

  // The plain loop, into a new folder of the other case.
  Figures f;
  f.page_size = page_size;
  f.copies = copies;
  const auto plain_start = Clock::now();
  auto folder = ds::post_folder(shared.client(), shared.credential(), common::Uuid::random_v4(), kOther, "Lote");
  if (!folder) {
    std::fprintf(stderr, "folder: %s\n", folder.error().text().c_str());
    return std::nullopt;
  }
  const std::string plain_folder = "folder:" + folder->id.to_string();
  for (int i = 0; i < kFiles; ++i) {
    auto written = ds::upload_write_connected(shared.client(), shared.credential(), common::Uuid::random_v4(),
                                              ds::WriteTarget::create(plain_folder, file_name(i)), kFileSize,
                                              source / file_name(i), shared.active_flag());
    if (!written) {
      std::fprintf(stderr, "upload: %s\n", written.error().text().c_str());
      return std::nullopt;
    }
  }
  f.plain_ms = ms_since(plain_start);

  // The program's passes, at its own interval, while the copy is under way.
  std::mutex passes_mu;
  std::condition_variable passes_cv;
  bool copy_done = false;
  std::thread passes([&] {
    std::unique_lock l(passes_mu);
    while (!passes_cv.wait_for(l, ds::kSessionInterval, [&] { return copy_done; })) {
      l.unlock();
      (void)ds::refresh_all_folders(shared);
      l.lock();
    }
  });
  auto end_passes = [&] {
    {
      std::lock_guard l(passes_mu);
      copy_done = true;
    }
    passes_cv.notify_all();
    passes.join();
  };

  service.clear_requests();
  const auto start = Clock::now();
  const fs::path new_folder = case_folder / "Lote";
  auto copy = [&](int c) {
    auto cp = copies == 1 ? testsupport::run_command({"cp", "-a", source.string(), new_folder.string()})
              : c == 0    ? testsupport::run_command({"cp", "-a", part(0).string(), new_folder.string()})
                          : testsupport::run_command({"cp", "-a", part(c).string() + "/.", new_folder.string()});
    if (!cp.ok()) std::fprintf(stderr, "cp: %s\n", cp.err.c_str());
    return cp.ok();
  };
  if (!copy(0)) {
    end_passes();
    return std::nullopt;
  }
  f.copied_ms = ms_since(start);
  f.first_sent_ms = -1;
  f.on_service_ms = -1;
  std::string folder_id;
  for (int next = 1; f.on_service_ms < 0;) {
    if (folder_id.empty())
      for (const auto& node : service.children(kCase))
        if (node.name == "Lote") folder_id = node.id;
    const auto n = folder_id.empty() ? 0 : documents_in(service, folder_id);
    if (n > 0 && f.first_sent_ms < 0) f.first_sent_ms = ms_since(start);
    if (n == kFiles) f.on_service_ms = ms_since(start);
    if (next < copies && n == static_cast<std::size_t>(next * per_copy)) {
      if (!copy(next++)) {
        end_passes();
        return std::nullopt;
      }
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ms_since(start) > 600'000) {
      std::fprintf(stderr, "only %zu of %d reached the service\n", n, kFiles);
      end_passes();
      return std::nullopt;
    }
  }
  auto placed = [&] {
    for (int i = 0; i < kFiles; ++i) {
      auto info = shared.port().stat(new_folder / file_name(i));
      if (!info || (info->state & platform::placeholder_state::kInSync) == 0) return false;
    }
    return true;
  };
  while (!placed()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.in_sync_ms = ms_since(start);
  end_passes();
  for (const auto& r : service.requests("GET /desktop/v1/children")) {
    ++f.listings;
    if (r.param("container") != folder_id) continue;
    ++f.folder_listings;
    if (!r.param("checkpoint") && !r.param("cursor")) ++f.folder_from_scratch;
  }
  for (const auto& r : service.requests("POST /desktop/v1/writes"))
    if (r.path == "/desktop/v1/writes") ++f.intents;
  connection->release();
  return f;
}

int main() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    std::fprintf(stderr, "/dev/fuse is not usable here\n");
    return 1;
  }
  (void)testsupport::trusted_test_ca();
  // The smallest page size shows what each listing costs; 100 is the service's usual.
  std::vector<Figures> runs;
  for (int copies : {1, 5})
    for (std::size_t page_size : {std::size_t{2}, std::size_t{100}}) {
      auto f = run_at(page_size, copies);
      if (!f) return 1;
      runs.push_back(*f);
    }
  std::printf("== %d files of %zu bytes, cp -a into a new folder through the mount, beside a plain loop into a new folder\n",
              kFiles, kFileSize);
  std::printf("  %-44s", "copies (cp -a), items per listing page");
  for (const auto& f : runs) std::printf(" %18d copies, %3zu", f.copies, f.page_size);
  std::printf("\n");
  auto row = [&](const char* what, auto value) {
    std::printf("  %-44s", what);
    for (const auto& f : runs) std::printf(" %28s", value(f).c_str());
    std::printf("\n");
  };
  auto ms = [](double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.0f ms", v);
    return std::string(b);
  };
  auto against = [](double v, double plain) {
    char b[64];
    std::snprintf(b, sizeof b, "%.0f vs %.0f ms (%.2fx)", v, plain, v / plain);
    return std::string(b);
  };
  auto count = [](std::size_t v) { return std::to_string(v); };
  row("the first cp -a itself", [&](const Figures& f) { return ms(f.copied_ms); });
  row("until the first is on the service", [&](const Figures& f) { return ms(f.first_sent_ms); });
  row("until all are on the service, vs plain loop", [&](const Figures& f) { return against(f.on_service_ms, f.plain_ms); });
  row("... from the first sent to the last", [&](const Figures& f) { return against(f.on_service_ms - f.first_sent_ms, f.plain_ms); });
  row("until all are in-sync placeholders", [&](const Figures& f) { return ms(f.in_sync_ms); });
  row("listing requests meanwhile", [&](const Figures& f) { return count(f.listings); });
  row("... of the new folder", [&](const Figures& f) { return count(f.folder_listings); });
  row("... of it from scratch (no checkpoint)", [&](const Figures& f) { return count(f.folder_from_scratch); });
  row("write intents sent", [&](const Figures& f) { return count(f.intents); });
  return 0;
}
