// The portal's page readers against a raw parse of the same page with the same HTML
// library (modest's myhtml: an engine and a tree made, the page parsed, both freed), on
// pages as large as the portal sends for a long case: a history page of 2,000 rows and a
// party page of 2,000 parties (1,000 parties with one lawyer each under them).
//
// "history page" is what the history walk does with each answer: read its rows and, when
// it announces a further page, build the postback that asks for it. "party page" is the
// party tree reader. The ratio printed at the end is reader time / raw parse time.
// With --history-memory: the peak memory of reading a history page of 160,000 rows (about
// 50 MB), read whole and as the reader reads it (in pieces), beside a streaming parse of
// the same page (libxml2's SAX, when it was found at build time), instead of the timings.
#include "citius/pages/historico.hpp"
#include "citius/pages/parties.hpp"

#include <benchmark/benchmark.h>
#include <myhtml/myhtml.h>
#if QUORVANE_BENCH_LIBXML2
#include <libxml/HTMLparser.h>
#endif

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

using namespace quorvane;

namespace {
using namespace quorvane::citius;

// `marked`: every tenth row also holds a comment, a script and a nested table in a cell.
std::string history_page(int rows, bool marked = false) {
  std::string html =
      "<!DOCTYPE html><html><head><title>Hist\xC3\xB3rico</title>"
      "<script>function seguinte(){ document.getElementById('btnPSeguinte').click(); }</script></head><body>"
      "<form method=\"post\" action=\"./h.aspx?ID=P%2f1&amp;UNO=S1\" id=\"form1\">"
      "<input type=\"hidden\" name=\"__VIEWSTATE\" value=\"" +
      std::string(20000, 'V') +
      "\" /><input type=\"hidden\" name=\"__VIEWSTATEGENERATOR\" value=\"GEN1\" />"
      "<input type=\"hidden\" name=\"__EVENTVALIDATION\" value=\"EV1\" />"
      "<table id=\"dgHist\"><tr><td>Data</td><td>Refer\xC3\xAAncia</td><td>Doc.</td><td>Acto</td><td>Destino</td>"
      "<td>Interveniente</td><td>Qualidade</td></tr>\n";
  for (int i = 0; i < rows; ++i) {
    const std::string n = std::to_string(i);
    html += "<tr class=\"linha\"><td> " + std::to_string(1 + i % 28) + "/" + std::to_string(1 + i % 12) +
            "/2024 </td><td> " + std::to_string(40000000 + i) +
            " </td><td><a href=\"#\" onclick=\"window.open('../ProcessosMandatario/DocHistoricoPopup.aspx?w=AbC" + n +
            "%2b1&amp;t=2','p')\"><img src=\"doc.gif\"></a></td><td>Notifica\xC3\xA7\xC3\xA3o\n   por via "
            "electr\xC3\xB3nica " +
            n + "</td><td>Mandat\xC3\xA1rio</td><td>&nbsp;</td><td>Autor" +
            (marked && i % 10 == 0 ? "<!-- nota --><script>var r = '<tr>';</script><table><tr><td>anexo</td></tr></table>"
                                   : "") +
            "</td></tr>\n";
  }
  html +=
      "</table><select name=\"DrpPager\"><option value=\"20\">20</option></select>"
      "<input type=\"hidden\" name=\"pindex\" value=\"1\" /><input type=\"hidden\" name=\"pcount\" value=\"2000\" />"
      "<input type=\"image\" name=\"btnPSeguinte\" id=\"btnPSeguinte\" src=\"seguinte.gif\" /></form></body></html>";
  return html;
}

std::string party_page(int parties) {
  std::string html = "<!DOCTYPE html><html><head><title>Intervenientes</title></head><body><ul id=\"interv\">\n";
  for (int i = 0; i < parties / 2; ++i) {
    const std::string n = std::to_string(i);
    html += "<li><span class=\"interv\" id=\"A%2F" + n + "\"><b>Autor:</b>  Maria\n   Silva " + n +
            "</span><ul id=\"dependentes\"><li><span class=\"interv destaque\" id=\"M" + n +
            "\"><strong>Mandat\xC3\xA1rio :</strong> Dr. Rui Costa " + n + "</span></li></ul></li>\n";
  }
  return html + "</ul></body></html>";
}

const std::string& page(const std::string& which) {
  static const std::map<std::string, std::string> pages = {{"history", history_page(2000)},
                                                           {"parties", party_page(2000)}};
  return pages.at(which);
}

// What a program of its own would do with the library for one page: an engine and a tree,
// the parse, both freed. (Keeping one engine for every page measured slower here.)
void raw_parse(benchmark::State& state, const std::string& html) {
  for (auto _ : state) {
    myhtml_t* engine = myhtml_create();
    myhtml_init(engine, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0);
    myhtml_tree_t* tree = myhtml_tree_create();
    myhtml_tree_init(tree, engine);
    myhtml_parse(tree, MyENCODING_UTF_8, html.data(), html.size());
    benchmark::DoNotOptimize(myhtml_tree_get_node_html(tree));
    myhtml_tree_destroy(tree);
    myhtml_destroy(engine);
  }
}

void BM_RawParse_History(benchmark::State& state) { raw_parse(state, page("history")); }
void BM_RawParse_Parties(benchmark::State& state) { raw_parse(state, page("parties")); }

void BM_Reader_History(benchmark::State& state) {
  const std::string& html = page("history");
  for (auto _ : state) {
    HistoryAnswer answer = read_history_answer(html);
    if (answer.page.entries.size() != 2000 || !answer.page.has_next || answer.next_page.size() != 12)
      state.SkipWithError("unexpected history page");
    benchmark::DoNotOptimize(answer);
  }
}

void BM_Reader_Parties(benchmark::State& state) {
  const std::string& html = page("parties");
  for (auto _ : state) {
    auto nodes = parse_party_tree(html);
    if (nodes.size() != 2000) state.SkipWithError("unexpected party page");
    benchmark::DoNotOptimize(nodes);
  }
}

// Repeated, so that the medians stand against the noise of a shared machine.
BENCHMARK(BM_RawParse_History)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Reader_History)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawParse_Parties)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Reader_Parties)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Prints reader / raw parse for each page after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.aggregate_name == "median") times_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* which : {"History", "Parties"}) {
      const double raw = times_["BM_RawParse_" + std::string(which)];
      const double reader = times_["BM_Reader_" + std::string(which)];
      if (raw > 0) std::printf("%-8s page (median CPU time): reader %.2f ms, raw parse %.2f ms, ratio %.2fx\n", which, reader, raw, reader / raw);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

#if QUORVANE_BENCH_LIBXML2
// The streaming parse beside: libxml2's HTML push parser fed the page in 64 KiB pieces, its
// SAX callbacks counting the elements, no tree.
std::size_t stream_parse(const std::string& html) {
  std::size_t elements = 0;
  htmlSAXHandler sax{};
  sax.startElement = [](void* ctx, const xmlChar*, const xmlChar**) { ++*static_cast<std::size_t*>(ctx); };
  htmlParserCtxtPtr parser = htmlCreatePushParserCtxt(&sax, &elements, nullptr, 0, nullptr, XML_CHAR_ENCODING_UTF8);
  constexpr std::size_t kPiece = 64 * 1024;
  for (std::size_t at = 0; at < html.size(); at += kPiece)
    htmlParseChunk(parser, html.data() + at, static_cast<int>(std::min(kPiece, html.size() - at)), 0);
  htmlParseChunk(parser, nullptr, 0, 1);
  htmlFreeParserCtxt(parser);
  return elements;
}
#endif

// Peak memory of reading one huge history page: read whole as one tree, as the reader
// reads it (in pieces), and, beside, a streaming parse of the same page; each in a child
// process of its own, so that the peaks do not mix: the page's own bytes are the child's
// baseline. Two pages: the portal's markup, and the same with a comment, a script and a
// nested table in every tenth row.
void history_memory(int rows) {
  enum class Way { whole, pieces, stream };
  for (const bool marked : {false, true}) {
    for (const Way way : {Way::whole, Way::pieces, Way::stream}) {
#if !QUORVANE_BENCH_LIBXML2
      if (way == Way::stream) {
        std::printf("streaming parse left out: libxml2 was not found at build time\n");
        continue;
      }
#endif
      const pid_t pid = ::fork();
      if (pid == 0) {
        const std::string html = history_page(rows, marked);
        struct rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        std::size_t read = 0;
        const char* how = "";
        switch (way) {
          case Way::whole:
            read = read_history_answer(html, SIZE_MAX).page.entries.size();
            how = "read whole";
            break;
          case Way::pieces:
            read = read_history_answer(html).page.entries.size();
            how = "read in pieces";
            break;
          case Way::stream:
#if QUORVANE_BENCH_LIBXML2
            read = stream_parse(html);
#endif
            how = "streaming parse (libxml2 SAX, elements)";
            break;
        }
        struct rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        const double page_mb = static_cast<double>(html.size()) / 1e6;
        const double grown_mb = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1e3;
        std::printf("history page of %d rows%s (%.1f MB) %s: %zu, peak +%.0f MB (%.1fx the page)\n", rows,
                    marked ? " with a comment, script and nested table in every tenth row" : "", page_mb, how, read,
                    grown_mb, grown_mb / page_mb);
        std::fflush(stdout);
        ::_exit(0);
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--history-memory") {
      history_memory(160000);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
