/*
 * Turns parsed JSON trees into desktop sync's records and writes records back as compact JSON. A
 * struct decoder declares an empty local record and a table of Field entries whose Readers hold
 * references into it, lets read_struct run the table over the object, and hands the outcome to
 * finish, which gives back either the record or the first error. A half-filled record therefore
 * never reaches a caller. The writers go the other way and assign members to a Json object one by
 * one; Json keeps insertion order, so the order of those assignments is the order of the written
 * text.
 */
#include "desktop_sync/client/records.hpp"

#include "common/strict_json.hpp"

#include <functional>
#include <limits>
#include <span>

namespace quorvane::desktop_sync {
namespace {

using common::Json;

// ---- decoding helpers ------------------------------------------------------------------

std::string describe(const Json& v) {
  // Sequences and maps are named by kind alone, which keeps a message short however large the
  // offending tree is; scalars are shown with their value.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    // dump adds the quotes and escapes. The replace handler matters because the default one throws
    // on bytes that are not UTF-8, and this runs while an error is already being reported.
    case Json::value_t::string: return "string " + v.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// For a value of the wrong kind: text "12" where a size belongs gives: invalid type: string "12",
// expected i64.
DecodeError invalid_type(const Json& v, std::string_view expected) {
  return DecodeError{"invalid type: " + describe(v) + ", expected " + std::string(expected)};
}

// For a value of the right kind that is not acceptable: -1 read by u64 gives: invalid value:
// integer `-1`, expected u64.
DecodeError invalid_value(const Json& v, std::string_view expected) {
  return DecodeError{"invalid value: " + describe(v) + ", expected " + std::string(expected)};
}

using Reader = std::function<std::optional<DecodeError>(const Json&)>;

// One row of a decoder's table. The Reader writes through a reference to the record, so a table
// must not outlive the record it was built for.
struct Field {
  std::string_view key;
  std::string_view alias;  // empty: none
  // Speaks of presence only. Whether null is accepted is up to the Reader: an optional key with a
  // plain text Reader may be absent but not null.
  bool required;
  Reader read;
};

// Walks the members of an object in order: listed keys are read once (an alias counts
// as its canonical key), others are passed over; then the required keys are checked in
// declared order.
std::optional<DecodeError> read_struct(const Json& v, std::string_view record, std::span<const Field> fields) {
  if (!v.is_object()) return invalid_type(v, record);
  // Indexed by table row and not by spelling, so a canonical key and its alias share one flag.
  std::vector<bool> seen(fields.size(), false);
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The empty test on alias is needed: without it a member whose key is "" would match a row
      // that has no alias.
      if (key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) continue;
      // Checked before the Reader runs, so the first value is not overwritten. The message names
      // the canonical key even if the alias came second: "case_id" followed by "caseId" reports
      // `case_id`.
      if (seen[i]) return DecodeError{"duplicate field `" + std::string(fields[i].key) + "`"};
      seen[i] = true;
      // Stops at the first bad value in the order of the input. A wrong value is thus reported
      // ahead of a missing key, since the missing ones are looked for only after this loop.
      if (auto e = fields[i].read(it.value())) return e;
      break;
    }
  }
  // A row that is not required and was not seen is left alone, so the record keeps the default it
  // was constructed with.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return DecodeError{"missing field `" + std::string(fields[i].key) + "`"};
  return std::nullopt;
}

// The returned Reader captures the target by reference and changes it only once the type has been
// checked; the target must stay in place until read_struct is done.
Reader text(std::string& out) {
  return [&out](const Json& v) -> std::optional<DecodeError> {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  };
}

Reader optional_text(std::optional<std::string>& out) {
  return [&out](const Json& v) -> std::optional<DecodeError> {
    // An explicit null gives the same result as an absent key.
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return std::nullopt;
  };
}

Reader boolean(bool& out) {
  return [&out](const Json& v) -> std::optional<DecodeError> {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return std::nullopt;
  };
}

Reader optional_i64(std::optional<std::int64_t>& out) {
  return [&out](const Json& v) -> std::optional<DecodeError> {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    // is_number_integer is also true for unsigned numbers, so those are excluded here and get the
    // range check below.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<std::int64_t>();
      return std::nullopt;
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      // 9223372036854775807 still fits; 9223372036854775808 is refused here, as the cast below
      // would turn it into a negative number.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(v, "i64");
      out = static_cast<std::int64_t>(u);
      return std::nullopt;
    }
    // Floating point numbers end here too, so 1.0 is refused although its value is whole.
    return invalid_type(v, "i64");
  };
}

