#include "shell/desktop/resources.hpp"
#include "common/json.hpp"
#include "shell/updater/service.hpp"

#include "common/atomic_file.hpp"
#include "common/fd.hpp"
#include "common/http/http_client.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"
#include "platform/process.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"
#include "shell/updater/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quorvane::shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
constexpr long kManifestTimeoutMs = 30'000;
constexpr int kMaxRedirects = 5;
// A download is abandoned when, over a whole window, fewer than this many bytes a second
// arrive: any working server does better, a trickle does not.
constexpr long kFloorBytesPerSecond = 1024;
// And the whole download is bounded: the base and one second for every so many bytes of the
// declared size (of the largest package when none is declared).
constexpr std::uint64_t kTotalBytesPerSecond = 32 * 1024;

std::string status_text(long status) { return "the release server answered status " + std::to_string(status); }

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

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// A version as a file name: the release's own text when it is made of safe characters.
std::string package_name(const updater::Release& release, std::uint64_t rid) {
  const std::string& v = release.version;
  const bool safe = !v.empty() && v.size() <= 128 && v.front() != '.' &&
                    v.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz.+-") ==
                        std::string::npos;
  return (safe ? v : "release-" + std::to_string(rid)) + ".package";
}

// What the transfer of one package saw, kept by the request's callbacks as it goes.
struct Transfer {
  int fd = -1;  // the part file the bytes go to
  std::optional<updater::PackageDigest> digest;
  std::uint64_t written = 0, reported = 0;
  std::optional<std::uint64_t> declared;
  int write_error = 0;
  bool too_large = false, over_time = false, too_slow = false, ending = false;
  std::chrono::steady_clock::time_point start;
  std::chrono::milliseconds total_base{};
  // The speed floor, judged over each whole window in turn: a burst now and then does not
  // carry a trickle past it (libcurl's own check starts again at every burst).
  std::chrono::seconds floor_window{60};
  std::chrono::steady_clock::time_point window_start;
  std::uint64_t window_bytes = 0;  // written when the window began

  // False once a whole window has passed with fewer bytes than the floor asks.
  bool over_floor(std::chrono::steady_clock::time_point now) {
    if (now - window_start < floor_window) return true;
    const auto needed = static_cast<std::uint64_t>(kFloorBytesPerSecond) * static_cast<std::uint64_t>(floor_window.count());
    if (written - window_bytes < needed) return false;
    window_start = now;
    window_bytes = written;
    return true;
  }

  std::chrono::milliseconds whole_bound() const {
    const std::uint64_t size = declared.value_or(kMaxPackageBytes);
    return total_base + std::chrono::milliseconds(size * 1000 / kTotalBytesPerSecond);
  }
};

// The package's request, whose callbacks write the bytes to the part file, keep the digest
// and the bounds, and report progress.
common::HttpRequest package_request(App& app, const std::string& url, long floor_window_s, const Json& progress_id,
                                    Transfer& t) {
  common::HttpRequest req;
  req.url = url;
  req.max_redirects = kMaxRedirects;  // https only, like the first request
  req.connect_timeout_ms = 30'000;
  req.stall_timeout_s = floor_window_s;
  req.low_speed_bytes = kFloorBytesPerSecond;
  req.on_head = [&t](long status, const std::vector<std::pair<std::string, std::string>>& headers) {
    if (status != 200) return true;  // judged by its status once it has ended
    t.declared = updater::declared_length(headers);
    // A package declared larger than the bound is refused before a byte of it is taken.
    if (t.declared && *t.declared > kMaxPackageBytes) {
      t.too_large = true;
      return false;
    }
    return true;
  };
  req.on_data = [&t](std::string_view chunk) {
    if (t.written + chunk.size() > kMaxPackageBytes) {
      t.too_large = true;
      return false;
    }
    if (auto w = common::write_all(t.fd, chunk); !w) {
      t.write_error = w.error();
      return false;
    }
    if (t.digest) t.digest->update(chunk);
    t.written += chunk.size();
    return true;
  };
  req.keep_going = [&app, &t] {
    if (app.ending()) {
      t.ending = true;
      return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - t.start > t.whole_bound()) {
      t.over_time = true;
      return false;
    }
    if (!t.over_floor(now)) {
      t.too_slow = true;
      return false;
    }
    return true;
  };
  req.on_progress = [&app, &t, &progress_id](std::uint64_t got, std::uint64_t expected, std::uint64_t, std::uint64_t) {
    if (got == t.reported) return;
    (void)app.emit("updater://download-progress", Json{{"id", progress_id},
                                                       {"chunkLength", got - t.reported},
                                                       {"downloaded", got},
                                                       {"contentLength", expected ? Json(expected) : Json(nullptr)}});
    t.reported = got;
  };
  return req;
}

