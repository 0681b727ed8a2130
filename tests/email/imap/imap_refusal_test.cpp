// A scripted IMAP peer over TLS for the answers Dovecot will not give on demand: refused
// UID SEARCH and UID FETCH, FETCH replies without content, untagged responses.
#include "email/imap/session.hpp"
#include "email/imap/fetch.hpp"
#include "support/trusted_ca.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

namespace imap_refusal_test {

using namespace quorvane;

using namespace quorvane::email;

namespace {

// Answers one connection: the greeting, then for each command line the script's reply
// (which must end with the tagged completion). Bounded: 50 commands, 5 s per read.
constexpr char kHangUp = '\x04';

// The listening socket is set up on the test's thread, and one background thread then serves a
// single client. Scripts run on that thread, so whatever they capture by reference must outlive
// the peer. Tests declare the peer before the session, which means the session is destroyed first
// and the destructor here then waits for the thread.
class ScriptedImap {
 public:
  using Script = std::function<std::string(const std::string& tag, const std::string& command)>;
  // Binding and listening are finished before the constructor returns, so a client may connect at
  // once: the connection waits in the backlog until serve accepts it.
  explicit ScriptedImap(Script script) : script_(std::move(script)) {
    auto cert = testsupport::trusted_server_cert("imap");
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, cert.key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the value initialisation, which makes the kernel choose a free one.
    // Tests running side by side therefore do not fight over a fixed port.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // Reads back the address to learn which port the kernel chose; host() hands it to the client.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve uses the context, the socket and the script from its first steps
    // on.
    thread_ = std::thread([this] { serve(); });
  }
  // The join must come first, since serve still uses the socket and the TLS context until it
  // returns. It returns after LOGOUT, a scripted hang-up, a failed read, 50 commands, or 5 s
  // without a client.
  ~ScriptedImap() {
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> commands;

 private:
  void serve() {
    // Waits with a limit rather than going straight into accept, so a test that fails before
    // connecting does not leave the destructor joined to a blocked thread.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    // Set before the handshake, so the 5 s limit covers SSL_accept as well as the later reads.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string greeting = "* OK scripted ready\r\n";
      SSL_write(ssl, greeting.data(), static_cast<int>(greeting.size()));
      std::string buf;
      for (int i = 0; i < 50; ++i) {
        size_t nl;
        // TLS reads do not follow line ends: a command can arrive in pieces, or several in one
        // read. The buffer collects bytes until a CRLF is there and keeps what follows it for the
        // next round.
        while ((nl = buf.find("\r\n")) == std::string::npos) {
          char tmp[4096];
          int n = SSL_read(ssl, tmp, sizeof tmp);
          // Covers a closed connection, an error and the read timeout alike. The goto leaves both
          // loops and still runs the cleanup.
          if (n <= 0) goto done;
          buf.append(tmp, static_cast<size_t>(n));
        }
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 2);
        auto sp = line.find(' ');
        // Splits at the first space only: "A1 UID SEARCH ALL" gives the tag "A1" and the command
        // "UID SEARCH ALL". The tag has to be echoed in the completion line for the client to
        // match its command.
        std::string tag = line.substr(0, sp), command = line.substr(sp + 1);
        commands.push_back(command);
        std::string reply = script_(tag, command);
        // kHangUp in a reply: what comes before it is sent, then the connection is closed
        // cleanly (TLS close_notify), as a server whose process ends does.
        const auto hang_up = reply.find(kHangUp);
        // Without a kHangUp, find returns npos and min picks the whole length; with one, only the
        // bytes before it go out.
        SSL_write(ssl, reply.data(), static_cast<int>(std::min(hang_up, reply.size())));
        // Tested after the write, so the client still receives the answer to its LOGOUT.
        if (command == "LOGOUT" || hang_up != std::string::npos) break;
      }
    }
  done:
    // Sends the close_notify that lets the client see an orderly end of stream rather than a cut
    // one.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(c);
  }
  Script script_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Builds an IMAP literal: the byte count in braces, a CRLF, then exactly that many bytes. For the
// subject "one" the message is 41 bytes, so it starts with "{41}". A wrong count would make the
// client take the closing parenthesis for message text, or message text for protocol.
std::string literal_message(const std::string& subject) {
  std::string m = "From: a@example.test\r\nSubject: " + subject + "\r\n\r\nx\r\n";
  return "{" + std::to_string(m.size()) + "}\r\n" + m;
}

// Handles login, select and logout the ordinary way and passes other commands to rest, so a test
// scripts only the SEARCH and FETCH answers. The returned lambda holds its own copy of rest
// because it outlives this call.
ScriptedImap::Script standard(std::function<std::string(const std::string&, const std::string&)> rest) {
  return [rest](const std::string& tag, const std::string& command) -> std::string {
    if (command.starts_with("LOGIN")) return tag + " OK logged in\r\n";
    // The validity 77 is the one the stored states below carry, so their marks still apply to this
    // folder.
    if (command.starts_with("SELECT"))
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n" + tag + " OK [READ-WRITE] selected\r\n";
    if (command == "LOGOUT") return "* BYE bye\r\n" + tag + " OK done\r\n";
    return rest(tag, command);
  };
}

}  // namespace

// The two refusals surface differently. A refused search fails the whole call with an error, while
// a refused fetch gives a result whose failure field is set and whose state equals the one passed
// in.
TEST(ImapRefusals, ARefusedSearchOrFetchIsAnErrorNotAnEmptyFolder) {
  // The back-fill mark of 3 stands for unfinished work; a complete folder has 0 there, as the next
  // test shows.
  const FolderState stored{.uid_validity = 77, .highest_uid = 5, .backfill_uid = 3, .delta_cursor = std::nullopt};
  {
    ScriptedImap peer(standard([](const std::string& tag, const std::string&) {
      return tag + " NO [UNAVAILABLE] search backend down\r\n";
    }));
    auto s = imap_connect(peer.host(), "u", "p");
    ASSERT_TRUE(s) << s.error();
    auto r = imap_fetch_folder(*s, "INBOX", stored, std::nullopt, 40);
    ASSERT_FALSE(r) << "a refused search must not mark the back-fill complete";
    EXPECT_EQ(r.error(), "no response: [UNAVAILABLE] search backend down");
    imap_logout(*s);
  }
  {
    // UID 6 lies above the stored highest of 5, so there is new mail to ask for and the refusal
    // hits a real FETCH.
    ScriptedImap peer(standard([](const std::string& tag, const std::string& command) -> std::string {
      if (command.starts_with("UID SEARCH")) return "* SEARCH 1 2 3 4 5 6\r\n" + tag + " OK done\r\n";
      return tag + " BAD fetch refused\r\n";
    }));
    auto s = imap_connect(peer.host(), "u", "p");
    ASSERT_TRUE(s) << s.error();
    auto r = imap_fetch_folder(*s, "INBOX", stored, std::nullopt, 40);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->failure, "bad response: fetch refused");
    EXPECT_EQ(r->state, stored) << "a refused fetch must not move the marks";
    EXPECT_TRUE(r->messages.empty());
    imap_logout(*s);
  }
}

