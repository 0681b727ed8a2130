/*
 * Reads the portal's pages and documents over one libcurl handle whose in-memory cookies carry the
 * session. A fetch helper turns a path into a URL; a shared read step sends it, recognises a
 * log-in answer and may sign in and ask again; beneath it, the exchange follows redirects and
 * streams the body into a sink. Page reads also require proof that the body arrived whole. Handle,
 * cookies and renewal state belong to one client and are used without a lock here, so calls on one
 * client must not overlap.
 */
#include "citius/client.hpp"

#include "common/http/curl_handles.hpp"
#include "common/http/framing.hpp"

#include "citius/pages/html.hpp"
#include "citius/pages/login_page.hpp"
#include "common/http/http_status.hpp"
#include "common/http/proxy_fault.hpp"
#include "common/log.hpp"
#include "common/seams.hpp"
#include "common/http/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>

namespace quorvane::citius {

// ---- helpers ----

CitiusError network_error(const std::vector<std::string>& chain) {
  // Causes are joined from the outermost inwards: {"a", "b"} gives "network error: a: b".
  std::string message = "network error: ";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i) message += ": ";
    message += chain[i];
  }
  return new_citius_error(CitiusErrorCode::Network, message);
}

// The search is case-sensitive and covers the whole address, query included, so shows_login lowers
// the address before it asks.
bool is_login_url(std::string_view url) { return url.find("login.aspx") != std::string_view::npos; }

std::string status_text(std::uint16_t status) {
  return std::to_string(status) + " " + std::string(common::reason_phrase(status));
}

namespace {
// Tab and printable ASCII pass, so a header value cannot put a line break into the one-line
// summary. An empty value passes too.
bool loggable_header_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}
}  // namespace

std::string response_summary(const HttpAnswer& answer) {
  std::string out = "HTTP " + status_text(answer.status) + " url=" + answer.url;
  for (const char* name : {"content-type", "server", "location", "cf-ray"}) {
    for (const auto& [k, v] : answer.headers) {
      // Names are compared exactly; they match because exchange stores them in lower case. The
      // first match settles a name, even when its value is left out as not loggable.
      if (k != name) continue;
      if (loggable_header_value(v)) out += " " + k + "=" + v;
      break;
    }
  }
  return out;
}

std::string HttpAnswer::text() const {
  for (const auto& [k, v] : headers)
    if (k == "content-type") return page_text(body, v);
  // Without a content-type header, page_text gets an empty type and has only the body to go by.
  return page_text(body, {});
}

// ---- the client ----

namespace {
using common::CurlPtr;
using common::SlistPtr;
using common::UrlPtr;

std::string url_part(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  // A part that is absent and a call that fails both give an empty string. A string that was
  // handed out is libcurl's allocation, hence the copy and the curl_free.
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || !p) return {};
  std::string out(p);
  curl_free(p);
  return out;
}

// The cookie's value is deliberately absent, so code that lists or checks cookies never holds it.
// The domain is kept in lower case without a leading dot, and expires 0 marks a session cookie.
struct CookieLine {
  std::string domain;
  bool subdomains = false;
  std::string path;
  bool secure = false;
  long long expires = 0;
  std::string name;
};