// Why the transfer left no whole package, when it did not.
std::optional<std::string> transfer_fault(const std::string& failed, const Transfer& t,
                                          const std::expected<common::HttpResponse, common::HttpError>& response,
                                          const std::expected<void, int>& closed) {
  if (t.ending) return failed + "the program is ending";
  if (t.too_large) return failed + "the package is larger than " + std::to_string(kMaxPackageBytes) + " bytes";
  if (t.over_time)
    return failed + "the download took longer than " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.whole_bound()).count()) +
           " s, its bound for a package of " + (t.declared ? std::to_string(*t.declared) + " bytes" : "unknown size");
  if (t.too_slow)
    return failed + "error sending request: Operation too slow. Less than " + std::to_string(kFloorBytesPerSecond) +
           " bytes/sec transferred the last " + std::to_string(t.floor_window.count()) + " seconds";
  if (t.write_error) return failed + common::os_error_text(t.write_error);
  if (!response) return failed + response.error().text;
  if (response->status != 200) return failed + status_text(response->status);
  if (!closed) return failed + common::os_error_text(closed.error());
  return std::nullopt;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The caller's own headers for the release server, each a single line.
std::expected<Headers, std::string> caller_headers_arg(const ServiceArgs& args) {
  Headers caller_headers;
  auto headers = args.member("headers");
  if (!headers) return std::unexpected(headers.error());
  if (*headers && !(*headers)->is_null()) {
    if (!(*headers)->is_object())
      return std::unexpected("invalid args `headers` for command `check`: invalid type, expected a map");
    for (auto& [k, v] : (*headers)->items()) {
      if (!v.is_string() || k.find_first_of(":\r\n") != std::string::npos ||
          v.get_ref<const std::string&>().find_first_of("\r\n") != std::string::npos)
        return std::unexpected("invalid args `headers` for command `check`: invalid header " + k);
      caller_headers.emplace_back(k, v.get<std::string>());
    }
  }
  return caller_headers;
}

// The release server's last answer, once no redirect follows.
std::expected<common::HttpResponse, std::string> fetch_manifest(App& app, const std::string& endpoint,
                                                                const Headers& caller_headers,
                                                                std::chrono::milliseconds bound,
                                                                const std::string& failed) {
  // Redirects are followed here, not by the HTTP client: the caller's headers may carry a
  // key, and they go to the configured origin only.
  const auto home = common::url_origin(endpoint);
  const auto start = std::chrono::steady_clock::now();
  std::string url = endpoint;
  std::expected<common::HttpResponse, common::HttpError> response = std::unexpected(common::HttpError{});
  for (int hop = 0;; ++hop) {
    common::HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Accept", "application/json");
    if (home && common::url_origin(url) == home)
      for (const auto& h : caller_headers) req.headers.push_back(h);
    const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    req.total_timeout_ms = std::max<long>(1, static_cast<long>(left.count()));
    req.connect_timeout_ms = std::min(req.total_timeout_ms, 30'000L);
    req.max_redirects = 0;
    req.max_body_bytes = std::size_t{1} << 20;
    req.keep_going = [&app] { return !app.ending(); };
    response = common::http_send(req);
    if (app.ending()) return std::unexpected(failed + "the program is ending");
    if (!response) return std::unexpected(failed + response.error().text);
    if (!is_redirect(response->status)) break;
    auto location = response->header("Location");
    if (!location) break;
    if (hop == kMaxRedirects)
      return std::unexpected(failed + "the release server redirected more than " + std::to_string(kMaxRedirects) + " times");
    auto next = updater::redirect_target(url, *location);
    if (!next) return std::unexpected(failed + "the release server redirected to an address that is not a URL");
    url = std::move(*next);
  }
  return std::move(*response);
}
}  // namespace

