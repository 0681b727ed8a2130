// A server that trickles its reply ends like a silent one: with the time-out error, not
// never. The window is made short here through the options the transport takes.
#include "email/imap/session.hpp"
#include "support/silent_peer.hpp"
#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace imap_slow_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;
using namespace testsupport;

TEST(ImapSlowServer, ATricklingReplyEndsWithTheSilentServersTimeOut) {
  (void)trusted_test_ca();
  struct Case {
    const char* name;
    std::size_t bytes_per_sec;
  };
  const ImapOptions options{.connect_timeout_ms = 30'000, .io_timeout_ms = 3'000, .slow_window_ms = 3'000,
                            .min_bytes_per_sec = 1024};
  for (const Case& c : {Case{"silent after the first bytes", 0}, Case{"200 bytes a second", 200}}) {
    SCOPED_TRACE(c.name);
    TricklePeer peer("* OK ", c.bytes_per_sec);  // a greeting whose line never ends
    auto connecting = std::async(std::launch::async, [&] { return imap_connect(peer.host(), "u", "p", options); });
    // Generous: the trickle alone would keep the call going for ever.
    ASSERT_EQ(connecting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto session = connecting.get();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "IMAP login failed: io: timed out waiting for the mail server");
    if (c.bytes_per_sec) {
      EXPECT_GT(peer.trickled(), 0u) << "the server did keep sending";
    }
  }
}

TEST(ImapSlowServer, TheDefaultsEndATrickleAfterAMinuteBelowOneKibPerSecond) {
  const ImapOptions defaults;
  EXPECT_EQ(defaults.slow_window_ms, 60'000);
  EXPECT_EQ(defaults.min_bytes_per_sec, 1024);
  EXPECT_EQ(defaults.io_timeout_ms, 120'000);
}

}  // namespace

}  // namespace imap_slow_test
