#pragma once
// The records of the file service and of desktop sync's own files: their strict readers
// (from a tree made by common::parse_json, which already refused repeated keys, too deep
// nesting and too large texts) and their exact compact written forms.
//
// Readers skip keys they do not list, refuse a value of the wrong type (null included where
// a value is required), a missing required key, an integer with a fraction or an exponent
// or out of its range, and an alias given beside its canonical key.
#include "common/json_fwd.hpp"
#include "common/http/url.hpp"
#include "common/text/uuid.hpp"
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/session.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::desktop_sync {

// Why a record did not decode. Nobody shows it to a user; the record's decoder name
// ("struct Item") and the key of a duplicate or missing field are part of it.
struct DecodeError {
  std::string message;
};
template <class T>
using Decoded = std::expected<T, DecodeError>;

// ---- nodes and the catalogue -----------------------------------------------------------

// One node of the file service. A node without a revision is a folder.
struct Item {
  std::string id{};
  std::string parent{};
  std::string name{};
  std::optional<std::string> revision{};
  std::optional<std::int64_t> size{};
  bool available = false;
  std::optional<std::string> case_id{};           // read also from "caseId"
  std::optional<std::string> metadata_version{};  // read also from "metadataVersion"
};

// All eight fields equal (texts byte for byte, none only equal to none).
bool item_eq(const Item& a, const Item& b);

Decoded<Item> deserialize_item(const common::Json& value);
// {"id":…,"parent":…,"name":…,"revision":…,"size":…,"available":…,"case_id":…,
//  "metadata_version":…}, none written as null.
std::string serialize_item(const Item& item);
common::Json item_to_json(const Item& item);

// Children keyed by id, in ascending byte order of the id.
using ItemMap = std::map<std::string, Item>;

// The cached children of one folder and the checkpoint of its last listing.
struct Listing {
  ItemMap items{};
  std::string checkpoint{};
};

// The value of a Listing's "items": an object from node id to Item. The key is not
// compared with the Item's id.
Decoded<ItemMap> parse_catalogue_items(const common::Json& value);
// A Listing as an object {"items":…,"checkpoint":…}, or as the array [items, checkpoint].
Decoded<Listing> deserialize_listing(const common::Json& value);
// {"items":{…},"checkpoint":…}
std::string serialize_listing(const Listing& listing);
common::Json listing_to_json(const Listing& listing);

// catalogue.json: folder node id to that folder's Listing, in ascending byte order.
using Catalogue = std::map<std::string, Listing>;
// The whole text: one object of Listings followed by nothing but white space.
Decoded<Catalogue> parse_catalogue(std::string_view text);
std::string serialize_catalogue(const Catalogue& catalogue);

// The state of a local file when a local write was journalled.
struct Stamp {
  std::uint64_t created = 0;  // creation time, 100 ns units since 1601-01-01 UTC
  std::uint64_t updated = 0;  // last write time, same unit
  std::uint64_t size = 0;
  bool operator==(const Stamp&) const = default;
};
Decoded<Stamp> deserialize_stamp(const common::Json& value);
// {"created":N,"updated":N,"size":N}
std::string serialize_stamp(const Stamp& stamp);
common::Json stamp_to_json(const Stamp& stamp);

// ---- writes ----------------------------------------------------------------------------

// Where a local write goes: a new document in a folder, or a new revision of a document.
// On the wire it carries no tag; the keys tell the shape.
struct WriteTarget {
  struct Create {
    std::string parent;  // node id of the folder that receives the document
    std::string name;
    bool operator==(const Create&) const = default;
  };
  struct Replace {
    std::string document_id;    // "documentId"
    std::string base_revision;  // "baseRevision"
    bool operator==(const Replace&) const = default;
  };
  std::variant<Create, Replace> shape;

  static WriteTarget create(std::string parent, std::string name) {
    return WriteTarget{Create{std::move(parent), std::move(name)}};
  }
  static WriteTarget replace(std::string document_id, std::string base_revision) {
    return WriteTarget{Replace{std::move(document_id), std::move(base_revision)}};
  }
  const Create* as_create() const { return std::get_if<Create>(&shape); }
  const Replace* as_replace() const { return std::get_if<Replace>(&shape); }
  bool operator==(const WriteTarget&) const = default;
};

inline constexpr std::string_view kWriteTargetMismatch = "data did not match any variant of untagged enum WriteTarget";

// Tries Create (string "parent" and "name"), then Replace (string "documentId" and
// "baseRevision"); otherwise fails with kWriteTargetMismatch.
Decoded<WriteTarget> deserialize_write_target(const common::Json& value);
// For request bodies: the two members in ascending key order ("name","parent" /
// "baseRevision","documentId").
common::Json serialize_write_target(const WriteTarget& target);
// For the write journal: the two members in declared order ("parent","name" /
// "documentId","baseRevision"), compact.
std::string serialize_write_target_text(const WriteTarget& target);

// The document and version a confirmed write produced.
struct WriteResult {
  common::Uuid document_id;
  common::Uuid version_id;
  bool operator==(const WriteResult&) const = default;
};
Decoded<WriteResult> deserialize_write_result(const common::Json& value);
// {"documentId":"…","versionId":"…"}, lower-case hyphenated.
std::string serialize_write_result(const WriteResult& result);
common::Json write_result_to_json(const WriteResult& result);

// Where and how the bytes of a write are sent.
struct Upload {
  common::Url url;
  std::string url_text;  // as handed out
  std::string content_type;
  std::string precondition_header;
  std::string precondition_value;
};

// The answer to a write announcement.
struct Intent {
  common::Uuid upload_id{};
  common::Uuid case_id{};
  std::optional<Upload> upload{};  // none: the write is complete
  WriteResult result{};            // "documentId" and "versionId" of the Intent itself
};
Decoded<Intent> deserialize_intent(const common::Json& value);

// {"operation":…,"size":N,"target":{…}}
std::string intent_body(const common::Uuid& operation, std::uint64_t size, const WriteTarget& target);
// {"operation":…,"target":{"documentId":…}|{"caseId":…},"uploadId":…}
std::string confirm_body(const common::Uuid& operation, const WriteTarget& target, const Intent& intent);

// ---- sessions ----------------------------------------------------------------------------

// Session JSON: "credential", "tenantId", "userId" required; "origin" empty when absent.
Decoded<Session> deserialize_session(const common::Json& value);
// {"credential":…,"tenantId":…,"userId":…,"origin":…}
std::string serialize_session(const Session& session);
// The stored text: one object and nothing else.
Decoded<Session> parse_session(std::string_view text);

struct SessionIdentity {
  common::Uuid tenant_id;
  common::Uuid user_id;
};
Decoded<SessionIdentity> deserialize_session_identity(const common::Json& value);

struct DownloadResponse {
  std::string url;
};
Decoded<DownloadResponse> deserialize_download_response(const common::Json& value);

// The answer of the recovery check.
struct Access {
  std::optional<common::Uuid> revision;
};
Decoded<Access> deserialize_access(const common::Json& value);

// ---- listings and metadata ---------------------------------------------------------------

// One page of a children listing.
struct Page {
  std::vector<Item> items{};
  std::vector<std::string> removed{};
  std::optional<std::string> checkpoint{};
  std::optional<std::string> cursor{};
};
Decoded<Page> deserialize_page(const common::Json& value);

// One rename or move sent to the file service.
struct MetadataRequest {
  common::Uuid operation{};
  std::string item{};
  std::string base_metadata{};
  std::string parent{};
  std::optional<std::string> name{};  // left out when the name does not change
  std::string display_name{};
};
// Members in the order operation, item, baseMetadata, parent, name, displayName.
std::string metadata_request_body(const MetadataRequest& request);

struct MetadataResult {
  std::string id;
  std::string parent;
  std::string name;
  std::string metadata_version;
};
Decoded<MetadataResult> deserialize_metadata_result(const common::Json& value);

struct FolderResult {
  common::Uuid id;
};
Decoded<FolderResult> deserialize_folder_result(const common::Json& value);

struct PathResponse {
  std::vector<std::string> ancestors;
};
Decoded<PathResponse> deserialize_path_response(const common::Json& value);

// ---- checks ------------------------------------------------------------------------------

// A name the file service gives that may serve as a local file or folder name: not empty,
// not "." or "..", and without "/", "\", ":" or NUL.
bool is_safe_item_name(std::string_view name);

// Compact JSON of a tree (texts that are not UTF-8 have the bad bytes replaced).
std::string compact_json(const common::Json& value);

}  // namespace quorvane::desktop_sync
