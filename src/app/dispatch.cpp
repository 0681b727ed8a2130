#include "app/dispatch.hpp"

#include "common/json.hpp"
#include "email/state.hpp"
#include "shell/services/table.hpp"

#include <exception>

namespace quorvane {

namespace {
// The command table: one (name, runs, binder) row per command of the list.
struct Binding {
  std::string_view name;
  Runs runs;
  CommandResult (*body)(shell::CommandCall&);  // nullptr: not served (yet)
};

constexpr Binding kBindings[] = {
#define QUORVANE_BINDER_body(name) &body::name
#define QUORVANE_BINDER_none(name) nullptr
#define QUORVANE_BINDING(name, runs, binder) {#name, Runs::runs, QUORVANE_BINDER_##binder(name)},
    QUORVANE_COMMANDS(QUORVANE_BINDING)
#undef QUORVANE_BINDING
#undef QUORVANE_BINDER_none
#undef QUORVANE_BINDER_body
};

static_assert(
    [] {
      for (const auto& b : kBindings)
        if (b.runs == Runs::declared && b.body) return false;
      return true;
    }(),
    "a declared-only command has no body");

// Candidate ids by name length, built at compile time; the match allocates nothing.
// Its bounds follow from the names: the shortest and longest name, and the most names
// of one length (the most comparisons one match makes).
struct NameIndex {
  static constexpr std::size_t kMinLength = [] {
    std::size_t n = kCommandNames[0].size();
    for (auto name : kCommandNames) n = name.size() < n ? name.size() : n;
    return n;
  }();
  static constexpr std::size_t kMaxLength = [] {
    std::size_t n = 0;
    for (auto name : kCommandNames) n = name.size() > n ? name.size() : n;
    return n;
  }();
  static constexpr std::size_t kLengths = kMaxLength - kMinLength + 1;
  static constexpr std::size_t kCapacity = [] {
    std::array<std::size_t, kLengths> per_length{};
    std::size_t most = 0;
    for (auto name : kCommandNames) {
      const std::size_t n = ++per_length[name.size() - kMinLength];
      most = n > most ? n : most;
    }
    return most;
  }();

  std::array<std::array<std::size_t, kCapacity>, kLengths> ids{};
  std::array<std::size_t, kLengths> count{};

  consteval NameIndex() {
    for (std::size_t id = 0; id < kCommandCount; ++id) {
      const std::size_t slot = kCommandNames[id].size() - kMinLength;
      ids[slot][count[slot]++] = id;  // out of bounds here would not compile
    }
  }

  constexpr std::optional<std::size_t> find(std::string_view name) const {
    const std::size_t n = name.size();
    if (n < kMinLength || n > kMaxLength) return std::nullopt;
    const std::size_t slot = n - kMinLength;
    for (std::size_t k = 0; k < count[slot]; ++k) {
      const std::size_t id = ids[slot][k];
      if (kCommandNames[id] == name) return id;
    }
    return std::nullopt;
  }
};

constexpr NameIndex kNameIndex;

static_assert(
    [] {
      for (std::size_t id = 0; id < kCommandCount; ++id)
        if (kNameIndex.find(kCommandNames[id]) != id) return false;
      return true;
    }(),
    "the name index finds every command under its own id");

// Where each served command runs, by id.
constexpr std::array<Runs, kCommandCount> kRunsById = [] {
  std::array<Runs, kCommandCount> out{};
  std::size_t id = 0;
  for (const auto& b : kBindings)
    if (b.runs != Runs::declared) out[id++] = b.runs;
  return out;
}();
}  // namespace

std::optional<std::size_t> match_command(std::string_view name) { return kNameIndex.find(name); }

void CommandTable::serve(std::string_view name, CommandBody body) {
  auto id = match_command(name);
  if (!id) std::terminate();  // a binding names a command that does not exist: a build fault
  bodies_[*id] = std::move(body);
}

const CommandBody* CommandTable::body(std::size_t id) const { return bodies_[id] ? &bodies_[id] : nullptr; }

bool runs_on_loop(std::string_view name) {
  auto id = match_command(name);
  return id && kRunsById[*id] == Runs::loop;
}

namespace {
// What a command of the lane of path walks walks: its `path` argument.
std::string walked_path(const shell::CallBody& body) {
  if (body.is_bytes || !body.value().is_object()) return {};
  auto it = body.value().find("path");
  return it != body.value().end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Runs a body and answers exactly once, whatever the body does.
void run_body(const CommandBody& body, shell::CommandCall& call) {
  try {
    auto result = body(call);
    if (result) call.reply.ok(*result);
    else call.reply.err(result.error());
  } catch (const std::exception& e) {
    call.reply.err(std::string("command failed unexpectedly: ") + e.what());
  } catch (...) {
    call.reply.err("command failed unexpectedly");
  }
}
}  // namespace

bool invoke_handler(const std::shared_ptr<const CommandTable>& table, shell::CommandCall&& call) {
  auto id = match_command(call.name);
  if (!id) return false;
  const CommandBody* body = table->body(*id);
  if (!body) return false;
  if (kRunsById[*id] == Runs::loop) {
    run_body(*body, call);
    return true;
  }
  // One task per call; the task owns the call and answers it. A command that may wait
  // runs on the blocking pool, so that no wait holds one of the task pool's few workers; one
  // that takes the mail cache lock waits its turn on the cache's own lane; one that walks
  // the page's path is in the shell's lane of path walks, under its bound.
  shell::App& app = *call.app;
  shell::Runtime& runtime = app.runtime();
  const Runs runs = kRunsById[*id];
  std::string walked = runs == Runs::walk ? walked_path(call.body) : std::string();
  shell::Reply reply = call.reply;
  auto task = [table, id = *id, call = std::move(call)]() mutable { run_body(*table->body(id), call); };
  switch (runs) {
    case Runs::waits: runtime.spawn_waiting(std::move(task)); break;
    case Runs::walk: shell::spawn_walk(app, reply, std::move(walked), std::move(task)); break;
    case Runs::cache:
      // Without the state the body answers its own refusal, at once.
      if (auto state = app.state<email::commands::EmailState>()) (void)state->lane.spawn(runtime, std::move(task));
      else runtime.spawn(std::move(task));
      break;
    default: runtime.spawn(std::move(task)); break;
  }
  return true;
}

std::shared_ptr<const CommandTable> build_command_table() {
  auto table = std::make_shared<CommandTable>();
  for (const auto& b : kBindings)
    if (b.body) table->serve(b.name, b.body);
  return table;
}

}  // namespace quorvane
