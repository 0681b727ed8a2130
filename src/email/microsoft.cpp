/*
 * Answers which sign-in, token and Graph URLs to use: the fixed constants, unless a loopback seam
 * supplies another base. The seam is read again on every call, so no choice is stored here.
 */
#include "email/microsoft.hpp"

#include "common/http_client.hpp"
#include "common/seams.hpp"

namespace app_lib::email {
namespace {

// A seam value is honoured only for an https URL on the loopback address.
std::optional<std::string> loopback_seam(std::string_view name) {
  auto v = common::test_seam(name);
  if (!v || !v->starts_with("https://")) return std::nullopt;
  if (common::url_host(*v) != "127.0.0.1") return std::nullopt;
  while (!v->empty() && v->back() == '/') v->pop_back();
  return v;
}

constexpr std::string_view kLoginOrigin = "https://login.microsoftonline.com";

std::string login_url(std::string_view fixed) {
  // Only the origin is swapped, so fixed must begin with kLoginOrigin; everything after it is kept
  // and appended to the base.
  if (auto base = loopback_seam("MICROSOFT_LOGIN_BASE")) return *base + std::string(fixed.substr(kLoginOrigin.size()));
  return std::string(fixed);
}

}  // namespace

std::string microsoft_authorize_url() { return login_url(MICROSOFT_AUTHORIZE_URL); }
std::string microsoft_token_url() { return login_url(MICROSOFT_TOKEN_URL); }
std::string graph_base() {
  if (auto base = loopback_seam("GRAPH_BASE")) return *base;
  return std::string(GRAPH_BASE);
}

}  // namespace app_lib::email
