#include "common/http/http_client.hpp"

#include "common/http/curl_handles.hpp"
#include "common/http/http_status.hpp"
#include "common/http/proxy.hpp"
#include "common/http/proxy_fault.hpp"
#include "common/text/text.hpp"
#include "common/http/tls_trust.hpp"
#include "common/http/url.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace quorvane::common {

class HttpPool {
 public:
  // A handle from the pool (its connections still open), or a new one.
  CurlPtr take() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        CurlPtr h = std::move(idle_.back());
        idle_.pop_back();
        curl_easy_reset(h.get());  // options go; connections and TLS sessions stay
        return h;
      }
    }
    return CurlPtr(curl_easy_init());
  }
  void give_back(CurlPtr h) {
    std::lock_guard l(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(h));
  }

  // A stream's transfer runs in a multi handle of its own, and its connection stays in that
  // multi handle's cache when the transfer ends: the two are kept and handed out together.
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
  struct StreamHandles {
    CurlPtr easy;
    MultiPtr multi;
  };
  StreamHandles take_stream() {
    {
      std::lock_guard l(mu_);
      if (!idle_streams_.empty()) {
        StreamHandles h = std::move(idle_streams_.back());
        idle_streams_.pop_back();
        curl_easy_reset(h.easy.get());
        return h;
      }
    }
    return {CurlPtr(curl_easy_init()), MultiPtr(curl_multi_init())};
  }
  // The easy handle must no longer be attached to the multi handle.
  void give_back_stream(StreamHandles h) {
    std::lock_guard l(mu_);
    if (idle_streams_.size() < kMaxIdle) idle_streams_.push_back(std::move(h));
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<CurlPtr> idle_;                // guarded by mu_
  std::vector<StreamHandles> idle_streams_;  // guarded by mu_
};

namespace {

HttpError::Kind kind_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::TimedOut;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpError::Kind::Tls;
    default:
      return HttpError::Kind::Other;
  }
}

// A request that was not sent.
HttpError refusal(std::string text) { return HttpError{0, std::move(text), 0, true, HttpError::Kind::Refused, 0, {}}; }

HttpError failure(CURLcode rc, std::string text, long status) {
  return HttpError{static_cast<int>(rc), std::move(text), status, false, kind_of(rc), 0, {}};
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


using Headers = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  std::string want = ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (ascii_lower(k) == want) return v;
  return std::nullopt;
}

// What the callbacks of one transfer write into.
struct Transfer {
  CURL* easy = nullptr;
  Headers headers;
  long status = 0;       // of the last head seen
  bool head_done = false;  // a final (non-1xx) head has ended
  bool read_error_bodies = true;
  bool body_skipped = false;
  std::string* body = nullptr;  // http_send: the whole body
  const HttpRequest* request = nullptr;
  bool too_large = false;
  const HttpBodySource* source = nullptr;
  // http_open: a bounded buffer of unread body bytes.
  std::vector<char>* buffer = nullptr;
  std::size_t* buffer_start = nullptr;
  std::size_t buffer_high = 0;
  std::size_t* peak = nullptr;
  bool paused = false;
  // No byte either way for `stall`: abandoned (libcurl's own speed check reacts only after
  // several seconds beyond its bound).
  std::chrono::milliseconds stall{0};
  std::chrono::steady_clock::time_point last_progress = std::chrono::steady_clock::now();
  curl_off_t seen_down = 0, seen_up = 0;
  bool stalled = false;
  bool head_refused = false;  // on_head said no
  bool given_up = false;      // keep_going said no
};

