/*
 * Finds, fetches and installs new releases of the program. check reads the release manifest and
 * records a newer version as an Update with a resource id; download fetches that release's package
 * into the cache folder and verifies its signature; install verifies it again and writes the
 * program over the target file. init must run first, since it sets the endpoint, key and target
 * the others use. mu_ guards the map of updates, while each Update's own lock keeps work on it to
 * one command at a time.
 */
#include "shell/resources.hpp"
#include "shell/services_updater.hpp"

#include "common/fd.hpp"
#include "common/atomic_file.hpp"
#include "common/http_client.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"
#include "platform/process.hpp"
#include "shell/service_args.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <chrono>

namespace shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
// 512 MiB, or 536870912 bytes. It bounds the download, the package read back at install and the
// program unpacked from a ZIP.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
constexpr long kManifestTimeoutMs = 30'000;

std::string status_text(long status) { return "the release server answered status " + std::to_string(status); }

// Closes the archive on every return path; zip_discard drops it without writing anything back.
struct ZipOwner {
  zip_t* z = nullptr;
  ~ZipOwner() {
    if (z) zip_discard(z);
  }
};

// The literal is split because E is a hex digit: written as one, the escape would take it in as
// part of the byte.
bool is_program(std::string_view bytes) { return bytes.starts_with("\x7f" "ELF"); }

// The release's signature, read, and agreeing with the release where its trusted comment
// names the file or the version.
std::expected<updater::MinisignSignature, std::string> signature_of(const updater::Release& release) {
  const std::string invalid = "the update's signature is not valid: ";
  auto sig = updater::parse_minisign_signature(release.signature);
  if (!sig) return std::unexpected(invalid + sig.error());
  if (auto c = updater::check_trusted_comment(*sig, release.url, release.version); !c)
    return std::unexpected(invalid + c.error());
  return sig;
}
}  // namespace

// Accepts a bare ELF program or a ZIP that holds one, and gives the program's bytes.
std::expected<std::string, std::string> program_from_package(std::string_view package, std::string_view program_name) {
  if (is_program(package)) return std::string(package);
  if (!package.starts_with("PK\x03\x04")) return std::unexpected(std::string("the package is neither a program nor a ZIP archive"));
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer. It reads the package in place, so those bytes must
  // outlive the archive.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  if (!src) return std::unexpected(std::string("the package is not a readable ZIP archive"));
  ZipOwner archive;
  archive.z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!archive.z) {
    // A failed open leaves the source with the caller, who must free it; after a successful one
    // the archive owns it.
    zip_source_free(src);
    return std::unexpected(std::string("the package is not a readable ZIP archive"));
  }
  const zip_int64_t n = zip_get_num_entries(archive.z, 0);
  std::optional<zip_uint64_t> chosen, only;
  int files = 0;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(archive.z, static_cast<zip_uint64_t>(i), 0);
    if (!name) continue;
    std::string_view entry(name);
    if (entry.empty() || entry.back() == '/') continue;
    ++files;
    only = static_cast<zip_uint64_t>(i);
    auto slash = entry.rfind('/');
    // Only the last part of the name counts, so "bin/app" matches "app". If several entries match,
    // the last one is taken.
    if (entry.substr(slash == std::string_view::npos ? 0 : slash + 1) == program_name) chosen = static_cast<zip_uint64_t>(i);
  }
  // A lone file is accepted under another name: an archive holding just "app-1.2" still serves for
  // "app".
  if (!chosen && files == 1) chosen = only;
  if (!chosen) return std::unexpected("the package holds no program named " + std::string(program_name));
  zip_stat_t st;
  // The declared size is checked before the buffer below is allocated, so an entry that claims a
  // huge size costs no memory.
  if (zip_stat_index(archive.z, *chosen, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || st.size > kMaxPackageBytes)
    return std::unexpected(std::string("the package's program is too large or unreadable"));
  zip_file_t* f = zip_fopen_index(archive.z, *chosen, 0);
  if (!f) return std::unexpected(std::string("the package's program cannot be read"));
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t got = zip_fread(f, out.data(), st.size);
  zip_fclose(f);
  // A read shorter than the declared size is refused, so a truncated program is not passed on.
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return std::unexpected(std::string("the package's program cannot be read"));
  if (!is_program(out)) return std::unexpected(std::string("the package's program is not a program file"));
  return out;
}

