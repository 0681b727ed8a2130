#pragma once
// One test CA per test process, trusted by the program's TLS code through the EXTRA_CA seam
// (QUORVANE_TEST_EXTRA_CA). The program reads the trust anchors once per process, so every
// test peer of the process uses this one CA.
#include "support/test_ca.hpp"

namespace quorvane::testsupport {
// Creates the CA on first use and sets QUORVANE_TEST_EXTRA_CA to its certificate.
const TestCa& trusted_test_ca();
// A certificate for 127.0.0.1 and localhost signed by that CA (made once per name).
ServerCert trusted_server_cert(const std::string& name);
}  // namespace quorvane::testsupport
