/*
 * Checks the IMAP client from its pure helpers up to whole fetches: splitting host and port,
 * choosing and merging UIDs, then connecting, listing folders and fetching mail. The helpers run
 * on tables of cases and need no server. Most of the other tests start a Dovecot of their own, so
 * UIDs and folders begin afresh in each of them. In the fetch tests the state returned by one call
 * is passed to the next, and that chain carries the marks and the UIDVALIDITY forward, so the
 * order of the calls matters.
 */
#include "email/imap/session.hpp"
#include "email/imap/fetch.hpp"
#include "support/dovecot.hpp"
#include "support/trusted_ca.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace imap_test {

using namespace quorvane;

using namespace quorvane::email;
using testsupport::Dovecot;
using testsupport::test_message;

namespace {

ImapSession connect(const Dovecot& d) {
  auto s = imap_connect(d.host(), d.user(), d.password());
  if (!s) ADD_FAILURE() << s.error();
  return std::move(*s);
}

// Keeps the order of the fetched list, so comparing the result checks the order of the messages as
// well as which ones came.
std::vector<std::string> subjects(const ImapFolderFetch& f) {
  std::vector<std::string> out;
  for (const auto& m : f.messages) out.push_back(m.parsed.subject);
  return out;
}

const std::time_t kMar10 = 1710072000;  // 2024-03-10 12:00 UTC

}  // namespace

// Text after the last colon counts as a port only if it is a number from 0 to 65535, with an
// optional plus sign. Otherwise the whole input stays the host and the port is 993: "h:65536" is
// one too high and "h:" has no digits. In "a:b:0" only the last colon splits, which leaves "a:b"
// as the host, and 0 is kept as given.
TEST(ImapHostPort, SplitsAtTheLastColonOnlyForAPort) {
  struct Case {
    std::string in, host;
    std::uint16_t port;
  } cases[] = {
      {"imap.example.com", "imap.example.com", 993}, {"imap.example.com:143", "imap.example.com", 143},
      {"h:+993", "h", 993},                          {"h:", "h:", 993},
      {"h:-1", "h:-1", 993},                         {"h:abc", "h:abc", 993},
      {"h:65536", "h:65536", 993},                   {"a:b:0", "a:b", 0},
      {"::1", ":", 1},                           {"h:+", "h:+", 993},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_imap_host_port(c.in), (ImapHostPort{c.host, c.port})) << c.in;
  }
}

