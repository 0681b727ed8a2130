// The check of a path's text against a scope's fixed folders, done before any walk, over
// any text: it admits every text whose walk, read as text, steps only on the way down to one
// of them or inside one and ends at or below one, and no other. A path it refuses could not be
// in the scope whatever its walk found, and none of its steps leaves the scopes' folders.
#include "shell/access/acl.hpp"
#include "shell/loop/paths.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

using namespace quorvane;

namespace {
// On the way to /srv/a or /srv/b, or inside one of them.
bool on_the_way(const std::vector<std::string>& at) {
  if (at.size() < 2) return at.empty() || at[0] == "srv";
  return at[0] == "srv" && (at[1] == "a" || at[1] == "b");
}

// The components the walk ends at; empty with `left` set when a step leaves the way.
std::vector<std::string> read_as_text(std::string_view text, bool& left) {
  std::vector<std::string> out;
  left = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    const std::size_t j = std::min(text.find('/', i), text.size());
    const std::string c(text.substr(i, j - i));
    if (c == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!c.empty() && c != ".") {
      out.push_back(c);
      if (!on_the_way(out)) left = true;
    }
    i = j + 1;
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  shell::acl::GrantedScope scope;
  scope.allow.push_back({{"path", "/srv/a/*"}});
  scope.allow.push_back({{"path", "/srv/b/**/*.pdf"}});
  static const shell::PathResolver resolver{"tech.tessary.quorvane"};
  auto within = shell::acl::may_lie_within(scope, resolver, text);
  if (!within) std::abort();  // no variable: nothing is walked, nothing can fail
  bool left = false;
  const auto comps = read_as_text(text, left);
  const bool expected = !left && comps.size() >= 2 && comps[0] == "srv" && (comps[1] == "a" || comps[1] == "b");
  if (*within != expected) std::abort();
  return 0;
}
