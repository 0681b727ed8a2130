#include "common/tls_trust.hpp"

#include "common/seams.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/fd.hpp"
#include "common/os_error.hpp"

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

namespace common {
namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// libcurl of the GnuTLS flavour takes its roots from a file only (no CAINFO_BLOB). The
// file is an anonymous one in memory, named through /proc: nothing is written to disk,
// and it is gone with the process, however the process ends.
class MemoryCaFile {
 public:
  std::expected<std::filesystem::path, std::string> get() {
    std::lock_guard l(mu_);
    if (fd_ >= 0) return path();
    auto pem = trusted_ca_pem();
    if (!pem) return std::unexpected(pem.error());
    UniqueFd fd(::memfd_create("quorvane-ca", MFD_CLOEXEC));
    if (!fd) return std::unexpected("failed to hold the trust anchors: " + os_error_text(errno));
    if (auto w = write_all(fd.get(), *pem); !w)
      return std::unexpected("failed to hold the trust anchors: " + os_error_text(w.error()));
    fd_ = fd.release();  // kept open for the life of the process
    return path();
  }

 private:
  std::filesystem::path path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  std::mutex mu_;
  int fd_ = -1;
};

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

std::expected<std::filesystem::path, std::string> trusted_ca_file() {
  static MemoryCaFile file;
  return file.get();
}

std::expected<void, std::string> apply_trust(SSL_CTX* ctx) {
  auto pem = trusted_ca_pem();
  if (!pem) return std::unexpected(pem.error());
  X509_STORE* store = X509_STORE_new();
  if (!store) return std::unexpected(openssl_error_text());
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  if (!bio) {
    X509_STORE_free(store);
    return std::unexpected(openssl_error_text());
  }
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) {
    X509_STORE_free(store);
    return std::unexpected(openssl_error_text());
  }
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 && X509_STORE_add_cert(store, info->x509) == 1) ++added;
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  ERR_clear_error();  // duplicates in the bundle are not an error
  if (added == 0) {
    X509_STORE_free(store);
    return std::unexpected("no trust anchors");
  }
  SSL_CTX_set_cert_store(ctx, store);  // ctx owns the store now
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

}  // namespace common
