#include "shell/desktop/resources.hpp"
#include "shell/services/store.hpp"

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/strict_json.hpp"
#include "shell/access/acl.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"
#include "shell/services/fs/fs.hpp"

#include <cerrno>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

namespace quorvane::shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
using Result = std::expected<Json, std::string>;

// One table of bounds for what a store writes and what it reads back (a store holds
// settings, not documents): a change the reader would refuse is refused when it is made,
// so that no change can leave a file the store cannot load again.
constexpr common::JsonLimits kStoreLimits{
    .max_bytes = std::size_t{8} << 20, .max_depth = 64, .max_values = std::size_t{1} << 20};

std::string beyond_bounds(const std::string& why) {
  return why + " (a store holds at most " + std::to_string(kStoreLimits.max_depth) + " levels, " +
         std::to_string(kStoreLimits.max_values) + " values and " + std::to_string(kStoreLimits.max_bytes) +
         " bytes of file)";
}

std::string too_long() { return "longer than " + std::to_string(kStoreLimits.max_bytes) + " bytes"; }

// The file text of a store's contents; error: why the store's own reader would refuse it.
std::expected<std::string, std::string> store_text(const Json& data) {
  if (auto c = common::check_json_limits(data, kStoreLimits); !c) return std::unexpected(c.error().message);
  std::string out = data.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
  if (out.size() > kStoreLimits.max_bytes) return std::unexpected(too_long());
  return out;
}

// The object's members by key: look-ups without the ordered map's linear search.
std::unordered_map<std::string_view, const Json*> members_of(const Json& object) {
  std::unordered_map<std::string_view, const Json*> out;
  out.reserve(object.size());
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) out.emplace(k, &v);
  return out;
}

// `over`'s members laid over `base`'s (base's order, new keys after), in linear time.
Json merged(Json base, const Json& over) {
  auto& obj = base.get_ref<Json::object_t&>();
  std::unordered_map<std::string, std::size_t> at;
  at.reserve(obj.size() + over.size());
  for (std::size_t i = 0; i < obj.size(); ++i) at.emplace((obj.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
  for (const auto& [k, v] : over.get_ref<const Json::object_t&>()) {
    auto [it, added] = at.try_emplace(k, obj.size());
    if (added) obj.Json::object_t::Container::emplace_back(k, v);
    else (obj.begin() + static_cast<std::ptrdiff_t>(it->second))->second = v;
  }
  return base;
}
}  // namespace

struct StoreService::Store {
  // Set by the load, before the store is shared, then read-only.
  std::string path;  // as the caller named it
  fs::path file;
  Json defaults = Json::object();
  bool auto_save = true;

  // What the store holds, replaced whole by each change that is kept: a read takes the
  // version of the moment and reads it holding nothing, so that reads never wait for a
  // write to reach the disk.
  std::shared_ptr<const Json> now() const {
    std::lock_guard l(mu);
    return data;
  }
  void publish(Json next) {
    auto fresh = std::make_shared<const Json>(std::move(next));
    std::lock_guard l(mu);
    data = std::move(fresh);
  }

  // The changes, saves and reloads not yet done, in their order; a store has at most one
  // job in the service's lane of store writes at a time, which works them off.
  std::deque<std::function<void()>> queued;  // guarded by queue_mu
  bool draining = false;                      // a job works the queue off; guarded by queue_mu
  std::mutex queue_mu;

 private:
  mutable std::mutex mu;
  std::shared_ptr<const Json> data = std::make_shared<const Json>(Json::object());  // guarded by mu
};

namespace {
std::unexpected<StoreFileError> damaged(const std::string& why) {
  return std::unexpected(StoreFileError{StoreFileError::Kind::Damaged, "damaged store file: " + why});
}
}  // namespace

std::expected<Json, StoreFileError> parse_store_file(std::string_view text) {
  // The JSON reader would skip a byte-order mark and stop at a NUL: neither is a file the
  // store wrote.
  if (text.starts_with("\xEF\xBB\xBF")) return damaged("begins with a byte-order mark");
  if (text.size() <= kStoreLimits.max_bytes && text.find('\0') != std::string_view::npos)
    return damaged("holds a NUL byte");
  auto parsed = common::parse_json(text, kStoreLimits);
  if (!parsed) return damaged(parsed.error().message);
  if (!parsed->is_object()) return damaged("not a JSON object");
  return std::move(*parsed);
}

std::expected<ResolvedPath, PathFault> store_file_path(const fs::path& data_dir, std::string_view path) {
  const PathFault refused{PathFault::Kind::Refused, EACCES,
                          "store path " + std::string(path) + " leaves the application data folder"};
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(refused);
  fs::path given{std::string(path)};
  fs::path candidate = given.is_absolute() ? given : data_dir / given;
  // A path whose text leaves the folder is refused before anything of it is looked up:
  // its walk could wait on a stalled file system elsewhere.
  acl::TextRoots roots;
  if (auto added = acl::add_text_roots(roots, data_dir); !added) return std::unexpected(added.error());
  if (!acl::text_stays_within(roots, candidate.string())) return std::unexpected(refused);
  auto walked = resolve_path(candidate.string(), FinalLink::Follow);
  if (!walked) return std::unexpected(walked.error().kind == PathFault::Kind::System ? walked.error() : refused);
  auto root_walked = resolve_path(data_dir.string(), FinalLink::Follow);
  if (!root_walked) return std::unexpected(root_walked.error().kind == PathFault::Kind::System ? root_walked.error() : refused);
  const fs::path& resolved = walked->path();
  const fs::path& root = root_walked->path();
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last part of a folder path with a trailing "/"
    if (p == resolved.end() || *p != *r) return std::unexpected(refused);
  }
  if (p == resolved.end() || p->empty()) return std::unexpected(refused);  // the folder itself
  return std::move(*walked);
}

