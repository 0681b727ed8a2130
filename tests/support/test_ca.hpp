#pragma once
// A certificate authority made for one test run with the openssl command line, and server
// certificates it signs for loopback names.
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testsupport {
struct ServerCert {
  std::filesystem::path cert;  // PEM
  std::filesystem::path key;   // PEM
};

class TestCa {
 public:
  // Creates the CA in dir.
  explicit TestCa(std::filesystem::path dir);
  const std::filesystem::path& ca_cert() const { return ca_cert_; }
  // A server certificate for the given DNS names and IP addresses ("127.0.0.1").
  ServerCert issue(const std::string& name, const std::vector<std::string>& dns,
                   const std::vector<std::string>& ips) const;
  // A self-signed certificate no test trusts.
  ServerCert self_signed(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::filesystem::path ca_cert_;
  std::filesystem::path ca_key_;
};

// Runs a shell command; throws when it fails.
void run_checked(const std::string& command);
}  // namespace quorvane::testsupport