// Of the three replies only the first has both a UID and a body. The second has flags but no
// content, and the third has content that cannot be tied to any UID, so one message results.
TEST(ImapRefusals, FetchRepliesWithoutContentAreSkippedButMoveTheMarks) {
  std::string fetch_command;
  ScriptedImap peer(standard([&](const std::string& tag, const std::string& command) -> std::string {
    // The answer is unsorted and names 9 twice. The fetch expected below is "9,4,2": duplicates
    // dropped, newest first.
    if (command.starts_with("UID SEARCH")) return "* SEARCH 2 9 4 9\r\n" + tag + " OK done\r\n";
    fetch_command = command;
    return "* 1 FETCH (UID 9 BODY[] " + literal_message("nine") + ")\r\n" + "* 2 FETCH (UID 4 FLAGS (\\Seen))\r\n" +
           "* 3 FETCH (BODY[] " + literal_message("no uid") + ")\r\n" + tag + " OK fetched\r\n";
  }));
  auto s = imap_connect(peer.host(), "u", "p");
  ASSERT_TRUE(s) << s.error();
  auto r = imap_fetch_folder(*s, "INBOX", std::nullopt, std::nullopt, 40);
  ASSERT_TRUE(r) << r.error();
  // BODY.PEEK[] reads a message without setting its \Seen flag, so fetching does not mark the
  // user's mail as read.
  EXPECT_EQ(fetch_command, "UID FETCH 9,4,2 BODY.PEEK[]");
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].parsed.subject, "nine");
  EXPECT_EQ(r->messages[0].provider_message_id, "INBOX;UIDVALIDITY=77/;UID=9");
  // Nothing else was missing: the folder is complete, and the UIDs that gave nothing are
  // noted so that they are not asked for again.
  EXPECT_EQ(r->state, (FolderState{.uid_validity = 77, .highest_uid = 9, .backfill_uid = 0, .delta_cursor = std::nullopt,
                                   .message_count = 3, .outside_count = 0}));
  // UID 4 was answered without a body and 2 was not answered under its number, since the reply
  // lacking a UID does not count for it.
  EXPECT_EQ(r->unfetchable, (std::vector<std::uint32_t>{4, 2}));
  imap_logout(*s);
}

