/*
 * Reads the parties of a process and their contact details from two kinds of portal page. The tree
 * page yields a flat list of nodes, in which a dependant carries the id of the party it hangs
 * under; a node's id then builds the path of its details page. The combined fetches load the tree
 * first and then details pages one after another through the same client. A lost session ends them
 * with an error, while another failed details page costs only that party's data. The parsers work
 * on a body alone and need no client.
 */
#include "citius/pages/parties.hpp"

#include "citius/pages/html.hpp"
#include "common/json.hpp"
#include "common/text/text.hpp"

namespace quorvane::citius {

void to_json(common::Json& j, const Contact& c) {
  j = common::Json::object();
  j["type"] = c.type;
  j["value"] = c.value;
  if (c.label) j["label"] = *c.label;
}

std::string party_tree_path(std::string_view id, std::string_view uno) {
  return "/habilus/myhabilus/i.aspx?ID=" + encode_query_value(id) + "&UNO=" + encode_query_value(uno);
}

std::string party_details_path(std::string_view party_id) {
  return "/habilus/myhabilus/id.aspx?ID=" + encode_query_value(party_id);
}

namespace {

// Nested lists deeper than this are not read: a hostile page must not exhaust the stack.
constexpr int kMaxListDepth = 200;

// The substring test is a cheap way out for elements that cannot match. What passes is compared
// token by token, so "interv2" holds "interv" but is refused. Collapsing first leaves single
// spaces as the separators to split at.
bool has_class_token(const dom::Node& el, std::string_view token) {
  const auto attr = el.attr_view("class");
  if (!attr || attr->find(token) == std::string_view::npos) return false;  // cannot hold it
  const std::string cls = collapse_whitespace(*attr);
  std::string_view rest(cls);
  while (!rest.empty()) {
    const auto blank = rest.find(' ');
    // With no blank left, `blank` is npos and substr takes the whole rest, so the last token is
    // compared too before the loop ends.
    if (rest.substr(0, blank) == token) return true;
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return false;
}


// The second trim removes the white space that stood before the colons: "Autor :" becomes "Autor "
// and then "Autor". The result is a view into `s`, so the text behind `s` must outlive it.
std::string_view trim_colons_end(std::string_view s) {
  std::string_view t = common::trim_unicode_view(s);
  while (!t.empty() && t.back() == ':') t.remove_suffix(1);
  return common::trim_unicode_view(t);
}

std::string_view trim_colons_start(std::string_view s) {
  std::string_view t = common::trim_unicode_view(s);
  while (!t.empty() && t.front() == ':') t.remove_prefix(1);
  return common::trim_unicode_view(t);
}

// Reads one party element; nothing when it has no usable id or no text.
std::optional<PartyNode> read_party(const dom::Node& span, const std::optional<std::string>& parent) {
  const auto raw = span.attr_view("id");
  if (!raw) return std::nullopt;
  // Decoded here because party_details_path encodes the id again: "a%2Fb" kept as it stands would
  // go out as "a%252Fb".
  std::string id = percent_decode(common::trim_unicode_view(*raw));
  if (id.empty()) return std::nullopt;
  const std::string t = collapsed_text(span);
  std::string role;
  std::string name;
  bool have = false;
  // Bold text gives the role and what remains gives the name. For "Autor: Ana" with "Autor:" in
  // bold, `b` is erased from the full text and " Ana" is trimmed to "Ana". Bold text that is empty
  // or only colons leaves `have` false, so the colon split below decides.
  if (const auto bold = span.first_element_named({"b", "strong"})) {  // "b, strong"
    const std::string b = element_text(*bold);
    role = std::string(trim_colons_end(b));
    if (!role.empty()) {
      std::string rest = t;
      if (const auto p = rest.find(b); p != std::string::npos) rest.erase(p, b.size());
      name = collapse_whitespace(trim_colons_start(rest));
      have = true;
    }
  }
  if (!have) {
    // Only the first colon splits: "Autor: Ana: Lda" gives the role "Autor" and the name "Ana:
    // Lda". Text without a colon is all name.
    if (const auto colon = t.find(':'); colon != std::string::npos) {
      role = collapse_whitespace(std::string_view(t).substr(0, colon));
      name = collapse_whitespace(std::string_view(t).substr(colon + 1));
    } else {
      role.clear();
      name = t;
    }
  }
  if (role.empty() && name.empty()) return std::nullopt;
  return PartyNode{std::move(id), std::move(role), std::move(name), parent};
}

// Appends parties in page order, so a party stands before its dependants. Only "li" children are
// items, and within one only its direct "span" and "ul" children count; a span wrapped in another
// element is passed over.
void walk(const dom::Node& list, const std::optional<std::string>& parent, std::vector<PartyNode>& out, int depth) {
  // The outer list has depth 0, so depths 0 to 200 are read and deeper lists are left out without
  // an error.
  if (depth > kMaxListDepth) return;
  // Children followed sibling by sibling, without a list of them made for every item.
  for (auto item = list.first_child(); item; item = item->next_sibling()) {
    if (!item->is_named("li")) continue;
    // Starts empty for each item, so a party of one item never becomes the parent in the next.
    // Within an item the last party read counts, which means its span must come before the list of
    // its dependants.
    std::optional<std::string> current;
    for (auto at = item->first_child(); at; at = at->next_sibling()) {
      const dom::Node& child = *at;
      if (child.is_named("span")) {
        if (!has_class_token(child, "interv")) continue;
        if (auto party = read_party(child, parent)) {
          current = party->id;
          out.push_back(std::move(*party));
        }
      } else if (child.is_named("ul")) {
        // A list with this id hangs its parties under the item's own party, or under none if no
        // party was read. Other nested lists pass on the parent they were given.
        const bool dependants = common::ascii_iequal(child.attr_view("id").value_or(""), "dependentes");
        walk(child, dependants ? current : parent, out, depth + 1);
      }
    }
  }
}

// The order of the tests decides. An "@" in the value beats the icon, and the icon beats the
// digits: "212345678" beside a phone icon is "mobile", beside a fax icon "other", and "landline"
// only when no earlier test matches. `icon` must already be in lower case.
std::string contact_type(std::string_view icon, std::string_view value) {
  auto has = [&](std::string_view needle) { return icon.find(needle) != std::string_view::npos; };
  if (has("email") || value.find('@') != std::string_view::npos) return "email";
  if (has("court") || has("morada") || has("home")) return "address";
  if (has("phone") || has("telem") || has("mobile")) return "mobile";
  if (has("www") || has("web") || value.starts_with("http")) return "website";
  if (has("fax")) return "other";
  if (is_landline_number(value)) return "landline";
  return "other";
}

// `href` must begin with "mailto:", as both callers see to; substr throws on a text shorter than
// those seven characters.
std::string strip_mailto(std::string_view href) { return trim(href.substr(std::string_view("mailto:").size())); }

}  // namespace

void walk_party_tree(const dom::Node& list, const std::optional<std::string>& parent, std::vector<PartyNode>& out) {
  walk(list, parent, out, 0);
}

std::vector<PartyNode> parse_party_tree(std::string_view body) {
  const auto doc = dom::Document::parse(body);
  std::vector<PartyNode> out;
  // The first "ul#interv".
  for (const auto& list : doc.elements_with_id("interv")) {
    if (!list.is_named("ul")) continue;
    walk_party_tree(list, std::nullopt, out);
    break;
  }
  return out;
}

PartyDetails parse_party_details(std::string_view body) {
  const auto doc = dom::Document::parse(body);
  PartyDetails d;

  if (const auto root = doc.root()) {
    const std::string all = root->text();
    const std::string lower = ascii_lower(all);
    // The position found in the lowered copy is used in the original text, which holds because
    // ASCII lowering keeps the length. Only the first match is tried; without digits after it the
    // tax number stays absent.
    if (const auto p = lower.find("nif"); p != std::string::npos) {
      // Drop leading white space and colons, in any mix.
      std::string rest = all.substr(p + 3);
      // Each round drops white space and then colons, until a round removes nothing. " : : 123"
      // shrinks to " : 123", " 123" and "123", and the fourth round stops.
      for (;;) {
        std::string t = trim_start(rest);
        std::size_t colons = 0;
        while (colons < t.size() && t[colons] == ':') ++colons;
        if (colons == 0 && t.size() == rest.size()) break;
        rest = t.substr(colons);
      }
      std::string digits = leading_ascii_digits(rest);
      if (!digits.empty()) d.tax_id = std::move(digits);
    }
  }

  for (const auto& row : doc.select("table tr")) {
    const auto cells = row.select("td");
    if (cells.size() < 2) continue;
    const auto img = cells[0].select_first("img");
    if (!img) continue;
    const std::string icon = ascii_lower(img->attr("src").value_or(""));
    if (icon.empty()) continue;
    std::string raw = element_text(cells[1]);
    // A mail link without visible text still gives its address through the href.
    if (raw.empty()) {
      if (const auto a = cells[1].select_first("a[href]")) {
        const std::string href = a->attr("href").value_or("");
        if (href.starts_with("mailto:")) raw = strip_mailto(href);
      }
    }
    std::string value = collapse_whitespace(raw);
    if (value.empty()) continue;
    std::string type = contact_type(icon, value);
    // A later e-mail row replaces an earlier one here, while `contacts` keeps both. The copy must
    // be made before `value` is moved into the contact.
    if (type == "email") d.email = value;
    d.contacts.push_back(Contact{std::move(type), std::move(value), std::nullopt});
  }

  // Links outside the contact rows count only when no row gave an e-mail, and the first one with
  // an address ends the search.
  if (!d.email) {
    for (const auto& a : doc.select("a[href^='mailto:']")) {
      std::string text = element_text(a);
      if (text.empty()) text = strip_mailto(a.attr("href").value_or("mailto:"));
      if (text.empty()) continue;
      d.email = text;
      d.contacts.push_back(Contact{"email", std::move(text), std::nullopt});
      break;
    }
  }
  return d;
}

bool is_mandatario_role(std::string_view role) {
  // Accents are folded first so that "Mandatário" matches the plain literal. Being a prefix test,
  // it also accepts longer roles such as "Mandatário Judicial".
  return ascii_lower(trim(fold_a_accents(role))).starts_with("mandatario");
}

bool is_landline_number(std::string_view value) {
  const std::string digits = keep_ascii_digits(value);
  // Separators do not matter: "21 234 56 78" becomes "212345678" and passes. "+351 212345678"
  // fails, as its digits begin with 3. The length test comes first, so front() is not called on an
  // empty string.
  return digits.size() >= 9 && digits.front() == '2';
}

void add_lawyer_emails(const PartyDetails& details, std::vector<std::string>& emails) {
  auto add = [&](const std::string& candidate) {
    if (trim(candidate).empty()) return;
    for (const auto& e : emails) {
      if (common::ascii_iequal(e, candidate)) return;
    }
    emails.push_back(candidate);
  };
  // parse_party_details also files its e-mail as a contact, so the loop usually meets this address
  // again and the duplicate test drops it. Addresses already in `emails` from other lawyers take
  // part in that test.
  if (details.email) add(*details.email);
  for (const auto& c : details.contacts) {
    if (c.type == "email") add(c.value);
  }
}

std::expected<std::vector<PartyNode>, CitiusError> read_party_tree_answer(std::string_view body,
                                                                          std::string_view final_url,
                                                                          std::uint16_t status) {
  if (status < 200 || status > 299) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "i.aspx returned HTTP " + std::to_string(status) +
                                                                  " at " + std::string(final_url)));
  }
  return parse_party_tree(body);
}