Reader u64(std::uint64_t& out) {
  return [&out](const Json& v) -> std::optional<DecodeError> {
    if (v.is_number_unsigned()) {
      out = v.get<std::uint64_t>();
      return std::nullopt;
    }
    // Reached only by numbers held as signed. Those from zero up are still valid, as a tree may
    // hold a small positive number in signed form; only negative ones are refused.
    if (v.is_number_integer()) {
      auto i = v.get<std::int64_t>();
      if (i < 0) return invalid_value(v, "u64");
      out = static_cast<std::uint64_t>(i);
      return std::nullopt;
    }
    return invalid_type(v, "u64");
  };
}

// Shared by the required and the optional UUID Reader. A value that is not a string and a string
// that does not parse give different messages, and out is assigned only on success.
std::optional<DecodeError> read_uuid(const Json& v, common::Uuid& out) {
  if (!v.is_string()) return invalid_type(v, "UUID text");
  auto u = common::parse_uuid(v.get_ref<const std::string&>());
  if (!u) return DecodeError{"UUID parsing failed: " + u.error()};
  out = *u;
  return std::nullopt;
}

Reader uuid(common::Uuid& out) {
  return [&out](const Json& v) { return read_uuid(v, out); };
}

Reader optional_uuid(std::optional<common::Uuid>& out) {
  return [&out](const Json& v) -> std::optional<DecodeError> {
    if (v.is_null()) {
      out.reset();
      return std::nullopt;
    }
    // Parsed into a local first, because the optional must not become engaged when the text is
    // refused.
    common::Uuid u;
    if (auto e = read_uuid(v, u)) return e;
    out = u;
    return std::nullopt;
  };
}

Reader text_list(std::vector<std::string>& out) {
  return [&out](const Json& v) -> std::optional<DecodeError> {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // The list is replaced, not extended. A bad element leaves the elements before it in out,
    // which does no harm as long as the caller drops the record on error, as finish does.
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) return invalid_type(e, "a string");
      out.push_back(e.get<std::string>());
    }
    return std::nullopt;
  };
}

// Callers run read_struct in a statement of its own and only then move the record in here. Put
// into one call, the two arguments have no fixed order, and the record could be moved away before
// its Readers had filled it.
template <class T>
Decoded<T> finish(std::optional<DecodeError> e, T value) {
  if (e) return std::unexpected(std::move(*e));
  return value;
}

// None becomes a null member and is not left out, so the written object has the same keys whatever
// the record holds.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string compact_json(const common::Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- Item ----------------------------------------------------------------------------------

bool item_eq(const Item& a, const Item& b) {
  // The fields are listed by hand. A field added to Item must be added here as well, or two items
  // that differ only in it will compare equal.
  return a.id == b.id && a.parent == b.parent && a.name == b.name && a.revision == b.revision && a.size == b.size &&
         a.available == b.available && a.case_id == b.case_id && a.metadata_version == b.metadata_version;
}

// Two keys are accepted in both snake case and camel case, while item_to_json writes only the
// snake case form. Reading an item and writing it again therefore settles on one spelling.
Decoded<Item> deserialize_item(const Json& value) {
  Item item;
  const Field fields[] = {
      {"id", "", true, text(item.id)},
      {"parent", "", true, text(item.parent)},
      {"name", "", true, text(item.name)},
      {"revision", "", false, optional_text(item.revision)},
      {"size", "", false, optional_i64(item.size)},
      {"available", "", true, boolean(item.available)},
      {"case_id", "caseId", false, optional_text(item.case_id)},
      {"metadata_version", "metadataVersion", false, optional_text(item.metadata_version)},
  };
  auto e = read_struct(value, "struct Item", fields);
  return finish(std::move(e), std::move(item));
}

