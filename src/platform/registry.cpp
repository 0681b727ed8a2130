/*
 * Keeps a tree of keys and named strings in one JSON file. Each operation takes the mutex and has
 * load read the whole file afresh; those that change the tree then write all of it back through
 * save. load and save take no lock themselves, so their caller must hold it, and as the mutex is
 * not recursive, one operation must not call another.
 */
#include "platform/registry.hpp"

#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "common/strict_json.hpp"

#include <cerrno>

namespace quorvane::platform {
using common::Json;

std::string RegistryError::text() const { return common::os_error_text(code); }

bool registry_key_under(std::string_view key, std::string_view root) {
  // The size test keeps the index in range, and the backslash keeps siblings out: under root A\B,
  // A\B\C matches but A\BC does not.
  return key == root || (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '\\');
}

std::expected<RegistryTree, RegistryError> JsonFileRegistry::load() {
  auto text = common::read_file(file_);
  if (!text) {
    // No file yet counts as an empty tree, so the first change can create it. Other read errors
    // stop here, before a save could replace content that was not read.
    if (text.error() == ENOENT) return RegistryTree{};
    return std::unexpected(RegistryError{text.error()});
  }
  // As the library reads it, a repeated key keeps the later value.
  auto parsed = common::parse_json(*text, {.allow_duplicate_keys = true});
  if (!parsed || !parsed->is_object()) return std::unexpected(RegistryError{EINVAL});
  Json& j = *parsed;
  RegistryTree tree;
  for (auto& [key, values] : j.items()) {
    if (!values.is_object()) return std::unexpected(RegistryError{EINVAL});
    for (auto& [name, data] : values.items()) {
      if (!data.is_string()) return std::unexpected(RegistryError{EINVAL});
      tree[key][name] = data.get<std::string>();
    }
  }
  return tree;
}

Registry::Status JsonFileRegistry::save(const RegistryTree& tree) {
  Json j = Json::object();
  for (auto& [key, values] : tree) {
    Json v = Json::object();
    for (auto& [name, data] : values) v[name] = data;
    j[key] = v;
  }
  if (auto r = common::write_file_atomic(file_, j.dump(2)); !r) return std::unexpected(RegistryError{r.error()});
  return {};
}

Registry::Status JsonFileRegistry::create_key(std::string_view key) {
  std::lock_guard l(mu_);
  auto tree = load();
  if (!tree) return std::unexpected(tree.error());
  if (tree->contains(std::string(key))) return {};
  (*tree)[std::string(key)];
  return save(*tree);
}

// Indexing the maps adds a missing key or name, so create_key need not come first; existing data
// is replaced.
Registry::Status JsonFileRegistry::set_string(std::string_view key, std::string_view name, std::string_view data) {
  std::lock_guard l(mu_);
  auto tree = load();
  if (!tree) return std::unexpected(tree.error());
  (*tree)[std::string(key)][std::string(name)] = std::string(data);
  return save(*tree);
}

std::expected<std::optional<std::string>, RegistryError> JsonFileRegistry::get_string(std::string_view key,
                                                                                     std::string_view name) {
  std::lock_guard l(mu_);
  auto tree = load();
  if (!tree) return std::unexpected(tree.error());
  auto k = tree->find(std::string(key));
  // A missing key or name is an empty result; errors are left for a failed load.
  if (k == tree->end()) return std::nullopt;
  auto v = k->second.find(std::string(name));
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

Registry::Status JsonFileRegistry::delete_value(std::string_view key, std::string_view name) {
  std::lock_guard l(mu_);
  auto tree = load();
  if (!tree) return std::unexpected(tree.error());
  auto k = tree->find(std::string(key));
  if (k == tree->end() || !k->second.erase(std::string(name))) return std::unexpected(RegistryError{ENOENT});
  return save(*tree);
}

Registry::Status JsonFileRegistry::delete_tree(std::string_view key) {
  std::lock_guard l(mu_);
  auto tree = load();
  if (!tree) return std::unexpected(tree.error());
  // Tests every key, since sorting does not keep a subtree together: "A B" falls between "A" and
  // "A\C". Unlike delete_value, finding nothing is no error.
  std::erase_if(*tree, [&](const auto& kv) { return registry_key_under(kv.first, key); });
  return save(*tree);
}

}  // namespace quorvane::platform
