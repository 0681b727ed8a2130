#pragma once
// Expands the declarative access-control source into the tables of the authority.
#include "app/config/acl_source.hpp"
#include "shell/access/acl.hpp"

#include <expected>
#include <string>

namespace quorvane::config {

// The permission manifests of the source, each complete. Error when a name repeats or a
// set names something that does not exist.
std::expected<shell::acl::AclManifests, std::string> build_manifests(const AclSource& source);

struct GrantOrigins {
  std::string frontend;     // the hosted front-end origin without a trailing "/"
  std::string development;  // the development origin without a trailing "/"; empty: not granted
};

// Manifests, granted and denied commands, command and global scopes. Every window and URL
// pattern is compiled here; one that does not compile fails the whole build.
std::expected<shell::acl::Authority::Tables, std::string> build_acl_tables(const AclSource& source,
                                                                            const GrantOrigins& origins);

}  // namespace quorvane::config
