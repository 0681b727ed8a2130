#pragma once
// A Secret Service of the test's own (tests/support/secret_service_fake.py) on a private
// session bus: the store the shipped program uses, with a collection the test can lock and
// a prompt whose answer the test chooses.
#include "support/temp_dir.hpp"

#include <string>
#include <utility>
#include <vector>

namespace quorvane::testsupport {

class FakeSecretService {
 public:
  FakeSecretService();
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  // The bus address, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  bool started() const { return pid_ > 0; }
  void set_locked(bool locked);
  // What the unlock prompt answers: "dismiss" (the collection stays locked) or "unlock".
  void set_prompt_answer(const std::string& answer);
  // Locks the collection once this many more secrets have been read.
  void lock_after_reads(int reads);
  // Prompts shown and secrets read so far.
  std::pair<int, int> counts();
  int item_count();
  // An entry of the program's schema, placed whatever the lock.
  void put_entry(const std::string& service, const std::string& user, const std::string& secret);

 private:
  std::string call(const std::string& method, const std::vector<std::string>& args = {});
  TempDir dir_;
  int pid_ = -1;
  std::string address_;
};

}  // namespace quorvane::testsupport
