#pragma once
// minisign signatures of update packages, checked with libsodium's Ed25519: the legacy form
// ("Ed", the package signed as it is) and the pre-hashed form ("ED", its BLAKE2b-512
// digest signed), each with the signature of the trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quorvane::shell::updater {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// A public-key file ("untrusted comment: …" and the key line), or the base64 of one, as
// the build setting holds it.
std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text);

// A signature file (four lines), or the base64 of one, as release manifests carry it.
// Error: what is wrong with it.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks the signature of the file's contents and of the trusted comment; error when
// either does not hold or the signature was made with another key. The file is mapped,
// never copied into memory.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 const std::filesystem::path& file);
std::expected<void, std::string> verify_minisign_data(const MinisignKey& key, const MinisignSignature& sig,
                                                      std::string_view data);

// The BLAKE2b-512 digest that the pre-hashed form signs, taken piece by piece as a package
// arrives, so that it is never read again to be checked.
class PackageDigest {
 public:
  PackageDigest();
  ~PackageDigest();
  PackageDigest(const PackageDigest&) = delete;
  PackageDigest& operator=(const PackageDigest&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};
// Checks a pre-hashed signature against a digest taken with PackageDigest.
std::expected<void, std::string> verify_minisign_digest(const MinisignKey& key, const MinisignSignature& sig,
                                                        const std::array<std::uint8_t, 64>& digest);

// What the signed trusted comment says of the package must be what the release says:
// minisign writes tab-separated "name:value" fields ("timestamp:…\tfile:quorvane.zip");
// a `file` field must be the last part of the package URL's path (percent-decoded), a
// `version` field the release's version. A comment that names neither is taken as it is.
std::expected<void, std::string> check_trusted_comment(const MinisignSignature& sig, std::string_view package_url,
                                                       std::string_view version);

}  // namespace quorvane::shell::updater
