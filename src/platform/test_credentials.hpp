#pragma once
// The credential stores of the test builds: entries in process memory, or one file per entry
// in a folder of the test's own. Their code is built only into the test build of the program
// and the test programs (test_credentials.cpp, built twice); the shipped program has none.
#include "platform/credentials.hpp"

namespace quorvane::platform {

// Keeps entries in process memory only; what tests and the test build of the program use.
// Each operation can be made to fail, to exercise the callers' failure paths.
class MemoryCredentialStore final : public CredentialStore {
 public:
  std::string_view name() const override { return "the in-memory credential store"; }
  struct Faults {
    // The detail of the failure each operation reports; nullopt: it works.
    std::optional<std::string> open{}, read{}, write{}, remove{};
  };
  void set_faults(Faults faults);
  // Places raw text in an entry, bypassing the limits (for stored-text tests).
  void put_raw(const CredentialKey& key, std::string secret);
  std::optional<std::string> peek(const CredentialKey& key) const;
  std::size_t size() const;

 protected:
  std::expected<void, CredentialError> reach() override;
  std::expected<std::optional<std::string>, CredentialError> do_read(const CredentialKey& key) override;
  std::expected<void, CredentialError> do_write(const CredentialKey& key, std::string_view secret) override;
  std::expected<bool, CredentialError> do_remove(const CredentialKey& key) override;

 private:
  mutable std::mutex mu_;
  Faults faults_;                                 // guarded by mu_
  std::map<CredentialKey, std::string> entries_;  // guarded by mu_
};

// One file per entry in a folder of the test's own, so that what one run of the test build
// stores the next run reads back (a restart). Only the test build reaches it (test seam
// CREDENTIALS = "dir:<folder>"); the shipped program never writes a secret to a file.
class FolderCredentialStore final : public CredentialStore {
 public:
  explicit FolderCredentialStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::string_view name() const override { return "the test build's credential folder"; }
  // The file that holds an entry's text.
  std::filesystem::path file_of(const CredentialKey& key) const;

 protected:
  std::expected<void, CredentialError> reach() override;
  std::expected<std::optional<std::string>, CredentialError> do_read(const CredentialKey& key) override;
  std::expected<void, CredentialError> do_write(const CredentialKey& key, std::string_view secret) override;
  std::expected<bool, CredentialError> do_remove(const CredentialKey& key) override;

 private:
  std::filesystem::path folder_;
};

}  // namespace quorvane::platform
