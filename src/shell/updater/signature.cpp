/*
 * Turns minisign public keys and signatures from text into fixed-size fields and checks them
 * against an update package, whether it is in memory, mapped from disk or already reduced to a
 * digest. The parsers settle every length, so the later steps work on arrays of known size. The
 * verify functions start libsodium, compare key ids and end in check_rest, which tests the package
 * signature first and the trusted comment's signature second. check_trusted_comment does no
 * cryptography, so what it reads means something only after a verify function has accepted the
 * same signature.
 */
#include "shell/updater/signature.hpp"

#include "common/atomic_file.hpp"
#include "common/text/base64.hpp"
#include "common/os_error.hpp"
#include "common/http/url.hpp"
#include "shell/updater/manifest.hpp"
#include "shell/updater/package.hpp"

#include <curl/curl.h>

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorvane::shell::updater {
namespace {
// Counted in bytes on the text as given, so for a base64 input the limit applies to the encoded
// form, before any decoding is done.
constexpr std::size_t kMaxSignatureText = 8192;

// sodium_init gives 0 on the first start, 1 when the library already runs and -1 on failure, hence
// the test for >= 0. The static keeps the first answer, so a failed start is not tried again in
// this process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The views point into the given text, which must outlive them. Blank lines at the end are dropped
// and blank lines in between still count: "a\r\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this exit nl + 1 would wrap from npos to 0, remove_prefix would take nothing away
    // and the loop would not end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The file itself, or the file once its base64 is undone.
std::expected<std::string, std::string> file_text(std::string_view text, const char* what) {
  if (text.size() > kMaxSignatureText) return std::unexpected(std::string(what) + " is too long");
  if (text.starts_with("untrusted comment:")) return std::string(text);
  std::string compact;
  // Base64 may arrive wrapped over several lines, so line breaks go first; other characters are
  // left for the decoder to judge.
  for (char c : text)
    if (c != '\n' && c != '\r') compact += c;
  auto decoded = common::base64_decode(compact);
  // The decoded text must be a whole file with its comment line. A bare key line is valid base64
  // too, but it is refused here.
  if (!decoded || !decoded->starts_with("untrusted comment:"))
    return std::unexpected(std::string(what) + " is neither a minisign file nor its base64");
  return *decoded;
}

// Reads exactly N bytes whatever the size of the view, so callers must have checked the decoded
// length before they cut their pieces.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}
}  // namespace

std::expected<MinisignKey, std::string> parse_minisign_key(std::string_view text) {
  auto file = file_text(text, "the public key");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 2) return std::unexpected(std::string("the public key does not have two lines"));
  auto raw = common::base64_decode(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. A key carries "Ed" even
  // when its signatures use the pre-hashed "ED".
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return std::unexpected(std::string("the public key line is not an Ed25519 key"));
  MinisignKey key;
  copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(key.public_key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto file = file_text(text, "the signature");
  if (!file) return std::unexpected(file.error());
  auto lines = lines_of(*file);
  if (lines.size() != 4) return std::unexpected(std::string("the signature does not have four lines"));
  auto raw = common::base64_decode(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!raw || raw->size() != 74) return std::unexpected(std::string("the signature line is not a minisign signature"));
  MinisignSignature sig;
  // Only the case of the second letter tells the two forms apart, and it decides later whether the
  // package or its digest is checked.
  if (raw->starts_with("ED")) sig.prehashed = true;
  else if (!raw->starts_with("Ed")) return std::unexpected(std::string("the signature uses an unknown algorithm"));
  copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (!lines[2].starts_with(kTrusted)) return std::unexpected(std::string("the signature has no trusted comment"));
  // Kept byte for byte, because the global signature covers exactly this text without its prefix.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = common::base64_decode(lines[3]);
  // The last line is a bare signature: 64 bytes with no algorithm or key id before them.
  if (!global || global->size() != 64) return std::unexpected(std::string("the trusted comment's signature is not a signature"));
  copy_to(sig.global_signature, *global);
  return sig;
}

namespace {
// The message is the package itself for the legacy form and its 64-byte digest for the pre-hashed
// one; the caller picks.
std::expected<void, std::string> check_rest(const MinisignKey& key, const MinisignSignature& sig,
                                            const unsigned char* message, std::size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), message, len, key.public_key.data()) != 0)
    return std::unexpected(std::string("the signature does not match the package"));
  // The second signature covers the 64 signature bytes followed by the comment, 84 bytes for a
  // comment of 20. That ties the comment to this one package signature, so it cannot be moved to
  // another.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0)
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  return {};
}