class StoreCall {
 public:
  StoreCall(App& app, StoreService& service, std::string command, CommandCall& call)
      : app_(app), svc_(service), command_(std::move(command)), args_(command_, call.body), reply_(call.reply) {}

  using Row = ServiceCommand<Result (StoreCall::*)()>;
  // The row of the command; null when the service has none of that name.
  static const Row* command(std::string_view name);
  Result run(const Row& row) { return (this->*row.handler)(); }

 private:
  using Store = StoreService::Store;
  struct Changes;
  using Read = Result (StoreCall::*)(const Store&, const Json& data);
  using File = Result (StoreCall::*)(Store&);
  using Change = std::expected<void, std::string> (StoreCall::*)(Json& data, const Store&, Changes&);

  // The commands on a loaded store, as the table names their handlers.
  Result get() { return reading(&StoreCall::value_of); }
  Result has() { return reading(&StoreCall::has_key); }
  Result keys() { return reading(&StoreCall::keys_of); }
  Result values() { return reading(&StoreCall::values_of); }
  Result entries() { return reading(&StoreCall::entries_of); }
  Result length() { return reading(&StoreCall::length_of); }
  Result reload() { return filing(&StoreCall::reload_file); }
  Result save() { return filing(&StoreCall::save_file); }
  Result set() { return changing(&StoreCall::set_value); }
  Result erase() { return changing(&StoreCall::erase_key); }
  Result clear() { return changing(&StoreCall::clear_all); }
  Result reset() { return changing(&StoreCall::reset_to_defaults); }

  // The store file a caller's path names; error: the refusal, or "<failed> <path>: <cause>".
  std::expected<ResolvedPath, std::string> file_of(const std::string& path, std::string_view failed = "failed to load store") {
    auto data = app_.paths().app_data_dir();
    if (!data) return std::unexpected(std::string(failed) + " " + path + ": " + data.error());
    auto file = store_file_path(*data, path);
    if (!file) {
      if (file.error().kind == PathFault::Kind::Refused) return std::unexpected(file.error().text);
      return std::unexpected(std::string(failed) + " " + path + ": " + file.error().text);
    }
    return std::move(*file);
  }

  // A loaded store's file, resolved again for each read and write: a folder on its way
  // replaced by a link since the load leads elsewhere now, and is not followed there.
  std::expected<ResolvedPath, std::string> file_now(const Store& s, std::string_view failed) {
    const std::string head = std::string(failed) + " " + s.path + ": ";
    auto data = app_.paths().app_data_dir();
    if (!data) return std::unexpected(head + data.error());
    auto file = store_file_path(*data, s.file.string());
    if (!file) {
      if (file.error().kind == PathFault::Kind::System) return std::unexpected(head + file.error().text);
      return std::unexpected(head + "store path " + s.path + " leaves the application data folder");
    }
    if (file->path() != s.file)
      return std::unexpected(head + "its folder was moved or replaced since the store was loaded");
    return std::move(*file);
  }

