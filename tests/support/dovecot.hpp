#pragma once
// A real Dovecot IMAP server on 127.0.0.1 for one test: its own configuration, folders,
// logs and user in a temporary folder; IMAP over TLS with a certificate of the test CA
// (support/trusted_ca). Runs as root (CI) with the mail owned by nobody:nogroup.
// Stopped when the object goes.
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testsupport {

class Dovecot {
 public:
  struct Options {
    std::string user = "lawyer@example.test";
    std::string password = "s3cret \"quoted\" \\ pass";
    // The certificate to serve; empty: one from the trusted test CA.
    std::optional<ServerCert> cert = std::nullopt;
    // Lines added to the configuration (e.g. an imap_capability without QRESYNC).
    std::string extra_config = {};
  };
  Dovecot();
  explicit Dovecot(Options options);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }  // host text with port
  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  std::string log() const;

  // Mail administration over IMAP (through the program's own IMAP client).
  void create_mailbox(const std::string& name);
  void delete_mailbox(const std::string& name);
  void rename_mailbox(const std::string& from, const std::string& to);
  // Appends a message with the given internal date (Unix seconds, UTC); returns nothing.
  void append(const std::string& mailbox, const std::string& raw, std::time_t internal_date);
  // Many messages (or mailboxes) over one session.
  void append_all(const std::string& mailbox, const std::vector<std::string>& raws, std::time_t internal_date);
  void create_mailboxes(const std::vector<std::string>& names);
  // True when the message with that UID carries \Seen.
  bool is_seen(const std::string& mailbox, std::uint32_t uid);
  // The raw bytes of every message of the mailbox, by UID.
  std::map<std::uint32_t, std::string> raws(const std::string& mailbox);
  std::uint32_t uid_validity(const std::string& mailbox);
  // Runs `doveadm <args> ` for the test's user on this server's mail (for example
  // {"move", "Archive", "mailbox", "INBOX", "uid", "1:5"}); throws when it fails.
  void doveadm(const std::vector<std::string>& args);
  // Ends every session of the test's user (doveadm kick): its imap processes go, and the
  // server closes their connections as a server that dies does.
  void kick();
  // The user's Maildir (folders as directories below it), for writing big folders straight
  // to disk; what is put there must belong to the mail user (nobody).
  std::filesystem::path maildir() const;
  // The Maildir file of the message of that mailbox whose Subject is `subject`; throws when
  // there is none.
  std::filesystem::path message_file(const std::string& mailbox, const std::string& subject) const;

 private:
  void start();
  void run_doveadm(std::vector<std::string> args);
  Options options_;
  TempDir dir_;
  std::uint16_t port_ = 0;
  int pid_ = -1;
};

// A small RFC 5322 message for tests.
std::string test_message(const std::string& subject, const std::string& body = "Hello.\r\n",
                         const std::string& message_id = "");

}  // namespace quorvane::testsupport
