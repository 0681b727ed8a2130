/*
 * Starts a Dovecot child process on a free loopback port and lets a test fill, change and read its
 * mail. The constructor writes the certificate, password file and configuration into the temporary
 * folder and returns once the port accepts connections; the destructor ends the process. The
 * mailbox methods log in with a session of their own for each call and log out at the end, while
 * doveadm() and kick() run the doveadm program with the same configuration file. maildir() and
 * message_file() work on the disk without asking the server.
 */
#include "support/dovecot.hpp"

#include "email/imap/session.hpp"
#include "support/trusted_ca.hpp"

#include <arpa/inet.h>
#include <libetpan/libetpan.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

using namespace quorvane;

namespace quorvane::testsupport {
namespace {

// Binding to port 0 lets the kernel choose a port, which getsockname() then reads back. The socket
// is closed so that Dovecot can bind the port itself; another process may take it in between, and
// start() therefore tries again with a new one.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// True as soon as something accepts TCP connections there. No TLS handshake or login is tried.
bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A failed login throws with the client's error text, so callers can go on with the session at
// once.
quorvane::email::ImapSession admin_session(const Dovecot& d) {
  auto s = quorvane::email::imap_connect(d.host(), d.user(), d.password());
  if (!s) throw std::runtime_error("dovecot admin login failed: " + s.error());
  return std::move(*s);
}

}  // namespace

Dovecot::Dovecot() : Dovecot(Options{}) {}

Dovecot::Dovecot(Options options) : options_(std::move(options)) {
  trusted_test_ca();
  if (!options_.cert) options_.cert = trusted_server_cert("imap");
  start();
}

void Dovecot::start() {
  namespace fs = std::filesystem;
  const fs::path root = dir_.path();
  ::chmod(root.c_str(), 0755);  // the mail user (nobody) must reach its home
  fs::create_directories(root / "run");
  fs::create_directories(root / "state");
  // The imap processes run as nobody and create the user's own folder below home, so it has to be
  // writable for them. The mode is set by a chmod because the umask would cut it down at creation.
  fs::create_directories(root / "home");
  ::chmod((root / "home").c_str(), 0777);
  // copy_file fails when its target exists, so start() can run once for a folder.
  fs::copy_file(options_.cert->cert, root / "cert.pem");
  fs::copy_file(options_.cert->key, root / "key.pem");
  // The six colons leave the remaining passwd fields empty, since the static userdb below supplies
  // uid, gid and home. A colon inside the password would end the field early.
  write_text(root / "passwd", options_.user + ":{PLAIN}" + options_.password + "::::::\n");
  ::chmod((root / "passwd").c_str(), 0644);
  // The port is part of the configuration, so each attempt picks a port and writes the file anew.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::string r = root.string();
    // Port 0 switches the plain imap listener off and leaves only the TLS one. Passwords are
    // looked up by the full user name (%u), homes by the part before the '@' (%n). The extra lines
    // come last, so they can override a setting made above.
    write_text(root / "dovecot.conf",
               "protocols = imap\n"
               "listen = 127.0.0.1\n"
               "base_dir = " + r + "/run\n"
               "state_dir = " + r + "/state\n"
               "log_path = " + r + "/dovecot.log\n"
               "info_log_path = " + r + "/dovecot.log\n"
               "ssl = required\n"
               "ssl_cert = <" + r + "/cert.pem\n"
               "ssl_key = <" + r + "/key.pem\n"
               "ssl_dh = </usr/share/dovecot/dh.pem\n"
               "auth_mechanisms = plain login\n"
               "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + r + "/passwd\n}\n"
               "userdb {\n  driver = static\n  args = uid=nobody gid=nogroup home=" + r + "/home/%n\n}\n"
               "mail_location = maildir:~/Maildir:LAYOUT=fs\n"
               "first_valid_uid = 1\n"
               "namespace inbox {\n  inbox = yes\n  separator = /\n"
               "  mailbox Junk {\n    auto = create\n    special_use = \\Junk\n  }\n"
               "  mailbox Trash {\n    auto = create\n    special_use = \\Trash\n  }\n}\n"
               "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
               "  inet_listener imaps {\n    port = " + std::to_string(port_) + "\n    ssl = yes\n  }\n}\n"
               "service anvil {\n  chroot =\n}\n" + options_.extra_config);
    // With -F Dovecot stays in the foreground, so the forked pid is the master process that gets
    // the signals later. _exit() keeps a child whose exec failed from running the parent's exit
    // handlers.
    pid_t pid = ::fork();
    if (pid == 0) {
      std::string conf = (root / "dovecot.conf").string();
      ::execlp("dovecot", "dovecot", "-F", "-c", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (port_open(port_)) return;
      int status = 0;
      // The child has already ended, for instance because the port was taken or there is no
      // dovecot in PATH (status 127). It is reaped by this call, so its pid is forgotten and the
      // next attempt begins without waiting for the deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The deadline passed with the process still running. It has to end here: when start() throws
    // out of the constructor, the destructor does not run.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  throw std::runtime_error("dovecot did not start: " + log());
}

Dovecot::~Dovecot() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // 100 rounds of 50 ms give the server about five seconds to stop before SIGKILL. Either way it
    // is reaped before dir_, a member, is destroyed after this body, so the server no longer
    // writes into the folder while it is removed.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::filesystem::path Dovecot::maildir() const {
  // The userdb's home is home/%n: the user name before the '@'.
  return dir_.path() / "home" / options_.user.substr(0, options_.user.find('@')) / "Maildir";
}

std::filesystem::path Dovecot::message_file(const std::string& mailbox, const std::string& subject) const {
  namespace fs = std::filesystem;
  // INBOX is the Maildir itself; with LAYOUT=fs the other mailboxes are plain folders below it, so
  // "A/B" is Maildir/A/B.
  const fs::path box = mailbox == "INBOX" ? maildir() : maildir() / mailbox;
  const std::string wanted = "Subject: " + subject;
  for (const char* part : {"cur", "new"}) {
    if (!fs::exists(box / part)) continue;
    for (const auto& entry : fs::directory_iterator(box / part)) {
      const std::string text = read_text(entry.path());
      const auto at = text.find(wanted);
      // The line must end right after the subject, or a search for "Offer" would also find "Offer
      // 2". The size check comes first because the text may end there.
      if (at != std::string::npos && at + wanted.size() < text.size() &&
          (text[at + wanted.size()] == '\r' || text[at + wanted.size()] == '\n'))
        return entry.path();
    }
  }
  throw std::runtime_error("no message " + subject + " in " + mailbox);
}

std::string Dovecot::log() const { return read_text(dir_.path() / "dovecot.log"); }

void Dovecot::create_mailbox(const std::string& name) {
  auto s = admin_session(*this);
  if (mailimap_create(s.handle(), name.c_str()) != MAILIMAP_NO_ERROR)
    throw std::runtime_error("CREATE " + name + " failed");
  quorvane::email::imap_logout(s);
}

void Dovecot::rename_mailbox(const std::string& from, const std::string& to) {
  auto s = admin_session(*this);
  if (mailimap_rename(s.handle(), from.c_str(), to.c_str()) != MAILIMAP_NO_ERROR)
    throw std::runtime_error("RENAME " + from + " failed");
  quorvane::email::imap_logout(s);
}

void Dovecot::delete_mailbox(const std::string& name) {
  auto s = admin_session(*this);
  if (mailimap_delete(s.handle(), name.c_str()) != MAILIMAP_NO_ERROR)
    throw std::runtime_error("DELETE " + name + " failed");
  quorvane::email::imap_logout(s);
}

void Dovecot::append(const std::string& mailbox, const std::string& raw, std::time_t internal_date) {
  append_all(mailbox, {raw}, internal_date);
}

// The messages go in order over one session and share one internal date. The first failure throws
// and leaves those already appended in the mailbox.
void Dovecot::append_all(const std::string& mailbox, const std::vector<std::string>& raws, std::time_t internal_date) {
  auto s = admin_session(*this);
  std::tm tm{};
  ::gmtime_r(&internal_date, &tm);
  for (const auto& raw : raws) {
    // tm counts months from 0 and years from 1900: 1733184000 gives tm_mon 11 and tm_year 124,
    // hence 3 December 2024. The last argument is the zone, 0 because gmtime_r yields UTC.
    mailimap_date_time* dt =
        mailimap_date_time_new(tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, 0);
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    int rc = mailimap_append(s.handle(), mailbox.c_str(), flags, dt, raw.data(), raw.size());
    // Both are freed before the result is looked at, so the throw below leaks neither.
    mailimap_flag_list_free(flags);
    mailimap_date_time_free(dt);
    if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("APPEND to " + mailbox + " failed");
  }
  quorvane::email::imap_logout(s);
}

void Dovecot::create_mailboxes(const std::vector<std::string>& names) {
  auto s = admin_session(*this);
  for (const auto& name : names)
    if (mailimap_create(s.handle(), name.c_str()) != MAILIMAP_NO_ERROR)
      throw std::runtime_error("CREATE " + name + " failed");
  quorvane::email::imap_logout(s);
}

// EXAMINE selects the mailbox read-only; the value comes from the selection data the client keeps.
std::uint32_t Dovecot::uid_validity(const std::string& mailbox) {
  auto s = admin_session(*this);
  if (mailimap_examine(s.handle(), mailbox.c_str()) != MAILIMAP_NO_ERROR) throw std::runtime_error("EXAMINE failed");
  std::uint32_t v = s.handle()->imap_selection_info->sel_uidvalidity;
  quorvane::email::imap_logout(s);
  return v;
}

void Dovecot::doveadm(const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (!args.empty()) argv.push_back(args.front());
  argv.insert(argv.end(), {"-u", options_.user});
  if (args.size() > 1) argv.insert(argv.end(), args.begin() + 1, args.end());
  run_doveadm(std::move(argv));
}

// kick takes the user as a plain argument instead of -u, so it goes past doveadm().
void Dovecot::kick() { run_doveadm({"kick", options_.user}); }

void Dovecot::run_doveadm(std::vector<std::string> args) {
  const std::string conf = (dir_.path() / "dovecot.conf").string();
  std::vector<std::string> argv = {"doveadm", "-c", conf};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv, which must not change from here on. The array is
  // built before the fork, so the child has nothing to do but exec.
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp("doveadm", raw.data());
    ::_exit(127);
  }
  int status = 0;
  // An exit status exists only for a process that exited by itself; one ended by a signal counts
  // as failed too.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("doveadm " + (args.empty() ? std::string() : args.front()) + " failed: " + log());
}

