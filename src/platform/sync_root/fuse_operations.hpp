#pragma once
// The operations table of the sync root's FUSE file system: what answers each kind of
// request of the kernel, from the node table (fuse_nodes.hpp) and the store. Each request
// is answered exactly once.
#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse3/fuse_lowlevel.h>

namespace quorvane::platform::fuse {

fuse_lowlevel_ops make_operations();

}  // namespace quorvane::platform::fuse
