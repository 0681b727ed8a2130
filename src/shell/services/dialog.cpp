#include "shell/services/dialog.hpp"

#include "common/json.hpp"
#include "shell/access/resolved_path.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

#include <future>
#include <memory>

namespace quorvane::shell {
using common::Json;

namespace {
std::string refuse(std::string_view command, std::string_view key, const std::string& cause) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + cause;
}

// The answer is the user's choice, under no scope, and is handed on as chosen; whatever
// later acts on it resolves it then. Its text must still be a path a service would take.
bool absolute_path(const Json& v) {
  return v.is_string() && check_path_text(v.get_ref<const std::string&>()).has_value();
}

// A text member of `obj`, or null; error for another type.
std::expected<Json, std::string> opt_text(std::string_view command, const Json& obj, const char* key,
                                          std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Json(nullptr);
  if (!it->is_string()) return std::unexpected(refuse(command, where, std::string("invalid type for ") + key + ", expected a string"));
  return *it;
}

std::expected<bool, std::string> opt_flag(std::string_view command, const Json& obj, const char* key,
                                          std::string_view where, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(refuse(command, where, std::string("invalid type for ") + key + ", expected a boolean"));
  return it->get<bool>();
}

// [{name, extensions: [..]}]: extensions without a dot, "*" for any.
std::expected<Json, std::string> filters(std::string_view command, const Json& options) {
  Json out = Json::array();
  auto it = options.find("filters");
  if (it == options.end() || it->is_null()) return out;
  const auto bad = [&] { return std::unexpected(refuse(command, "options", "invalid filters, expected [{name, extensions}]")); };
  if (!it->is_array()) return bad();
  for (const auto& f : *it) {
    if (!f.is_object()) return bad();
    auto name = f.find("name");
    auto exts = f.find("extensions");
    if (name == f.end() || !name->is_string() || exts == f.end() || !exts->is_array()) return bad();
    Json list = Json::array();
    for (const auto& e : *exts) {
      if (!e.is_string() || e.get_ref<const std::string&>().empty() ||
          e.get_ref<const std::string&>().find_first_of("/\\") != std::string::npos)
        return bad();
      std::string ext = e.get<std::string>();
      if (ext.front() == '.') ext.erase(0, 1);
      list.push_back(ext);
    }
    out.push_back(Json{{"name", *name}, {"extensions", list}});
  }
  return out;
}

// open and save: where they start and what they show; a save may create folders, an
// open may take several files or a folder.
std::expected<Json, std::string> file_dialog_args(std::string_view command, const CallBody& body, bool save) {
  ServiceArgs args(command, body);
  auto opts = args.member("options");
  if (!opts) return std::unexpected(opts.error());
  const Json empty = Json::object();
  const Json* options = (*opts && !(*opts)->is_null()) ? *opts : &empty;
  if (!options->is_object()) return std::unexpected(refuse(command, "options", "invalid type, expected a map"));
  Json out = Json::object();
  for (const char* key : {"title", "defaultPath"}) {
    auto v = opt_text(command, *options, key, "options");
    if (!v) return std::unexpected(v.error());
    out[key] = *v;
  }
  auto f = filters(command, *options);
  if (!f) return std::unexpected(f.error());
  out["filters"] = *f;
  if (save) {
    auto c = opt_flag(command, *options, "canCreateDirectories", "options", true);
    if (!c) return std::unexpected(c.error());
    out["canCreateDirectories"] = *c;
  } else {
    for (const char* key : {"multiple", "directory"}) {
      auto v = opt_flag(command, *options, key, "options", false);
      if (!v) return std::unexpected(v.error());
      out[key] = *v;
    }
  }
  return out;
}

std::expected<Json, std::string> message_dialog_args(std::string_view command, const CallBody& body) {
  ServiceArgs args(command, body);
  auto message = args.text("message");
  if (!message) return std::unexpected(message.error());
  Json out = {{"message", *message}};
  for (const char* key : {"title", "okLabel", "cancelLabel"}) {
    auto v = args.opt_text(key);
    if (!v) return std::unexpected(v.error());
    out[key] = *v ? Json(**v) : Json(nullptr);
  }
  auto kind = args.opt_text("kind");
  if (!kind) return std::unexpected(kind.error());
  const std::string k = kind->value_or("info");
  if (k != "info" && k != "warning" && k != "error")
    return std::unexpected(refuse(command, "kind", "expected \"info\", \"warning\" or \"error\""));
  out["kind"] = k;
  return out;
}
using Result = std::expected<Json, std::string>;

Result open_args(std::string_view command, const CallBody& body) { return file_dialog_args(command, body, false); }
Result save_args(std::string_view command, const CallBody& body) { return file_dialog_args(command, body, true); }

// ask and confirm: the button chosen; closed without a choice is no.
Result choice_reply(const std::string& invalid, const Json&, const Json& answer) {
  if (answer.is_null()) return false;
  if (!answer.is_boolean()) return std::unexpected(invalid);
  return answer;
}

Result message_reply(const std::string&, const Json&, const Json&) { return Json(nullptr); }

// save, and an open of one file: the path chosen, or null when cancelled.
Result path_reply(const std::string& invalid, const Json&, const Json& answer) {
  if (answer.is_null()) return Json(nullptr);
  if (!absolute_path(answer)) return std::unexpected(invalid);
  return answer;
}

// open: a list of paths when it takes several files.
Result open_reply(const std::string& invalid, const Json& prompt_args, const Json& answer) {
  if (answer.is_null() || !prompt_args.value("multiple", false)) return path_reply(invalid, prompt_args, answer);
  Json list = answer.is_array() ? answer : Json::array({answer});
  if (list.empty()) return Json(nullptr);
  for (const auto& p : list)
    if (!absolute_path(p)) return std::unexpected(invalid);
  return list;
}

// A kind of dialog: its argument reader (what the prompt carries, from the call) and how
// the user's answer becomes the call's reply.
struct DialogKind {
  Result (*read_args)(std::string_view command, const CallBody& body);
  Result (*reply)(const std::string& invalid, const Json& prompt_args, const Json& answer);
};
constexpr DialogKind choice{message_dialog_args, choice_reply};
constexpr DialogKind message_box{message_dialog_args, message_reply};
constexpr DialogKind open_files{open_args, open_reply};
constexpr DialogKind save_file{save_args, path_reply};

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<const DialogKind*> kCommands[] = {QUORVANE_DIALOG_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW

// Shows the dialog on window `main`; the answer comes back on the loop thread.
void prompt(App& app, CommandCall& call, const DialogKind& kind) {
  const std::string& command = call.name;
  auto args = kind.read_args(command, call.body);
  if (!args) return call.reply.err(args.error());
  app.prompt("dialog", command, *args, [reply = call.reply, command, prompt_args = *args, &kind](PromptAnswer answer) {
    if (!answer) return reply.err("failed to show the " + command + " dialog: " + answer.error());
    reply.answer(kind.reply("invalid answer to the " + command + " dialog", prompt_args, *answer));
  });
}
}  // namespace

// A name of no dialog reads its arguments as a message does.
std::expected<Json, std::string> dialog_prompt_args(std::string_view command, const CallBody& body) {
  const auto* row = find_command(kCommands, command);
  return (row ? *row->handler : message_box).read_args(command, body);
}

// A name of no dialog takes its answer as a save does.
std::expected<Json, std::string> dialog_reply(std::string_view command, const Json& prompt_args, const Json& answer) {
  const auto* row = find_command(kCommands, command);
  return (row ? *row->handler : save_file).reply("invalid answer to the " + std::string(command) + " dialog", prompt_args,
                                                 answer);
}

bool DialogService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  run_in_lane(app, *row, name(), call, [&app, row](CommandCall& c) { prompt(app, c, *row->handler); });
  return true;
}