std::expected<void, std::string> UpdaterService::init(App& app) {
  const Json& settings = app.context().settings();
  if (auto u = settings.find("updater"); u != settings.end() && u->is_object()) {
    if (auto eps = u->find("endpoints"); eps != u->end() && eps->is_array() && !eps->empty() && eps->front().is_string())
      endpoint_ = eps->front().get<std::string>();
    if (auto pk = u->find("pubkey"); pk != u->end() && pk->is_string()) key_ = updater::parse_minisign_key(pk->get<std::string>());
  }
  // The test build points the updater at its own release server, key and program file,
  // and may shorten the bounds of a download.
  if (auto e = common::test_seam("UPDATER_ENDPOINT")) endpoint_ = *e;
  if (auto k = common::test_seam("UPDATER_PUBKEY")) key_ = updater::parse_minisign_key(*k);
  if (auto t = common::test_seam("UPDATER_TARGET")) target_ = *t;
  else if (auto exe = platform::current_exe()) target_ = *exe;
  if (auto w = common::test_seam_ms("UPDATER_FLOOR_WINDOW_MS")) floor_window_s_ = std::max<long>(1, (w->count() + 999) / 1000);
  if (auto b = common::test_seam_ms("UPDATER_TOTAL_BASE_MS")) total_base_ = *b;
  // An install cut off leaves the new program's file beside the old one.
  if (!target_.empty()) updater::remove_interrupted_install(target_);
  // No update is pending yet: whatever an earlier run left (a part cut off by a kill or an
  // exit, a package of this version or an older one) is needed by nothing now. A package of
  // a newer version is kept: a download of that release takes it once its signature holds.
  if (auto cache = app.paths().app_cache_dir()) {
    const fs::path dir = *cache / "updates";
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec))) {
      std::lock_guard l(mu_);
      prune_locked(dir, app.context().version);
    }
  }
  return {};
}

std::expected<fs::path, std::string> UpdaterService::updates_dir(App& app) {
  auto cache = app.paths().app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path dir = *cache / "updates";
  if (auto made = common::create_private_dirs(dir); !made) return std::unexpected(common::os_error_text(made.error()));
  return dir;
}

namespace {
// Whether `name` is the package of a version newer than `current` ("<version>.package"), as a
// regular file.
bool newer_package(const fs::directory_entry& entry, const std::string& current) {
  const std::string name = entry.path().filename().string();
  if (current.empty() || !name.ends_with(".package")) return false;
  std::error_code ec;
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return false;
  auto theirs = updater::parse_version(name.substr(0, name.size() - std::string_view(".package").size()));
  auto mine = updater::parse_version(current);
  return theirs && mine && updater::compare_versions(*theirs, *mine) > 0;
}
}  // namespace

void UpdaterService::prune_locked(const fs::path& dir, const std::string& keep_newer_than) {
  std::set<std::string> keep = downloading_;
  for (const auto& [rid, update] : updates_)
    if (update->package) keep.insert(update->package->filename().string());
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep.contains(it->path().filename().string()) || newer_package(*it, keep_newer_than)) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // a link is removed, not followed
  }
}