Json item_to_json(const Item& item) {
  // Assignment order fixes the member order of the text, so moving a line here changes the bytes
  // written.
  Json j = Json::object();
  j["id"] = item.id;
  j["parent"] = item.parent;
  j["name"] = item.name;
  j["revision"] = optional_json(item.revision);
  j["size"] = item.size ? Json(*item.size) : Json(nullptr);
  j["available"] = item.available;
  j["case_id"] = optional_json(item.case_id);
  j["metadata_version"] = optional_json(item.metadata_version);
  return j;
}

std::string serialize_item(const Item& item) { return compact_json(item_to_json(item)); }

// ---- Listing and the catalogue --------------------------------------------------------------

Decoded<ItemMap> parse_catalogue_items(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "a map"));
  ItemMap items;
  // One bad item fails the whole map, and the message does not say under which id it stood. The
  // std::map sorts the entries, so the order of the input is not kept.
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto item = deserialize_item(it.value());
    if (!item) return std::unexpected(std::move(item.error()));
    items.insert_or_assign(it.key(), std::move(*item));
  }
  return items;
}

Decoded<Listing> deserialize_listing(const Json& value) {
  Listing listing;
  // The array form is checked by position, and the items are decoded before the length is looked
  // at. So [5] complains about the type of 5, [{}] about length 1, and [{},"c",0] about trailing
  // elements.
  if (value.is_array()) {
    if (value.empty()) return std::unexpected(DecodeError{"invalid length 0, expected struct Listing with 2 elements"});
    auto items = parse_catalogue_items(value[0]);
    if (!items) return std::unexpected(std::move(items.error()));
    if (value.size() < 2) return std::unexpected(DecodeError{"invalid length 1, expected struct Listing with 2 elements"});
    if (!value[1].is_string()) return std::unexpected(invalid_type(value[1], "a string"));
    if (value.size() > 2) return std::unexpected(DecodeError{"trailing elements in struct Listing"});
    // Assigned only after all checks on the array have passed.
    listing.items = std::move(*items);
    listing.checkpoint = value[1].get<std::string>();
    return listing;
  }
  const Field fields[] = {
      {"items", "", true,
       [&listing](const Json& v) -> std::optional<DecodeError> {
         // A nested decoder returns a Decoded value while a Reader returns only an error or
         // nothing, so the result is unpacked here: the error is passed up unchanged, the map is
         // moved into the record.
         auto items = parse_catalogue_items(v);
         if (!items) return std::move(items.error());
         listing.items = std::move(*items);
         return std::nullopt;
       }},
      {"checkpoint", "", true, text(listing.checkpoint)},
  };
  auto e = read_struct(value, "struct Listing", fields);
  return finish(std::move(e), std::move(listing));
}

Json listing_to_json(const Listing& listing) {
  Json items = Json::object();
  // The ids are unique already: appended in their order, without the search by key that
  // would make a folder of thousands cost their square.
  auto& members = items.get_ref<Json::object_t&>();
  members.reserve(listing.items.size());
  for (const auto& [id, item] : listing.items) members.emplace_back(id, item_to_json(item));
  Json j = Json::object();
  j["items"] = std::move(items);
  j["checkpoint"] = listing.checkpoint;
  return j;
}

std::string serialize_listing(const Listing& listing) { return compact_json(listing_to_json(listing)); }

// A syntax error and a badly shaped record both arrive as a DecodeError, so a caller cannot tell
// them apart by type. One bad listing fails the whole catalogue; no partial result is returned. An
// empty object gives an empty catalogue.
Decoded<Catalogue> parse_catalogue(std::string_view text) {
  auto tree = common::parse_json(text);
  if (!tree) return std::unexpected(DecodeError{tree.error().message});
  if (!tree->is_object()) return std::unexpected(invalid_type(*tree, "a map"));
  Catalogue catalogue;
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    auto listing = deserialize_listing(it.value());
    if (!listing) return std::unexpected(std::move(listing.error()));
    catalogue.insert_or_assign(it.key(), std::move(*listing));
  }
  return catalogue;
}

// The map is walked in key order, so equal catalogues give equal text however they were filled.
std::string serialize_catalogue(const Catalogue& catalogue) {
  Json j = Json::object();
  for (const auto& [id, listing] : catalogue) j[id] = listing_to_json(listing);
  return compact_json(j);
}

// ---- Stamp ---------------------------------------------------------------------------------

