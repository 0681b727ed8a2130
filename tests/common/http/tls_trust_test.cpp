// The trust anchors of the program's own TLS connections: every built-in root and nothing
// else, one store shared by every connection's TLS context, made again only when the test
// anchor changes; the copy handed to libcurl leaves no file on disk.
#include "common/atomic_file.hpp"
#include "common/http/tls_trust.hpp"

#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace tls_trust_test {

using namespace quorvane;

namespace {

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

Ctx trusted_context() {
  Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  EXPECT_TRUE(ctx);
  auto applied = common::apply_trust(ctx.get());
  EXPECT_TRUE(applied) << applied.error();
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()), SSL_VERIFY_PEER);
  return ctx;
}

using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Cert read_cert(const std::filesystem::path& pem) {
  Cert cert(nullptr, X509_free);
  if (FILE* f = std::fopen(pem.c_str(), "r")) {
    cert.reset(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
  }
  EXPECT_TRUE(cert) << pem;
  return cert;
}

// What verifying `cert` against the context's anchors gives (X509_V_OK when trusted).
int verify(SSL_CTX* ctx, X509* cert, bool check_time = true) {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> sc(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  EXPECT_EQ(X509_STORE_CTX_init(sc.get(), SSL_CTX_get_cert_store(ctx), cert, nullptr), 1);
  if (!check_time) X509_STORE_CTX_set_flags(sc.get(), X509_V_FLAG_NO_CHECK_TIME);
  X509_verify_cert(sc.get());
  return X509_STORE_CTX_get_error(sc.get());
}

TEST(TlsTrust, EveryBuiltInRootIsAnAnchorAndNothingElseIs) {
  ::unsetenv("QUORVANE_TEST_EXTRA_CA");
  Ctx ctx = trusted_context();
  const std::string pem(common::builtin_ca_bundle_pem());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  int roots = 0;
  while (X509* raw = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    Cert root(raw, X509_free);
    ++roots;
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(root.get()), name, sizeof name);
    EXPECT_EQ(verify(ctx.get(), root.get(), false), X509_V_OK) << name;
  }
  ERR_clear_error();
  EXPECT_EQ(roots, 150);

  // A certificate that names itself is trusted only when it is one of them.
  testsupport::TempDir tmp;
  testsupport::TestCa stranger(tmp.path() / "ca");
  EXPECT_EQ(verify(ctx.get(), read_cert(stranger.self_signed("stranger").cert).get()),
            X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

TEST(TlsTrust, ConnectionsShareOneStoreUntilTheTestAnchorChanges) {
  ::unsetenv("QUORVANE_TEST_EXTRA_CA");
  Ctx first = trusted_context();
  Ctx second = trusted_context();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));

  const auto& ca = testsupport::trusted_test_ca();  // names one more anchor
  Cert leaf = read_cert(testsupport::trusted_server_cert("tls-trust").cert);
  EXPECT_EQ(verify(first.get(), leaf.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  Ctx with_test_ca = trusted_context();
  EXPECT_NE(SSL_CTX_get_cert_store(with_test_ca.get()), SSL_CTX_get_cert_store(first.get()));
  EXPECT_EQ(verify(with_test_ca.get(), leaf.get()), X509_V_OK);
  EXPECT_EQ(verify(with_test_ca.get(), read_cert(ca.ca_cert()).get()), X509_V_OK);
  EXPECT_EQ(SSL_CTX_get_cert_store(trusted_context().get()), SSL_CTX_get_cert_store(with_test_ca.get()));

  // A CA that only shares the anchor's name (another key) vouches for nothing.
  testsupport::TempDir tmp;
  testsupport::TestCa namesake(tmp.path() / "ca");
  Cert forged = read_cert(namesake.issue("forged", {"localhost"}, {"127.0.0.1"}).cert);
  EXPECT_NE(verify(with_test_ca.get(), forged.get()), X509_V_OK);
  EXPECT_NE(verify(with_test_ca.get(), read_cert(namesake.ca_cert()).get()), X509_V_OK);

  // Contexts made before keep the store they were given, and it still works once the
  // newer contexts are gone.
  second.reset();
  with_test_ca.reset();
  EXPECT_EQ(verify(first.get(), leaf.get()), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(verify(first.get(), read_cert(ca.ca_cert()).get(), false), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);
}

}  // namespace

}  // namespace tls_trust_test