bool status_ok(long status) { return status >= 200 && status <= 299; }

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (an interim reply, or after a redirect)
    t->head_done = false;
    auto sp = line.find(' ');
    t->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->status >= 200) {
      t->head_done = true;
      if (t->body && t->request && t->request->on_head && !t->request->on_head(t->status, t->headers)) {
        t->head_refused = true;
        return 0;  // ends the transfer before its body is read
      }
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->read_error_bodies) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (!status_ok(status)) {
      t->body_skipped = true;
      return CURL_WRITEFUNC_ERROR;  // the answer is judged by its status alone
    }
  }
  if (t->body) {
    if (t->request->on_data) return t->request->on_data(std::string_view(data, len)) ? len : 0;
    if (t->request->max_body_bytes && t->body->size() + len > t->request->max_body_bytes) {
      t->too_large = true;
      return 0;
    }
    t->body->append(data, len);
    return len;
  }
  auto& buf = *t->buffer;
  auto& start = *t->buffer_start;
  if (buf.size() - start >= t->buffer_high) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps this piece and offers it again
  }
  if (start > 0) {
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(start));
    start = 0;
  }
  buf.insert(buf.end(), data, data + len);
  *t->peak = std::max(*t->peak, buf.size());
  return len;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request && t->request->on_progress)
    t->request->on_progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal),
                            static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
  if (t->request && t->request->keep_going && !t->request->keep_going()) {
    t->given_up = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (dlnow != t->seen_down || ulnow != t->seen_up) {
    t->seen_down = dlnow;
    t->seen_up = ulnow;
    t->last_progress = now;
    return 0;
  }
  if (t->stall.count() > 0 && now - t->last_progress > t->stall) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto got = t->source->read(buf, size * n);
  if (!got) return CURL_READFUNC_ABORT;
  return *got;
}

// The request's own checks, done before anything is sent.
std::optional<HttpError> refuse(const HttpRequest& request) {
  for (const auto& [k, v] : request.headers)
    if (!is_http_token(k) || !is_http_field_value(v))
      return refusal("error building request: invalid HTTP header");
  if (request.url.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return refusal("error building request: invalid URL");
  return std::nullopt;
}

// Options shared by both ways of sending. `owned` keeps what libcurl points to.
struct Owned {
  SlistPtr headers;
};

// Each TLS connection verifies against the program's anchors: the one parsed store every
// connection shares (common/http/tls_trust), never libcurl's default bundle.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  return apply_trust(static_cast<SSL_CTX*>(ssl_ctx)) ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

std::optional<HttpError> configure(CURL* c, const HttpRequest& request, Transfer& t, Owned& owned, char* errbuf) {
  for (const auto& [k, v] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    curl_slist* next = curl_slist_append(owned.headers.get(), line.c_str());
    if (!next) return refusal("failed to create HTTP client");
    (void)owned.headers.release();
    owned.headers.reset(next);
  }
  const bool has_body = request.body_source || !request.body.empty() || request.method == "POST";
  if (has_body) {
    // No "Expect: 100-continue" round trip before the body.
    curl_slist* next = curl_slist_append(owned.headers.get(), "Expect:");
    if (!next) return refusal("failed to create HTTP client");
    (void)owned.headers.release();
    owned.headers.reset(next);
  }
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  // No file or folder of roots: the context callback gives each connection the anchors.
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  // A libcurl whose TLS is not OpenSSL cannot take them: nothing is sent rather than a
  // connection verified against other roots.
  if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context) != CURLE_OK)
    return refusal("failed to create HTTP client: libcurl does not use OpenSSL");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (request.accept_encoding) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip and deflate
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  // Loopback traffic never goes through a proxy taken from the environment.
  if (auto host = url_host(request.url); host && is_loopback_host(*host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A proxy's answer to CONNECT is not the peer's: its head never reaches the callbacks,
  // where it would pass for the answer (its 407 for the service's).
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  if (request.body_source) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }
  if (owned.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, owned.headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  t.easy = c;
  t.request = &request;
  t.read_error_bodies = request.read_error_bodies;
  if (request.body_source) t.source = &*request.body_source;
  return std::nullopt;
}

}  // namespace

