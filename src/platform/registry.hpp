#pragma once
// Stand-in for the current user's registry tree (HKEY_CURRENT_USER). Keys are paths with
// backslashes; values are strings; the empty name is the key's default value.
// The backend: a JSON file in the application config folder (the tests' in-memory one, with
// failures on request, is tests/support/memory_registry.hpp).
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::platform {

struct RegistryError {
  int code = 0;  // errno-like
  std::string text() const;
};

class Registry {
 public:
  virtual ~Registry() = default;
  using Status = std::expected<void, RegistryError>;
  virtual Status create_key(std::string_view key) = 0;
  virtual Status set_string(std::string_view key, std::string_view name, std::string_view data) = 0;
  virtual std::expected<std::optional<std::string>, RegistryError> get_string(std::string_view key,
                                                                             std::string_view name) = 0;
  virtual Status delete_value(std::string_view key, std::string_view name) = 0;
  virtual Status delete_tree(std::string_view key) = 0;
};

// key -> (value name -> data)
using RegistryTree = std::map<std::string, std::map<std::string, std::string>>;

class JsonFileRegistry final : public Registry {
 public:
  explicit JsonFileRegistry(std::filesystem::path file) : file_(std::move(file)) {}
  Status create_key(std::string_view key) override;
  Status set_string(std::string_view key, std::string_view name, std::string_view data) override;
  std::expected<std::optional<std::string>, RegistryError> get_string(std::string_view key,
                                                                     std::string_view name) override;
  Status delete_value(std::string_view key, std::string_view name) override;
  Status delete_tree(std::string_view key) override;

 private:
  std::expected<RegistryTree, RegistryError> load();
  Status save(const RegistryTree& tree);
  std::filesystem::path file_;  // set at construction, then read-only
  std::mutex mu_;               // one load-change-save of the file at a time
};

// Whether key is root itself or a key below it.
bool registry_key_under(std::string_view key, std::string_view root);

}  // namespace quorvane::platform
