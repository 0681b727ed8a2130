// The page channel of the real window, without a display: what a posted message must
// carry to be a call, the scripts that answer the page, and the loop on a foreign driver.
#include "shell/bridge/webkit.hpp"
#include "shell/loop/event_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace webkit_channel_test {

using namespace quorvane;

namespace {
using common::Json;
using shell::parse_page_message;

// The cases below need this key's last digit to differ from "0": the near-miss built from its
// first 63 characters plus "0" is wrong in that one place only.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Callers list "key" first, because parse_page_message drops a message whose key stands further
// on.
std::string message(Json fields) { return fields.dump(); }

TEST(PageChannel, MessagesWithoutThisLaunchsKeyAreNotCalls) {
  // The first four carry no key or a wrong one; the next four carry the right key, so only the id
  // can get them dropped. Page numbers are doubles, exact for whole numbers up to 2^53, and 1 <<
  // 60 lies beyond that.
  const std::vector<std::string> dropped = {
      message({{"id", 1}, {"cmd", "email_sync"}, {"body", Json::object()}}),                      // no key
      message({{"key", std::string(kKey).substr(1)}, {"id", 1}, {"cmd", "email_sync"}}),         // shorter
      message({{"key", std::string(kKey, 63) + "0"}, {"id", 1}, {"cmd", "email_sync"}}),        // last digit
      message({{"key", 12}, {"id", 1}, {"cmd", "email_sync"}}),                                   // not text
      message({{"key", kKey}, {"cmd", "email_sync"}}),                                            // no id
      message({{"key", kKey}, {"id", -3}, {"cmd", "email_sync"}}),                                // negative id
      message({{"key", kKey}, {"id", 1.5}, {"cmd", "email_sync"}}),                               // fraction
      message({{"key", kKey}, {"id", std::uint64_t{1} << 60}, {"cmd", "email_sync"}}),            // past 2^53
      "not json",
      "[1,2]",
  };
  for (const auto& m : dropped) EXPECT_FALSE(parse_page_message(m, kKey)) << m;
  // No key configured: nothing is ever a call.
  EXPECT_FALSE(parse_page_message(message({{"key", ""}, {"id", 1}, {"cmd", "x"}}), ""));
}

TEST(PageChannel, ReadsCommandBodyAndRawBytes) {
  auto call = parse_page_message(
      message({{"key", kKey}, {"id", 7}, {"cmd", "email_list_messages"}, {"body", {{"accountId", "a"}}},
               {"url", "http://127.0.0.1:3001/"}, {"window", "main"}}),
      kKey);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "email_list_messages");
  EXPECT_TRUE(call->refusal.empty());
  EXPECT_EQ(call->body.value(), (Json{{"accountId", "a"}}));

  // "AAH/" holds the 6-bit values 0, 0, 7 and 63, which join into the bytes 00 01 FF: a NUL and a
  // non-ASCII byte must both survive.
  auto bytes = parse_page_message(message({{"key", kKey}, {"id", 8}, {"cmd", "x"}, {"bodyBase64", "AAH/"}}), kKey);
  ASSERT_TRUE(bytes);
  EXPECT_TRUE(bytes->body.is_bytes);
  // The length is given because the first byte is NUL; without it the expected string would be
  // empty.
  EXPECT_EQ(bytes->body.bytes, std::string("\x00\x01\xff", 3));

  // With neither "body" nor "bodyBase64" the body reads as an empty object, not null.
  auto empty = parse_page_message(message({{"key", kKey}, {"id", 9}, {"cmd", "x"}}), kKey);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body.value(), Json::object());
}

TEST(PageChannel, UnusableCallsOfThisLaunchAreAnsweredWithAReason) {
  // Key and id are good here, so the page can be answered: the call comes back with its id and a
  // refusal instead of being dropped.
  auto no_cmd = parse_page_message(message({{"key", kKey}, {"id", 3}, {"cmd", 5}}), kKey);
  ASSERT_TRUE(no_cmd);
  EXPECT_EQ(no_cmd->id, 3u);
  EXPECT_EQ(no_cmd->refusal, "malformed call: \"cmd\" must be a string");
  auto bad_bytes = parse_page_message(message({{"key", kKey}, {"id", 4}, {"cmd", "x"}, {"bodyBase64", "@@"}}), kKey);
  ASSERT_TRUE(bad_bytes);
  EXPECT_EQ(bad_bytes->refusal, "malformed call: \"bodyBase64\" is not base64");
  auto not_text = parse_page_message(message({{"key", kKey}, {"id", 5}, {"cmd", "x"}, {"bodyBase64", 1}}), kKey);
  ASSERT_TRUE(not_text);
  EXPECT_EQ(not_text->refusal, "malformed call: \"bodyBase64\" is not base64");
}

