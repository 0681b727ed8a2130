/*
 * Turns members of a command's body into typed values, giving either the value or a refusal text.
 * The public getters pick a decoder and hand it to required or optional, which look the member up,
 * run the decoder and wrap its cause with the command and key. Record arguments go through
 * decode_record, whose field closures write into a local struct that is returned only when the
 * whole record has decoded.
 */
#include "app/args.hpp"

#include "common/json.hpp"

#include <algorithm>
#include <functional>

namespace quorvane {
using common::Json;

namespace {
// A record argument: an object with the fields as members, or an array of the fields in
// declared order. Each field decoder stores its value and returns an error cause.
struct Field {
  const char* name;
  std::function<std::expected<void, std::string>(const Json&)> decode;
};

std::expected<void, std::string> decode_record(const Json& v, const char* record, std::vector<Field> fields) {
  const std::string expected = std::string("struct ") + record;
  if (v.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Length is tested as each position is reached, so a bad early element is reported before a
      // short array. With two fields and one good element, i = 1 gives "invalid length 1, ... with
      // 2 elements".
      if (i >= v.size())
        return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                               std::to_string(fields.size()) + " elements");
      if (auto r = fields[i].decode(v[i]); !r) return r;
    }
    // Tested after the elements, so a bad field in an overlong array is reported before the
    // length.
    if (v.size() > fields.size())
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    return {};
  }
  if (!v.is_object()) return std::unexpected("invalid type: " + decode::describe(v) + ", expected " + expected);
  // Members are read in byte order of their names; missing fields are reported after.
  std::vector<std::string> names;
  for (auto it = v.begin(); it != v.end(); ++it) names.push_back(it.key());
  // The order decides which of several faults is reported: for SyncOptions an object with both
  // members bad reports `cases`, while an array reports its first element, `fetchUnread`.
  std::sort(names.begin(), names.end());
  std::vector<bool> seen(fields.size(), false);
  // A name that matches no field is passed over without an error.
  for (const auto& n : names) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (n == fields[i].name) {
        if (auto r = fields[i].decode(v.at(n)); !r) return r;
        seen[i] = true;
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return std::unexpected(std::string("missing field `") + fields[i].name + "`");
  return {};
}

// Ties a decoder to the struct member that receives its value. The closure holds that member by
// reference, so the struct must outlive the decode_record call; a failed decode leaves the member
// as it was.
template <class T, class F>
Field field(const char* name, T& out, F f) {
  return Field{name, [&out, f](const Json& j) -> std::expected<void, std::string> {
                 auto r = f(j);
                 if (!r) return std::unexpected(r.error());
                 out = std::move(*r);
                 return {};
               }};
}

Decoded<citius::SyncCaseOptions> sync_case(const Json& v) {
  citius::SyncCaseOptions c;
  auto r = decode_record(v, "SyncCaseOptions",
                         {field("caseId", c.case_id, decode::text), field("courtCaseNumber", c.court_case_number, decode::text),
                          field("knownReferences", c.known_references, decode::texts)});
  if (!r) return std::unexpected(r.error());
  return c;
}

// The first bad element ends the decoding. Its cause carries no index, and decode_record adds no
// field name, so the refusal names only the outer argument.
Decoded<std::vector<citius::SyncCaseOptions>> sync_cases(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + decode::describe(v) + ", expected a sequence");
  std::vector<citius::SyncCaseOptions> out;
  for (const auto& e : v) {
    auto c = sync_case(e);
    if (!c) return std::unexpected(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}
}  // namespace

std::string Args::refuse(std::string_view key, const std::string& cause) const {
  return decode::refusal(command_, key, cause);
}

Decoded<const Json*> Args::member(std::string_view key) const {
  return decode::member(command_, key, body_.value(), body_.is_bytes);
}

template <class T, class F>
Decoded<T> Args::required(std::string_view key, F decode) const {
  auto m = member(key);
  // A lookup error is returned as it is; only a missing key and a decoder's cause are wrapped by
  // refuse.
  if (!m) return std::unexpected(m.error());
  // The parameter `decode` does not hide the namespace here, since a name before :: is looked up
  // only among namespaces and types. A null member is not absent: it goes on to the decoder.
  if (!*m) return std::unexpected(refuse(key, decode::missing_key(command_, key)));
  auto v = decode(**m);
  if (!v) return std::unexpected(refuse(key, v.error()));
  return std::move(*v);
}

template <class T, class F>
Decoded<std::optional<T>> Args::optional(std::string_view key, F decode) const {
  auto m = member(key);
  if (!m) return std::unexpected(m.error());
  // Absent and null both succeed with an empty optional; a present value that does not decode is
  // still refused, not dropped.
  if (!*m || (*m)->is_null()) return std::optional<T>{};
  auto v = decode(**m);
  if (!v) return std::unexpected(refuse(key, v.error()));
  return std::optional<T>(std::move(*v));
}

Decoded<std::string> Args::text(std::string_view key) const { return required<std::string>(key, decode::text); }
Decoded<std::optional<std::string>> Args::opt_text(std::string_view key) const {
  return optional<std::string>(key, decode::text);
}
Decoded<bool> Args::boolean(std::string_view key) const { return required<bool>(key, decode::boolean); }
Decoded<std::int64_t> Args::integer(std::string_view key) const { return required<std::int64_t>(key, decode::integer); }
Decoded<std::optional<std::int64_t>> Args::opt_integer(std::string_view key) const {
  return optional<std::int64_t>(key, decode::integer);
}
Decoded<std::vector<std::string>> Args::texts(std::string_view key) const {
  return required<std::vector<std::string>>(key, decode::texts);
}
Decoded<std::vector<std::pair<std::string, std::string>>> Args::pairs(std::string_view key) const {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // An empty array gives an empty list, null is refused as a wrong type, and one bad pair refuses
  // the whole argument.
  return required<Pairs>(key, [](const Json& v) -> Decoded<Pairs> {
    if (!v.is_array()) return std::unexpected("invalid type: " + decode::describe(v) + ", expected a sequence");
    Pairs out;
    for (const auto& e : v) {
      auto p = decode::pair(e);
      if (!p) return std::unexpected(p.error());
      out.push_back(std::move(*p));
    }
    return out;
  });
}
Decoded<common::Uuid> Args::uuid(std::string_view key) const { return required<common::Uuid>(key, decode::uuid); }

Decoded<desktop_sync::RecoveryIdentity> Args::recovery_identity(std::string_view key) const {
  return required<desktop_sync::RecoveryIdentity>(key, [](const Json& v) -> Decoded<desktop_sync::RecoveryIdentity> {
    desktop_sync::RecoveryIdentity id;
    auto r = decode_record(v, "RecoveryIdentity",
                           {field("origin", id.origin, decode::text), field("tenantId", id.tenant_id, decode::uuid),
                            field("userId", id.user_id, decode::uuid)});
    if (!r) return std::unexpected(r.error());
    return id;
  });
}

Decoded<citius::SyncOptions> Args::sync_options(std::string_view key) const {
  return required<citius::SyncOptions>(key, [](const Json& v) -> Decoded<citius::SyncOptions> {
    citius::SyncOptions o;
    auto r = decode_record(v, "SyncOptions",
                           {field("fetchUnread", o.fetch_unread, decode::boolean), field("cases", o.cases, sync_cases)});
    if (!r) return std::unexpected(r.error());
    return o;
  });
}

std::string missing_state_text(std::string_view command) {
  return "state not managed for field `state` on command `" + std::string(command) +
         "`. You must register the state with the application builder before using this command";
}

}  // namespace quorvane