std::expected<PartyDetails, CitiusError> read_party_details_answer(std::string_view body,
                                                                   std::string_view final_url,
                                                                   std::uint16_t status) {
  // Without this check an error page could pass for a party that has no contacts.
  if (status < 200 || status > 299) {
    return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "id.aspx returned HTTP " + std::to_string(status) +
                                                                  " at " + std::string(final_url)));
  }
  return parse_party_details(body);
}

CitiusResult<std::vector<PartyNode>> fetch_party_tree(CitiusClient& client, std::string_view id, std::string_view uno) {
  auto page = get_page(client, party_tree_path(id, uno));
  if (!page) return std::unexpected(page.error());
  return read_party_tree_answer(page->body, page->url, page->status);
}

CitiusResult<PartyDetails> fetch_party_details(CitiusClient& client, std::string_view party_id) {
  auto page = get_page(client, party_details_path(party_id));
  if (!page) return std::unexpected(page.error());
  return read_party_details_answer(page->body, page->url, page->status);
}

CitiusResult<std::vector<Party>> fetch_parties(CitiusClient& client, std::string_view id, std::string_view uno) {
  auto nodes = fetch_party_tree(client, id, uno);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<Party> parties;
  parties.reserve(nodes->size());
  for (auto& node : *nodes) {
    // One party's unreadable details page costs that party its details, not the list; a
    // session that is gone is no party's empty details.
    auto details = fetch_party_details(client, node.id);
    if (!details && is_session_error(details.error())) return std::unexpected(details.error());
    // The node is moved only now, because the fetch above still needed its id.
    parties.push_back(Party{std::move(node), details ? std::move(*details) : PartyDetails{}});
  }
  return parties;
}

CitiusResult<std::vector<std::string>> fetch_lawyer_emails(CitiusClient& client, std::string_view id,
                                                           std::string_view uno) {
  auto nodes = fetch_party_tree(client, id, uno);
  if (!nodes) return std::unexpected(nodes.error());
  std::vector<std::string> emails;
  for (const auto& node : *nodes) {
    // Tested before the fetch, so parties in other roles cost no details request.
    if (!is_mandatario_role(node.role)) continue;
    auto details = fetch_party_details(client, node.id);
    // A lost session gives up the addresses gathered so far and returns the error; after any other
    // failure the loop goes on to the next lawyer.
    if (!details && is_session_error(details.error())) return std::unexpected(details.error());
    if (details) add_lawyer_emails(*details, emails);
  }
  return emails;
}

}  // namespace quorvane::citius
