// The trust anchors of the program's own TLS connections: parsed once, shared by every
// connection's TLS context, made again only when the test anchor changes; the copy handed
// to libcurl leaves no file on disk.
#include "common/atomic_file.hpp"
#include "common/tls_trust.hpp"

#include "support/temp_dir.hpp"
#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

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

int anchors(SSL_CTX* ctx) { return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx))); }

TEST(TlsTrust, ConnectionsShareOneParsedStoreUntilTheTestAnchorChanges) {
  ::unsetenv("QUORVANE_TEST_EXTRA_CA");
  Ctx first = trusted_context();
  Ctx second = trusted_context();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(SSL_CTX_get_cert_store(first.get()), SSL_CTX_get_cert_store(second.get()));
  const int builtin = anchors(first.get());
  EXPECT_GT(builtin, 100);

  (void)testsupport::trusted_test_ca();  // names one more anchor
  Ctx with_test_ca = trusted_context();
  EXPECT_NE(SSL_CTX_get_cert_store(with_test_ca.get()), SSL_CTX_get_cert_store(first.get()));
  EXPECT_EQ(anchors(with_test_ca.get()), builtin + 1);
  EXPECT_EQ(SSL_CTX_get_cert_store(trusted_context().get()), SSL_CTX_get_cert_store(with_test_ca.get()));
  // Contexts made before keep the store they were given.
  EXPECT_EQ(anchors(first.get()), builtin);
  second.reset();
  EXPECT_EQ(anchors(first.get()), builtin);
}

TEST(TrustFile, TheAnchorsForLibcurlLiveInMemoryOnly) {
  testsupport::TempDir tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  auto file = common::trusted_ca_file();
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(file) << file.error();
  auto text = common::read_file(*file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, *common::trusted_ca_pem());
  // Asked again: the same file, not a second one.
  EXPECT_EQ(*common::trusted_ca_file(), *file);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_TRUE(file->string().starts_with("/proc/self/fd/")) << *file;
}

}  // namespace