// The tagged completion says OK in each case, so the untagged line alone has to make the select
// fail.
TEST(ImapRefusals, AnUntaggedNoOrByeAmongTheSelectRepliesFailsTheSelect) {
  struct Case {
    // The expected text shows how a line is taken apart: "[ALERT]" becomes the code and the rest
    // the info, while "* BAD odd" has no brackets and reports the code as none. A BYE is reported
    // as an io error, not as a refusal.
    std::string untagged, error;
  } cases[] = {
      {"* NO [ALERT] mailbox is being migrated", "no response: code: ALERT, info: mailbox is being migrated"},
      {"* BAD odd", "bad response: code: none, info: odd"},
      {"* BYE [UNAVAILABLE] shutting down", "io: status: Bye, code: UNAVAILABLE, information: shutting down"},
  };
  for (const auto& c : cases) {
    // standard() is not used here because its SELECT answer would succeed.
    ScriptedImap peer([&](const std::string& tag, const std::string& command) -> std::string {
      if (command.starts_with("LOGIN")) return tag + " OK logged in\r\n";
      if (command.starts_with("SELECT")) return c.untagged + "\r\n* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK selected\r\n";
      return "* BYE bye\r\n" + tag + " OK done\r\n";
    });
    auto s = imap_connect(peer.host(), "u", "p");
    ASSERT_TRUE(s) << s.error();
    auto r = imap_fetch_folder(*s, "INBOX", std::nullopt, std::nullopt, 40);
    ASSERT_FALSE(r) << c.untagged;
    EXPECT_EQ(r.error(), c.error);
    imap_logout(*s);
  }
}

// The second message announces 500 bytes but only the 7 of "From: a" arrive before the close. The
// first is complete and must survive, and the unfinished one must be reported, not stored.
TEST(ImapRefusals, AConnectionClosedMidMessageEndsTheFetchAtOnceWithWhatCameBefore) {
  const FolderState stored{.uid_validity = 77, .highest_uid = 0, .backfill_uid = std::nullopt, .delta_cursor = std::nullopt};
  ScriptedImap peer(standard([](const std::string& tag, const std::string& command) -> std::string {
    if (command.starts_with("UID SEARCH")) return "* SEARCH 1 2 3\r\n" + tag + " OK done\r\n";
    return "* 1 FETCH (UID 1 BODY[] " + literal_message("one") + ")\r\n* 2 FETCH (UID 2 BODY[] {500}\r\nFrom: a" +
           kHangUp;
  }));
  auto s = imap_connect(peer.host(), "u", "p");
  ASSERT_TRUE(s) << s.error();
  // Runs on its own thread so that this one can give up after a time limit.
  auto fetching = std::async(std::launch::async, [&] { return imap_fetch_folder(*s, "INBOX", stored, std::nullopt, 40); });
  // Far below the silence limit (120 s): an end of stream ends the read at once.
  if (fetching.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the fetch did not end after the server closed the connection";
    // A plain return would not help: the future from std::async waits in its destructor for the
    // task to end. _Exit skips destructors altogether.
    std::_Exit(1);  // the fetch spins on the closed stream and would hold the test for ever
  }
  auto r = fetching.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->failure, "connection lost");
  ASSERT_EQ(r->messages.size(), 1u) << "what came before the end is kept";
  EXPECT_EQ(r->messages[0].parsed.subject, "one");
  // The UID of the message that was under way when the stream ended, which tells the caller which
  // one broke off.
  EXPECT_EQ(r->in_flight, 2u);
  // Message one did arrive, yet the marks do not advance, because the command as a whole was not
  // completed.
  EXPECT_EQ(r->state, stored) << "the marks stay as they were";
}