TEST(ImapUids, ChoiceTakesWhatTheCacheLacksNewestFirst) {
  // Counts down with both ends included. The lower end must be at least 1: the counter is
  // unsigned, so with 0 it would wrap round and the loop would not end.
  auto desc = [](std::uint32_t from, std::uint32_t to) {
    std::vector<std::uint32_t> v;
    for (std::uint32_t u = from; u >= to; --u) v.push_back(u);
    return v;
  };
  auto asc = [](std::vector<std::uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::uint32_t> server;  // descending
    // Ascending, the opposite order to the server's list.
    std::vector<std::uint32_t> held;
    std::size_t limit;
    std::vector<std::uint32_t> chosen;
  };
  const auto hundred = desc(100, 1);
  std::vector<Case> cases = {
      {"first run: the newest", hundred, {}, 40, desc(100, 61)},
      {"two new above, then older below what is held", desc(102, 1), asc(desc(100, 61)), 40,
       [&] {
         // UIDs 102 and 101 are missing at the top and use 2 of the 40 places; the other 38 go to
         // the older gap below 61, which gives 60 down to 23.
         auto v = std::vector<std::uint32_t>{102, 101};
         auto older = desc(60, 23);
         v.insert(v.end(), older.begin(), older.end());
         return v;
       }()},
      {"limit 1: only the newest missing", desc(102, 1), asc(desc(100, 61)), 1, {102}},
      // 41 new into a complete folder of 120: the one left over by the first run is taken
      // by the next, though it lies below the newest UID fetched.
      {"the one a full run left behind", desc(161, 1), asc([&] {
         // Held are 1 to 120 and 122 to 161, so 121 is the single gap. A choice that looked only
         // above the highest or below the lowest held UID would miss it.
         auto v = desc(120, 1);
         auto later = desc(161, 122);
         v.insert(v.end(), later.begin(), later.end());
         return v;
       }()),
       40, {121}},
      {"UIDs between held ones (moved in) are found", {50, 40, 30, 20, 10}, {10, 30, 50}, 40, {40, 20}},
      {"nothing missing", desc(5, 1), asc(desc(5, 1)), 40, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(select_imap_uids(c.server, c.held, c.limit), c.chosen) << c.name;
}

TEST(ImapUids, RangesOfAUidSetAreOrderedAndMerged) {
  using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // The pair 10, 9 is put the right way round, and 1-3 joins 4-5 because 3 and 4 are neighbours. 7
  // stays alone, since 6 and 8 are in no range.
  EXPECT_EQ(imap_uid_ranges({{7, 7}, {1, 3}, {4, 5}, {10, 9}}), (Ranges{{1, 5}, {7, 7}, {9, 10}}));
  // A 0 stands for "*" here, so the first range runs from 5 to the top and takes in 8-9.
  EXPECT_EQ(imap_uid_ranges({{5, 0}, {8, 9}}), (Ranges{{5, UINT32_MAX}})) << "\"*\" is the highest UID";
  EXPECT_EQ(imap_uid_ranges({}), Ranges{});
  // The limit applies to the ranges as they are given: these are all 1-1 and would merge into one,
  // yet one more than the limit is refused.
  EXPECT_FALSE(imap_uid_ranges(Ranges(kMostUidRanges + 1, {1, 1})));
  // UIDs 3, 4 and 9 are the ones that left. The loop probes both ends of the range 3-4 and the
  // UIDs beside it, so a bound that is off by one shows up.
  const FolderPresence gone{"INBOX", 7, {}, true, {{3, 4}, {9, 9}}};
  for (auto [uid, held] : {std::pair{2u, true}, {3u, false}, {4u, false}, {5u, true}, {9u, false}, {10u, true}})
    EXPECT_EQ(imap_folder_holds(gone, ImapMessageId{"INBOX", 7, uid}), held) << uid;
  EXPECT_TRUE(imap_folder_holds(gone, ImapMessageId{"INBOX", 6, 3})) << "another UIDVALIDITY is not judged";
}

TEST(ImapConnect, LogsInAndReportsAWrongPasswordWithTheServersText) {
  Dovecot d;
  auto ok = imap_connect(d.host(), d.user(), d.password());
  ASSERT_TRUE(ok) << ok.error() << d.log();
  imap_logout(*ok);

  auto bad = imap_connect(d.host(), d.user(), "wrong");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("IMAP login failed: no response: ")) << bad.error();
  EXPECT_NE(bad.error().find("Authentication failed"), std::string::npos) << bad.error();

  // A quoted IMAP string cannot hold a line feed, so the password has to fail validation. The
  // expected error names the character and quotes no server reply.
  auto lf = imap_connect(d.host(), d.user(), "pass\nword");
  ASSERT_FALSE(lf);
  EXPECT_EQ(lf.error(), "IMAP login failed: validate: invalid character in input: '\n'");
}

TEST(ImapConnect, UntrustedOrMisnamedCertificateFailsBeforeLogin) {
  testsupport::trusted_test_ca();
  const auto& ca = testsupport::trusted_test_ca();
  testsupport::TempDir other;
  testsupport::TestCa stranger(other.path() / "ca");
  struct Case {
    const char* what;
    testsupport::ServerCert cert;
  } cases[] = {
      {"self-signed", stranger.self_signed("imap")},
      {"another CA", stranger.issue("imap", {"localhost"}, {"127.0.0.1"})},
      {"another name", ca.issue("imap-other", {"mail.other.test"}, {"10.9.9.9"})},
  };
  for (const auto& c : cases) {
    Dovecot d(Dovecot::Options{.cert = c.cert});
    auto r = imap_connect(d.host(), d.user(), d.password());
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with("invalid peer certificate: ")) << c.what << ": " << r.error();
    // Dovecot logs this text when a user signs in, so its absence shows from the server's side
    // that the connection ended before a login.
    EXPECT_EQ(d.log().find("Login: user="), std::string::npos) << c.what;
  }
}

TEST(ImapConnect, AStalledServerTimesOut) {
  // No port is set, so bind picks a free one and getsockname reads it back. Nothing calls accept,
  // but the kernel completes the TCP handshake for a listening socket: the client gets its
  // connection and then hears nothing.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto start = std::chrono::steady_clock::now();
  auto r = imap_connect(host, "u", "p", ImapOptions{.connect_timeout_ms = 500, .io_timeout_ms = 300});
  auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "io: timed out waiting for the mail server");
  // Well above the 500 ms and 300 ms given, and far below the default I/O time-out of two minutes,
  // so options that were ignored would fail here.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ImapList, SkipsNoselectAndUnchecksJunkAndTrash) {
  Dovecot d;
  d.create_mailbox("Archive");
  d.create_mailbox("Parent/Child");
  d.create_mailbox("Lixo");
  auto folders = imap_list_mailbox_folders(d.host(), d.user(), d.password());
  ASSERT_TRUE(folders) << folders.error();
  std::map<std::string, bool> seen;
  for (const auto& f : *folders) {
    EXPECT_EQ(f.id, f.name);
    seen[f.id] = f.checked;
  }
  // The absent parent is looked up with count; the folders below use at, which throws if one is
  // not listed, so each of those lines also proves that the folder was returned.
  EXPECT_EQ(seen.count("Parent"), 0u) << "a \\Noselect parent is left out";
  EXPECT_TRUE(seen.at("INBOX"));
  EXPECT_TRUE(seen.at("Archive"));
  EXPECT_TRUE(seen.at("Parent/Child"));
  EXPECT_FALSE(seen.at("Junk"));
  EXPECT_FALSE(seen.at("Trash"));
  // "Lixo" is Portuguese for trash. It was created just like Archive, so its name is what leaves
  // it unchecked.
  EXPECT_FALSE(seen.at("Lixo"));
}