// One line of libcurl's cookie list (Netscape format, tab-separated).
std::optional<CookieLine> parse_cookie_line(std::string_view line) {
  std::vector<std::string_view> f;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last field, which no tab follows, is stored
  // too. Empty fields are kept, since the fields are read by position.
  for (std::size_t i = 0; i <= line.size(); ++i) {
    if (i == line.size() || line[i] == '\t') {
      f.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  if (f.size() < 7) return std::nullopt;
  CookieLine c;
  std::string_view domain = f[0];
  // libcurl puts this ten-character mark before the domain of an HttpOnly cookie.
  // "#HttpOnly_.Example.org" becomes "example.org"; with the mark left on, the cookie would match
  // no host.
  if (domain.starts_with("#HttpOnly_")) domain.remove_prefix(10);
  if (domain.starts_with('.')) domain.remove_prefix(1);
  c.domain = ascii_lower(domain);
  c.subdomains = f[1] == "TRUE";
  c.path = std::string(f[2]);
  c.secure = f[3] == "TRUE";
  c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  c.name = std::string(f[5]);
  return c;
}

void global_init() {
  // libcurl's global set-up has to come before the first handle, and call_once makes clients
  // created at the same time on several threads wait for a single run of it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A page held whole in memory, within its bound.
class PageSink final : public BodySink {
 public:
  explicit PageSink(std::size_t max_bytes) : max_(max_bytes) {}
  bool write(std::string_view bytes) override {
    // Checked before the append, so the body never grows past the bound. With a bound of 10 and 8
    // bytes held, 2 more fit and 3 stop the transfer.
    if (body_.size() + bytes.size() > max_) {
      error_ = network_error({"the answer is larger than " + std::to_string(max_) + " bytes"});
      return false;
    }
    body_.append(bytes);
    return true;
  }
  void reset() override {
    // exchange calls this before every hop, so the body of a redirect or of an earlier log-in page
    // never stands in front of the final one.
    body_.clear();
    error_.reset();
  }
  // The view points into the sink and is good only until the next write, reset or take.
  std::string_view held() const override { return body_; }
  std::optional<CitiusError> stop_error() const override { return error_; }
  std::string take() { return std::move(body_); }

 private:
  std::size_t max_;
  std::string body_;
  std::optional<CitiusError> error_;
};

// Where libcurl's write callback hands a body: its sink, and the watch that must know which
// TLS connection carries it.
struct BodyTarget {
  // None of the three is owned. exchange builds the struct on its stack for one hop and takes the
  // pointer back from the handle after the transfer.
  BodySink* sink;
  common::TlsCloseWatch* watch;
  CURL* handle;
};

size_t sink_body(char* data, size_t size, size_t n, void* target) {
  auto* t = static_cast<BodyTarget*>(target);
  t->watch->body_arrives(t->handle);
  // A count other than the one offered makes libcurl end the transfer with CURLE_WRITE_ERROR, so 0
  // is how a sink's refusal reaches exchange.
  return t->sink->write(std::string_view(data, size * n)) ? size * n : 0;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The redirects followed in a row before the request ends as a network failure.
constexpr int kMaxRedirects = 10;

CitiusError form_elsewhere(const std::string& url) {
  return new_citius_error(CitiusErrorCode::UnexpectedResponse,
                          "refused to send the form to another origin than the portal's: " + url);
}
}  // namespace

// The client holds this through a pointer, so the addresses of the handle's owner and of tls_close
// stay the same when a client is moved.
struct CitiusClient::Impl {
  CurlPtr easy;
  // Whether a body that its connection's close ended had the portal's close_notify.
  common::TlsCloseWatch tls_close;
  // Kept without trailing slashes. The origin, host and https flag below are derived from it once,
  // at creation, and have to change with it.
  std::string base_url;
  std::string base_origin;
  std::string base_host;
  bool base_https = true;
  CitiusClientOptions options;
  // Set while a SessionRenewal lives.
  SignIn renew_with;
  // Remembers the first failed sign-in, so later reads under the same renewal report that failure
  // instead of trying the credentials again.
  std::optional<CitiusError> renew_failed;

  std::vector<CookieLine> cookies() const {
    std::vector<CookieLine> out;
    curl_slist* raw = nullptr;
    // A failed query looks the same as an empty cookie store, so has_session_cookie then answers
    // false.
    if (curl_easy_getinfo(easy.get(), CURLINFO_COOKIELIST, &raw) != CURLE_OK) return out;
    SlistPtr list(raw);
    const auto now = static_cast<long long>(std::time(nullptr));
    for (curl_slist* l = list.get(); l; l = l->next) {
      auto c = parse_cookie_line(l->data ? l->data : "");
      if (!c) continue;
      // Zero means a session cookie and is kept. At time 1000, a cookie that expires at 999 is
      // dropped and one that expires at 1000 still counts.
      if (c->expires != 0 && c->expires < now) continue;
      out.push_back(std::move(*c));
    }
    return out;
  }

  bool same_origin(const std::string& url) const {
    const auto u = common::parse_url(url);
    // An address that cannot be parsed has no origin, so a form is not sent to it.
    return u && u->origin() == base_origin;
  }

  // One request and its redirects, followed here rather than by libcurl so that each hop is
  // judged: a form is only ever sent to the portal's own origin (a 307 or 308 elsewhere is
  // refused, not repeated), and redirects lead only to https addresses. Cookies set by every
  // hop are kept by the cookie engine; whether one goes along with a hop is its domain's
  // business, as for any request.
  CitiusResult<AnswerHead> exchange(const std::string& start, const std::string* post_body, BodySink& sink,
                                    std::chrono::milliseconds timeout, const std::string& range = {}) {
    CURL* h = easy.get();
    // One deadline covers all hops: with a timeout of 30 s and 12 s spent on the first hop, the
    // second gets 18 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string url = start;
    bool post = post_body != nullptr;
    for (int hops = 0;; ++hops) {
      // Standing at the top of the loop, this judges the starting address as well as one reached
      // by a redirect.
      if (post && !same_origin(url)) return std::unexpected(form_elsewhere(url));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Needed before the option below is set, because libcurl reads a timeout of 0 as no limit at
      // all.
      if (left.count() <= 0) return std::unexpected(network_error({curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)}));
      sink.reset();
      // Zeroed because libcurl may fail without writing to it; an empty buffer then means there is
      // no further detail.
      char errbuf[CURL_ERROR_SIZE] = {0};
      SlistPtr headers;
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink_body);
      BodyTarget target{&sink, &tls_close, h};
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      if (post) {
        curl_slist* l = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        // A large ViewState must not make libcurl wait for "100 Continue".
        if (l) l = curl_slist_append(l, "Expect:");
        headers.reset(l);
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The size has to be set before CURLOPT_COPYPOSTFIELDS, which copies that many bytes at
        // once; otherwise libcurl would measure the body as a C string.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, post_body->c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      } else {
        // The handle keeps the method of the last request, so this is what turns it back to GET
        // after a form.
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      }
      curl_easy_setopt(h, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
      tls_close.start();
      const CURLcode rc = curl_easy_perform(h);
      // Options outlive the transfer. The header list, error buffer and write target are locals of
      // this turn, and the handle must not keep pointers to them; a range left behind would apply
      // to the next request.
      curl_easy_setopt(h, CURLOPT_RANGE, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
      AnswerHead answer;
      if (rc == CURLE_WRITE_ERROR) {
        // A sink that stopped with an error fails the request. One that stopped without an error
        // has taken what it wanted, and the answer is returned marked as cut short.
        if (auto e = sink.stop_error()) return std::unexpected(*e);
        answer.cut_short = true;
      } else if (rc != CURLE_OK) {
        std::vector<std::string> chain{curl_easy_strerror(rc)};
        // The buffer often says more than the general text of the code; it is added only when the
        // two differ.
        if (errbuf[0] && chain[0] != errbuf) chain.emplace_back(errbuf);
        // A proxy that failed the request is named, and its answer is not the portal's.
        if (auto fault = common::proxy_fault(h, rc, errbuf[0] ? errbuf : chain[0])) chain = {fault->text};
        return std::unexpected(network_error(chain));
      }
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      // This string and the redirect address below belong to the handle, so they are copied before
      // its next use.
      char* eff = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
      char* location = nullptr;
      // With following switched off, libcurl still reports here where it would have gone, as an
      // absolute address, so a relative Location needs no resolving.
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      // A redirect status without a target falls through and is returned as the final answer.
      if (is_redirect(status) && location && *location && !answer.cut_short) {
        // hops counts the redirects already followed: at 0 to 9 another may be taken, so ten are
        // followed and the eleventh ends the request.
        if (hops >= kMaxRedirects) return std::unexpected(network_error({curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS)}));
        std::string next(location);
        const auto target = common::parse_url(next);
        if (!target || target->scheme != "https")
          return std::unexpected(network_error({"redirect to an address other than https refused", next}));
        // 301, 302 and 303 turn a form post into a GET without a body; 307 and 308 repeat it,
        // and the origin check above then holds for the new address.
        if (status != 307 && status != 308) post = false;
        url = std::move(next);
        continue;
      }
      answer.status = static_cast<std::uint16_t>(status);
      answer.url = eff ? eff : url;
      answer.framing = common::body_framing(h);
      answer.close_ends_body = tls_close.close_ends_body(h);
      for (const char* name : {"content-type", "server", "location", "cf-ray", "content-range"}) {
        curl_header* hd = nullptr;
        // Index 0 takes the first header of that name, and -1 the last request on the handle.
        // Storing the lower-case name from the list is what lets the lookups elsewhere compare
        // with ==.
        if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hd) == CURLHE_OK && hd && hd->value)
          answer.headers.emplace_back(name, hd->value);
      }
      return answer;
    }
  }

  // Holds the page in memory but passes on neither framing nor cut_short, and does not look for a
  // log-in page. send_get and send_post_form therefore never start a renewal.
  CitiusResult<HttpAnswer> perform(const std::string& url, const std::string* post_body) {
    PageSink sink(options.max_page_bytes);
    auto head = exchange(url, post_body, sink, options.page_timeout);
    if (!head) return std::unexpected(head.error());
    return HttpAnswer{head->status, std::move(head->url), std::move(head->headers), sink.take()};
  }
};