  // The file's object; an empty object when there is no file yet. Never waits: what is
  // not a regular file is refused before it is read.
  static std::expected<Json, StoreFileError> read_store(const ResolvedPath& file) {
    auto text = read_whole_regular(file, kStoreLimits.max_bytes);
    if (!text) {
      const auto& e = text.error();
      if (e.os_code() == ENOENT) return Json::object();
      if (e.kind() == common::IoError::Kind::InvalidData) return damaged(too_long());
      return std::unexpected(StoreFileError{StoreFileError::Kind::System, e.text()});
    }
    return parse_store_file(*text);
  }

  // Writes the text over the store's file, unless the file on disk is damaged: that is
  // left for the user to see rather than silently replaced.
  std::expected<void, std::string> write_store(const Store& s, std::string_view text) {
    const std::string failed = "failed to save store " + s.path + ": ";
    auto file = file_now(s, "failed to save store");
    if (!file) return std::unexpected(file.error());
    if (auto on_disk = read_store(*file); !on_disk) {
      const bool is_damaged = on_disk.error().kind == StoreFileError::Kind::Damaged;
      return std::unexpected(failed + on_disk.error().text + (is_damaged ? "; the file is left as it is" : ""));
    }
    // The folder above the file is made when missing, as the first save always did.
    if (file->parent() < 0) {
      auto folder = resolve_path(file->path().parent_path().string(), FinalLink::Follow);
      if (!folder) return std::unexpected(failed + folder.error().text);
      if (auto made = folder->create_folders(); !made) return std::unexpected(failed + common::os_error_text(made.error()));
      file = file_now(s, "failed to save store");
      if (!file) return std::unexpected(file.error());
    }
    auto w = replace_file(*file, [&](int fd) { return common::write_all(fd, text); });
    if (!w) return std::unexpected(failed + w.error());
    return {};
  }

  Result load() {
    auto path = args_.text("path");
    if (!path) return std::unexpected(path.error());
    auto opts = args_.member("options");
    if (!opts) return std::unexpected(opts.error());
    Json defaults = Json::object();
    bool auto_save = true;
    if (*opts && !(*opts)->is_null()) {
      const Json& o = **opts;
      if (!o.is_object()) return std::unexpected(refuse("options", "invalid type, expected a map"));
      if (auto d = o.find("defaults"); d != o.end() && !d->is_null()) {
        if (!d->is_object()) return std::unexpected(refuse("options", "invalid type for defaults, expected a map"));
        defaults = *d;
      }
      if (auto a = o.find("autoSave"); a != o.end() && !a->is_null()) {
        if (!a->is_boolean()) return std::unexpected(refuse("options", "invalid type for autoSave, expected a boolean"));
        auto_save = a->get<bool>();
      }
    }
    auto file = file_of(*path);
    if (!file) return std::unexpected(file.error());
    auto known = [&]() -> std::optional<std::uint64_t> {
      std::lock_guard l(svc_.mu_);
      auto it = svc_.by_file_.find(file->path());
      if (it == svc_.by_file_.end()) return std::nullopt;
      return it->second;
    };
    // One store per file: a second load of it gives the same store.
    if (auto rid = known()) return *rid;
    // Read without the service's lock: other stores' calls go on meanwhile.
    auto on_disk = read_store(*file);
    if (!on_disk) return std::unexpected("failed to load store " + *path + ": " + on_disk.error().text);
    Json data = merged(defaults, *on_disk);
    if (auto text = store_text(data); !text)
      return std::unexpected("failed to load store " + *path + ": with its defaults " + beyond_bounds(text.error()));
    auto store = std::make_shared<Store>();
    store->path = *path;
    store->file = file->path();
    store->defaults = std::move(defaults);
    store->auto_save = auto_save;
    store->publish(std::move(data));
    // Past the walk bound the call has answered already: no store is made for it.
    if (!reply_.hold()) return Json(nullptr);
    std::lock_guard l(svc_.mu_);
    // A load of the same file that finished first wins.
    if (auto it = svc_.by_file_.find(file->path()); it != svc_.by_file_.end()) return it->second;
    const std::uint64_t rid = next_resource_id();
    svc_.stores_.emplace(rid, store);
    svc_.by_file_.emplace(file->path(), rid);
    return rid;
  }