// The id is only a label beside the signature. Comparing it gives a clearer error early; the
// Ed25519 check is what proves the key.
std::expected<void, std::string> same_key(const MinisignKey& key, const MinisignSignature& sig) {
  if (sig.key_id != key.key_id) return std::unexpected(std::string("the signature was made with another key"));
  return {};
}
}  // namespace

std::expected<void, std::string> verify_minisign_data(const MinisignKey& key, const MinisignSignature& sig,
                                                      std::string_view data) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  if (auto k = same_key(key, sig); !k) return k;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed) return check_rest(key, sig, bytes, data.size());
  // The maximum is 64 bytes, which makes this BLAKE2b-512. BLAKE2b mixes the output length into
  // the hash, so a shorter digest would be a different value, not a prefix of this one.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, bytes, data.size(), nullptr, 0);
  return check_rest(key, sig, digest, sizeof digest);
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                                                 const std::filesystem::path& file) {
  MappedFile map;
  if (auto m = map.open(file); !m) return std::unexpected("cannot read the package: " + common::os_error_text(m.error()));
  // map.bytes() views the mapping, so map has to stay alive until the check has returned.
  return verify_minisign_data(key, sig, map.bytes());
}

struct PackageDigest::State {
  crypto_generichash_state hash;
};

// A constructor has no way to return a failed start, so the result is dropped here and
// verify_minisign_digest asks again. No key and the maximum length must match the one-shot hash in
// verify_minisign_data, or the two paths would give different digests.
PackageDigest::PackageDigest() : state_(std::make_unique<State>()) {
  (void)sodium_ready();
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}
// Defined here because unique_ptr needs the complete State to delete it.
PackageDigest::~PackageDigest() = default;

// The pieces must come in package order, but their sizes do not matter: "ab" then "c" hashes like
// "abc".
void PackageDigest::update(std::string_view bytes) {
  crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Closes the hash state, so call it once, after the last update.
std::array<std::uint8_t, 64> PackageDigest::finish() {
  std::array<std::uint8_t, 64> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return digest;
}

std::expected<void, std::string> verify_minisign_digest(const MinisignKey& key, const MinisignSignature& sig,
                                                        const std::array<std::uint8_t, 64>& digest) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library cannot start"));
  if (auto k = same_key(key, sig); !k) return k;
  // The legacy form needs the package bytes themselves, which a digest cannot give back.
  if (!sig.prehashed) return std::unexpected(std::string("the signature signs the package itself, not its digest"));
  return check_rest(key, sig, digest.data(), digest.size());
}

namespace {
// The last part of the URL's path, percent-decoded; empty when there is none.
std::string url_file_name(std::string_view url) {
  auto parsed = common::parse_url(url);
  if (!parsed) return {};
  const std::string& path = parsed->path;
  // The path is split before decoding, so an encoded slash stays inside the name.
  // "/a/My%20App.zip" gives "My App.zip", a path ending in a slash gives "", and with no slash
  // npos + 1 is 0, which takes the whole path.
  const std::string last = path.substr(path.rfind('/') + 1);
  int length = 0;
  char* decoded = curl_easy_unescape(nullptr, last.c_str(), static_cast<int>(last.size()), &length);
  if (!decoded) return {};
  // The explicit length keeps any zero byte that came from %00, where a C string would stop short.
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}
}  // namespace

std::expected<void, std::string> check_trusted_comment(const MinisignSignature& sig, std::string_view package_url,
                                                       std::string_view version) {
  std::string_view rest = sig.trusted_comment;
  // Takes one tab-separated field per round. Fields with other names are skipped, and a repeated
  // file or version field must match each time.
  while (!rest.empty()) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    rest = tab == std::string_view::npos ? std::string_view{} : rest.substr(tab + 1);
    if (field.starts_with("file:")) {
      const std::string_view signed_name = field.substr(5);
      const std::string served = url_file_name(package_url);
      if (signed_name != served)
        return std::unexpected("it was signed for the file " + std::string(signed_name) + ", not " + served);
    } else if (field.starts_with("version:")) {
      const std::string_view signed_version = field.substr(8);
      auto a = parse_version(signed_version), b = parse_version(version);
      // Versions are compared as parsed values, not as text, and one that does not parse on either
      // side counts as a mismatch.
      if (!a || !b || compare_versions(*a, *b) != 0)
        return std::unexpected("it was signed for version " + std::string(signed_version) + ", not " + std::string(version));
    }
  }
  return {};
}

}  // namespace quorvane::shell::updater