// Missing settings do not fail here. An absent endpoint is reported by check, and a key that does
// not parse is kept as its error, which download and install report.
std::expected<void, std::string> UpdaterService::init(App& app) {
  const Json& settings = app.context().service_settings;
  if (auto u = settings.find("updater"); u != settings.end() && u->is_object()) {
    // Only the first endpoint of the list is used.
    if (auto eps = u->find("endpoints"); eps != u->end() && eps->is_array() && !eps->empty() && eps->front().is_string())
      endpoint_ = eps->front().get<std::string>();
    if (auto pk = u->find("pubkey"); pk != u->end() && pk->is_string()) key_ = updater::parse_minisign_key(pk->get<std::string>());
  }
  // The test build points the updater at its own release server, key and program file.
  if (auto e = common::test_seam("UPDATER_ENDPOINT")) endpoint_ = *e;
  if (auto k = common::test_seam("UPDATER_PUBKEY")) key_ = updater::parse_minisign_key(*k);
  if (auto t = common::test_seam("UPDATER_TARGET")) target_ = *t;
  else if (auto exe = platform::current_exe()) target_ = *exe;
  return {};
}

// Answers null when there is no update, else a description whose rid the later commands need.
std::expected<Json, std::string> UpdaterService::check(App& app, const CommandCall& call) {
  ServiceArgs args("check", call.body);
  const std::string failed = "failed to check for updates: ";
  common::HttpRequest req;
  req.url = endpoint_;
  req.headers.emplace_back("Accept", "application/json");
  auto headers = args.member("headers");
  if (!headers) return std::unexpected(headers.error());
  if (*headers && !(*headers)->is_null()) {
    if (!(*headers)->is_object())
      return std::unexpected("invalid args `headers` for command `check`: invalid type, expected a map");
    for (auto& [k, v] : (*headers)->items()) {
      // A line break in a name or value would start another header line, and a colon in a name
      // would move the point where the value begins.
      if (!v.is_string() || k.find_first_of(":\r\n") != std::string::npos ||
          v.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos)
        return std::unexpected("invalid args `headers` for command `check`: invalid header " + k);
      req.headers.emplace_back(k, v.get<std::string>());
    }
  }
  auto timeout = args.opt_unsigned("timeout");
  if (!timeout) return std::unexpected(timeout.error());
  // In milliseconds: a missing timeout becomes 30000, and 600000 is cut to 300000. The cut is made
  // before the narrowing to long.
  req.total_timeout_ms = static_cast<long>(std::min<std::uint64_t>(timeout->value_or(kManifestTimeoutMs), 300'000));
  // The connection may not take longer than the whole request: a timeout of 5000 gives 5000 here,
  // one of 60000 gives 30000.
  req.connect_timeout_ms = std::min(req.total_timeout_ms, 30'000L);
  auto target = args.opt_text("target");
  if (!target) return std::unexpected(target.error());
  req.max_redirects = 5;
  req.max_body_bytes = std::size_t{1} << 20;
  if (endpoint_.empty()) return std::unexpected(failed + "no release endpoint is configured");

  auto response = common::http_send(req);
  if (!response) return std::unexpected(failed + response.error().text);
  // Status 204, no content, is how the server says there is no update.
  if (response->status == 204) return Json(nullptr);
  if (response->status != 200) return std::unexpected(failed + status_text(response->status));
  // The caller's "target" picks which build of the release is read; without one it is the running
  // system's.
  auto release = updater::parse_release_manifest(response->body, target->value_or(updater::current_target()));
  if (!release) return std::unexpected(failed + release.error());

  const std::string current = app.context().version;
  auto mine = updater::parse_version(current);
  auto theirs = updater::parse_version(release->version);
  // Only a newer version is an update: an older one would be a downgrade.
  if (!mine || !theirs || updater::compare_versions(*theirs, *mine) <= 0) return Json(nullptr);

  auto update = std::make_shared<Update>();
  update->release = std::move(*release);
  {
    // The id and the map entry are made together under the lock, so a later command can find the
    // update by its rid.
    std::lock_guard l(mu_);
    update->rid = next_resource_id();
    updates_.emplace(update->rid, update);
  }
  const auto& r = update->release;
  return Json{{"rid", update->rid},
              {"currentVersion", current},
              {"version", r.version},
              {"date", r.pub_date ? Json(*r.pub_date) : Json(nullptr)},
              {"body", r.notes ? Json(*r.notes) : Json(nullptr)},
              {"rawJson", r.raw}};
}

// The caller must hold update.mu. update.package is set only at the very end, so a failed first
// download leaves nothing to install.
std::expected<void, std::string> UpdaterService::download(App& app, Update& update, const Json& progress_id) {
  const std::string failed = "failed to download the update: ";
  if (!key_) return std::unexpected(failed + "the updater's public key is not usable: " + key_.error());
  // The signature is read before anything is fetched: a package without a usable one is
  // never downloaded.
  auto sig = signature_of(update.release);
  if (!sig) return std::unexpected(sig.error());
  auto cache = app.paths().app_cache_dir();
  if (!cache) return std::unexpected(failed + cache.error());
  const fs::path dir = *cache / "updates";
  if (auto made = common::create_private_dirs(dir); !made) return std::unexpected(failed + common::os_error_text(made.error()));
  // The rid keeps two checks of the same version apart, as in "7-1.2.0.part". The name ends in
  // .part until the signature has been verified.
  const fs::path part = dir / (std::to_string(update.rid) + "-" + update.release.version + ".part");
  const fs::path done = dir / (std::to_string(update.rid) + "-" + update.release.version + ".package");
  // O_TRUNC drops what an earlier attempt left, and O_NOFOLLOW refuses a link placed under this
  // name instead of writing through it.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(failed + common::os_error_text(errno));

  std::uint64_t written = 0, reported = 0;
  int write_error = 0;
  bool too_large = false;
  common::HttpRequest req;
  req.url = update.release.url;
  req.max_redirects = 5;  // https only, like the first request
  req.connect_timeout_ms = 30'000;
  req.stall_timeout_s = 60;
  req.on_data = [&](std::string_view chunk) {
    // Tested before writing, so the file does not grow past the limit. Returning false stops the
    // transfer, and the flag keeps the reason for the reply.
    if (written + chunk.size() > kMaxPackageBytes) {
      too_large = true;
      return false;
    }
    if (auto w = common::write_all(fd, chunk); !w) {
      write_error = w.error();
      return false;
    }
    written += chunk.size();
    return true;
  };
  req.on_progress = [&](std::uint64_t got, std::uint64_t expected, std::uint64_t, std::uint64_t) {
    // The callback gives running totals, while the event also carries the step: totals of 1000 and
    // then 1500 report chunks of 1000 and 500. A repeated total sends nothing.
    if (got == reported) return;
    (void)app.emit("updater://download-progress", Json{{"id", progress_id},
                                                       {"chunkLength", got - reported},
                                                       {"downloaded", got},
                                                       {"contentLength", expected ? Json(expected) : Json(nullptr)}});
    reported = got;
  };
  auto response = common::http_send(req);
  // Closed before the checks below can return. A late write error may show up only here, and errno
  // is saved before other calls can change it.
  const int closed = ::close(fd) == 0 ? 0 : errno;
  auto discard = [&](const std::string& why) {
    ::unlink(part.c_str());
    return std::unexpected(why);
  };
  // The flags come before the response, because a transfer stopped by on_data would otherwise be
  // reported as a mere HTTP failure.
  if (too_large) return discard(failed + "the package is larger than " + std::to_string(kMaxPackageBytes) + " bytes");
  if (write_error) return discard(failed + common::os_error_text(write_error));
  if (!response) return discard(failed + response.error().text);
  // The body of an error answer has been written to the part file too, so it is deleted here.
  if (response->status != 200) return discard(failed + status_text(response->status));
  if (closed) return discard(failed + common::os_error_text(closed));
  if (auto v = updater::verify_minisign(*key_, *sig, part); !v) return discard("the update's signature is not valid: " + v.error());
  // Both names are in one folder, so the rename is a single step and the .package name appears
  // only on a verified file.
  if (::rename(part.c_str(), done.c_str()) != 0) return discard(failed + common::os_error_text(errno));
  update.package = done;
  return {};
}

// The caller must hold update.mu. Success removes the package, so a second install needs a new
// download.
std::expected<void, std::string> UpdaterService::install(Update& update) {
  const std::string failed = "failed to install the update: ";
  if (!update.package) return std::unexpected(failed + "it has not been downloaded");
  if (!key_) return std::unexpected(failed + "the updater's public key is not usable: " + key_.error());
  // A package that fails here is deleted: it is never tried again.
  auto discard = [&](std::string why) {
    std::error_code ec;
    fs::remove(*update.package, ec);
    update.package.reset();
    return std::unexpected(std::move(why));
  };
  auto bytes = common::read_regular_file(*update.package, kMaxPackageBytes);
  if (!bytes) return discard(failed + bytes.error().text());
  // Checked again on the very bytes that are installed: the file in the cache folder may
  // have changed since the download.
  auto sig = signature_of(update.release);
  if (!sig) return discard(sig.error());
  if (auto v = updater::verify_minisign_data(*key_, *sig, *bytes); !v)
    return discard("the update's signature is not valid: " + v.error());
  // Returns without discarding: the package is not at fault, so it stays for another try, as it
  // does when the write below fails.
  if (target_.empty()) return std::unexpected(failed + "the program's own file is unknown");
  // The target's own file name is what is looked for in a ZIP: for /opt/x/app it is "app".
  auto program = program_from_package(*bytes, target_.filename().string());
  if (!program) return discard(failed + program.error());
  struct stat st{};
  unsigned mode = 0755;
  // The new program takes over the permission bits of the old one; the mask removes the file type.
  // 0755 serves when there is no file yet.
  if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  // The target is replaced as a whole, so a failed write does not leave half a program in its
  // place.
  if (auto w = common::write_file_atomic(target_, *program, mode); !w)
    return std::unexpected(failed + common::os_error_text(w.error()));
  std::error_code ec;
  fs::remove(*update.package, ec);
  update.package.reset();
  return {};
}

std::expected<std::shared_ptr<UpdaterService::Update>, std::string> UpdaterService::update_arg(const CommandCall& call,
                                                                                              std::string_view command) {
  ServiceArgs args(command, call.body);
  auto rid = args.opt_unsigned("rid");
  if (!rid) return std::unexpected(rid.error());
  if (!*rid)
    return std::unexpected("invalid args `rid` for command `" + std::string(command) + "`: command " +
                           std::string(command) + " missing required key rid");
  std::lock_guard l(mu_);
  auto it = updates_.find(**rid);
  if (it == updates_.end()) return std::unexpected("resource id " + std::to_string(**rid) + " is invalid");
  // The copied pointer keeps the update alive once mu_ is released.
  return it->second;
}

bool UpdaterService::handle(App& app, std::string_view command, CommandCall& call) {
  if (command != "check" && command != "download" && command != "install" && command != "download_and_install")
    return false;
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // Network and disk waits: the blocking pool, never a task worker.
  (void)app.runtime().spawn_blocking([this, &app, owned, name = std::string(command)] {
    try {
      if (name == "check") {
        auto r = check(app, *owned);
        owned->reply.answer(r);
        return;
      }
      auto update = update_arg(*owned, name);
      if (!update) return owned->reply.err(update.error());
      // Progress events carry the update's rid unless the body gives its own "id".
      Json progress_id = (*update)->rid;
      if (owned->body.value.is_object() && owned->body.value.contains("id")) progress_id = owned->body.value["id"];
      // Two downloads of one update would write the same part file, so the second waits here for
      // the first.
      std::lock_guard l((*update)->mu);
      std::expected<void, std::string> r;
      if (name == "download" || name == "download_and_install") r = download(app, **update, progress_id);
      // r starts out as success, so a plain "install" passes this test, while a failed download in
      // "download_and_install" skips the install.
      if (r && (name == "install" || name == "download_and_install")) r = install(**update);
      if (r) owned->reply.ok(nullptr);
      else owned->reply.err(r.error());
    } catch (const std::exception& e) {
      owned->reply.err(std::string("updater command failed unexpectedly: ") + e.what());
    }
  });
  return true;
}

}  // namespace shell
