/*
 * Answers the page's event commands: it records and drops listeners, and passes events on to the
 * app for every web view or for one window. A call enters through the command table, which picks a
 * member function to run in the row's lane, and that function's result becomes the reply. Both
 * ways of emitting share one helper and touch no state here. The listener map and the id counter
 * are shared between calls, so they are used only under the mutex.
 */
#include "shell/services/event.hpp"

#include "common/json.hpp"
#include "shell/services/args.hpp"
#include "shell/services/table.hpp"

namespace quorvane::shell {
using common::Json;

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {
using Result = std::expected<Json, std::string>;

std::expected<std::string, std::string> event_arg(const ServiceArgs& args, std::string_view command) {
  auto e = args.text("event");
  if (!e) return std::unexpected(e.error());
  if (!valid_event_name(*e))
    return std::unexpected("invalid args `event` for command `" + std::string(command) +
                           "`: event names hold only letters, digits, '-', '/', ':' and '_'");
  return *e;
}

// A window label, or the empty text for every web view: "main", {"label": "main"},
// {"kind": "Any"} or "*".
std::expected<std::string, std::string> target_arg(const ServiceArgs& args) {
  auto t = args.member("target");
  if (!t) return std::unexpected(t.error());
  const std::string refused = "invalid args `target` for command `emit_to`: ";
  // Two levels: the outer result holds a failed read, the inner pointer is null when the key is
  // absent.
  if (!*t) return std::unexpected(refused + "command emit_to missing required key target");
  const Json& v = **t;
  if (v.is_string()) return v.get<std::string>() == "*" ? std::string() : v.get<std::string>();
  if (v.is_object()) {
    // Looked at before the label, so {"kind": "Any", "label": "main"} goes to every web view.
    if (v.value("kind", std::string()) == "Any") return std::string();
    if (auto l = v.find("label"); l != v.end() && l->is_string()) return l->get<std::string>();
  }
  return std::unexpected(refused + "expected a window label or {\"label\": …}");
}

Result send(App& app, const ServiceArgs& args, std::string_view command, bool to_one) {
  auto e = event_arg(args, command);
  auto payload = args.member("payload");
  std::expected<std::string, std::string> target = to_one ? target_arg(args) : std::string();
  // Nothing is sent until all arguments have passed. With several bad ones, the event's error is
  // reported first, then the payload's, then the target's.
  if (!e) return std::unexpected(e.error());
  if (!payload) return std::unexpected(payload.error());
  if (!target) return std::unexpected(target.error());
  // An event without a payload carries null.
  const Json body = *payload ? **payload : Json(nullptr);
  auto sent = target->empty() ? app.emit(*e, body) : app.emit_to(*target, *e, body);
  return sent ? Result(nullptr) : Result(std::unexpected(sent.error()));
}
}  // namespace

Result EventService::listen(App&, const CommandCall& call, const ServiceArgs& args) {
  auto e = event_arg(args, "listen");
  if (!e) return std::unexpected(e.error());
  auto handler = args.member("handler");
  std::lock_guard l(mu_);
  // Taken under the same lock as the insert, so two calls at once never share an id; the first is
  // 1.
  const std::uint64_t id = next_id_++;
  listeners_[id] =
      Listener{*e, call.origin.window, std::make_shared<const Json>(handler && *handler ? **handler : Json(nullptr))};
  return id;
}

Result EventService::unlisten(App&, const CommandCall&, const ServiceArgs& args) {
  auto e = event_arg(args, "unlisten");
  // A bad event name is carried over as the id's error, so the one check below reports either.
  auto id = e ? args.opt_unsigned("eventId") : std::expected<std::optional<std::uint64_t>, std::string>(std::unexpected(e.error()));
  if (!id) return std::unexpected(id.error());
  if (!*id)
    return std::unexpected(
        std::string("invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"));
  // Stopping a listener that is already gone is no error.
  std::lock_guard l(mu_);
  // The id alone is not enough: if 3 listens to "a", unlisten with "b" and 3 leaves it in place
  // and still answers null.
  if (auto it = listeners_.find(**id); it != listeners_.end() && it->second.event == *e) listeners_.erase(it);
  return nullptr;
}

Result EventService::emit(App& app, const CommandCall&, const ServiceArgs& args) {
  return send(app, args, "emit", false);
}

Result EventService::emit_to(App& app, const CommandCall&, const ServiceArgs& args) {
  return send(app, args, "emit_to", true);
}

bool EventService::handle(App& app, std::string_view command, CommandCall& call) {
  using Handler = Result (EventService::*)(App&, const CommandCall&, const ServiceArgs&);
#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &EventService::handler},
  static constexpr ServiceCommand<Handler> kCommands[] = {QUORVANE_EVENT_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  // The row lives in a static table, so the pointer stays valid however late the lane runs this;
  // `command` is only a view and is not captured.
  run_in_lane(app, *row, name(), call, [this, &app, row](CommandCall& c) {
    c.reply.answer((this->*row->handler)(app, c, ServiceArgs(row->name, c.body)));
  });
  return true;
}

}  // namespace quorvane::shell