Decoded<Stamp> deserialize_stamp(const Json& value) {
  // All three numbers go through the u64 Reader, so a negative, fractional or null value is
  // refused and an absent one is reported as missing.
  Stamp stamp;
  const Field fields[] = {
      {"created", "", true, u64(stamp.created)},
      {"updated", "", true, u64(stamp.updated)},
      {"size", "", true, u64(stamp.size)},
  };
  auto e = read_struct(value, "struct Stamp", fields);
  return finish(std::move(e), stamp);
}

Json stamp_to_json(const Stamp& stamp) {
  Json j = Json::object();
  j["created"] = stamp.created;
  j["updated"] = stamp.updated;
  j["size"] = stamp.size;
  return j;
}

std::string serialize_stamp(const Stamp& stamp) { return compact_json(stamp_to_json(stamp)); }

// ---- WriteTarget ---------------------------------------------------------------------------

Decoded<WriteTarget> deserialize_write_target(const Json& value) {
  {
    // Each attempt has its own block and its own record, so nothing read for Create can leak into
    // Replace. Keys not in the table are passed over, which means an object with all four keys
    // decodes as Create because that is tried first.
    WriteTarget::Create create;
    const Field fields[] = {
        {"parent", "", true, text(create.parent)},
        {"name", "", true, text(create.name)},
    };
    // read_struct returns an error or nothing, so the negation means success. The error itself is
    // dropped.
    if (!read_struct(value, "struct variant WriteTarget::Create", fields)) return WriteTarget{std::move(create)};
  }
  {
    WriteTarget::Replace replace;
    const Field fields[] = {
        {"documentId", "", true, text(replace.document_id)},
        {"baseRevision", "", true, text(replace.base_revision)},
    };
    if (!read_struct(value, "struct variant WriteTarget::Replace", fields)) return WriteTarget{std::move(replace)};
  }
  // Since the two errors above are gone, {"parent":"p"} without a name yields this general text
  // and not a missing field message.
  return std::unexpected(DecodeError{std::string(kWriteTargetMismatch)});
}

// Builds the same members as serialize_write_target_text but in another order. The two cannot
// share code by calling each other, as the order is part of what each one promises.
Json serialize_write_target(const WriteTarget& target) {
  Json j = Json::object();
  if (const auto* c = target.as_create()) {
    j["name"] = c->name;
    j["parent"] = c->parent;
  } else if (const auto* r = target.as_replace()) {
    j["baseRevision"] = r->base_revision;
    j["documentId"] = r->document_id;
  }
  return j;
}

// Returns text and not a tree, unlike serialize_write_target, so it cannot be nested in another
// Json object without being quoted as a string.
std::string serialize_write_target_text(const WriteTarget& target) {
  Json j = Json::object();
  if (const auto* c = target.as_create()) {
    j["parent"] = c->parent;
    j["name"] = c->name;
  } else if (const auto* r = target.as_replace()) {
    j["documentId"] = r->document_id;
    j["baseRevision"] = r->base_revision;
  }
  return compact_json(j);
}

// ---- WriteResult, Upload, Intent -----------------------------------------------------------

Decoded<WriteResult> deserialize_write_result(const Json& value) {
  WriteResult result;
  const Field fields[] = {
      {"documentId", "", true, uuid(result.document_id)},
      {"versionId", "", true, uuid(result.version_id)},
  };
  auto e = read_struct(value, "struct WriteResult", fields);
  return finish(std::move(e), result);
}

Json write_result_to_json(const WriteResult& result) {
  Json j = Json::object();
  j["documentId"] = result.document_id.to_string();
  j["versionId"] = result.version_id.to_string();
  return j;
}

std::string serialize_write_result(const WriteResult& result) { return compact_json(write_result_to_json(result)); }

namespace {
// Local to this source because an Upload is read only as a part of an Intent.
Decoded<Upload> deserialize_upload(const Json& value) {
  Upload upload;
  const Field fields[] = {
      {"url", "", true,
       [&upload](const Json& v) -> std::optional<DecodeError> {
         if (!v.is_string()) return invalid_type(v, "a string");
         // The received text is stored before it is parsed, so the record keeps the exact spelling
         // beside the parsed form. If parsing fails the whole Upload is dropped, text included.
         upload.url_text = v.get<std::string>();
         auto url = common::parse_url(upload.url_text);
         if (!url) return invalid_value(v, "an absolute URL");
         upload.url = std::move(*url);
         return std::nullopt;
       }},
      {"contentType", "", true, text(upload.content_type)},
      {"preconditionHeader", "", true, text(upload.precondition_header)},
      {"preconditionValue", "", true, text(upload.precondition_value)},
  };
  auto e = read_struct(value, "struct Upload", fields);
  return finish(std::move(e), std::move(upload));
}
}  // namespace

