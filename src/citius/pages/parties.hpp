#pragma once
// The party page (i.aspx: parties with their dependants in nested lists) and the party
// details page (id.aspx: contacts and the tax number).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "citius/client.hpp"
#include "citius/pages/dom.hpp"
#include "common/json_fwd.hpp"

namespace quorvane::citius {

struct PartyNode {
  std::string id;  // decoded portal id, never empty
  std::string role;
  std::string name;
  std::optional<std::string> parent;  // id of the party this one acts for
};

struct Contact {
  std::string type;  // "email", "address", "mobile", "website", "landline" or "other"
  std::string value;
  std::optional<std::string> label;
};
// "type", "value", then "label" only when present.
void to_json(common::Json& j, const Contact& c);

struct PartyDetails {
  std::vector<Contact> contacts;
  std::optional<std::string> tax_id;
  std::optional<std::string> email;
};

struct Party {
  PartyNode node;
  PartyDetails details;
};

// "/habilus/myhabilus/i.aspx?ID={id}&UNO={uno}" and "/habilus/myhabilus/id.aspx?ID={id}",
// values percent-encoded.
std::string party_tree_path(std::string_view id, std::string_view uno);
std::string party_details_path(std::string_view party_id);

std::vector<PartyNode> parse_party_tree(std::string_view body);
void walk_party_tree(const dom::Node& list, const std::optional<std::string>& parent, std::vector<PartyNode>& out);
PartyDetails parse_party_details(std::string_view body);
bool is_mandatario_role(std::string_view role);
bool is_landline_number(std::string_view value);

// Adds a lawyer's addresses to `emails`: the details' email, then every e-mail contact;
// blanks and addresses already listed (ignoring ASCII case) are left out.
void add_lawyer_emails(const PartyDetails& details, std::vector<std::string>& emails);

// What the fetched pages give: the reader's result, or the error for a status outside
// 200 to 299.
std::expected<std::vector<PartyNode>, CitiusError> read_party_tree_answer(std::string_view body,
                                                                          std::string_view final_url,
                                                                          std::uint16_t status);
std::expected<PartyDetails, CitiusError> read_party_details_answer(std::string_view body,
                                                                   std::string_view final_url,
                                                                   std::uint16_t status);

// ---- fetches (the caller holds the portal lock) ----
CitiusResult<std::vector<PartyNode>> fetch_party_tree(CitiusClient& client, std::string_view id, std::string_view uno);
CitiusResult<PartyDetails> fetch_party_details(CitiusClient& client, std::string_view party_id);
// Every party with its details; a details page that fails gives empty details.
CitiusResult<std::vector<Party>> fetch_parties(CitiusClient& client, std::string_view id, std::string_view uno);
// The e-mail addresses of the process's lawyers, each once.
CitiusResult<std::vector<std::string>> fetch_lawyer_emails(CitiusClient& client, std::string_view id,
                                                           std::string_view uno);

}  // namespace quorvane::citius
