#pragma once
#include "build_settings.hpp"
#include "shell/loop/context.hpp"

#include <expected>
#include <string>

namespace quorvane::config {

// The values the program is built for (CMake cache settings of the same names).
struct BuildSettings {
  std::string frontend_url = QUORVANE_FRONTEND_URL;          // hosted front-end origin, path "/"
  std::string dev_url = QUORVANE_DEV_URL;                    // development origin, port 3001, path "/"
  // Whether pages of the development origin are granted and may be shown: a development
  // build only, never the released program.
  bool development_origin = QUORVANE_DEVELOPMENT_ORIGIN != 0;
  std::string updater_endpoint = QUORVANE_UPDATER_ENDPOINT;  // release manifest
  std::string updater_pubkey = QUORVANE_UPDATER_PUBKEY;      // base64 of a minisign public-key file
  std::string case_law_host = QUORVANE_CASE_LAW_HOST;        // the opener's extra URL scope
  std::string version = "0.7.10";
};

// The application context for the given settings, or the parse error of a built-in text.
std::expected<shell::AppContext, std::string> build_context(const BuildSettings& settings);

// The built-in application context. Throws only when a built-in text does not parse,
// which ends the context thread and start-up. The test build may point it at a stand-in
// front end and grant the development origin (test seams FRONTEND_URL, DEVELOPMENT_ORIGIN).
shell::AppContext build_generated_context();
// The same for the given settings.
shell::AppContext build_generated_context(const BuildSettings& settings);

// The updater's public key: base64 of "untrusted comment: ..." and a key line that decodes
// to "Ed", an 8-byte key id and a 32-byte Ed25519 key. Error when it has another form.
std::expected<void, std::string> check_minisign_public_key(const std::string& base64_text);

}  // namespace quorvane::config
