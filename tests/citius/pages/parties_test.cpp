/*
 * Checks how the party pages become data: the tree page turns into a flat list of nodes that point
 * to their parent by id, and each details page into contacts, a tax number and an e-mail. Ids are
 * held decoded and encoded again when a path is built from them. Lawyer addresses gather in a list
 * that the caller passes from one details page to the next, so the order of calls decides their
 * order and spelling. The larger cases read HTML fixtures, the edge cases short inline markup.
 */
#include "citius/pages/parties.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/fixtures.hpp"

namespace parties_test {

using namespace quorvane;

using namespace quorvane::citius;
using testsupport::fixture;

namespace {
// One string per node lets a whole tree be compared at once, order included. "-" stands for no
// parent, and an empty role shows as "||".
std::string show(const PartyNode& n) { return n.id + "|" + n.role + "|" + n.name + "|" + n.parent.value_or("-"); }
}  // namespace

TEST(PartyTree, NestedDependantsInDocumentOrder) {
  const auto nodes = parse_party_tree(fixture("citius/parties.html"));
  std::vector<std::string> got;
  for (const auto& n : nodes) got.push_back(show(n));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "A/1|Autor|Maria Silva|-",
                     "M1|Mandatário|Dr. Rui Costa|A/1",
                     "R1|Réu|João Santos|-",             // the blank-id party before it was skipped
                     "M2|Mandatária|Ana Reis|R1",         // empty bold: colon form; DEPENDENTES in capitals
                     "T1||Testemunha Sem Papel|-",        // list without that id: the enclosing list's parent
                     "O1|Outro|Órfão|-",                  // dependants before any party of the item
                 }));
  // The same kind of entry gives nothing when its list lacks the id "interv".
  EXPECT_TRUE(parse_party_tree("<ul><li><span class=interv id=x>Autor: A</span></li></ul>").empty());
}

TEST(PartyTree, RolesNamesAndPredicates) {
  // The bold text gives the role once its colons and spaces are stripped. Taking that text out of
  // the entry leaves ": Maria  Autor Silva", and the name is what remains without the colon and
  // with the double space collapsed.
  const auto one = parse_party_tree("<ul id=interv><li><span class='interv' id='12%2F3'>"
                                    "<b> Autor ::</b> : Maria  Autor Silva</span></li></ul>");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, "12/3");
  EXPECT_EQ(one[0].role, "Autor");
  EXPECT_EQ(one[0].name, "Maria Autor Silva");  // only the first occurrence of the bold text goes
  EXPECT_EQ(party_details_path(one[0].id), "/habilus/myhabilus/id.aspx?ID=12%2F3");
  EXPECT_EQ(party_tree_path("P/1", "S 1"), "/habilus/myhabilus/i.aspx?ID=P%2F1&UNO=S%201");

  // Case, including the accented letter, and leading spaces are ignored, and further words may
  // follow. The feminine form does not match.
  for (const char* role : {"Mandatário", "  mandatário judicial", "MANDATÁRIO"}) EXPECT_TRUE(is_mandatario_role(role)) << role;
  EXPECT_FALSE(is_mandatario_role("Mandatária"));
  EXPECT_FALSE(is_mandatario_role("Advogado"));
  EXPECT_TRUE(is_landline_number("21 234 56 78"));
  // As many digits as the number above, but it starts with 9 and not 2.
  EXPECT_FALSE(is_landline_number("912 345 678"));
  EXPECT_FALSE(is_landline_number("+351 21 234 5678"));
  EXPECT_FALSE(is_landline_number("2123"));
}

TEST(PartyDetails, ContactRowsAndTypes) {
  const auto d = parse_party_details(fixture("citius/party_details.html"));
  std::vector<std::string> got;
  for (const auto& c : d.contacts) got.push_back(c.type + ":" + c.value);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "address:Rua das Flores, 12 1200-001 Lisboa",
                     "email:casa@exemplo.pt",  // "@" wins over the house icon
                     "mobile:912 345 678",
                     "email:rui@exemplo.pt",   // empty cell: the mailto link's address
                     "website:www.exemplo.pt",
                     "other:HTTPS://EXEMPLO.PT",
                     "other:21 234 56 79",     // fax icon
                     "landline:21 234 56 78",
                     "other:+351 21 234 5678",
                 }));
  EXPECT_EQ(d.email, "rui@exemplo.pt");  // the last e-mail row; the link elsewhere is not read
  EXPECT_FALSE(d.tax_id);               // the first "nif" is inside "Unificado"
  const common::Json j = d.contacts[0];
  EXPECT_EQ(j.dump(), R"({"type":"address","value":"Rua das Flores, 12 1200-001 Lisboa"})");
}

TEST(PartyDetails, TaxNumberAndMailtoFallback) {
  // Only the first "nif" in the text is tried, so "Unificado" hides the real number after it.
  // Colons, spaces and no-break spaces before the digits are skipped, and the digits end at the
  // first other character: "123 456 789" gives "123". Tags do not split the word.
  struct Case {
    const char* body;
    std::optional<std::string> tax;
  } cases[] = {
      {"<p>NIF: 123456789</p>", "123456789"},
      {"<p>nif 123 456 789</p>", "123"},
      {"<p>NIF:\xC2\xA0: 9</p>", "9"},
      {"<p>NIF abc</p>", std::nullopt},
      {"<p>N<b>IF</b>: 12</p>", "12"},
      {"<p>Código Unificado</p><p>NIF: 1</p>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_party_details(c.body).tax_id, c.tax) << c.body;

  // With no table rows the links are used: the one without an address is passed over, the next is
  // trimmed and taken, and the third does not replace it.
  const auto d = parse_party_details("<a href='mailto:'></a><a href='mailto: first@x.pt '></a><a href='mailto:b@x'>b@x</a>");
  EXPECT_EQ(d.email, "first@x.pt");
  ASSERT_EQ(d.contacts.size(), 1u);
  EXPECT_EQ(d.contacts[0].type, "email");
  EXPECT_TRUE(parse_party_details("").contacts.empty());
}

TEST(PartyDetails, LawyerEmailsOncePerAddress) {
  std::vector<std::string> emails;
  // The address in the last member goes in ahead of the contacts, so E2 leads and its repeat among
  // them is not added again.
  PartyDetails first{{{"email", "e1@x.pt", std::nullopt}, {"email", "E2@X.pt", std::nullopt}}, std::nullopt, "E2@X.pt"};
  add_lawyer_emails(first, emails);
  EXPECT_EQ(emails, (std::vector<std::string>{"E2@X.pt", "e1@x.pt"}));
  // Nothing is added: a blank e-mail is skipped, and a contact of type "address" is not collected
  // even if its value looks like an e-mail.
  PartyDetails second{{{"email", "  ", std::nullopt}, {"address", "e3@x.pt", std::nullopt}}, "E1@x.PT", std::nullopt};
  add_lawyer_emails(second, emails);
  EXPECT_EQ(emails, (std::vector<std::string>{"E2@X.pt", "e1@x.pt"}));
}

TEST(PartyDetails, AnswerStatus) {
  EXPECT_EQ(read_party_tree_answer("", "https://h/i.aspx?ID=1", 503).error().message,
            "i.aspx returned HTTP 503 at https://h/i.aspx?ID=1");
  EXPECT_EQ(read_party_details_answer("", "https://h/id.aspx?ID=1", 404).error().message,
            "id.aspx returned HTTP 404 at https://h/id.aspx?ID=1");
  // An empty body with status 200 is a tree without parties, not an error.
  EXPECT_TRUE(read_party_tree_answer("", "u", 200).value().empty());
}

}  // namespace parties_test
