/*
 * Computes path texts for the caller and maps names of well-known folders to places on this
 * machine. handle finds the command's row and has run_in_lane run its handler, whose value or
 * error text becomes the reply. The path arithmetic is lexical: links are not followed and nothing
 * needs to exist, though resolve reads the working directory to complete a relative path. Results
 * of joining and resolving pass through normal_text, so they share one form without trailing
 * separators.
 */
#include "shell/services/path.hpp"

#include "common/json.hpp"
#include "common/text/text.hpp"
#include "platform/process.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace quorvane::shell {
using common::Json;
namespace fs = std::filesystem;

namespace {
using Result = std::expected<Json, std::string>;

// The variable counts when it holds an absolute path; unset, empty or relative values give the
// fallback. The fallback is worked out by the caller beforehand, and may itself be an error, which
// is then returned.
PathResolver::Result env_folder(const char* var, PathResolver::Result fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  return fallback;
}

PathResolver::Result under_home(const PathResolver& p, const char* rel) {
  auto home = p.home_dir();
  if (!home) return home;
  return *home / rel;
}

// A path text without the trailing separators of a folder ("/" stays "/").
std::string trimmed(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// ".." is removed by text alone, so "/a/link/.." gives "/a" wherever the link leads. Normalizing
// keeps a trailing separator ("a/../b/" becomes "b/"), hence the trim to "b". An empty path reads
// as ".".
std::string normal_text(const fs::path& p) {
  std::string s = p.lexically_normal().string();
  if (s.empty()) return ".";
  return trimmed(std::move(s));
}

// A missing key, a value that is not an array and an element that is not a string are all refused,
// so callers get strings alone. An empty array is accepted: resolve then answers the working
// directory, and join answers ".".
std::expected<std::vector<std::string>, std::string> path_list(const ServiceArgs& args, std::string_view command) {
  auto m = args.member("paths");
  if (!m) return std::unexpected(m.error());
  const std::string refused = "invalid args `paths` for command `" + std::string(command) + "`: ";
  if (!*m) return std::unexpected(refused + "command " + std::string(command) + " missing required key paths");
  if (!(*m)->is_array()) return std::unexpected(refused + "invalid type, expected a sequence of strings");
  std::vector<std::string> out;
  for (const auto& p : **m) {
    if (!p.is_string()) return std::unexpected(refused + "invalid type, expected a sequence of strings");
    out.push_back(p.get<std::string>());
  }
  return out;
}

Result resolve_directory(const App& app, const ServiceArgs& args) {
  auto dir = args.text("directory");
  if (!dir) return std::unexpected(dir.error());
  auto rel = args.opt_text("path");
  if (!rel) return std::unexpected(rel.error());
  auto base = base_directory(app.paths(), *dir);
  if (!base) return std::unexpected(base.error());
  // A missing "path" and an empty one both mean the base directory itself.
  if (!*rel || (*rel)->empty()) return normal_text(*base);
  // Appending an absolute path with the / operator would discard the base and answer the path
  // alone, so it is refused before that.
  if (fs::path(**rel).is_absolute()) return std::unexpected("path " + **rel + " is not relative to a base directory");
  return normal_text(*base / **rel);
}

// Parts combine as successive changes of directory would: "a", "/b", "c" give "/b/c", and the
// working directory is added when the outcome is still relative.
Result resolve(const App&, const ServiceArgs& args) {
  auto parts = path_list(args, "resolve");
  if (!parts) return std::unexpected(parts.error());
  fs::path out;
  for (const auto& p : *parts) out /= p;  // an absolute part starts over
  if (!out.is_absolute()) {
    std::error_code ec;
    // The error_code overload reports a failure, such as a deleted working directory, as an error
    // answer instead of an exception.
    fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(std::string("unknown path"));
    out = cwd / out;
  }
  return normal_text(out);
}

// Unlike resolve, this glues the parts as text, so an absolute part does not start over: "/a" and
// "/b" make "/a//b", normalized to "/a/b". The result stays relative if the first non-empty part
// is.
Result join(const App&, const ServiceArgs& args) {
  auto parts = path_list(args, "join");
  if (!parts) return std::unexpected(parts.error());
  std::string joined;
  for (const auto& p : *parts) {
    if (p.empty()) continue;
    // No separator goes before the first part, as it would turn a relative result into an absolute
    // one.
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return normal_text(fs::path(joined));
}
}  // namespace

// Names match in any letter case.
std::expected<fs::path, std::string> base_directory(const PathResolver& p, std::string_view name) {
  const std::string n = common::ascii_lower(name);
  // Starts as the error, so a name that matches no branch falls through to it; the message quotes
  // the name as the caller spelled it.
  PathResolver::Result r = std::unexpected(std::string("unknown base directory ") + std::string(name));
  if (n == "appcache") r = p.app_cache_dir();
  else if (n == "appconfig") r = p.app_config_dir();
  else if (n == "appdata") r = p.app_data_dir();
  else if (n == "applocaldata") r = p.app_local_data_dir();
  else if (n == "applog") r = p.app_log_dir();
  else if (n == "home") r = p.home_dir();
  else if (n == "cache") r = p.cache_dir();
  else if (n == "config") r = p.config_dir();
  else if (n == "data" || n == "localdata") r = p.data_dir();
  else if (n == "desktop") r = p.desktop_dir();
  else if (n == "document") r = p.document_dir();
  else if (n == "download") r = p.download_dir();
  else if (n == "audio") r = under_home(p, "Music");
  else if (n == "picture") r = under_home(p, "Pictures");
  else if (n == "video") r = under_home(p, "Videos");
  else if (n == "public") r = under_home(p, "Public");
  else if (n == "template") r = under_home(p, "Templates");
  else if (n == "exe") r = under_home(p, ".local/bin");
  else if (n == "font") {
    auto d = p.data_dir();
    r = d ? PathResolver::Result(*d / "fonts") : d;
  } else if (n == "log") r = env_folder("XDG_STATE_HOME", under_home(p, ".local/state"));
  else if (n == "runtime") r = env_folder("XDG_RUNTIME_DIR", std::unexpected(std::string("unknown path")));
  else if (n == "temp") r = env_folder("TMPDIR", fs::path("/tmp"));
  else if (n == "resource") {
    // The resource folder is the one that holds the running executable.
    auto exe = platform::current_exe();
    r = exe ? PathResolver::Result(exe->parent_path()) : std::unexpected(std::string("unknown path"));
  }
  return r;
}

namespace {
using Handler = Result (*)(const App&, const ServiceArgs&);

Result normalize(const App&, const ServiceArgs& args) {
  auto p = args.text("path");
  return p ? Result(normal_text(fs::path(*p))) : Result(std::unexpected(p.error()));
}

Result is_absolute(const App&, const ServiceArgs& args) {
  auto p = args.text("path");
  return p ? Result(fs::path(*p).is_absolute()) : Result(std::unexpected(p.error()));
}

// The trailing separator goes first, so "/a/b/" gives "/a" rather than "/a/b". The root has no
// relative part and answers itself, and a bare "file" answers ".".
Result dirname(const App&, const ServiceArgs& args) {
  auto p = args.text("path");
  if (!p) return std::unexpected(p.error());
  const fs::path path(trimmed(*p));
  fs::path parent = path.has_relative_path() ? path.parent_path() : path;
  return parent.empty() ? "." : parent.string();
}

// Answers the last extension without its dot: "a.tar.gz" gives "gz". A leading dot alone starts no
// extension, so ".bashrc" gives an empty string.
Result extname(const App&, const ServiceArgs& args) {
  auto p = args.text("path");
  if (!p) return std::unexpected(p.error());
  const fs::path path(trimmed(*p));
  const std::string ext = path.filename().extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

// Answers the last component, or an empty string for the root.
Result basename(const App&, const ServiceArgs& args) {
  auto p = args.text("path");
  if (!p) return std::unexpected(p.error());
  const fs::path path(trimmed(*p));
  std::string base = path.has_relative_path() ? path.filename().string() : "";
  auto ext = args.opt_text("ext");
  if (!ext) return std::unexpected(ext.error());
  if (*ext && !(*ext)->empty()) {
    // The suffix may come with or without its dot; "txt" and ".txt" do the same.
    const std::string suffix = (*ext)->front() == '.' ? **ext : "." + **ext;
    // The strict comparison keeps a name from being cut to nothing: "a.txt" loses ".txt" and
    // becomes "a", while a file named just ".txt" stays whole.
    if (base.size() > suffix.size() && base.ends_with(suffix)) base.resize(base.size() - suffix.size());
  }
  return base;
}

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<Handler> kCommands[] = {QUORVANE_PATH_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool PathService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // Path texts are the caller's, of any length: their arithmetic runs as a task, never on
  // the event loop.
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) {
    // The arguments are read from the body of the call the lane hands over, not from handle's own
    // reference. row points into the constant table, which lives as long as the program, but app
    // is captured by reference and has to outlive the task.
    c.reply.answer(row->handler(app, ServiceArgs(row->name, c.body)));
  });
  return true;
}

}  // namespace quorvane::shell
