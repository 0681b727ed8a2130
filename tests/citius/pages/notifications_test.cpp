#include "citius/pages/notifications.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/fixtures.hpp"

namespace notifications_test {

using namespace quorvane;

using namespace quorvane::citius;
using testsupport::fixture;

TEST(Notifications, RowsInPageOrderSkippingEmptyReferences) {
  const auto rows = parse_unread_notifications(fixture("citius/notifications.html"));
  ASSERT_EQ(rows.size(), 2u);

  const auto& a = rows[0];
  EXPECT_EQ(a.origem, "Tribunal");
  EXPECT_EQ(a.dataElaboracao, "05/03/2024");  // kept as the page writes it
  EXPECT_EQ(a.acto, "Notificação\n      por via electrónica");
  EXPECT_EQ(a.tribunal, "Tribunal Judicial da\n      Comarca de Lisboa");  // inner line break kept
  EXPECT_EQ(a.unOrg, "Juízo Central Cível");
  EXPECT_EQ(a.processo, "1234/22.5T8LSB - Juízo 1");  // empty cell passed over, then collapsed
  EXPECT_EQ(a.especie, "Acção de Processo Comum");
  EXPECT_EQ(a.referencia, "4471 2391");

  const auto& c = rows[1];
  EXPECT_EQ(c.referencia, "5550001");
  EXPECT_EQ(c.acto, "");      // no _NomeActo element
  EXPECT_EQ(c.processo, "");  // the unit element sits in a div, not directly in its cell
  EXPECT_EQ(c.unOrg, "Juízo 3");

  const common::Json j = c;
  EXPECT_EQ(j.dump(),
            R"({"origem":"Agente de Execução","dataElaboracao":"07/03/2024","acto":"","tribunal":"Tribunal de Faro",)"
            R"("unOrg":"Juízo 3","processo":"","especie":"Inventário","referencia":"5550001"})");
}

TEST(Notifications, PagesWithoutRowsAndOddIds) {
  EXPECT_TRUE(parse_unread_notifications("<form><input name=txtUserName><input name=txtUserPass></form>").empty());
  // A row that shows only its reference still gives all eight keys.
  const auto only = parse_unread_notifications("<span id='_IdDoc'>77</span>");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(common::Json(only[0]).size(), 8u);
  EXPECT_EQ(only[0].referencia, "77");
  // An id holding a double quote builds no selector: its fields stay "".
  const auto quoted = parse_unread_notifications(
      "<span id='a\"b_IdDoc'>1</span><span id='a\"b_lblOrigem'>x</span>"
      "<span id='r_IdDoc'>2</span><span id='r_IdDoc'>3</span><span id='r_lblOrigem'>first</span>"
      "<span id='r_lblOrigem'>second</span><span id='R_lblOrigem'>case</span>");
  ASSERT_EQ(quoted.size(), 3u);
  EXPECT_EQ(quoted[0].origem, "");
  EXPECT_EQ(quoted[1].origem, "first");
  EXPECT_EQ(quoted[2].referencia, "3");
  EXPECT_EQ(quoted[2].origem, "first");
  EXPECT_EQ(text_of_element_id(quorvane::citius::dom::Document::parse("<p id=R_x>1</p>"), "r_x"), std::nullopt);
}

TEST(Notifications, AnswerStatus) {
  auto bad = read_unread_notifications_answer("<p/>", "https://h/x/NotCitIndex.aspx?Lidas=0", 500);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, CitiusErrorCode::UnexpectedResponse);
  EXPECT_EQ(bad.error().message, "NotCitIndex.aspx returned HTTP 500 at https://h/x/NotCitIndex.aspx?Lidas=0");
  auto ok = read_unread_notifications_answer("<span id='x_IdDoc'>1</span>", "u", 200);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
}

}  // namespace notifications_test
