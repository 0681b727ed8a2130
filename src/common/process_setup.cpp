#include "common/process_setup.hpp"

#include <malloc.h>
#include <sys/resource.h>

namespace quorvane::common {

void prepare_process() {
  if (struct rlimit files {}; ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &files);
  }
  // Setting it also fixes it: glibc no longer moves it.
  (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

}  // namespace quorvane::common