std::expected<Json, std::string> UpdaterService::check(App& app, const CommandCall& call) {
  ServiceArgs args("check", call.body);
  const std::string failed = "failed to check for updates: ";
  auto caller_headers = caller_headers_arg(args);
  if (!caller_headers) return std::unexpected(caller_headers.error());
  auto timeout = args.opt_unsigned("timeout");
  if (!timeout) return std::unexpected(timeout.error());
  const auto bound = std::chrono::milliseconds(std::min<std::uint64_t>(timeout->value_or(kManifestTimeoutMs), 300'000));
  auto target = args.opt_text("target");
  if (!target) return std::unexpected(target.error());
  if (endpoint_.empty()) return std::unexpected(failed + "no release endpoint is configured");

  auto response = fetch_manifest(app, endpoint_, *caller_headers, bound, failed);
  if (!response) return std::unexpected(response.error());
  if (response->status == 204) return Json(nullptr);
  if (response->status != 200) return std::unexpected(failed + status_text(response->status));
  auto release = updater::parse_release_manifest(response->body, target->value_or(updater::current_target()));
  if (!release) return std::unexpected(failed + release.error());

  const std::string current = app.context().version;
  auto mine = updater::parse_version(current);
  auto theirs = updater::parse_version(release->version);
  // Only a newer version is an update: an older one would be a downgrade.
  if (!mine || !theirs || updater::compare_versions(*theirs, *mine) <= 0) return Json(nullptr);

  // The answer takes the manifest, the notes and the date; the update kept for download and
  // install needs none of them (a manifest may be large, and every check keeps an update
  // for the program's life).
  Json answer{{"rid", nullptr},
              {"currentVersion", current},
              {"version", release->version},
              {"date", release->pub_date ? Json(std::move(*release->pub_date)) : Json(nullptr)},
              {"body", release->notes ? Json(std::move(*release->notes)) : Json(nullptr)},
              {"rawJson", std::move(*release->raw)}};
  auto update = std::make_shared<Update>();
  update->release = updater::Release{.version = std::move(release->version),
                                     .notes = std::nullopt,
                                     .pub_date = std::nullopt,
                                     .url = std::move(release->url),
                                     .signature = std::move(release->signature),
                                     .raw = nullptr};
  {
    std::lock_guard l(mu_);
    update->rid = next_resource_id();
    updates_.emplace(update->rid, update);
  }
  answer["rid"] = update->rid;
  return answer;
}

std::expected<void, std::string> UpdaterService::download(App& app, Update& update, const Json& progress_id) {
  const std::string failed = "failed to download the update: ";
  if (!key_) return std::unexpected(failed + "the updater's public key is not usable: " + key_.error());
  // The signature is read before anything is fetched: a package without a usable one is
  // never downloaded.
  auto sig = signature_of(update.release);
  if (!sig) return std::unexpected(sig.error());
  auto dir = updates_dir(app);
  if (!dir) return std::unexpected(failed + dir.error());
  const std::string part_name = std::to_string(update.rid) + ".part";
  const fs::path part = *dir / part_name;
  const fs::path done = *dir / package_name(update.release, update.rid);
  // A package of this version kept from an earlier run, whole and signed as this release
  // says, is taken as it is.
  // (Checked out of the lock: install checks the very bytes it installs again.)
  struct stat st{};
  if (::lstat(done.c_str(), &st) == 0 && S_ISREG(st.st_mode) && updater::verify_minisign(*key_, *sig, done)) {
    std::lock_guard l(mu_);
    update.package = done;
    return {};
  }
  {
    std::lock_guard l(mu_);
    downloading_.insert(part_name);
  }
  struct Downloading {
    UpdaterService* self;
    const std::string* name;
    ~Downloading() {
      std::lock_guard l(self->mu_);
      self->downloading_.erase(*name);
    }
  } downloading{this, &part_name};
  common::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(failed + common::os_error_text(errno));

  // The pre-hashed form signs a digest, taken here as the bytes arrive; the legacy form signs
  // the package itself, checked on the file once it is whole.
  Transfer t;
  t.fd = fd.get();
  t.total_base = total_base_;
  if (sig->prehashed) t.digest.emplace();
  t.start = std::chrono::steady_clock::now();
  t.floor_window = std::chrono::seconds(floor_window_s_);
  t.window_start = t.start;
  const common::HttpRequest req = package_request(app, update.release.url, floor_window_s_, progress_id, t);
  auto response = common::http_send(req);
  const auto closed = fd.close();
  auto discard = [&](const std::string& why) {
    ::unlink(part.c_str());
    return std::unexpected(why);
  };
  if (auto why = transfer_fault(failed, t, response, closed)) return discard(*why);
  auto verified = t.digest ? updater::verify_minisign_digest(*key_, *sig, t.digest->finish())
                           : updater::verify_minisign(*key_, *sig, part);
  if (!verified) return discard("the update's signature is not valid: " + verified.error());
  std::lock_guard l(mu_);
  // One copy per release: a later download of the same version takes the same name.
  if (::rename(part.c_str(), done.c_str()) != 0) return discard(failed + common::os_error_text(errno));
  update.package = done;
  prune_locked(*dir);
  return {};
}

std::expected<void, std::string> UpdaterService::install(Update& update) {
  const std::string failed = "failed to install the update: ";
  std::optional<fs::path> package;
  {
    std::lock_guard l(mu_);
    package = update.package;
  }
  if (!package) return std::unexpected(failed + "it has not been downloaded");
  if (!key_) return std::unexpected(failed + "the updater's public key is not usable: " + key_.error());
  // A package that fails here is deleted: it is never tried again.
  auto forget = [&] {
    std::lock_guard l(mu_);
    update.package.reset();
    bool shared = false;
    for (const auto& [rid, other] : updates_) shared = shared || other->package == package;
    if (!shared) {
      std::error_code ec;
      fs::remove(*package, ec);
    }
  };
  auto discard = [&](std::string why) {
    forget();
    return std::unexpected(std::move(why));
  };
  // Mapped, not read: the package is checked and installed from the same pages.
  updater::MappedFile map;
  if (auto m = map.open(*package, kMaxPackageBytes); !m) return discard(failed + common::os_error_text(m.error()));
  // Checked again on the very bytes that are installed: the file in the cache folder may
  // have changed since the download.
  auto sig = signature_of(update.release);
  if (!sig) return discard(sig.error());
  if (auto v = updater::verify_minisign_data(*key_, *sig, map.bytes()); !v)
    return discard("the update's signature is not valid: " + v.error());
  if (target_.empty()) return std::unexpected(failed + "the program's own file is unknown");
  struct stat st{};
  unsigned mode = 0755;
  if (::stat(target_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (auto w = updater::install_program(map.bytes(), target_, mode, kMaxPackageBytes); !w) {
    if (w.error().package_fault) return discard(failed + w.error().text);
    return std::unexpected(failed + w.error().text);
  }
  forget();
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
  return it->second;
}

void UpdaterService::find_update(App& app, CommandCall& call) { call.reply.answer(check(app, call)); }
void UpdaterService::fetch_update(App& app, CommandCall& call) { on_update(app, call, "download", true, false); }
void UpdaterService::fetch_and_install(App& app, CommandCall& call) {
  on_update(app, call, "download_and_install", true, true);
}
void UpdaterService::install_update(App& app, CommandCall& call) { on_update(app, call, "install", false, true); }

void UpdaterService::on_update(App& app, CommandCall& call, std::string_view command, bool fetch, bool put_in_place) {
  auto update = update_arg(call, command);
  if (!update) return call.reply.err(update.error());
  Json progress_id = (*update)->rid;
  if (call.body.value().is_object() && call.body.value().contains("id")) progress_id = call.body.value()["id"];
  std::lock_guard l((*update)->mu);
  std::expected<void, std::string> r;
  if (fetch) r = download(app, **update, progress_id);
  if (r && put_in_place) r = install(**update);
  if (r) call.reply.ok(nullptr);
  else call.reply.err(r.error());
}

bool UpdaterService::handle(App& app, std::string_view command, CommandCall& call) {
  using Handler = void (UpdaterService::*)(App&, CommandCall&);
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &UpdaterService::handler},
  static constexpr ServiceCommand<Handler> kCommands[] = {QUORVANE_UPDATER_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // Network and disk waits: the blocking pool, never a task worker.
  run_in_lane(app, *row, name(), call, [this, &app, row](CommandCall& c) { (this->*row->handler)(app, c); });
  return true;
}

}  // namespace quorvane::shell
