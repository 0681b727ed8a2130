#pragma once
// The release manifest the updater fetches, and the versions it compares.
//
//   {"version": "0.7.11", "notes": "…", "pub_date": "2025-03-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/quorvane", "signature": "…"}}}
//
// "url" and "signature" may stand at the top instead of under "platforms", for every
// platform. The signature is the text of the package's minisign signature file, or its base64.
#include "common/json_fwd.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::shell::updater {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};
// A semantic version ("1.2.3", "1.2.3-rc.1+build"), with or without a leading "v".
std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: <0, 0 or >0.
int compare_versions(const Version& a, const Version& b);

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // https only
  std::string signature;  // as the manifest gives it
  std::shared_ptr<common::Json> raw;  // the whole manifest (behind a pointer: the JSON type by name only here)
};

// The release for `target` ("linux-x86_64"); error "invalid release manifest: <why>", or
// "no package for <target> in the release manifest".
std::expected<Release, std::string> parse_release_manifest(std::string_view text, std::string_view target);

// What a release server's answer says of where to go and how much comes: the Location of a
// redirect resolved against the address that answered (an absolute URL; nullopt when it is
// not one), and a Content-Length of digits only (nullopt when absent or anything else).
std::optional<std::string> redirect_target(const std::string& base, const std::string& location);
std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers);

// "linux-" and the machine's architecture as the kernel names it.
std::string current_target();

}  // namespace quorvane::shell::updater