std::optional<HttpError> proxy_fault(CURL* c, CURLcode rc, std::string_view detail) {
  if (rc == CURLE_OK) return std::nullopt;
  long tunnel = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  auto proxy = effective ? proxy_for(effective) : std::nullopt;
  const std::string name = proxy ? proxy->name() : std::string();
  const std::string who = name.empty() ? std::string("the proxy") : "the proxy " + name;
  HttpError e{static_cast<int>(rc), {}, 0, false, HttpError::Kind::Proxy, 0, name};
  if (tunnel != 0 && (tunnel < 200 || tunnel > 299)) {
    // Its answer to CONNECT: a 407, or its own error page for a host it could not reach.
    e.proxy_status = tunnel;
    e.text = concat(who, " answered ", std::to_string(tunnel), " ", reason_phrase(static_cast<int>(tunnel)));
    return e;
  }
  // No connection to the peer is tried while a proxy is named: none made is the proxy's.
  if (rc == CURLE_COULDNT_RESOLVE_PROXY || (proxy && rc == CURLE_COULDNT_CONNECT)) {
    e.text = concat("could not reach ", who, ": ", detail);
    return e;
  }
  return std::nullopt;
}

namespace {

HttpError transport_error(CURL* c, CURLcode rc, const char* errbuf, long status) {
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (auto fault = proxy_fault(c, rc, detail)) {
    fault->text = "error sending request: " + fault->text;
    return *fault;
  }
  return failure(rc, "error sending request: " + detail, status);
}

long head_status(const Transfer& t) { return t.head_done ? t.status : 0; }

}  // namespace

std::shared_ptr<HttpPool> make_http_pool() { return std::make_shared<HttpPool>(); }

bool is_http_token(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_http_field_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  std::string host = parsed->host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::nullopt;
  // An explicit port equal to the scheme's default is dropped, so "https://h:443" and
  // "https://h" name one origin.
  return parsed->origin();
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  global_init();
  if (auto e = refuse(request)) return std::unexpected(*e);
  CurlPtr h = request.pool ? request.pool->take() : CurlPtr(curl_easy_init());
  if (!h) return std::unexpected(refusal("failed to create HTTP client"));

  HttpResponse response;
  Transfer t;
  t.body = &response.body;
  Owned owned;
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (auto e = configure(h.get(), request, t, owned, errbuf)) return std::unexpected(*e);
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, request.low_speed_bytes));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  t.stall = std::chrono::seconds(request.stall_timeout_s);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK && t.stalled) {
    rc = CURLE_OPERATION_TIMEDOUT;
    std::snprintf(errbuf, CURL_ERROR_SIZE, "no data for %ld s", request.stall_timeout_s);
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK && t.too_large)
    return std::unexpected(HttpError{static_cast<int>(rc), "error sending request: the reply is too large", head_status(t), false,
                                     HttpError::Kind::TooLarge, 0, {}});
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.body_skipped))
    return std::unexpected(transport_error(c, rc, errbuf, head_status(t)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = std::move(t.headers);
  response.body_skipped = t.body_skipped;
  if (request.pool && rc == CURLE_OK) request.pool->give_back(std::move(h));
  return response;
}

// ---- streams ---------------------------------------------------------------------------

struct HttpStream::Impl {
  CurlPtr easy;
  HttpPool::MultiPtr multi;
  bool attached = false;
  std::shared_ptr<HttpPool> pool;  // where the handles go back once the body was read whole
  bool finished = false;           // libcurl reported the transfer's end with CURLE_OK
  bool read_to_end = false;        // the reader was told the body has ended
  Transfer t;
  Owned owned;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::vector<char> buffer;
  std::size_t start = 0;
  std::size_t peak = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  long status = 0;
  std::chrono::milliseconds stall{0};
  std::string body;  // the request body, kept for libcurl
  std::optional<HttpBodySource> source;

  ~Impl() {
    if (attached) curl_multi_remove_handle(multi.get(), easy.get());
    // Only a transfer that ended cleanly and was read whole leaves its connection fit for
    // the next request; one abandoned part-way is closed by the removal above.
    if (pool && finished && read_to_end && easy && multi) {
      curl_easy_setopt(easy.get(), CURLOPT_ERRORBUFFER, nullptr);  // this stream's buffer goes with it
      pool->give_back_stream({std::move(easy), std::move(multi)});
    }
  }

  std::size_t buffered() const { return buffer.size() - start; }

  // Lets libcurl work for at most `wait`; notes the end of the transfer.
  void pump(std::chrono::milliseconds wait) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      done = true;
      result = CURLE_RECV_ERROR;
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
        finished = result == CURLE_OK;
      }
    }
    if (done || running == 0) {
      done = true;
      return;
    }
    if (buffered() > 0 || t.paused) return;
    int numfds = 0;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(1, wait.count())), &numfds);
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

