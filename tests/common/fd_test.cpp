#include "common/fd.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace fd_test {

using namespace quorvane;

// More than a pipe holds at once: the write goes on after short writes.
TEST(WriteAll, WholeBufferThroughAPipeAndTheErrno) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  common::UniqueFd read_end(ends[0]), write_end(ends[1]);
  const std::string data(1 << 20, 'q');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(common::write_all(write_end.get(), data).has_value());
  ASSERT_TRUE(write_end.close().has_value());
  reader.join();
  EXPECT_EQ(got, data);
  EXPECT_FALSE(write_end);

  auto refused = common::write_all(read_end.get(), "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EBADF);
}

}  // namespace fd_test