CitiusClient::CitiusClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs for its deletion. A moved-from client
// has no Impl, so its methods must not be called.
CitiusClient::CitiusClient(CitiusClient&&) noexcept = default;
CitiusClient& CitiusClient::operator=(CitiusClient&&) noexcept = default;
CitiusClient::~CitiusClient() = default;

const std::string& CitiusClient::base_url() const { return impl_->base_url; }
const CitiusClientOptions& CitiusClient::options() const { return impl_->options; }

CitiusResult<AnswerHead> CitiusClient::exchange(const std::string& url, const FormPairs* form, BodySink& sink,
                                                std::chrono::milliseconds timeout, std::optional<std::uint64_t> from) {
  // An offset becomes an open-ended range: 500 asks for "500-", everything from byte 500 on. A
  // form request does not use the offset.
  if (!form) return impl_->exchange(url, nullptr, sink, timeout, from ? std::to_string(*from) + "-" : std::string());
  const std::string body = encode_form_body(*form);
  return impl_->exchange(url, &body, sink, timeout);
}

CitiusResult<HttpAnswer> CitiusClient::send_get(const std::string& url) { return impl_->perform(url, nullptr); }

CitiusResult<HttpAnswer> CitiusClient::send_post_form(const std::string& url, const FormPairs& pairs) {
  const std::string body = encode_form_body(pairs);
  return impl_->perform(url, &body);
}

