#pragma once
// The registry of the tests: keys in process memory, and failures from the n-th call on.
#include "platform/registry.hpp"

#include <cstddef>
#include <mutex>
#include <optional>

namespace quorvane::testsupport {

class MemoryRegistry final : public platform::Registry {
 public:
  Status create_key(std::string_view key) override;
  Status set_string(std::string_view key, std::string_view name, std::string_view data) override;
  std::expected<std::optional<std::string>, platform::RegistryError> get_string(std::string_view key,
                                                                               std::string_view name) override;
  Status delete_value(std::string_view key, std::string_view name) override;
  Status delete_tree(std::string_view key) override;

  // The n-th call from now (0 = the next one) and every later one fail with code.
  void fail_from(std::size_t n, int code = 5);
  platform::RegistryTree snapshot();

 private:
  std::optional<platform::RegistryError> tick();
  std::mutex mu_;
  platform::RegistryTree tree_;
  std::size_t calls_ = 0;
  std::optional<std::size_t> fail_at_;
  int fail_code_ = 5;
};

}  // namespace quorvane::testsupport
