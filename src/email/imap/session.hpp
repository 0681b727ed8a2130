#pragma once
// IMAP over TLS (port 993, never STARTTLS): connect and log in, list the folders, log out.
// The protocol work is libetpan's; TLS is our own stream (email/tls_stream) with the
// built-in trust anchors. Every network wait is bounded by ImapOptions.
#include "email/mailbox_folder.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct mailimap;

namespace quorvane::email {

inline constexpr std::uint16_t DEFAULT_IMAP_PORT = 993;

struct ImapOptions {
  int connect_timeout_ms = 30'000;  // per address tried
  int io_timeout_ms = 120'000;      // longest silence of the server within one command
  // A reply that trickles ends like a silent one: from its first byte, each 60 s spent
  // waiting for it must bring 1 KiB per second (see TlsStreamOptions).
  int slow_window_ms = 60'000;
  int min_bytes_per_sec = 1024;
};

// The options of the program's own runs: the defaults above, except that the test build
// takes the silence limit and the slow window from the seams IMAP_SILENCE_MS and
// IMAP_SLOW_WINDOW_MS.
ImapOptions default_imap_options();

// One authenticated session on one TLS connection; used by one caller, one command at a
// time. Dropping it closes the connection without LOGOUT (see imap_logout).
class ImapSession {
 public:
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();
  mailimap* handle() const { return imap_; }
  // QRESYNC (RFC 7162) is enabled on the session: a SELECT can then tell what changed.
  bool qresync() const { return qresync_; }

 private:
  friend std::expected<void, std::string> imap_enable_qresync(ImapSession&);
  friend std::expected<ImapSession, std::string> imap_connect(std::string_view, std::string_view, std::string_view,
                                                              const ImapOptions&);
  explicit ImapSession(mailimap* imap) : imap_(imap) {}
  mailimap* imap_ = nullptr;
  bool qresync_ = false;
};

// ENABLE QRESYNC when the server announces it (asking for the capabilities when the log-in
// did not carry them). A server that announces nothing of it, or refuses, leaves the
// session as it was; only a failure of the connection is an error.
std::expected<void, std::string> imap_enable_qresync(ImapSession& session);

struct ImapHostPort {
  std::string host;
  std::uint16_t port = DEFAULT_IMAP_PORT;
  bool operator==(const ImapHostPort&) const = default;
};

// Splits at the last ":" when the rest is an optional "+" and digits up to 65535; else the
// whole text with port 993. Cannot fail.
ImapHostPort split_imap_host_port(std::string_view host);

// Resolves, connects, verifies the certificate against the built-in roots and the server
// name, then sends LOGIN. A refused LOGIN (or a user name or password holding CR or LF,
// refused before anything is sent) gives "IMAP login failed: " and the client's text;
// other failures give their own text.
std::expected<ImapSession, std::string> imap_connect(std::string_view host, std::string_view username,
                                                     std::string_view password, const ImapOptions& options = {});

// The mailbox name as a person reads it: IMAP's modified UTF-7 (RFC 3501 §5.1.3, e.g.
// "Itens Exclu&AO0-dos") decoded to UTF-8 by the C library's "UTF-7-IMAP" converter. A name
// that is not valid modified UTF-7 is shown as the server sent it. Linear in the name.
std::string imap_display_name(std::string_view mailbox);

// LIST "" "*": every mailbox not flagged \Noselect, in the server's order, with the default
// selection (junk: \Junk or \Spam; trash: \Trash). The id is the name as listed (what
// SELECT and the stored selection use); the name and the default selection use its
// decoded form.
std::expected<std::vector<MailboxFolder>, std::string> imap_list_folders(ImapSession& session);

// Sends LOGOUT and waits at most kLogoutWaitMs for its answer; its outcome is ignored.
// Only after a session's work succeeded: after a failure the session is dropped, which
// closes the connection without another command.
inline constexpr int kLogoutWaitMs = 5'000;
void imap_logout(ImapSession& session);

// Connect, list, log out.
std::expected<std::vector<MailboxFolder>, std::string> imap_list_mailbox_folders(std::string_view host,
                                                                                  std::string_view username,
                                                                                  std::string_view password,
                                                                                  const ImapOptions& options = {});

// The description of a failed libetpan call on the session: "no response: …",
// "bad response: …", "connection lost", "io: …" or "parse: …"; a connection the server
// ended with BYE: kServerEndedSession and the BYE's text in parentheses.
inline constexpr std::string_view kServerEndedSession = "connection lost: the server ended the session";
std::string imap_failure_text(ImapSession& session, int rc);
// The reply text of the last tagged completion, split into its response code (empty when
// none) and the rest.
struct ImapReply {
  std::string status;  // "OK", "NO", "BAD", … ("" when the last line was not a completion)
  std::string code;
  std::string text;
};
ImapReply imap_last_reply(ImapSession& session);
// The same for the first untagged NO, BAD or BYE among the replies to the last command;
// status "" when there was none.
ImapReply imap_untagged_failure(ImapSession& session);
// "validate: invalid character in input: '…'" when text holds CR or LF.
std::expected<void, std::string> imap_validate_argument(std::string_view text);

}  // namespace quorvane::email