  Result get_store() {
    auto path = args_.text("path");
    if (!path) return std::unexpected(path.error());
    auto file = file_of(*path);
    if (!file) return std::unexpected(file.error());
    std::lock_guard l(svc_.mu_);
    auto it = svc_.by_file_.find(file->path());
    if (it == svc_.by_file_.end()) return Json(nullptr);
    return it->second;
  }

  std::string refuse(std::string_view key, const std::string& cause) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + cause;
  }

  void changed(const Store& s, std::uint64_t rid, const std::string& key, const Json* value) {
    (void)app_.emit("store://change", Json{{"path", s.path},
                                           {"resourceId", rid},
                                           {"key", key},
                                           {"value", value ? *value : Json(nullptr)},
                                           {"exists", value != nullptr}});
  }

  // The store named by `rid`; error when there is no such store.
  std::expected<std::shared_ptr<Store>, std::string> store_arg() {
    auto rid = args_.opt_unsigned("rid");
    if (!rid) return std::unexpected(rid.error());
    if (!*rid) return std::unexpected(refuse("rid", "command " + command_ + " missing required key rid"));
    std::lock_guard l(svc_.mu_);
    if (auto it = svc_.stores_.find(**rid); it != svc_.stores_.end()) {
      rid_ = **rid;
      return it->second;
    }
    return std::unexpected("resource id " + std::to_string(**rid) + " is invalid");
  }

  // A read of what the store holds now: the version of the moment, without a wait.
  Result reading(Read read) {
    auto store = store_arg();
    if (!store) return std::unexpected(store.error());
    return (this->*read)(**store, *(*store)->now());
  }
  // Work on the store's file (a save, a reload) and changes, in the store's queue.
  Result filing(File work) {
    auto store = store_arg();
    if (!store) return std::unexpected(store.error());
    return (this->*work)(**store);
  }
  Result changing(Change apply) {
    auto store = store_arg();
    if (!store) return std::unexpected(store.error());
    return change(**store, rid_, apply);
  }

  std::expected<std::string, std::string> key() { return args_.text("key"); }

  // What only reads (or saves what is there).
  Result value_of(const Store&, const Json& data) {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    auto it = data.find(*k);
    return it == data.end() ? Json(nullptr) : *it;
  }

  Result has_key(const Store&, const Json& data) {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    return Json(data.contains(*k));
  }

  Result keys_of(const Store&, const Json& data) {
    Json out = Json::array();
    for (auto& [k, v] : data.items()) out.push_back(k);
    return out;
  }

  Result values_of(const Store&, const Json& data) {
    Json out = Json::array();
    for (auto& [k, v] : data.items()) out.push_back(v);
    return out;
  }

  Result entries_of(const Store&, const Json& data) {
    Json out = Json::array();
    for (auto& [k, v] : data.items()) out.push_back(Json::array({k, v}));
    return out;
  }

  Result length_of(const Store&, const Json& data) { return Json(data.size()); }

  Result save_file(Store& s) {
    auto text = store_text(*s.now());
    if (!text) return std::unexpected("failed to save store " + s.path + ": " + beyond_bounds(text.error()));
    if (auto w = write_store(s, *text); !w) return std::unexpected(w.error());
    return Json(nullptr);
  }

  Result reload_file(Store& s) {
    auto file = file_now(s, "failed to reload store");
    if (!file) return std::unexpected(file.error());
    auto on_disk = read_store(*file);
    if (!on_disk) return std::unexpected("failed to reload store " + s.path + ": " + on_disk.error().text);
    Json fresh = merged(s.defaults, *on_disk);
    if (auto text = store_text(fresh); !text)
      return std::unexpected("failed to reload store " + s.path + ": with its defaults " + beyond_bounds(text.error()));
    s.publish(std::move(fresh));
    return nullptr;
  }

  // What a change did to the store's keys, and what the command answers.
  struct Changes {
    std::vector<std::pair<std::string, std::optional<Json>>> changes;
    Json answer = nullptr;
    std::optional<std::string> set_key;
  };

  // Changes: each may be followed by a save. The change is made to a copy of what the
  // store holds; the copy becomes what it holds only once it is saved (or at once without
  // autoSave), so a change that is not saved is not kept, and reads meanwhile see the last
  // version kept.
  Result change(Store& s, std::uint64_t rid, Change apply) {
    Json d = *s.now();
    Changes c;
    if (auto applied = (this->*apply)(d, s, c); !applied) return std::unexpected(applied.error());
    auto text = store_text(d);
    if (!text) {
      if (c.set_key) return std::unexpected("store " + s.path + " cannot hold the value of `" + *c.set_key + "`: " + beyond_bounds(text.error()));
      return std::unexpected("failed to save store " + s.path + ": " + beyond_bounds(text.error()));
    }
    if (!c.changes.empty() && s.auto_save)
      if (auto w = write_store(s, *text); !w) return std::unexpected(w.error());
    s.publish(std::move(d));
    for (auto& [k, v] : c.changes) changed(s, rid, k, v ? &*v : nullptr);
    return c.answer;
  }

  // The changes the commands make to the store's data, each listed in `c`.
  std::expected<void, std::string> set_value(Json& d, const Store&, Changes& c) {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    auto v = args_.member("value");
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(refuse("value", "command set missing required key value"));
    d[*k] = **v;
    c.changes.emplace_back(*k, **v);
    c.set_key = *k;
    return {};
  }

  std::expected<void, std::string> erase_key(Json& d, const Store&, Changes& c) {
    auto k = key();
    if (!k) return std::unexpected(k.error());
    const bool had = d.erase(*k) > 0;
    if (had) c.changes.emplace_back(*k, std::nullopt);
    c.answer = had;
    return {};
  }

  std::expected<void, std::string> clear_all(Json& d, const Store& s, Changes& c) {
    return replace_data(d, s, c, Json::object());
  }
  std::expected<void, std::string> reset_to_defaults(Json& d, const Store& s, Changes& c) {
    return replace_data(d, s, c, s.defaults);
  }

  std::expected<void, std::string> replace_data(Json& d, const Store&, Changes& c, const Json& after) {
    const auto now = members_of(d);
    const auto then = members_of(after);
    for (auto& [k, v] : d.items())
      if (!then.contains(k)) c.changes.emplace_back(k, std::nullopt);
    for (auto& [k, v] : after.items())
      if (auto it = now.find(k); it == now.end() || *it->second != v) c.changes.emplace_back(k, v);
    d = after;
    return {};
  }

  App& app_;
  StoreService& svc_;
  std::string command_;
  ServiceArgs args_;
  const Reply& reply_;
  std::uint64_t rid_ = 0;  // of the store store_arg found
};