// Tells whether the portal would be sent an authentication cookie for "/", not whether the session
// behind it is still accepted.
bool CitiusClient::has_session_cookie() const {
  const std::string& host = impl_->base_host;
  if (host.empty()) return false;
  for (const auto& c : impl_->cookies()) {
    if (c.name != AUTH_COOKIE_NAME) continue;
    const bool domain_ok = c.domain == host || (c.subdomains && host.size() > c.domain.size() &&
                                                host.ends_with("." + c.domain));
    if (!domain_ok) continue;
    if (c.path != "/") continue;  // a cookie scoped deeper is not sent for "/"
    // A Secure cookie does not go along with a plain http request, so it is no session for such a
    // base address.
    if (c.secure && !impl_->base_https) continue;
    return true;
  }
  return false;
}

void CitiusClient::clear_session() {
  // "ALL" is libcurl's command to erase every cookie it holds. The flag below is reset with them
  // so that the two agree.
  curl_easy_setopt(impl_->easy.get(), CURLOPT_COOKIELIST, "ALL");
  logged_in = false;
}

std::vector<std::string> CitiusClient::cookie_names() const {
  std::vector<std::string> names;
  for (auto& c : impl_->cookies()) names.push_back(c.name);
  // Sorted first because unique drops only neighbouring duplicates: b, a, b becomes a, b.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

CitiusResult<CitiusClient> new_citius_client() { return new_citius_client(CitiusClientOptions{}); }

CitiusResult<CitiusClient> new_citius_client(const CitiusClientOptions& options) {
  global_init();
  auto impl = std::make_unique<CitiusClient::Impl>();
  impl->options = options;
  impl->base_url = common::test_seam("CITIUS_BASE_URL").value_or(std::string(PORTAL_BASE_URL));
  while (impl->base_url.ends_with('/')) impl->base_url.pop_back();
  // If the base address does not parse, the host stays empty and has_session_cookie answers false.
  if (const auto base = common::parse_url(impl->base_url)) {
    impl->base_host = base->host;
    impl->base_https = base->scheme == "https";
    impl->base_origin = base->origin();
  }

  // Trust: the system's CA store (libcurl's default bundle and folder); test builds may
  // add one more anchor for the loopback portal.
  std::string extra_ca;
  if (auto ca = common::test_seam("EXTRA_CA")) {
    // Opened only to find out now, with the path in the message, that the file cannot be read,
    // rather than at the first TLS handshake.
    std::ifstream probe(*ca);
    if (!probe) return std::unexpected(new_citius_error(CitiusErrorCode::Network,
                                                        "failed to create TLS verifier: cannot read " + *ca));
    extra_ca = *ca;
  }

  impl->easy.reset(curl_easy_init());
  CURL* h = impl->easy.get();
  if (!h) return std::unexpected(new_citius_error(CitiusErrorCode::Network, "failed to create HTTP client: curl_easy_init failed"));
  const std::string user_agent(PORTAL_USER_AGENT);
  // Every option is set in the order listed, and the loop below reports the first failure. libcurl
  // copies the strings, so the locals may go out of scope afterwards.
  const CURLcode rcs[] = {
      curl_easy_setopt(h, CURLOPT_COOKIEFILE, ""),  // in-memory cookie store for this session
      curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str()),
      curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip"),
      // Redirects are followed hop by hop (Impl::exchange), each judged before it is taken.
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L),
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L),
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L),
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L),
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count())),
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.min_bytes_per_second),
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count())),
      extra_ca.empty() ? CURLE_OK : curl_easy_setopt(h, CURLOPT_CAINFO, extra_ca.c_str()),
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L),
  };
  for (CURLcode rc : rcs)
    if (rc != CURLE_OK)
      return std::unexpected(
          new_citius_error(CitiusErrorCode::Network, std::string("failed to create HTTP client: ") + curl_easy_strerror(rc)));
  impl->tls_close.install(h);
  return CitiusClient(std::move(impl));
}