std::expected<std::optional<std::filesystem::path>, std::string> ShellSaveDialog::save(
    const platform::SaveDialogOptions& options) {
  if (app_.on_loop_thread()) return std::unexpected(std::string("the save dialog cannot wait on the event-loop thread"));
  Json filters = Json::array();
  for (const auto& f : options.filters) filters.push_back(Json{{"name", f.name}, {"extensions", f.extensions}});
  Json args = {{"title", options.title.empty() ? Json(nullptr) : Json(options.title)},
               {"defaultPath", options.default_path ? Json(options.default_path->string()) : Json(nullptr)},
               {"filters", filters},
               {"canCreateDirectories", true}};
  auto promise = std::make_shared<std::promise<PromptAnswer>>();
  auto answered = promise->get_future();
  app_.prompt("dialog", "save", args, [promise](PromptAnswer a) { promise->set_value(std::move(a)); });
  PromptAnswer answer;
  try {
    answer = answered.get();
  } catch (const std::future_error&) {
    // The loop ended before it could show the dialog.
    return std::unexpected(std::string("failed to show the save dialog: the program is ending"));
  }
  if (!answer) return std::unexpected("failed to show the save dialog: " + answer.error());
  auto path = dialog_reply("save", args, *answer);
  if (!path) return std::unexpected(path.error());
  if (path->is_null()) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(path->get<std::string>());
}

}  // namespace quorvane::shell
