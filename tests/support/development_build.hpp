#pragma once
// The build settings of a development build: the released ones, with the development
// origin granted. Tests of the grants of that origin build their context from these.
#include "app/config/context.hpp"

namespace quorvane::testsupport {
inline config::BuildSettings development_build() {
  config::BuildSettings s;
  s.development_origin = true;
  return s;
}
}  // namespace quorvane::testsupport
