/*
 * Implements the registry over a map from key to named strings, held in process memory. Each
 * registry call, reads included, locks the mutex and asks tick() first, so a refused call leaves
 * the tree as it was. Taking a snapshot is not counted and cannot fail.
 */
#include "support/memory_registry.hpp"

#include <cerrno>

using namespace quorvane;

namespace quorvane::testsupport {

using platform::RegistryError;

std::optional<RegistryError> MemoryRegistry::tick() {
  const std::size_t n = calls_++;
  if (fail_at_ && n >= *fail_at_) return RegistryError{fail_code_};
  return std::nullopt;
}

// Turns a distance from now into a position in the count: after 2 calls, fail_from(1) sets
// fail_at_ to 3, so the third call (number 2) still passes and the fourth fails.
void MemoryRegistry::fail_from(std::size_t n, int code) {
  std::lock_guard l(mu_);
  fail_at_ = calls_ + n;
  fail_code_ = code;
}

platform::RegistryTree MemoryRegistry::snapshot() {
  std::lock_guard l(mu_);
  return tree_;
}

platform::Registry::Status MemoryRegistry::create_key(std::string_view key) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  // The lookup alone inserts an empty key; a key that exists keeps its values.
  tree_[std::string(key)];
  return {};
}

platform::Registry::Status MemoryRegistry::set_string(std::string_view key, std::string_view name,
                                                      std::string_view data) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  // Creates the key if it is missing and overwrites an earlier value.
  tree_[std::string(key)][std::string(name)] = std::string(data);
  return {};
}

std::expected<std::optional<std::string>, RegistryError> MemoryRegistry::get_string(std::string_view key,
                                                                                   std::string_view name) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  auto k = tree_.find(std::string(key));
  // A missing key or name is a successful read of nothing, unlike in delete_value().
  if (k == tree_.end()) return std::nullopt;
  auto v = k->second.find(std::string(name));
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

platform::Registry::Status MemoryRegistry::delete_value(std::string_view key, std::string_view name) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  auto k = tree_.find(std::string(key));
  // The key itself stays, even once its last value is gone.
  if (k == tree_.end() || !k->second.erase(std::string(name))) return std::unexpected(RegistryError{ENOENT});
  return {};
}

platform::Registry::Status MemoryRegistry::delete_tree(std::string_view key) {
  std::lock_guard l(mu_);
  if (auto e = tick()) return std::unexpected(*e);
  // Succeeds even when no key matches.
  std::erase_if(tree_, [&](const auto& kv) { return platform::registry_key_under(kv.first, key); });
  return {};
}

}  // namespace quorvane::testsupport
