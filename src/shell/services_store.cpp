/*
 * Keeps JSON key-value stores in memory, each backed by one file in the application data folder.
 * handle moves a call off the loop thread, where a StoreCall runs it: load opens a store and gives
 * a resource id, and the other commands on a store find it by that id. The service's mu_ guards
 * the two maps from id and from file, and each store's own lock guards its data. A change is
 * applied in memory, saved if the store saves by itself, and only then announced as an event.
 */
#include "shell/resources.hpp"
#include "shell/services_store.hpp"

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/strict_json.hpp"
#include "shell/acl.hpp"
#include "shell/service_args.hpp"

#include <cerrno>

namespace shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
// A store holds settings, not documents.
constexpr std::size_t kMaxStoreBytes = std::size_t{8} << 20;

using Result = std::expected<Json, std::string>;
}  // namespace

// Only data changes once load has put the store in the maps, and it is read and written under mu.
// The other fields are set before that and stay as they are.
struct StoreService::Store {
  std::string path;  // as the caller named it
  fs::path file;
  std::mutex mu;
  Json data = Json::object();
  Json defaults = Json::object();
  bool auto_save = true;
};

// Used both to read a store and to judge the file on disk before it is overwritten. Valid JSON
// that is not an object, such as [1], counts as damaged too.
std::expected<Json, std::string> parse_store_file(std::string_view text) {
  common::JsonLimits limits;
  limits.max_bytes = kMaxStoreBytes;
  limits.max_depth = 64;
  auto parsed = common::parse_json(text, limits);
  if (!parsed) return std::unexpected("damaged store file: " + parsed.error().message);
  if (!parsed->is_object()) return std::unexpected(std::string("damaged store file: not a JSON object"));
  return std::move(*parsed);
}

// Gives the resolved path if it lies below the data folder, else a refusal. With the folder
// /d/app, "s.json" gives /d/app/s.json, while "../x" resolves to /d/x and is refused because "x"
// is not "app".
std::expected<fs::path, std::string> store_file_path(const fs::path& data_dir, std::string_view path) {
  const std::string refused = "store path " + std::string(path) + " leaves the application data folder";
  // A NUL byte would end the name early in system calls, so the file opened would not be the one
  // checked.
  if (path.empty() || path.find('\0') != std::string_view::npos) return std::unexpected(refused);
  fs::path given{std::string(path)};
  fs::path candidate = given.is_absolute() ? given : data_dir / given;
  auto walked = resolve_path(candidate.string(), FinalLink::Follow);
  // The folder is resolved as well: if it is itself reached through a link, its unresolved form
  // would not match the resolved file.
  auto root_walked = resolve_path(data_dir.string(), FinalLink::Follow);
  if (!walked || !root_walked) return std::unexpected(refused);
  const fs::path& resolved = walked->path();
  const fs::path& root = root_walked->path();
  // Compared part by part, not as text: /d/app2/s.json begins with the text /d/app, but its part
  // "app2" differs from "app".
  auto r = root.begin();
  auto p = resolved.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last part of a folder path with a trailing "/"
    if (p == resolved.end() || *p != *r) return std::unexpected(refused);
  }
  if (p == resolved.end() || p->empty()) return std::unexpected(refused);  // the folder itself
  return resolved;
}

class StoreCall {
 public:
  StoreCall(App& app, StoreService& service, std::string command, CommandCall& call)
      : app_(app), svc_(service), command_(std::move(command)), args_(command_, call.body) {}

  // The outer optional is empty when the command is unknown; the inner Result holds the answer or
  // the error text of a known one.
  std::optional<Result> run() {
    if (command_ == "load") return load();
    if (command_ == "get_store") return get_store();
    static constexpr std::string_view kOnStore[] = {"set",  "get",    "has",     "delete", "clear",  "reset",
                                                    "keys", "values", "entries", "length", "reload", "save"};
    for (auto c : kOnStore)
      if (c == command_) return on_store();
    return std::nullopt;
  }

 private:
  using Store = StoreService::Store;

  std::expected<fs::path, std::string> file_of(const std::string& path) {
    auto data = app_.paths().app_data_dir();
    if (!data) return std::unexpected("failed to load store " + path + ": " + data.error());
    return store_file_path(*data, path);
  }