// A BYE is recognised even where the closing parenthesis of a response is due, and its text is
// added to the failure. That message is then not kept, as its response was not finished. Within an
// announced literal the same words are content, so only the plain "connection lost" is reported.
TEST(ImapRefusals, AServerThatEndsTheSessionMidFetchIsSaidToHaveEndedIt) {
  struct Case {
    const char* name;
    std::string reply;  // to the UID FETCH, before the server closes the connection
    std::string failure;
    // Counts only messages whose whole response arrived, closing parenthesis included.
    std::size_t messages;
  } cases[] = {
      {"BYE right after a literal", "* 1 FETCH (UID 1 BODY[] " + literal_message("one") + "* BYE Server shutting down.\r\n",
       "connection lost: the server ended the session (Server shutting down.)", 0},
      {"BYE after a whole response",
       "* 1 FETCH (UID 1 BODY[] " + literal_message("one") + ")\r\n* BYE [UNAVAILABLE] going down\r\n",
       "connection lost: the server ended the session ([UNAVAILABLE] going down)", 1},
      // Inside a literal the bytes are the message's, whatever they read like.
      {"BYE inside a literal", "* 1 FETCH (UID 1 BODY[] {500}\r\nFrom: a\r\n* BYE Server shutting down.\r\n",
       "connection lost", 0},
  };
  const FolderState stored{.uid_validity = 77, .highest_uid = 0, .backfill_uid = std::nullopt, .delta_cursor = std::nullopt};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedImap peer(standard([&](const std::string& tag, const std::string& command) -> std::string {
      if (command.starts_with("UID SEARCH")) return "* SEARCH 1 2\r\n" + tag + " OK done\r\n";
      // No tagged completion is sent, so the fetch can end only through the closed connection or
      // the BYE before it.
      return c.reply + kHangUp;
    }));
    auto s = imap_connect(peer.host(), "u", "p");
    ASSERT_TRUE(s) << s.error();
    auto r = imap_fetch_folder(*s, "INBOX", stored, std::nullopt, 40);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->failure, c.failure);
    EXPECT_EQ(r->messages.size(), c.messages);
    EXPECT_EQ(r->state, stored);
  }
}