TEST(ImapFetch, BatchesMoveTheMarksNewFirstThenOlderAndLeaveSeenAlone) {
  Dovecot d;
  for (int i = 1; i <= 5; ++i) d.append("INBOX", test_message("m" + std::to_string(i)), kMar10 + i);
  auto s = connect(d);
  // The cache: every UID fetched so far.
  std::vector<std::uint32_t> cached;
  auto keep = [&](const ImapFolderFetch& f) {
    for (const auto& m : f.messages)
      cached.push_back(static_cast<std::uint32_t>(std::stoul(m.provider_message_id.substr(m.provider_message_id.rfind('=') + 1))));
    // The ids were added in the order they were fetched, newer batches first, while the held UIDs
    // are handed over ascending.
    std::sort(cached.begin(), cached.end());
  };
  // Captures the list by reference, so each fetch sees what keep added after the one before.
  HeldUids held = [&](std::int64_t) -> std::expected<std::vector<std::uint32_t>, std::string> { return cached; };

  auto f1 = imap_fetch_folder(s, "INBOX", std::nullopt, std::nullopt, 2, held);
  ASSERT_TRUE(f1) << f1.error();
  // With a limit of 2 out of UIDs 1 to 5, the choice is 5 and 4. The high mark becomes 5 and the
  // backfill mark 4, the lowest UID taken.
  EXPECT_EQ(subjects(*f1), (std::vector<std::string>{"m4", "m5"}));
  EXPECT_EQ(f1->state.highest_uid, 5);
  EXPECT_EQ(f1->state.backfill_uid, 4);
  EXPECT_EQ(f1->state.uid_validity, d.uid_validity("INBOX"));
  EXPECT_EQ(f1->messages[0].folder, "INBOX");
  EXPECT_EQ(f1->messages[1].raw, test_message("m5"));
  keep(*f1);

  d.append("INBOX", test_message("m6"), kMar10 + 6);
  d.append("INBOX", test_message("m7"), kMar10 + 7);
  // The new UIDs 7 and 6 come first and the third place goes to 3, the newest of the older ones,
  // so the backfill mark moves from 4 to 3.
  auto f2 = imap_fetch_folder(s, "INBOX", f1->state, std::nullopt, 3, held);
  ASSERT_TRUE(f2) << f2.error();
  // The list keeps the server's order (Dovecot answers in UID order).
  EXPECT_EQ(subjects(*f2), (std::vector<std::string>{"m3", "m6", "m7"}));
  EXPECT_EQ(f2->state.highest_uid, 7);
  EXPECT_EQ(f2->state.backfill_uid, 3);
  keep(*f2);

  // The last two: nothing is missing after them, so the folder is complete at once.
  auto f3 = imap_fetch_folder(s, "INBOX", f2->state, std::nullopt, 40, held);
  ASSERT_TRUE(f3) << f3.error();
  EXPECT_EQ(subjects(*f3), (std::vector<std::string>{"m1", "m2"}));
  // 0 marks a folder with nothing older left to fetch. The empty fetch that follows must keep both
  // marks as they are.
  EXPECT_EQ(f3->state.backfill_uid, 0);
  keep(*f3);

  auto f4 = imap_fetch_folder(s, "INBOX", f3->state, std::nullopt, 40, held);
  ASSERT_TRUE(f4) << f4.error();
  EXPECT_TRUE(f4->messages.empty());
  EXPECT_EQ(f4->state.backfill_uid, 0);
  EXPECT_EQ(f4->state.highest_uid, 7);
  imap_logout(s);

  // A plain IMAP body fetch sets \Seen on the server, so this catches a fetch that marks the
  // user's mail as read.
  for (std::uint32_t uid = 1; uid <= 7; ++uid) EXPECT_FALSE(d.is_seen("INBOX", uid)) << uid;
}

