/*
 * Turns a WindowFault into the HTML page that the window shows in place of the front end, and into
 * an English phrase for the log. program_page copies a template and fills its markers:
 * what_happened picks the Portuguese sentence by the kind of fault, and the address to try again
 * goes into the page's script, which counts down and loads it. The functions work from their
 * arguments alone and keep no state between calls. Text for the page is escaped as each sentence
 * is built, since program_page inserts the finished sentence as it is.
 */
#include "shell/bridge/webkit_page.hpp"

#include "common/http/http_status.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "shell/access/page_url.hpp"

namespace quorvane::shell {
namespace {

// Button, keys and countdown all end in retry(), where `gone` lets only the first one navigate;
// the interval is never cleared, so later ticks rely on it too. With a delay of 5 the text goes
// from 4 down to 1 and the fifth tick loads the target. With 0 the script returns before the timer
// starts and only the user can retry. The markers must stay spelled as in program_page.
constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="pt-PT"><head><meta charset="utf-8"><title>Quorvane</title>
<style>
body { font: 16px/1.5 sans-serif; margin: 0; height: 100vh; display: flex; align-items: center;
       justify-content: center; background: #f4f6f9; color: #1f3a5f; }
main { max-width: 34em; padding: 2em; text-align: center; }
h1 { font-size: 1.4em; margin: 0 0 .6em; }
button { font: inherit; padding: .5em 1.4em; border: 0; border-radius: 4px; background: #1f3a5f; color: #fff; cursor: pointer; }
small { display: block; margin-top: 1.5em; color: #5b6b80; }
</style></head>
<body><main>
<h1>@HEADING@</h1>
<p>@WHAT@</p>
<p id="next">@NEXT@</p>
<button id="retry" type="button">Tentar de novo</button>
<small>Também pode premir F5 ou Ctrl+R.</small>
</main>
<script>
(function () {
  "use strict";
  var target = @TARGET@, left = @DELAY@, gone = false;
  function retry() { if (!gone) { gone = true; location.href = target; } }
  document.getElementById("retry").addEventListener("click", retry);
  document.addEventListener("keydown", function (e) {
    if (e.key === "F5" || ((e.ctrlKey || e.metaKey) && (e.key === "r" || e.key === "R"))) { e.preventDefault(); retry(); }
  });
  if (left <= 0) return;
  var next = document.getElementById("next");
  setInterval(function () {
    if (--left <= 0) return retry();
    next.textContent = "Nova tentativa dentro de " + left + (left === 1 ? " segundo." : " segundos.");
  }, 1000);
})();
</script></body></html>
)HTML";

void replace_all(std::string& text, std::string_view marker, const std::string& value) {
  // The search goes on after the inserted value, so a value that contains its own marker cannot
  // loop for ever. The marker itself must not be empty.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size()))
    text.replace(at, marker.size(), value);
}

// Outside text (an address, a certificate's issuer) shown in the page: bounded, and never
// markup.
std::string shown(std::string_view text) {
  constexpr std::size_t kMost = 160;  // characters
  std::size_t end = 0;
  // Counts characters but advances by bytes, so the cut never falls inside one: 160 two-byte
  // letters keep 320 bytes.
  for (std::size_t chars = 0; end < text.size() && chars < kMost; ++chars) end += common::utf8_next(text, end).len;
  std::string s = common::utf8_lossy(text.substr(0, end));
  if (end < text.size()) s += "…";
  // Escaped after the cut, which could otherwise split an entity such as &amp;. The result is
  // markup and must not pass through here again.
  return "<b>" + common::html_escape(s) + "</b>";
}

// An address that does not parse comes back whole, so the sentence still names something. The
// result is unescaped; the caller passes it to shown.
std::string host_of(const std::string& address) {
  auto parsed = acl::parse_page_url(address);
  return parsed && !parsed->host.empty() ? parsed->host : address;
}

std::string origin_of(const std::string& address) {
  auto parsed = acl::parse_page_url(address);
  if (!parsed || parsed->host.empty()) return address;
  std::string out = parsed->scheme + "://" + parsed->host;
  // A default port is left out: https with 443 shows no port, with 8443 it does.
  if (!parsed->port.empty() && parsed->port != acl::default_port(parsed->scheme)) out += ":" + parsed->port;
  return out;
}

std::string status_text(int status) {
  return std::to_string(status) + " " + std::string(common::reason_phrase(status));
}

// Empty without a proxy, so callers append it without a test of their own.
std::string through(const WindowFault& f) {
  return f.proxy.empty() ? std::string() : " (as ligações passam pelo proxy " + shown(f.proxy) + ")";
}

// Returns markup. What `detail` holds depends on the kind: an error message, the address a
// redirect leads to, or a certificate's issuer.
std::string what_happened(const WindowFault& f) {
  const std::string host = shown(host_of(f.target));
  switch (f.kind) {
    case WindowFault::Kind::Unreachable:
      return "O programa não consegue ligar a " + host + ". Verifique a ligação à Internet.";
    case WindowFault::Kind::Status:
      return "O servidor de " + host + " respondeu " + shown(status_text(f.status)) +
             " em vez da página do Quorvane" + through(f) + ". Pode estar a ser reiniciado ou atualizado.";
    case WindowFault::Kind::Redirect:
      // Only the origin is shown, without the path and query; describe logs the full address.
      return "O endereço " + host + " reencaminha para " + shown(origin_of(f.detail)) +
             ", fora do Quorvane; a janela não mostra páginas de outros endereços.";
    case WindowFault::Kind::Certificate:
      return "A ligação segura a " + host + " não pôde ser verificada: o certificado apresentado" +
             (f.detail.empty() ? std::string() : " (emitido por " + shown(f.detail) + ")") +
             " não é de confiança" + through(f) +
             ". Uma rede que inspeciona as ligações seguras, ou que pede uma entrada antes de dar acesso à "
             "Internet, pode ser a causa.";
    case WindowFault::Kind::ProxyUnreachable:
      return "O programa não consegue ligar ao proxy " + shown(f.proxy) + ", por onde passam as ligações a " + host +
             ". Verifique as definições do proxy ou fale com o apoio informático.";
    case WindowFault::Kind::ProxyAnswer:
      return "O proxy " + shown(f.proxy) + " respondeu " + shown(status_text(f.status)) + " em vez de ligar a " +
             host + ".";
    case WindowFault::Kind::ProxyCredentials:
      return "O proxy " + shown(f.proxy) +
             (f.had_credentials ? std::string(" recusou as credenciais indicadas no endereço do proxy.")
                                : std::string(" pede credenciais, e o endereço do proxy não as indica.")) +
             " Fale com o apoio informático.";
    case WindowFault::Kind::Crashed:
      // The plural is fixed: this kind is raised only from kEndsShown, 3, ends upwards.
      return "O processo que mostra a página terminou " + std::to_string(f.count) +
             " vezes em pouco tempo, e o programa deixou de a carregar de novo por si.";
  }
  return {};
}

}  // namespace

std::string js_literal(const common::Json& value) {
  return value.dump(-1, ' ', true, common::Json::error_handler_t::replace);
}

std::string program_page(const WindowFault& fault, unsigned delay_s) {
  std::string page = kPage;
  replace_all(page, "@HEADING@",
              fault.kind == WindowFault::Kind::Crashed ? "A página do Quorvane terminou inesperadamente"
                                                       : "Não foi possível chegar ao Quorvane");
  replace_all(page, "@WHAT@", what_happened(fault));
  // The plural suits the delays that show_program_page gives, 5 to 30 s; the script words the
  // later counts, down to 1, itself.
  replace_all(page, "@NEXT@", delay_s > 0 ? "Nova tentativa dentro de " + std::to_string(delay_s) + " segundos." : "");
  // Inside a script element "</script>" would end it whatever the quotes: no "<" is left.
  std::string target = js_literal(common::Json(fault.target));
  // Done after the JSON is written: done before, the backslash would itself be escaped and the
  // script would read the six characters, not "<".
  replace_all(target, "<", "\\u003c");
  // The literal brings its own quotes, so the template has none around this marker.
  replace_all(page, "@TARGET@", target);
  replace_all(page, "@DELAY@", std::to_string(delay_s));
  return page;
}

// Plain text for the log, unescaped, so not for the page. It keeps the network's own error
// message, which what_happened leaves out.
std::string describe(const WindowFault& f) {
  switch (f.kind) {
    case WindowFault::Kind::Unreachable: return "the network failed it: " + f.detail;
    case WindowFault::Kind::Status:
      return "the server answered " + status_text(f.status) + (f.proxy.empty() ? "" : " through the proxy " + f.proxy);
    case WindowFault::Kind::Redirect: return "it redirects to another origin: " + f.detail;
    case WindowFault::Kind::Certificate: return "its certificate is not trusted (issued by " + f.detail + ")";
    case WindowFault::Kind::ProxyUnreachable: return "could not reach the proxy " + f.proxy + ": " + f.detail;
    case WindowFault::Kind::ProxyAnswer: return "the proxy " + f.proxy + " answered " + status_text(f.status);
    case WindowFault::Kind::ProxyCredentials:
      return "the proxy " + f.proxy + (f.had_credentials ? " refused the credentials of its address"
                                                         : " asks for credentials its address does not hold");
    case WindowFault::Kind::Crashed: return "the web content process ended " + std::to_string(f.count) + " times";
  }
  return {};
}

}  // namespace quorvane::shell