// The answer is flat: documentId and versionId stand beside uploadId, yet they are stored in the
// nested result. Both are required even when there is no upload.
Decoded<Intent> deserialize_intent(const Json& value) {
  Intent intent;
  const Field fields[] = {
      {"uploadId", "", true, uuid(intent.upload_id)},
      {"caseId", "", true, uuid(intent.case_id)},
      {"upload", "", false,
       [&intent](const Json& v) -> std::optional<DecodeError> {
         // Null and an absent key both mean there is nothing to send. An object that is present
         // must decode in full, or the Intent fails with the error of the Upload.
         if (v.is_null()) {
           intent.upload.reset();
           return std::nullopt;
         }
         auto upload = deserialize_upload(v);
         if (!upload) return std::move(upload.error());
         intent.upload = std::move(*upload);
         return std::nullopt;
       }},
      {"documentId", "", true, uuid(intent.result.document_id)},
      {"versionId", "", true, uuid(intent.result.version_id)},
  };
  auto e = read_struct(value, "struct Intent", fields);
  return finish(std::move(e), std::move(intent));
}

// Creating "a.txt" of 12 bytes in folder "f1" gives
// {"operation":"…","size":12,"target":{"name":"a.txt","parent":"f1"}}.
std::string intent_body(const common::Uuid& operation, std::uint64_t size, const WriteTarget& target) {
  Json j = Json::object();
  j["operation"] = operation.to_string();
  j["size"] = size;
  j["target"] = serialize_write_target(target);
  return compact_json(j);
}

// Needs the Intent that answered the announcement, so it can be built only after
// deserialize_intent. The same operation id and target as in intent_body are expected from the
// caller; nothing here compares them.
std::string confirm_body(const common::Uuid& operation, const WriteTarget& target, const Intent& intent) {
  Json t = Json::object();
  // A replacement is named by the document id the target already has, and its base revision is not
  // sent again. A new document has no such id in its target, so the case id from the Intent is
  // used.
  if (const auto* r = target.as_replace()) {
    t["documentId"] = r->document_id;
  } else {
    t["caseId"] = intent.case_id.to_string();
  }
  Json j = Json::object();
  j["operation"] = operation.to_string();
  j["target"] = std::move(t);
  j["uploadId"] = intent.upload_id.to_string();
  return compact_json(j);
}

// ---- sessions ------------------------------------------------------------------------------

Decoded<Session> deserialize_session(const Json& value) {
  // The origin row pairs a plain text Reader with "not required": a session stored without the key
  // still loads, but an origin of null is refused.
  Session session;
  const Field fields[] = {
      {"credential", "", true, text(session.credential)},
      {"tenantId", "", true, uuid(session.tenant_id)},
      {"userId", "", true, uuid(session.user_id)},
      {"origin", "", false, text(session.origin)},
  };
  auto e = read_struct(value, "struct Session", fields);
  return finish(std::move(e), std::move(session));
}

// The origin is written even when empty, so a session read without that key gains it the next time
// it is stored.
std::string serialize_session(const Session& session) {
  Json j = Json::object();
  j["credential"] = session.credential;
  j["tenantId"] = session.tenant_id.to_string();
  j["userId"] = session.user_id.to_string();
  j["origin"] = session.origin;
  return compact_json(j);
}

// Adds only the parsing step to deserialize_session; parse errors keep just their message.
Decoded<Session> parse_session(std::string_view text) {
  auto tree = common::parse_json(text);
  if (!tree) return std::unexpected(DecodeError{tree.error().message});
  return deserialize_session(*tree);
}

// Unlisted keys are passed over, so a full session object is accepted here as well and only its
// two ids are taken.
Decoded<SessionIdentity> deserialize_session_identity(const Json& value) {
  SessionIdentity identity;
  const Field fields[] = {
      {"tenantId", "", true, uuid(identity.tenant_id)},
      {"userId", "", true, uuid(identity.user_id)},
  };
  auto e = read_struct(value, "struct SessionIdentity", fields);
  return finish(std::move(e), identity);
}