// ---- URLs and fetches ----

namespace {
// The text goes in as an argument and not as the format, so braces in an address are not read as
// placeholders.
void client_log_info(const std::string& text) { common::logger("quorvane::citius::client")->info("{}", text); }
}  // namespace

CitiusResult<std::string> absolute_url(const CitiusClient& client, std::string_view path) {
  // A blank is not a URL code point; the URL standard writes it as %20.
  std::string text;
  // Only blanks change: "a b.pdf" becomes "a%20b.pdf", while a %20 already in the path stays and
  // is not escaped twice.
  for (char c : path) text += c == ' ' ? std::string("%20") : std::string(1, c);
  UrlPtr u(curl_url());
  if (!u) return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse, "invalid URL " + std::string(path) + ": out of memory"));
  // A full address is kept with its own host, which need not be the portal's. For forms,
  // Impl::exchange checks the origin later.
  if (path.starts_with("http://") || path.starts_with("https://")) {
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
      return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse,
                                              "invalid URL " + std::string(path) + ": " + curl_url_strerror(rc)));
  } else {
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, client.base_url().c_str(), 0); rc != CURLUE_OK)
      return std::unexpected(
          new_citius_error(CitiusErrorCode::UnexpectedResponse, std::string("invalid base URL: ") + curl_url_strerror(rc)));
    // Setting a URL on a handle that already has one resolves it against the first. With a base
    // path of /a, "b.aspx" gives /b.aspx, because the last segment is replaced.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
      return std::unexpected(new_citius_error(CitiusErrorCode::UnexpectedResponse,
                                              "invalid relative URL " + std::string(path) + ": " + curl_url_strerror(rc)));
  }
  return url_part(u.get(), CURLUPART_URL);
}

