/*
 * Builds a session's folder paths by joining names and a digest, without touching the disk.
 * Hashing gives each folder a name of 64 hexadecimal digits and keeps the credential itself out of
 * the path.
 */
#include "desktop_sync/provider/locations.hpp"

#include "common/text/hex.hpp"

namespace quorvane::desktop_sync {

std::filesystem::path session_data_dir(const std::filesystem::path& cache_dir, std::string_view credential) {
  return cache_dir / "desktop-sync" / common::sha256_hex(credential);
}

std::filesystem::path session_store_dir(const std::filesystem::path& data_dir, std::string_view credential) {
  return data_dir / "desktop-sync" / "store" / common::sha256_hex(credential);
}

std::filesystem::path session_local_dir(const std::filesystem::path& data_dir, std::string_view credential) {
  return data_dir / "desktop-sync" / "local" / common::sha256_hex(credential);
}

std::string recovery_identity_text(const Session& session) {
  // The credential is no part of this text, so another credential for the same origin, tenant and
  // user leads to the same recovery folder.
  return std::string(apply_origin_rule(session.origin)) + "|" + session.tenant_id.to_string() + "|" +
         session.user_id.to_string();
}

std::filesystem::path recovery_dir_of(const std::filesystem::path& data_dir, const Session& session) {
  return data_dir / "desktop-sync" / "recovery" / common::sha256_hex(recovery_identity_text(session));
}

}  // namespace quorvane::desktop_sync
