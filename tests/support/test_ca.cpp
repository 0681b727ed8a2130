/*
 * Makes throwaway certificates by running the openssl command line through the shell. The
 * constructor creates a CA key and certificate in one folder. After that, issue() signs server
 * certificates with that pair and self_signed() makes ones that have no link to it. All three go
 * through run_checked, so a failed openssl call surfaces as an exception.
 */
#include "support/test_ca.hpp"

#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {
// P-256 keys: openssl makes one in 10 ms where an RSA 2048 key took it 60 to 300 ms, and most
// tests that start a peer make a CA and a certificate or two.
const std::string kNewKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
}  // namespace

void run_checked(const std::string& command) {
  // Output is discarded, so the exception text carries the command itself. The redirection is
  // appended at the end and therefore fits a single command.
  std::string full = command + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

TestCa::TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  ca_cert_ = dir_ / "ca.pem";
  ca_key_ = dir_ / "ca.key";
  // With -nodes the key is stored unencrypted, so later signing never stops to ask for a
  // passphrase.
  run_checked("openssl req -x509" + kNewKey + " -nodes -days 2 -subj '/CN=Quorvane Test CA' -keyout " +
              ca_key_.string() + " -out " + ca_cert_.string() +
              " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

ServerCert TestCa::issue(const std::string& name, const std::vector<std::string>& dns,
                         const std::vector<std::string>& ips) const {
  ServerCert sc{dir_ / (name + ".pem"), dir_ / (name + ".key")};
  auto csr = dir_ / (name + ".csr");
  auto ext = dir_ / (name + ".ext");
  std::string san;
  for (auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  // The extensions go in a file for the signing step, because openssl x509 -req does not copy them
  // from the request by default.
  write_text(ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  run_checked("openssl req" + kNewKey + " -nodes -subj '/CN=" + name + "' -keyout " + sc.key.string() + " -out " +
              csr.string());
  run_checked("openssl x509 -req -in " + csr.string() + " -CA " + ca_cert_.string() + " -CAkey " + ca_key_.string() +
              " -CAcreateserial -days 2 -out " + sc.cert.string() + " -extfile " + ext.string());
  return sc;
}

ServerCert TestCa::self_signed(const std::string& name) const {
  // The -self suffix keeps these files apart from those issue() writes for the same name.
  ServerCert sc{dir_ / (name + "-self.pem"), dir_ / (name + "-self.key")};
  run_checked("openssl req -x509" + kNewKey + " -nodes -days 2 -subj '/CN=" + name + "' -keyout " +
              sc.key.string() + " -out " + sc.cert.string() + " -addext subjectAltName=IP:127.0.0.1,DNS:localhost");
  return sc;
}
}  // namespace quorvane::testsupport