// Only checks that the URL is a string. Unlike the one in Upload it is not parsed, so a caller
// that needs a valid URL has to parse it.
Decoded<DownloadResponse> deserialize_download_response(const Json& value) {
  DownloadResponse response;
  const Field fields[] = {{"url", "", true, text(response.url)}};
  auto e = read_struct(value, "struct DownloadResponse", fields);
  return finish(std::move(e), std::move(response));
}

// An absent revision and a null one both give none, so {} decodes without error.
Decoded<Access> deserialize_access(const Json& value) {
  Access access;
  const Field fields[] = {{"revision", "", false, optional_uuid(access.revision)}};
  auto e = read_struct(value, "struct Access", fields);
  return finish(std::move(e), access);
}

// ---- listing pages and metadata ------------------------------------------------------------

Decoded<Page> deserialize_page(const Json& value) {
  // A page without removals must still carry an empty "removed" list, while "checkpoint" and
  // "cursor" may be absent or null.
  Page page;
  const Field fields[] = {
      {"items", "", true,
       [&page](const Json& v) -> std::optional<DecodeError> {
         if (!v.is_array()) return invalid_type(v, "a sequence");
         page.items.reserve(v.size());
         // Items keep the order of the answer, and an id that occurs twice stays twice, unlike in
         // an ItemMap. One bad item fails the page.
         for (const auto& e : v) {
           auto item = deserialize_item(e);
           if (!item) return std::move(item.error());
           page.items.push_back(std::move(*item));
         }
         return std::nullopt;
       }},
      {"removed", "", true, text_list(page.removed)},
      {"checkpoint", "", false, optional_text(page.checkpoint)},
      {"cursor", "", false, optional_text(page.cursor)},
  };
  auto e = read_struct(value, "struct Page", fields);
  return finish(std::move(e), std::move(page));
}

std::string metadata_request_body(const MetadataRequest& request) {
  Json j = Json::object();
  j["operation"] = request.operation.to_string();
  j["item"] = request.item;
  j["baseMetadata"] = request.base_metadata;
  j["parent"] = request.parent;
  // A missing name is left out and not written as null, unlike the optional fields of an Item. The
  // line must stay between parent and displayName to keep the member order.
  if (request.name) j["name"] = *request.name;
  j["displayName"] = request.display_name;
  return compact_json(j);
}

// metadataVersion has no alias here. An object with "metadata_version" instead would have that key
// passed over and then fail with a missing field.
Decoded<MetadataResult> deserialize_metadata_result(const Json& value) {
  MetadataResult result;
  const Field fields[] = {
      {"id", "", true, text(result.id)},
      {"parent", "", true, text(result.parent)},
      {"name", "", true, text(result.name)},
      {"metadataVersion", "", true, text(result.metadata_version)},
  };
  auto e = read_struct(value, "struct MetadataResult", fields);
  return finish(std::move(e), std::move(result));
}

// The id must parse as a UUID here, whereas the id of an Item may be any text.
Decoded<FolderResult> deserialize_folder_result(const Json& value) {
  FolderResult result;
  const Field fields[] = {{"id", "", true, uuid(result.id)}};
  auto e = read_struct(value, "struct FolderResult", fields);
  return finish(std::move(e), result);
}

// The ancestors keep the order in which they were received, and an empty list is valid.
Decoded<PathResponse> deserialize_path_response(const Json& value) {
  PathResponse response;
  const Field fields[] = {{"ancestors", "", true, text_list(response.ancestors)}};
  auto e = read_struct(value, "struct PathResponse", fields);
  return finish(std::move(e), std::move(response));
}

// ---- checks --------------------------------------------------------------------------------

bool is_safe_item_name(std::string_view name) {
  // The dots are refused only as the whole name: ".." fails, but "a..b" passes. Any of the
  // characters tested below fails the name wherever it stands.
  if (name.empty() || name == "." || name == "..") return false;
  // The view carries its length, so the loop also sees a NUL in the middle, where a C string would
  // end early. On Windows a colon can mark a drive or an alternate data stream.
  for (char c : name)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

}  // namespace quorvane::desktop_sync