bool Dovecot::is_seen(const std::string& mailbox, std::uint32_t uid) {
  auto s = admin_session(*this);
  if (mailimap_examine(s.handle(), mailbox.c_str()) != MAILIMAP_NO_ERROR) throw std::runtime_error("EXAMINE failed");
  mailimap_set* set = mailimap_set_new_single(uid);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(mailimap_fetch_att_new_flags());
  clist* result = nullptr;
  int rc = mailimap_uid_fetch(s.handle(), set, type, &result);
  mailimap_set_free(set);
  mailimap_fetch_type_free(type);
  if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("FETCH FLAGS failed");
  bool seen = false;
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    for (clistiter* a = clist_begin(att->att_list); a; a = clist_next(a)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
      // Flags come as the dynamic part of a fetch answer, and their list may be null when the
      // message has none.
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_DYNAMIC || !item->att_data.att_dyn->att_list) continue;
      for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
        auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
        if (ff->fl_type == MAILIMAP_FLAG_FETCH_OTHER && ff->fl_flag && ff->fl_flag->fl_type == MAILIMAP_FLAG_SEEN)
          seen = true;
      }
    }
  }
  mailimap_fetch_list_free(result);
  quorvane::email::imap_logout(s);
  return seen;
}

std::map<std::uint32_t, std::string> Dovecot::raws(const std::string& mailbox) {
  auto s = admin_session(*this);
  if (mailimap_examine(s.handle(), mailbox.c_str()) != MAILIMAP_NO_ERROR) throw std::runtime_error("EXAMINE failed");
  std::map<std::uint32_t, std::string> out;
  if (s.handle()->imap_selection_info->sel_exists == 0) {
    quorvane::email::imap_logout(s);
    return out;
  }
  // In libetpan an upper end of 0 stands for '*', so this is the range 1:*, the whole mailbox.
  mailimap_set* set = mailimap_set_new_interval(1, 0);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  // The PEEK form does not set \Seen, so reading the mail leaves what is_seen() reports unchanged.
  // A null section asks for the complete message, header included.
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  clist* result = nullptr;
  int rc = mailimap_uid_fetch(s.handle(), set, type, &result);
  mailimap_set_free(set);
  mailimap_fetch_type_free(type);
  if (rc != MAILIMAP_NO_ERROR) throw std::runtime_error("FETCH BODY.PEEK[] failed");
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    // UID and body are separate items of one answer, so both are gathered first and stored after
    // the inner loop, whatever their order.
    std::uint32_t uid = 0;
    std::string raw;
    for (clistiter* a = clist_begin(att->att_list); a; a = clist_next(a)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
      auto* st = item->att_data.att_static;
      if (st->att_type == MAILIMAP_MSG_ATT_UID) uid = st->att_data.att_uid;
      // The length is given explicitly, so a message with NUL bytes is copied whole. The copy also
      // has to be made before the fetch list is freed.
      if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section->sec_body_part)
        raw.assign(st->att_data.att_body_section->sec_body_part, st->att_data.att_body_section->sec_length);
    }
    if (uid) out[uid] = std::move(raw);
  }
  mailimap_fetch_list_free(result);
  quorvane::email::imap_logout(s);
  return out;
}

std::string test_message(const std::string& subject, const std::string& body, const std::string& message_id) {
  std::string id = message_id.empty() ? "<" + subject + "@example.test>" : message_id;
  return "From: Sender <sender@example.test>\r\n"
         "To: lawyer@example.test\r\n"
         "Subject: " + subject + "\r\n"
         "Message-ID: " + id + "\r\n"
         "Date: Tue, 03 Dec 2024 14:05:09 -0300\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n" + body;
}

}  // namespace quorvane::testsupport
