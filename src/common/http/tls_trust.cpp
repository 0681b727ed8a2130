#include "common/http/tls_trust.hpp"

#include "common/seams.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "ca_bundle_path.hpp"

// The PEM bundle is linked into the binary, so an installed program does not depend on the
// source tree.
asm(".section .rodata\n"
    ".global quorvane_ca_bundle_start\n"
    ".global quorvane_ca_bundle_end\n"
    ".balign 16\n"
    "quorvane_ca_bundle_start:\n"
    ".incbin \"" QUORVANE_CA_BUNDLE_DIR "/ca-bundle.pem\"\n"
    "quorvane_ca_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");
extern "C" const char quorvane_ca_bundle_start[];
extern "C" const char quorvane_ca_bundle_end[];

namespace quorvane::common {
namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

std::string_view builtin_ca_bundle_pem() {
  return std::string_view(quorvane_ca_bundle_start,
                          static_cast<size_t>(quorvane_ca_bundle_end - quorvane_ca_bundle_start));
}

std::expected<std::string, std::string> trusted_ca_pem() {
  std::string pem(builtin_ca_bundle_pem());
  if (auto extra = test_seam("EXTRA_CA"); extra && !extra->empty()) {
    std::ifstream in(*extra, std::ios::binary);
    if (!in) return std::unexpected("failed to read the test trust anchor " + *extra);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (!pem.empty() && pem.back() != '\n') pem += '\n';
    pem += ss.str();
  }
  return pem;
}

namespace {

// The trusted anchors as DER with their subject names. Decoding a certificate is what
// costs (OpenSSL decodes its public key at once): about 0.1 ms each, 15 to 25 ms for the
// built-in roots, more than the rest of a connection's set-up. So only the subject is read
// up front, and a certificate is decoded when a chain asks for its name, once per process.
class AnchorIndex {
 public:
  static std::expected<std::unique_ptr<AnchorIndex>, std::string> parse(std::string_view pem) {
    auto index = std::make_unique<AnchorIndex>();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return std::unexpected(openssl_error_text());
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
      if (std::string_view(name) == PEM_STRING_X509 || std::string_view(name) == PEM_STRING_X509_OLD)
        index->add(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    BIO_free(bio);
    ERR_clear_error();  // the end of the text reads as an error
    if (index->anchors_.empty()) return std::unexpected("no trust anchors");
    return index;
  }

  AnchorIndex() = default;
  AnchorIndex(const AnchorIndex&) = delete;
  AnchorIndex& operator=(const AnchorIndex&) = delete;
  ~AnchorIndex() {
    for (auto& a : anchors_) {
      X509_NAME_free(a.subject);
      X509_free(a.cert);
    }
  }

  // The anchors whose subject is `name`, each with a reference for the caller.
  std::vector<X509*> matching(const X509_NAME* name) {
    std::vector<X509*> out;
    std::lock_guard l(mu_);
    for (auto& a : anchors_) {
      if (X509_NAME_cmp(a.subject, name) != 0) continue;
      if (!a.cert) {
        const auto* p = reinterpret_cast<const unsigned char*>(a.der.data());
        a.cert = d2i_X509(nullptr, &p, static_cast<long>(a.der.size()));
        if (!a.cert) {
          ERR_clear_error();
          continue;
        }
      }
      if (X509_up_ref(a.cert) == 1) out.push_back(a.cert);
    }
    return out;
  }

 private:
  struct Anchor {
    std::string der;
    X509_NAME* subject = nullptr;
    X509* cert = nullptr;  // decoded on first use
  };

  void add(std::string der) {
    Anchor a{std::move(der)};
    a.subject = subject_of(a.der);
    if (!a.subject) {  // not the usual layout: decode it whole now
      const auto* p = reinterpret_cast<const unsigned char*>(a.der.data());
      a.cert = d2i_X509(nullptr, &p, static_cast<long>(a.der.size()));
      if (a.cert) a.subject = X509_NAME_dup(X509_get_subject_name(a.cert));
    }
    if (!a.subject) {
      X509_free(a.cert);
      ERR_clear_error();
      return;
    }
    anchors_.push_back(std::move(a));
  }

  // The subject of a DER certificate: Certificate ::= SEQUENCE { tbsCertificate SEQUENCE
  // { [0] version OPTIONAL, serial, signature, issuer, validity, subject, ... }, ... }.
  static X509_NAME* subject_of(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const unsigned char* const end = p + der.size();
    long len = 0;
    int tag = 0;
    int cls = 0;
    auto next = [&]() {
      const int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
      return (r & 0x80) == 0 && (r & 0x01) == 0 && len <= end - p;  // no error, definite length
    };
    auto enter = [&]() { return next() && tag == V_ASN1_SEQUENCE && cls == V_ASN1_UNIVERSAL; };
    if (!enter() || !enter()) return nullptr;
    const unsigned char* field = p;
    if (!next()) return nullptr;
    if (cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {  // the version
      p += len;
      field = p;
      if (!next()) return nullptr;
    }
    for (int skipped = 0; skipped < 4; ++skipped) {  // serial, signature, issuer, validity
      p += len;
      field = p;
      if (!next()) return nullptr;
    }
    if (tag != V_ASN1_SEQUENCE || cls != V_ASN1_UNIVERSAL) return nullptr;
    const unsigned char* q = field;
    X509_NAME* subject = d2i_X509_NAME(nullptr, &q, (p + len) - field);
    if (!subject) ERR_clear_error();
    return subject;
  }

  std::mutex mu_;
  // Filled by parse() before the index is shared; then each one's cert is decoded under mu_
  // (the handshakes of every thread look here).
  std::vector<Anchor> anchors_;
};

// The index belongs to the store it serves and goes with it: contexts made before a
// change of the test anchor keep their store, and with it their index.
void free_index(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<AnchorIndex*>(ptr); }

int index_slot() {
  static const int slot = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, free_index);
  return slot;
}

AnchorIndex* index_of(X509_STORE_CTX* ctx) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  return store ? static_cast<AnchorIndex*>(X509_STORE_get_ex_data(store, index_slot())) : nullptr;
}

bool valid_now(X509_STORE_CTX* ctx, X509* cert) {
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  const unsigned long flags = X509_VERIFY_PARAM_get_flags(param);
  if (flags & X509_V_FLAG_NO_CHECK_TIME) return true;
  time_t at = X509_VERIFY_PARAM_get_time(param);
  time_t* when = (flags & X509_V_FLAG_USE_CHECK_TIME) ? &at : nullptr;
  return X509_cmp_time(X509_get0_notBefore(cert), when) < 0 && X509_cmp_time(X509_get0_notAfter(cert), when) > 0;
}

// What the store's own look-up does, over the index: an anchor that issued `cert`, one
// valid at the time of the check preferred.
int get_issuer(X509** issuer, X509_STORE_CTX* ctx, X509* cert) {
  *issuer = nullptr;
  AnchorIndex* index = index_of(ctx);
  if (!index) return 0;
  const auto check_issued = X509_STORE_CTX_get_check_issued(ctx);
  for (X509* candidate : index->matching(X509_get_issuer_name(cert))) {
    const bool better = check_issued(ctx, cert, candidate) && (!*issuer || (!valid_now(ctx, *issuer) && valid_now(ctx, candidate)));
    if (better) std::swap(*issuer, candidate);
    X509_free(candidate);
  }
  return *issuer ? 1 : 0;
}

STACK_OF(X509)* lookup_certs(X509_STORE_CTX* ctx, const X509_NAME* name) {
  AnchorIndex* index = index_of(ctx);
  if (!index) return nullptr;
  auto found = index->matching(name);
  if (found.empty()) return nullptr;
  STACK_OF(X509)* out = sk_X509_new_null();
  for (X509* c : found) {
    if (!out || sk_X509_push(out, c) == 0) X509_free(c);
  }
  return out;
}

// One store shared by the TLS configuration of every connection (each context holds a
// reference); made again only when the test anchor changes, which the shipped program
// never sees.
class SharedTrustStore {
 public:
  ~SharedTrustStore() {
    if (store_) X509_STORE_free(store_);
  }
  std::expected<void, std::string> attach(SSL_CTX* ctx) {
    std::string anchor = test_seam("EXTRA_CA").value_or("");
    std::lock_guard l(mu_);
    if (!store_ || anchor != anchor_) {
      auto made = make_store();
      if (!made) return std::unexpected(made.error());
      if (store_) X509_STORE_free(store_);  // contexts that use it keep their reference
      store_ = *made;
      anchor_ = std::move(anchor);
    }
    SSL_CTX_set1_cert_store(ctx, store_);  // takes a reference
    return {};
  }

 private:
  static std::expected<X509_STORE*, std::string> make_store() {
    auto pem = trusted_ca_pem();
    if (!pem) return std::unexpected(pem.error());
    auto index = AnchorIndex::parse(*pem);
    if (!index) return std::unexpected(index.error());
    X509_STORE* store = X509_STORE_new();
    if (!store) return std::unexpected(openssl_error_text());
    if (X509_STORE_set_ex_data(store, index_slot(), index->get()) != 1) {
      X509_STORE_free(store);
      return std::unexpected(openssl_error_text());
    }
    index->release();  // now the store's
    X509_STORE_set_get_issuer(store, get_issuer);
    X509_STORE_set_lookup_certs(store, lookup_certs);
    return store;
  }

  std::mutex mu_;
  std::string anchor_;           // guarded by mu_
  X509_STORE* store_ = nullptr;  // guarded by mu_
};

}  // namespace

std::expected<void, std::string> apply_trust(SSL_CTX* ctx) {
  static SharedTrustStore shared;
  if (auto attached = shared.attach(ctx); !attached) return attached;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace quorvane::common