TEST(PageChannel, ScriptsCarryValuesAsPlainAsciiLiterals) {
  // U+2028 and U+2029 end lines in older script engines; "</script>" and quotes stay inert.
  Json value = {{"text", "a\u2028b\u2029c \"q\" </script>"}, {"n", 3}};
  std::string reply = shell::reply_script(12, true, value);
  EXPECT_EQ(reply.find("\u2028"), std::string::npos);
  EXPECT_NE(reply.find("\\u2028"), std::string::npos);
  EXPECT_NE(reply.find(".reply(12,true,"), std::string::npos);
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and pass
  // this check.
  for (unsigned char c : reply) EXPECT_LT(c, 0x80);

  std::string failed = shell::reply_script(1, false, Json("Command x not allowed by ACL"));
  EXPECT_NE(failed.find(".reply(1,false,\"Command x not allowed by ACL\")"), std::string::npos);

  // The name ends in a quote to show that event names are escaped as well as payloads.
  std::string event = shell::event_script("deep-link://new-url\"", Json::array({"quorvane://é"}));
  EXPECT_NE(event.find(".event(\"deep-link://new-url\\\"\",[\"quorvane://\\u00e9\"])"), std::string::npos);

  std::string init = shell::page_init_script(kKey);
  EXPECT_NE(init.find(std::string("\"") + kKey + "\""), std::string::npos);
  EXPECT_EQ(init.find("@KEY@"), std::string::npos);
}

// A driver that runs scheduled work on the loop thread, like GTK's idle sources.
class QueueDriver final : public shell::LoopDriver {
 public:
  void schedule(std::function<void()> work) override {
    std::lock_guard l(mu_);
    work_.push_back(std::move(work));
    cv_.notify_one();
  }
  void run() override {
    for (;;) {
      std::function<void()> w;
      {
        // The lock ends with this block, before w() runs: work may call schedule() itself, which
        // would deadlock on a mutex still held.
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return stop_ || !work_.empty(); });
        // Checked before the queue is used, so work still waiting at stop() is left unrun.
        if (stop_) return;
        w = std::move(work_.front());
        work_.pop_front();
      }
      w();
    }
  }
  void stop() override {
    // Setting the flag under the lock keeps run() from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard l(mu_);
    stop_ = true;
    cv_.notify_one();
  }
 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> work_;
  bool stop_ = false;
};

TEST(LoopDriver, PostedWorkRunsInOrderOnTheLoopThreadAndStopsAtQuit) {
  shell::EventLoop loop;
  loop.set_driver(std::make_unique<QueueDriver>());
  // Needs no lock: posted work touches it on the loop thread, which is this test's own thread
  // inside run().
  std::vector<int> seen;
  std::thread::id loop_thread;
  // Posted before the loop runs: kept and run first.
  loop.post([&] { seen.push_back(0); });
  std::thread poster([&] {
    // i is captured by value, since the work may run after the counter has moved on.
    for (int i = 1; i <= 200; ++i) loop.post([&, i] { seen.push_back(i); });
    loop.post([&] {
      loop_thread = std::this_thread::get_id();
      // Posted from the loop thread itself: runs later, never inside post().
      loop.post([&] { seen.push_back(-1); });
      // Had post() run the work inline, -1 would already be the last entry.
      EXPECT_NE(seen.back(), -1);
    });
    loop.post([&] { loop.quit(7); });
    loop.post([&] { seen.push_back(999); });
  });
  int code = loop.run();
  poster.join();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(loop_thread, std::this_thread::get_id());
  // 0 to 200 make 201 entries. The -1 may add one more, depending on whether it was queued before
  // the quit, so the size is only a lower bound.
  ASSERT_GE(seen.size(), 201u);
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], i);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 999), 0);
  // After quit, posting is dropped.
  loop.post([&] { seen.push_back(1000); });
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1000), 0);
}

}  // namespace

}  // namespace webkit_channel_test