namespace {

// The file name of a URL's path ("h.aspx"), for the session message.
std::string file_of(std::string_view url) {
  const auto u = common::parse_url(url);
  std::string_view path = u ? std::string_view(u->path) : url;
  // Text that did not parse is cut at its last slash as well, and a path that ends in a slash
  // gives an empty name.
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

// The returned view points into the answer's headers, so the answer has to outlive it.
std::string_view content_type_of(const AnswerHead& answer) {
  for (const auto& [k, v] : answer.headers)
    if (k == "content-type") return v;
  return {};
}

bool shows_login(const AnswerHead& answer, std::string_view held) {
  // Both signs are needed: a redirect shows in the final address, while a log-in page served under
  // the requested address shows only in its content. The second check sees no more than the sink
  // chooses to hold.
  return is_login_url(ascii_lower(answer.url)) || is_login_page(held);
}

CitiusError session_lost(std::string_view url, std::string_view message) {
  // An empty message selects the default text with the file name. The code is one that
  // is_session_error recognises.
  return new_citius_error(CitiusErrorCode::InvalidCredentials,
                          message.empty() ? "session expired while reading " + file_of(url) : std::string(message));
}

// One read of a portal page or document: the request, and when the portal answers with its
// log-in page, one fresh sign-in and the same request again (under a SessionRenewal).
CitiusResult<AnswerHead> read(CitiusClient& client, const std::string& url, const FormPairs* form, BodySink& sink,
                              std::chrono::milliseconds timeout, std::string_view session_message,
                              std::optional<std::uint64_t> from = std::nullopt) {
  auto answer = client.exchange(url, form, sink, timeout, from);
  // Failures and all other answers go straight back, whatever their HTTP status; judging the
  // status is left to the caller.
  if (!answer || !shows_login(*answer, sink.held())) return answer;
  auto& impl = client.impl();
  // Asked before renew_with, because a failed sign-in also clears that function; the other order
  // would hide the real reason behind a plain session message.
  if (impl.renew_failed) return std::unexpected(*impl.renew_failed);
  if (!impl.renew_with) return std::unexpected(session_lost(url, session_message));
  client_log_info("session lost at " + file_of(url) + "; signing in again");
  // The old cookies go first, so the sign-in does not start with the session the portal has just
  // turned away.
  client.clear_session();
  // The sign-in runs on this same client while renew_with is still set. Built on send_get and
  // send_post_form it does not come back through here; with get_page it could.
  if (auto in = impl.renew_with(client); !in) {
    impl.renew_failed =
        new_citius_error(in.error().code, "session expired and signing in again failed: " + in.error().message);
    impl.renew_with = nullptr;
    return std::unexpected(*impl.renew_failed);
  }
  // The request is repeated in full, form and offset included, and exchange resets the sink, which
  // drops the log-in page.
  answer = client.exchange(url, form, sink, timeout, from);
  // One renewal per read: a second log-in answer is an error. It does not set renew_failed, so a
  // later read may sign in again.
  if (answer && shows_login(*answer, sink.held())) return std::unexpected(session_lost(url, session_message));
  return answer;
}

}  // namespace

bool is_session_error(const CitiusError& error) {
  return error.code == CitiusErrorCode::InvalidCredentials || error.code == CitiusErrorCode::CaptchaRequired;
}

bool session_renewal_holds(CitiusClient& client) {
  // False as well once a sign-in has failed, even though the SessionRenewal object is still alive.
  return static_cast<bool>(client.impl().renew_with) && !client.impl().renew_failed;
}

// The client is held by reference and must outlive this object. A new renewal starts with no
// remembered failure.
SessionRenewal::SessionRenewal(CitiusClient& client, SignIn sign_in) : client_(client) {
  client_.impl().renew_with = std::move(sign_in);
  client_.impl().renew_failed.reset();
}

SessionRenewal::~SessionRenewal() {
  // Clears the sign-in instead of restoring an earlier one, so two renewals on one client must not
  // be nested.
  client_.impl().renew_with = nullptr;
  client_.impl().renew_failed.reset();
}

namespace {

// Only a page has a document end to look for; a fragment has no such mark, which is why
// page_proven treats them differently.
enum class Markup { page, fragment };

// A page proves itself whole when its answer was framed, or when the connection's close
// that ended it was an end and its document ends there; a fragment, by the close alone.
bool page_proven(const AnswerHead& head, std::string_view raw, Markup markup) {
  return head.framed() || (head.close_ends_body && (markup == Markup::fragment || html_document_ends(raw)));
}

// The bytes stay undecoded here because page_proven examines them as received; page_of decodes
// them afterwards.
struct RawPage {
  AnswerHead head;
  std::string bytes;
};

CitiusResult<RawPage> read_raw_page(CitiusClient& client, const std::string& url, const FormPairs* form,
                                    std::string_view session_message) {
  PageSink sink(client.options().max_page_bytes);
  auto head = read(client, url, form, sink, client.options().page_timeout, session_message);
  if (!head) return std::unexpected(head.error());
  return RawPage{std::move(*head), sink.take()};
}

FetchedPage page_of(RawPage&& raw) {
  // Decoded while the head is still intact, since the content type is a view into its headers.
  PageText text = decode_page(raw.bytes, content_type_of(raw.head));
  // Frees the received bytes as soon as the decoded text exists, so a large page is not held twice
  // for longer than needed.
  raw.bytes = std::string();
  return FetchedPage{std::move(raw.head.url), std::move(text.text), raw.head.status, raw.head.framing,
                     std::move(text.charset)};
}

// One page read: the request, and when its answer does not prove the page whole, the same
// request once more, which must prove itself. Bytes that read alike twice prove nothing: a
// server that fails at the same row of its page sends the same cut each time. A connection
// dropped without close_notify is a cut, never an end.
CitiusResult<FetchedPage> read_page(CitiusClient& client, std::string_view path, const FormPairs* form,
                                    std::string_view session_message, Markup markup = Markup::page) {
  auto url = absolute_url(client, path);
  if (!url) return std::unexpected(url.error());
  auto first = read_raw_page(client, *url, form, session_message);
  if (!first) return std::unexpected(first.error());
  if (page_proven(first->head, first->bytes, markup)) return page_of(std::move(*first));
  client_log_info(file_of(*url) + " ended with its connection, not proven whole; asking again");
  // The same form goes out again here. As each of the two reads may also repeat it after a
  // sign-in, one call can post it up to four times, so the pairs must bear repeating.
  auto second = read_raw_page(client, *url, form, session_message);
  if (!second) return std::unexpected(second.error());
  if (page_proven(second->head, second->bytes, markup)) return page_of(std::move(*second));
  // Reported as a network failure and not as a session error, so is_session_error answers false
  // for it.
  return std::unexpected(network_error({file_of(*url) + " was cut short: its connection closed before the page ended"}));
}

}  // namespace

CitiusResult<FetchedPage> get_page(CitiusClient& client, std::string_view path, std::string_view session_lost) {
  // The session_lost text replaces the default message when the log-in page comes back; an empty
  // one keeps the default.
  return read_page(client, path, nullptr, session_lost);
}

CitiusResult<FetchedPage> post_form(CitiusClient& client, std::string_view path, const FormPairs& pairs,
                                    std::string_view session_lost) {
  return read_page(client, path, &pairs, session_lost);
}

CitiusResult<FetchedPage> post_for_fragment(CitiusClient& client, std::string_view path, const FormPairs& pairs) {
  // The empty message selects the default session text, and Markup::fragment lets an orderly close
  // alone prove the answer whole.
  return read_page(client, path, &pairs, {}, Markup::fragment);
}

CitiusResult<FetchedBytes> get_bytes(CitiusClient& client, std::string_view path) {
  auto url = absolute_url(client, path);
  if (!url) return std::unexpected(url.error());
  PageSink sink(client.options().max_page_bytes);
  auto a = read(client, *url, nullptr, sink, client.options().page_timeout, {});
  if (!a) return std::unexpected(a.error());
  // The body is returned as received, without decoding and without the second request that
  // read_page may make; the status goes along for the caller to judge.
  return FetchedBytes{std::move(a->url), a->status, sink.take()};
}

CitiusResult<AnswerHead> read_into(CitiusClient& client, std::string_view path, BodySink& sink,
                                   std::chrono::milliseconds timeout, std::optional<std::uint64_t> from) {
  auto url = absolute_url(client, path);
  if (!url) return std::unexpected(url.error());
  // The sink is reset before every hop and again after a renewed sign-in, so with an offset its
  // reset must return to the state before this call. A server may ignore the range and send
  // everything, so the caller has to check the status or content-range.
  return read(client, *url, nullptr, sink, timeout, {}, from);
}

}  // namespace quorvane::citius