const StoreCall::Row* StoreCall::command(std::string_view name) {
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &StoreCall::handler},
  static constexpr Row kCommands[] = {QUORVANE_STORE_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
  return find_command(kCommands, name);
}

bool StoreService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = StoreCall::command(command);
  if (!row) return false;
  auto run = [this, &app, row](CommandCall& c) {
    StoreCall work(app, *this, std::string(row->name), c);
    c.reply.answer(work.run(*row));
  };
  // A load walks the store's path, in the lane of path walks; a read of a loaded store is
  // a task that never waits; changes, saves and reloads queue on their store (own_lane).
  if (row->lane == Lane::own) return own_lane(app, call, run);
  run_in_lane(app, *row, name(), call, run);
  return true;
}

// A store's file work runs in the order it was asked, one at a time, in the service's lane
// of store writes: its writes never hold the lane of path walks, other stores' writes go
// on beside them, and its reads never wait for them.
bool StoreService::own_lane(App& app, CommandCall& call, std::function<void(CommandCall&)> run) {
  std::shared_ptr<Store> store;
  if (!call.body.is_bytes && call.body.value().is_object())
    if (auto rid = call.body.value().find("rid"); rid != call.body.value().end() && rid->is_number_unsigned()) {
      std::lock_guard l(mu_);
      if (auto it = stores_.find(rid->get<std::uint64_t>()); it != stores_.end()) store = it->second;
    }
  auto owned = std::make_shared<CommandCall>(std::move(call));
  auto job = [owned, run = std::move(run)] {
    try {
      run(*owned);
    } catch (const std::exception& e) {
      owned->reply.err(std::string("store command failed unexpectedly: ") + e.what());
    }
  };
  // A call that names no store is answered at once by its own refusal.
  if (!store) return job(), true;
  {
    std::lock_guard l(store->queue_mu);
    store->queued.push_back(std::move(job));
    if (store->draining) return true;
    store->draining = true;
  }
  (void)writes_.spawn(app.runtime(), [store] {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard l(store->queue_mu);
        if (store->queued.empty()) {
          store->draining = false;
          return;
        }
        next = std::move(store->queued.front());
        store->queued.pop_front();
      }
      next();
    }
  });
  return true;
}

}  // namespace quorvane::shell
