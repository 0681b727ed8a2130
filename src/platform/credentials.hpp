#pragma once
// The credential store: one secret text per (service, user name) pair, kept by the
// desktop's secret keeper and never in a plain file. Mail secrets, the portal's
// credentials and preferences and the desktop-sync session all go through this port.
//
// The limits are those of a Windows generic credential, so an entry that fits here also
// fits there: a user name of at most 512 UTF-16 units, a target name ("{user}.{service}")
// of at most 32767 units and a secret of at most 2560 bytes as UTF-16 (1280 units).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace quorvane::platform {

inline constexpr std::size_t kCredentialSecretMaxUnits = 1280;  // 2560 bytes of UTF-16
inline constexpr std::size_t kCredentialUserMaxUnits = 512;
inline constexpr std::size_t kCredentialTargetMaxUnits = 32767;
// The text of a locked keyring; nothing is known then of what it holds.
inline constexpr std::string_view kKeyringLocked = "the keyring is locked";

struct CredentialError {
  enum class Kind : std::uint8_t {
    TooLong,          // a name or the secret exceeds the store's limit; nothing was written
    Invalid,          // a name the store cannot address (empty, not UTF-8)
    BadEncoding,      // the stored secret is not valid text
    NoStorageAccess,  // the store cannot be reached (no session bus, no Secret Service)
    PlatformFailure,  // the store refused or failed the operation
    Locked,           // the entry may exist, but its keyring stayed locked when asked to open
  };
  Kind kind;
  std::string detail;
  // The display text that callers put after their own phrase.
  std::string text() const;
};

// The pair that addresses one entry.
struct CredentialKey {
  std::string service;
  std::string user;
  bool operator<(const CredentialKey& o) const {
    return std::tie(service, user) < std::tie(o.service, o.user);
  }
};

class CredentialStore;

// An opened entry. Cheap to hold; the store it came from must outlive it.
class CredentialEntry {
 public:
  // The stored text, or nullopt when the store holds no such entry.
  std::expected<std::optional<std::string>, CredentialError> read() const;
  // Creates the entry or replaces its text. A secret over the limit is refused before
  // anything is written, so an earlier entry stays as it was.
  std::expected<void, CredentialError> write(std::string_view secret) const;
  // True when an entry was removed, false when there was none.
  std::expected<bool, CredentialError> remove() const;
  const CredentialKey& key() const { return key_; }

 private:
  friend class CredentialStore;
  CredentialEntry(CredentialStore* store, CredentialKey key) : store_(store), key_(std::move(key)) {}
  CredentialStore* store_;
  CredentialKey key_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // What the store is, for logs ("the Secret Service").
  virtual std::string_view name() const = 0;
  // Checks the pair against the limits and makes sure the store can be reached.
  std::expected<CredentialEntry, CredentialError> open(std::string_view service, std::string_view user);

 protected:
  friend class CredentialEntry;
  virtual std::expected<void, CredentialError> reach() = 0;
  virtual std::expected<std::optional<std::string>, CredentialError> do_read(const CredentialKey& key) = 0;
  virtual std::expected<void, CredentialError> do_write(const CredentialKey& key, std::string_view secret) = 0;
  virtual std::expected<bool, CredentialError> do_remove(const CredentialKey& key) = 0;
};

// The desktop's Secret Service (GNOME Keyring, KWallet…) through libsecret, items of the
// schema "tech.tessary.quorvane.Credential" with the attributes "service" and "username".
// A locked item is never taken for a missing one: the service is asked to unlock it (its
// prompt), and when it stays locked the operation fails with Locked.
class SecretServiceCredentialStore final : public CredentialStore {
 public:
  std::string_view name() const override { return "the Secret Service"; }

 protected:
  std::expected<void, CredentialError> reach() override;
  std::expected<std::optional<std::string>, CredentialError> do_read(const CredentialKey& key) override;
  std::expected<void, CredentialError> do_write(const CredentialKey& key, std::string_view secret) override;
  std::expected<bool, CredentialError> do_remove(const CredentialKey& key) override;
};

// The store of this process: the Secret Service, or, when the test build of the program is
// told so, the in-memory store (test seam CREDENTIALS = "memory") or a folder of files
// (CREDENTIALS = "dir:<folder>").
CredentialStore& credential_store();
// The store the test build of the program is told to use, or nullptr; defined with the test
// doubles (test_credentials.cpp), whose variant in the shipped program always answers nullptr.
CredentialStore* test_credential_store();

// The length of UTF-8 text in UTF-16 code units; nullopt when it is not valid UTF-8.
std::optional<std::size_t> utf16_units(std::string_view text);

}  // namespace quorvane::platform