TEST(ImapFetch, IdsAreUniquePerFolderAndValidityAndAValidityChangeStartsOver) {
  Dovecot d;
  d.create_mailbox("Work");
  d.append("INBOX", test_message("inbox-1"), kMar10);
  d.append("Work", test_message("work-1"), kMar10);
  auto s = connect(d);
  auto inbox = imap_fetch_folder(s, "INBOX", std::nullopt, std::nullopt, 40);
  auto work = imap_fetch_folder(s, "Work", std::nullopt, std::nullopt, 40);
  ASSERT_TRUE(inbox && work);
  ASSERT_EQ(inbox->messages.size(), 1u);
  ASSERT_EQ(work->messages.size(), 1u);
  EXPECT_NE(inbox->messages[0].provider_message_id, work->messages[0].provider_message_id)
      << "UID 1 of two folders must not share one cache key";
  EXPECT_EQ(work->messages[0].provider_message_id,
            (ImapMessageId{"Work", *work->state.uid_validity, 1}.to_string()));
  imap_logout(s);

  // Deleting and creating the folder again gives it a new UIDVALIDITY and restarts its UIDs at 1.
  d.delete_mailbox("Work");
  d.create_mailbox("Work");
  d.append("Work", test_message("work-new"), kMar10);
  auto s2 = connect(d);
  // The first fetch under the new UIDVALIDITY learns what the folder holds (so that the
  // cache can keep the messages that are the same); the next fetches what is missing.
  auto learnt = imap_fetch_folder(s2, "Work", work->state, std::nullopt, 40);
  ASSERT_TRUE(learnt) << learnt.error();
  EXPECT_NE(learnt->state.uid_validity, work->state.uid_validity);
  EXPECT_TRUE(learnt->messages.empty());
  EXPECT_EQ(learnt->presence.former_validity, work->state.uid_validity);
  ASSERT_EQ(learnt->presence.identities.size(), 1u);
  // The digest is worked out here from the message as appended, so the listing must have
  // identified the new message although its body was not fetched.
  EXPECT_EQ(learnt->presence.identities[0].header_digest, imap_header_digest(test_message("work-new")));
  EXPECT_EQ(learnt->state.former_uid_validity, work->state.uid_validity) << "its messages stay listed meanwhile";
  auto again = imap_fetch_folder(s2, "Work", learnt->state, std::nullopt, 40);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(subjects(*again), (std::vector<std::string>{"work-new"}));
  ASSERT_EQ(again->messages.size(), 1u);
  EXPECT_EQ(again->state.highest_uid, 1);
  // Both messages are UID 1 of "Work", so the UIDVALIDITY inside the id is all that tells them
  // apart.
  EXPECT_NE(again->messages[0].provider_message_id, work->messages[0].provider_message_id);

  // A stored state without UIDVALIDITY starts over too.
  FolderState no_validity{.uid_validity = std::nullopt, .highest_uid = 99, .backfill_uid = 0, .delta_cursor = "x"};
  auto fresh = imap_fetch_folder(s2, "Work", no_validity, std::nullopt, 40);
  ASSERT_TRUE(fresh);
  // The folder holds only UID 1. Had the stored mark of 99 and the finished backfill been
  // believed, nothing would have been fetched.
  EXPECT_EQ(fresh->messages.size(), 1u);
  EXPECT_FALSE(fresh->state.delta_cursor);
}

TEST(ImapFetch, SinceBoundsTheSearchAndBadInputFails) {
  Dovecot d;
  d.append("INBOX", test_message("old"), 1704110400);  // 2024-01-01
  d.append("INBOX", test_message("new"), kMar10);
  auto s = connect(d);
  // The date falls between the two append times, 1 January and 10 March.
  auto f = imap_fetch_folder(s, "INBOX", std::nullopt, std::string("2024-03-05"), 40);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(subjects(*f), (std::vector<std::string>{"new"}));

  // Has the right shape but no such month, so checking the pattern alone would let it through. The
  // same session then gets a server reply for the next folder, so the refusal leaves it usable.
  auto bad_date = imap_fetch_folder(s, "INBOX", std::nullopt, std::string("2024-13-01"), 40);
  ASSERT_FALSE(bad_date);
  EXPECT_EQ(bad_date.error(), "sync date must be YYYY-MM-DD");

  auto missing = imap_fetch_folder(s, "Nope", std::nullopt, std::nullopt, 40);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("no response: code: ")) << missing.error();
  EXPECT_NE(missing.error().find(", info: Mailbox doesn't exist: Nope"), std::string::npos) << missing.error();

  auto crlf = imap_fetch_folder(s, "IN\r\nBOX", std::nullopt, std::nullopt, 40);
  ASSERT_FALSE(crlf);
  // The carriage return is reported because it comes before the line feed in the name.
  EXPECT_EQ(crlf.error(), "validate: invalid character in input: '\r'");
}

}  // namespace imap_test
