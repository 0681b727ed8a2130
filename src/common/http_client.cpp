/*
 * Sends one blocking HTTP request per call through a fresh libcurl handle and takes URLs apart
 * with libcurl's own parser. http_send turns the request into handle options, and while
 * curl_easy_perform runs, libcurl calls back into on_body, on_upload, on_xfer and on_header, which
 * reach the request and the growing response through raw pointers. Those pointers refer to the
 * caller's request and to locals of http_send, so both must outlive the transfer. Failures come
 * back as HttpError values; code 0 marks one that happened before the transfer began.
 */
#include "common/http_client.hpp"

#include "common/curl_handles.hpp"

#include "common/tls_trust.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>

namespace common {
namespace {

// Owns a string that libcurl allocated, which must go back through curl_free and not delete or
// free. A null pointer is fine, so an instance that was never filled needs no special care.
struct CurlString {
  char* p = nullptr;
  ~CurlString() { curl_free(p); }
};

// Both entry points into libcurl, url_part and http_send, call this first. call_once makes
// concurrent first callers wait until the set-up has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// What on_body needs for one transfer. libcurl reports a refused chunk merely as a write error, so
// too_large records that the size bound was the cause and http_send can say so.
struct BodySink {
  const HttpRequest* request;
  std::string* body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::string_view chunk(data, size * n);
  // Returning any count other than the chunk's size makes libcurl abort, so 0 is the way to stop.
  // With on_data set, max_body_bytes is not consulted and the response body stays empty.
  if (sink->request->on_data) return sink->request->on_data(chunk) ? chunk.size() : 0;
  // Tested before appending, so the held body never exceeds the bound. With a bound of 10 and 8
  // bytes held, a chunk of 2 fits exactly, while a chunk of 3 would make 11 and ends the transfer.
  if (sink->request->max_body_bytes && sink->body->size() + chunk.size() > sink->request->max_body_bytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(chunk);
  return chunk.size();
}

size_t on_upload(char* buffer, size_t size, size_t n, void* user) {
  return static_cast<const HttpRequest*>(user)->upload(buffer, size * n);
}

// Installed only when on_progress is set, as it calls it without a test. The zero returned tells
// libcurl to carry on.
int on_xfer(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  static_cast<const HttpRequest*>(user)->on_progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal),
                                                     static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
  return 0;
}

// libcurl hands over one complete header line per call, status lines and the closing blank line
// included. Blank lines have no colon and fall through. The full length is returned even for
// ignored lines, because a shorter count would abort the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or an interim reply)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Gives one component of a URL. Without flags the parser guesses no scheme, so "example.com/x" is
// refused, and a port missing from the text yields nullopt instead of the scheme's default.
std::optional<std::string> url_part(std::string_view url, CURLUPart part) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  CurlString out;
  if (curl_url_get(u.get(), part, &out.p, 0) != CURLUE_OK || !out.p) return std::nullopt;
  return std::string(out.p);
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers)
    if (lower(k) == want) return v;
  return std::nullopt;
}

std::optional<std::string> url_host(std::string_view url) {
  auto host = url_part(url, CURLUPART_HOST);
  if (!host || host->empty()) return std::nullopt;
  // "[::1]" becomes "::1", the form that the loopback test in http_send compares with.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') return host->substr(1, host->size() - 2);
  return lower(*host);
}

std::optional<std::string> url_origin(std::string_view url) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string origin = lower(*scheme) + "://" + lower(*host);
  // CURLU_DEFAULT_PORT is not asked for: an explicit port that equals the default is
  // dropped so "https://h:443" and "https://h" name one origin.
  if (auto port = url_part(url, CURLUPART_PORT)) {
    bool is_default = (lower(*scheme) == "https" && *port == "443") || (lower(*scheme) == "http" && *port == "80");
    if (!is_default) origin += ":" + *port;
  }
  return origin;
}

std::expected<HttpResponse, HttpError> http_send(const HttpRequest& request) {
  global_init();
  // Fetched before a handle exists, so a missing trust file fails the request without any network
  // traffic.
  auto ca = trusted_ca_file();
  if (!ca) return std::unexpected(HttpError{0, ca.error()});
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return std::unexpected(HttpError{0, "failed to create HTTP client"});

  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [k, v] : request.headers) {
    std::string line = k + ": " + v;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) return std::unexpected(HttpError{0, "failed to create HTTP client"});
    (void)headers.release();
    headers.reset(next);
  }
  std::string ca_path = ca->string();
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The same list governs the first URL and every redirect target, so with the default "https" a
  // redirect to plain http fails.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca_path.c_str());
  // Clears any certificate directory built into libcurl, so that it is not consulted beside the
  // file set above.
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // gzip and deflate
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  // Together with the next option this ends a stalled transfer, which matters most when
  // total_timeout_ms is 0 and nothing else bounds the wait.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, request.stall_timeout_s);
  // Loopback traffic never goes through a proxy taken from the environment.
  if (auto host = url_host(request.url); host && (*host == "127.0.0.1" || *host == "localhost" || *host == "::1"))
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  // An upload callback wins over the method test below, so request.body is not sent even when the
  // method is "POST".
  if (request.upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);  // PUT unless another verb is named below
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &request);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.upload_size));
    if (request.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // The explicit size lets the body hold zero bytes. libcurl keeps only the pointer given in the
    // next option and does not copy the data, so the body must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  BodySink sink{&request, &response.body};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.on_progress) {
    // libcurl leaves progress reports off by default, and the callback would not run without this.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_xfer);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &request);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &response.headers);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // Checked first, since libcurl's own text would speak only of a failed write.
    if (sink.too_large) return std::unexpected(HttpError{static_cast<int>(rc), "error sending request: the reply is too large"});
    // The buffer holds the more specific message but may be left empty, in which case the general
    // text for the code is used.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return std::unexpected(HttpError{static_cast<int>(rc), "error sending request: " + detail});
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace common