  // The file's object; an empty object when there is no file yet.
  static std::expected<Json, std::string> read_store(const Store& s) {
    auto text = common::read_file(s.file);
    if (!text) {
      // Only a file that does not exist reads as empty. Any other failure, such as a denied
      // permission, is an error, so an unreadable store is not mistaken for a new one.
      if (text.error() == ENOENT) return Json::object();
      return std::unexpected(common::os_error_text(text.error()));
    }
    return parse_store_file(*text);
  }

  // Writes the store over its file, unless the file on disk is damaged: that is left for
  // the user to see rather than silently replaced.
  static std::expected<void, std::string> write_store(const Store& s) {
    const std::string failed = "failed to save store " + s.path + ": ";
    auto text = common::read_file(s.file);
    if (text) {
      if (auto on_disk = parse_store_file(*text); !on_disk)
        return std::unexpected(failed + on_disk.error() + "; the file is left as it is");
    } else if (text.error() != ENOENT) {
      return std::unexpected(failed + common::os_error_text(text.error()));
    }
    // Invalid UTF-8 in a string is written as the replacement character; the library's default
    // handler would throw here instead.
    const std::string out = s.data.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    if (auto w = common::write_file_atomic(s.file, out); !w) return std::unexpected(failed + common::os_error_text(w.error()));
    return {};
  }

