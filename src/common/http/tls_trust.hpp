#pragma once
// The program's own trust anchors for every TLS connection it opens (mail servers, the
// identity platform and Graph, the court portal, the file service): a fixed set of public
// root certificates built into the binary. The operating system's store is not consulted.
// The test build may add one more anchor through the EXTRA_CA seam (a PEM file path).
#include <expected>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;

namespace quorvane::common {

// The built-in roots as PEM text.
std::string_view builtin_ca_bundle_pem();

// The built-in roots plus the test anchor (when the seam names one), as PEM text.
std::expected<std::string, std::string> trusted_ca_pem();

// Replaces the certificate store of ctx by the trusted anchors and turns on peer
// verification. The anchors are parsed once per process into one store that every
// context shares (the mail servers' streams and libcurl's connections alike); each
// connection still has its own context. Host-name checking is per connection.
std::expected<void, std::string> apply_trust(SSL_CTX* ctx);

}  // namespace quorvane::common
