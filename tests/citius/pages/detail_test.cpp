/*
 * Checks how a case header page is turned into a CaseHeader or a refusal with a reason, how its
 * address is built, and how error pages and bad statuses are reported. Parsing yields a variant,
 * so tests first settle which alternative they got. The inputs are one fixture page and short
 * inline fragments.
 */
#include "citius/pages/detail.hpp"

#include <gtest/gtest.h>

#include "support/fixtures.hpp"

namespace detail_test {

using namespace quorvane;

using namespace quorvane::citius;

TEST(CaseHeader, ReadsTheLabels) {
  const auto out = parse_case_header(testsupport::fixture("citius/case_header.html"));
  ASSERT_TRUE(std::holds_alternative<CaseHeader>(out));
  const auto& h = std::get<CaseHeader>(out);
  EXPECT_EQ(h.court, "Tribunal Judicial da Comarca de Lisboa");  // the first of two, collapsed
  EXPECT_EQ(h.court_section, "Juízo Central Cível de Lisboa - Juiz 3");
  EXPECT_EQ(h.species, "Acção de Processo Comum");
  EXPECT_EQ(h.action_value, "1234.56");
  EXPECT_EQ(h.filed_at, "2024-03-05T00:00:00.000Z");
}

TEST(CaseHeader, RefusalsAndAbsentFields) {
  // Folds both alternatives into one string, with "(header)" for a parsed header, so each case is
  // a single comparison.
  auto reason = [](const char* body) {
    auto out = parse_case_header(body);
    return std::holds_alternative<CaseHeaderRefusal>(out) ? std::get<CaseHeaderRefusal>(out).reason : "(header)";
  };
  // The error label wins even though a court is present, and its line break and repeated spaces
  // are collapsed.
  EXPECT_EQ(reason("<span id=lblError> Processo\n não  disponível </span><span id=lblTribunal>T</span>"),
            "Processo não disponível");
  EXPECT_EQ(reason(""), "case header missing tribunal and process number");
  EXPECT_EQ(reason("<form><input name=txtUserName><input name=txtUserPass></form>"),
            "case header missing tribunal and process number");
  // An error label holding only a no-break space counts as empty, and the process number alone is
  // enough for a header.
  EXPECT_EQ(reason("<span id=lblError>\xC2\xA0</span><span id=lblNProcesso>1/24</span>"), "(header)");

  const auto out = parse_case_header("<span id=lblNProcesso>1/24</span><span id=lblDA>2024-03-05</span>"
                                     "<span id=lblVal>1.234,56 \xE2\x82\xAC</span><span id=lblEsp> </span>");
  const auto& h = std::get<CaseHeader>(out);
  EXPECT_FALSE(h.court);
  // Unusable fields are left empty without refusing the header: a date in year-first form, an
  // amount with a currency sign, a blank species.
  EXPECT_FALSE(h.filed_at);
  EXPECT_FALSE(h.action_value);
  EXPECT_FALSE(h.species);
}

TEST(CaseHeader, ActionValues) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"1.234,56", "1234.56"}, {"1 234,5", "1234.5"}, {"250,00", "250.00"}, {"1.500", "1.500"},
      {"1500", "1500"},        {"1.234,56 \xE2\x82\xAC", std::nullopt},   {"12,50,3", std::nullopt},
      {"sem valor", std::nullopt}, {"-1,5", "-1.5"}, {",5", ".5"}, {"1e3", "1e3"}, {"1e", std::nullopt},
      {".", std::nullopt},     {"+", std::nullopt}, {"1\xC2\xA0" "000,00", "1000.00"},
  };
  // With a comma present, dots are grouping and the comma becomes the decimal point: "1.234,56"
  // gives "1234.56". Without one the dot is kept, so "1.500" stays "1.500". Spaces, no-break ones
  // included, are removed, and what remains must be a whole number expression, which "12,50,3" and
  // "1e" are not.
  for (const auto& c : cases) EXPECT_EQ(normalise_action_value(c.in), c.out) << c.in;
}

TEST(CaseHeader, PathAndAnswerChecks) {
  // The slash, the space and even the hyphen are escaped, and é becomes its two UTF-8 bytes.
  EXPECT_EQ(case_header_path("AB12/3 x", "\xC3\xA9-1"), "/habilus/myhabilus/dp.aspx?ID=AB12%2F3%20x&UNO=%C3%A9%2D1");
  // The final address alone marks the error page here, despite status 200 and a readable header.
  auto err = read_case_header_answer("<span id=lblTribunal>T</span>", "https://h/habilus/Erro.aspx", 200);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "dp.aspx redirected to error at https://h/habilus/Erro.aspx");
  // The error page comes before the status.
  EXPECT_EQ(read_case_header_answer("CITIUS - Erro inesperado", "https://h/dp.aspx", 500).error().message,
            "dp.aspx redirected to error at https://h/dp.aspx");
  EXPECT_EQ(read_case_header_answer("<p>not found</p>", "https://h/dp.aspx", 404).error().message,
            "dp.aspx returned HTTP 404 at https://h/dp.aspx");
  EXPECT_TRUE(read_case_header_answer("<span id=lblTribunal>T</span>", "https://h/dp.aspx", 200));
}

}  // namespace detail_test