  // Checks the arguments before taking the lock, then answers the id of the store already open for
  // the file or of a new one.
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
    // Held from the lookup through the file read to the insertion; otherwise two loads of one file
    // at the same time could each make a store.
    std::lock_guard l(svc_.mu_);
    // One store per file: a second load of it gives the same store.
    if (auto it = svc_.by_file_.find(*file); it != svc_.by_file_.end()) return it->second;
    auto store = std::make_shared<Store>();
    store->path = *path;
    store->file = *file;
    store->defaults = defaults;
    store->auto_save = auto_save;
    auto on_disk = read_store(*store);
    if (!on_disk) return std::unexpected("failed to load store " + *path + ": " + on_disk.error());
    store->data = defaults;
    // Values on disk win over defaults: defaults {a:1, b:2} with a file holding {b:3} give {a:1,
    // b:3}.
    for (auto& [k, v] : on_disk->items()) store->data[k] = v;
    const std::uint64_t rid = next_resource_id();
    // Both maps must get the same id: stores_ serves commands that carry it, by_file_ serves load
    // and get_store.
    svc_.stores_.emplace(rid, store);
    svc_.by_file_.emplace(*file, rid);
    return rid;
  }

  Result get_store() {
    auto path = args_.text("path");
    if (!path) return std::unexpected(path.error());
    auto file = file_of(*path);
    if (!file) return std::unexpected(file.error());
    std::lock_guard l(svc_.mu_);
    auto it = svc_.by_file_.find(*file);
    // Null means that no store is open for the file, even if the file exists; nothing is loaded
    // here.
    if (it == svc_.by_file_.end()) return Json(nullptr);
    return it->second;
  }

  std::string refuse(std::string_view key, const std::string& cause) const {
    return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + cause;
  }

  // Both a deleted key and a key set to null carry a null value, so "exists" is what tells them
  // apart. Runs while the store's lock is held.
  void changed(const Store& s, std::uint64_t rid, const std::string& key, const Json* value) {
    (void)app_.emit("store://change", Json{{"path", s.path},
                                           {"resourceId", rid},
                                           {"key", key},
                                           {"value", value ? *value : Json(nullptr)},
                                           {"exists", value != nullptr}});
  }

  Result on_store() {
    auto rid = args_.opt_unsigned("rid");
    if (!rid) return std::unexpected(rid.error());
    if (!*rid) return std::unexpected(refuse("rid", "command " + command_ + " missing required key rid"));
    // The shared pointer keeps the store alive after mu_ is released. mu_ covers only the lookup,
    // so a slow save of one store does not hold up commands on another.
    std::shared_ptr<Store> store;
    {
      std::lock_guard l(svc_.mu_);
      if (auto it = svc_.stores_.find(**rid); it != svc_.stores_.end()) store = it->second;
    }
    if (!store) return std::unexpected("resource id " + std::to_string(**rid) + " is invalid");
    std::lock_guard l(store->mu);
    Store& s = *store;
    Json& d = s.data;
    auto key = [&]() { return args_.text("key"); };

    // Changes first: each may be followed by a save.
    std::vector<std::pair<std::string, std::optional<Json>>> changes;
    Json answer = nullptr;
    // Kept so that a failed save can put the old data back.
    const Json before = d;
    if (command_ == "set") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      auto v = args_.member("value");
      if (!v) return std::unexpected(v.error());
      if (!*v) return std::unexpected(refuse("value", "command set missing required key value"));
      d[*k] = **v;
      // Setting a key to the value it already has still counts as a change, so it is saved and
      // announced.
      changes.emplace_back(*k, **v);
    } else if (command_ == "delete") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      const bool had = d.erase(*k) > 0;
      // Deleting an absent key records nothing: it answers false, with no save and no event.
      if (had) changes.emplace_back(*k, std::nullopt);
      answer = had;
    } else if (command_ == "clear" || command_ == "reset") {
      // The differences must be collected before d is replaced. Resetting {a:1, b:2} to defaults
      // {b:3, c:4} records a as removed, b as 3 and c as 4; keys with equal values are left out.
      const Json after = command_ == "clear" ? Json::object() : s.defaults;
      for (auto& [k, v] : d.items())
        if (!after.contains(k)) changes.emplace_back(k, std::nullopt);
      for (auto& [k, v] : after.items())
        if (!d.contains(k) || d[k] != v) changes.emplace_back(k, v);
      d = after;
    } else if (command_ == "get") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      auto it = d.find(*k);
      return it == d.end() ? Json(nullptr) : *it;
    } else if (command_ == "has") {
      auto k = key();
      if (!k) return std::unexpected(k.error());
      return d.contains(*k);
    } else if (command_ == "keys" || command_ == "values" || command_ == "entries") {
      Json out = Json::array();
      for (auto& [k, v] : d.items()) {
        if (command_ == "keys") out.push_back(k);
        else if (command_ == "values") out.push_back(v);
        else out.push_back(Json::array({k, v}));
      }
      return out;
    } else if (command_ == "length") {
      return d.size();
    } else if (command_ == "reload") {
      auto on_disk = read_store(s);
      if (!on_disk) return std::unexpected("failed to reload store " + s.path + ": " + on_disk.error());
      // Starts again from the defaults, so unsaved changes are lost. No change events are sent for
      // a reload.
      Json fresh = s.defaults;
      for (auto& [k, v] : on_disk->items()) fresh[k] = v;
      d = std::move(fresh);
      return nullptr;
    } else if (command_ == "save") {
      if (auto w = write_store(s); !w) return std::unexpected(w.error());
      return nullptr;
    }
    // With autoSave off, the change stays in memory only, until a "save" command writes it.
    if (!changes.empty() && s.auto_save) {
      if (auto w = write_store(s); !w) {
        d = before;  // what is not saved is not kept either
        return std::unexpected(w.error());
      }
    }
    // Reached only after any needed save has succeeded, so listeners do not hear of a change that
    // was rolled back.
    for (auto& [k, v] : changes) changed(s, **rid, k, v ? &*v : nullptr);
    return answer;
  }

  App& app_;
  StoreService& svc_;
  // Declared before args_ because members are initialised in this order and args_ is built from
  // it.
  std::string command_;
  ServiceArgs args_;
};

// The name is checked before the call is moved: returning false must leave the caller's call
// intact.
bool StoreService::handle(App& app, std::string_view command, CommandCall& call) {
  static constexpr std::string_view kServed[] = {"load", "get_store", "set",     "get",    "has",    "delete", "clear",
                                                 "reset", "keys",     "values", "entries", "length", "reload", "save"};
  bool served = false;
  for (auto s : kServed) served = served || s == command;
  if (!served) return false;
  // File work leaves the loop thread.
  auto owned = std::make_shared<CommandCall>(std::move(call));
  // command is only a view, so the task takes its own copy. this and app are held without
  // ownership and must outlive the task.
  app.runtime().spawn([this, &app, owned, name = std::string(command)] {
    try {
      StoreCall work(app, *this, name, *owned);
      auto r = work.run();
      if (!r) owned->reply.err("Command " + name + " not found");
      else owned->reply.answer(*r);
    } catch (const std::exception& e) {
      // Turns an exception into a reply, so the caller is not left waiting.
      owned->reply.err(std::string("store command failed unexpectedly: ") + e.what());
    }
  });
  return true;
}

}  // namespace shell