long HttpStream::status() const { return impl_->status; }
const std::vector<std::pair<std::string, std::string>>& HttpStream::headers() const { return impl_->t.headers; }
std::optional<std::string> HttpStream::header(std::string_view name) const { return find_header(impl_->t.headers, name); }
std::size_t HttpStream::peak_buffered() const { return impl_->peak; }

std::expected<std::size_t, HttpError> HttpStream::read(std::span<char> out) {
  auto& s = *impl_;
  if (out.empty()) return 0;
  using clock = std::chrono::steady_clock;
  auto deadline = clock::now() + s.stall;
  while (s.buffered() == 0) {
    if (s.done) {
      if (s.result != CURLE_OK) return std::unexpected(transport_error(s.easy.get(), s.result, s.errbuf, s.status));
      s.read_to_end = true;
      return 0;
    }
    if (s.t.paused) {
      s.t.paused = false;
      curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);  // may hand over the held piece at once
      continue;
    }
    auto now = clock::now();
    if (now >= deadline)
      return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT, "error reading body: no data within the time limit", s.status));
    s.pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                    std::chrono::milliseconds(1000)));
  }
  std::size_t n = std::min(out.size(), s.buffered());
  std::memcpy(out.data(), s.buffer.data() + s.start, n);
  s.start += n;
  if (s.buffered() == 0) {
    s.buffer.clear();
    s.start = 0;
  }
  return n;
}

std::expected<std::unique_ptr<HttpStream>, HttpError> http_open(const HttpRequest& request) {
  global_init();
  if (auto e = refuse(request)) return std::unexpected(*e);
  auto s = std::make_unique<HttpStream::Impl>();
  s->body = request.body;
  s->source = request.body_source;
  if (request.pool) {
    auto handles = request.pool->take_stream();
    s->easy = std::move(handles.easy);
    s->multi = std::move(handles.multi);
    s->pool = request.pool;
  } else {
    s->easy.reset(curl_easy_init());
    s->multi.reset(curl_multi_init());
  }
  if (!s->easy || !s->multi) return std::unexpected(refusal("failed to create HTTP client"));
  s->t.buffer = &s->buffer;
  s->t.buffer_start = &s->start;
  s->t.peak = &s->peak;
  s->t.buffer_high = std::size_t{1} << 20;
  if (auto e = configure(s->easy.get(), request, s->t, s->owned, s->errbuf)) return std::unexpected(*e);
  // libcurl reads the body while the stream lives, so it must point at the stream's copies.
  if (!request.body.empty()) {
    curl_easy_setopt(s->easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s->body.size()));
    curl_easy_setopt(s->easy.get(), CURLOPT_POSTFIELDS, s->body.data());
  }
  if (s->source) s->t.source = &*s->source;
  if (curl_multi_add_handle(s->multi.get(), s->easy.get()) != CURLM_OK)
    return std::unexpected(refusal("failed to create HTTP client"));
  s->attached = true;
  s->stall = std::chrono::seconds(request.stall_timeout_s);

  using clock = std::chrono::steady_clock;
  auto head_wait = s->stall;
  if (request.total_timeout_ms > 0) head_wait = std::min(head_wait, std::chrono::milliseconds(request.total_timeout_ms));
  auto deadline = clock::now() + head_wait;
  while (!s->t.head_done && !s->done) {
    auto now = clock::now();
    if (now >= deadline)
      return std::unexpected(failure(CURLE_OPERATION_TIMEDOUT, "error sending request: no answer within the time limit", 0));
    s->pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                     std::chrono::milliseconds(1000)));
  }
  if (!s->t.head_done) return std::unexpected(transport_error(s->easy.get(), s->result, s->errbuf, 0));
  s->status = s->t.status;
  return std::make_unique<HttpStream>(std::move(s));
}

}  // namespace quorvane::common