// Three sources of UIDs meet here: the server's listing, what the cache already knows, and what is
// due for another try. New mail goes first, then the due UIDs, and the one that ended a FETCH
// before goes last and alone, so it cannot spoil the answer for others.
TEST(ImapRefusals, AShortAnswerHoldsBackOnlyWhatItLeftOutAndDueUidsAreAskedForLast) {
  std::vector<std::string> fetches;
  ScriptedImap peer(standard([&](const std::string& tag, const std::string& command) -> std::string {
    // Of the seven listed UIDs, held names 1, 2, 3, 6 and 7, which leaves 4 and 5 as new.
    if (command.starts_with("UID SEARCH")) return "* SEARCH 1 2 3 4 5 6 7\r\n" + tag + " OK done\r\n";
    fetches.push_back(command);
    std::string reply;
    // Replies go out in ascending order whatever order was asked for, which shows in the released
    // list below. Searching the command for the digit is enough, since the UIDs are single digits
    // and the rest of the command has none.
    for (auto [uid, name] : {std::pair{2, "two"}, std::pair{5, "five"}, std::pair{6, "six"}, std::pair{7, "seven"}})
      if (command.find(std::to_string(uid)) != std::string::npos)  // 4 is left out: the answer ends early
        reply += "* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) + " BODY[] " + literal_message(name) +
                 ")\r\n";
    // Completes with OK although 4 may be missing, so the gap has to be noticed by comparing the
    // replies with the request.
    return reply + tag + " OK fetched\r\n";
  }));
  auto s = imap_connect(peer.host(), "u", "p");
  ASSERT_TRUE(s) << s.error();
  // The cache holds 1 and 3 and holds back 2, 6 and 7 (due now; the FETCH ended at 2 last
  // time); the folder's new mail is 4 and 5.
  HeldUids held = [](std::int64_t) {
    return std::expected<std::vector<std::uint32_t>, std::string>(std::vector<std::uint32_t>{1, 2, 3, 6, 7});
  };
  // Due UIDs are asked for in pages. The first call hands out all three and later calls an empty
  // page, which says nothing more is due.
  int pages = 0;
  // The true beside UID 2 marks it as the one at which a FETCH ended, and it is what sets 2 apart
  // from 7 and 6 in the commands below.
  DueUids due = [&](std::int64_t, std::size_t) {
    return std::expected<std::vector<DueUid>, std::string>(
        pages++ == 0 ? std::vector<DueUid>{{7, false}, {6, false}, {2, true}} : std::vector<DueUid>{});
  };
  auto r = imap_fetch_folder(*s, "INBOX", std::nullopt, std::nullopt, 40, held, due);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(fetches, (std::vector<std::string>{"UID FETCH 5,4 BODY.PEEK[]", "UID FETCH 7,6 BODY.PEEK[]",
                                               "UID FETCH 2 BODY.PEEK[]"}));
  ASSERT_EQ(r->messages.size(), 4u);
  EXPECT_EQ(r->unfetchable, (std::vector<std::uint32_t>{4}));
  // The order is that of arrival: 5 from the first command, 6 and 7 as the peer sent them although
  // asked for as "7,6", then 2. UID 5 is listed too, though it was not held back before.
  EXPECT_EQ(r->released, (std::vector<std::uint32_t>{5, 6, 7, 2}));
  // A UID left out of a completed answer is no failure of the fetch; it is only noted as
  // unfetchable.
  EXPECT_FALSE(r->failure);
  imap_logout(*s);
}

// The section runs up to and including the first empty line, with CRLF or bare LF line ends. A
// message that starts with an empty line has just that line as its header.
TEST(ImapIdentity, TheHeaderSectionOfAMessageIsWhatBodyHeaderAnswers) {
  struct Case {
    std::string raw;
    // nullopt means that no header was found within kMostHeaderBytes, which differs from the empty
    // header of an empty message.
    std::optional<std::string> header;
  } cases[] = {
      {"Subject: x\r\n\r\nbody\r\n\r\nmore", "Subject: x\r\n\r\n"},
      {"Subject: x\n\nbody", "Subject: x\n\n"},
      {"\r\nbody only", "\r\n"},
      {"Subject: no body\r\n", "Subject: no body\r\n"},  // no empty line: the whole message
      {"", ""},
      {"Subject: " + std::string(kMostHeaderBytes, 'x') + "\r\n\r\nb", std::nullopt},  // past the bound
      {std::string(kMostHeaderBytes + 10, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto header = imap_header_section(c.raw);
    // The raw text in the message is cut to 40 characters because two rows are longer than
    // kMostHeaderBytes.
    EXPECT_EQ(header ? std::optional<std::string>(std::string(*header)) : std::nullopt, c.header) << c.raw.substr(0, 40);
    // The digest is 32 long whenever there is a header section, even an empty one, and empty when
    // there is none. Callers can thus tell a missing digest from a real one.
    EXPECT_EQ(imap_header_digest(c.raw).size(), c.header ? 32u : 0u);
  }
  // Only the header counts: another subject changes the digest, while another body, in the check
  // after this, leaves it the same.
  EXPECT_NE(imap_header_digest("Subject: a\r\n\r\nx"), imap_header_digest("Subject: b\r\n\r\nx"));
  EXPECT_EQ(imap_header_digest("Subject: a\r\n\r\nx"), imap_header_digest("Subject: a\r\n\r\ny"));
}

}  // namespace imap_refusal_test
