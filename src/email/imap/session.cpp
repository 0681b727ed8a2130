/*
 * Opens a TLS stream, logs in to an IMAP server over it with libetpan, and offers the steps that
 * follow on that session: turning QRESYNC on, listing folders and logging out. The session object
 * owns the libetpan handle, and through it the stream, so an early return closes the connection.
 * Failures come back as text put together from the result code, the stream's own error and the
 * last lines the server sent, so that text has to be built before another command replaces those
 * lines.
 */
#include "email/imap/session.hpp"

#include "common/seams.hpp"
#include "email/store_link.hpp"
#include "email/imap/tls_stream.hpp"

#include <libetpan/libetpan.h>
#include <iconv.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include <utility>

namespace quorvane::email {
namespace {

// The sizes are compared first, so a mere prefix does not match and strncasecmp reads within both
// views, which need not end in a NUL.
bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

namespace {
// libetpan's mailimap_free sends LOGOUT and waits for its answer while the stream is open;
// after a failure that is one more command on a dead or stalled connection. The stream is
// closed first, so dropping a session sends nothing.
void drop_session(mailimap* imap) {
  if (!imap) return;
  if (imap->imap_stream) {
    mailstream_close(imap->imap_stream);
    // mailimap_free decides by this pointer whether there is still a connection to log out of;
    // left set, it would write to a stream that has been freed.
    imap->imap_stream = nullptr;
  }
  mailimap_free(imap);
}
}  // namespace

// The source is left with a null handle, which drop_session accepts, so only one object ever frees
// it.
ImapSession::ImapSession(ImapSession&& o) noexcept : imap_(std::exchange(o.imap_, nullptr)) {}
ImapSession& ImapSession::operator=(ImapSession&& o) noexcept {
  // Without this test a self-move would free the handle and then keep the dangling pointer.
  if (this != &o) {
    drop_session(imap_);
    imap_ = std::exchange(o.imap_, nullptr);
  }
  return *this;
}
ImapSession::~ImapSession() { drop_session(imap_); }

ImapOptions default_imap_options() {
  ImapOptions options;
  // A seam that is not set leaves the default of ImapOptions in place.
  if (auto ms = common::test_seam_ms("IMAP_SILENCE_MS")) options.io_timeout_ms = static_cast<int>(ms->count());
  if (auto ms = common::test_seam_ms("IMAP_SLOW_WINDOW_MS")) options.slow_window_ms = static_cast<int>(ms->count());
  return options;
}

// Splits at the last colon: "mail:1143" gives host "mail" and port 1143. When what follows the
// colon is no port, as in "mail:", "mail:abc" or "mail:70000", the whole text stays the host and
// the default port is used. One '+' before the digits is accepted.
ImapHostPort split_imap_host_port(std::string_view host) {
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return {std::string(host), DEFAULT_IMAP_PORT};
  std::string_view rest = host.substr(colon + 1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return {std::string(host), DEFAULT_IMAP_PORT};
  std::uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return {std::string(host), DEFAULT_IMAP_PORT};
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot wrap round to a number
    // that looks valid.
    if (value > 65535) return {std::string(host), DEFAULT_IMAP_PORT};
  }
  return {std::string(host.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

// CR and LF end an IMAP command line, so the server would read whatever follows them inside an
// argument as a command of its own.
std::expected<void, std::string> imap_validate_argument(std::string_view text) {
  for (char c : text)
    if (c == '\r' || c == '\n') return std::unexpected(std::string("validate: invalid character in input: '") + c + "'");
  return {};
}

namespace {
// Takes "a1 NO [ALERT] Try later" apart into status NO, code ALERT and text "Try later". A line
// without a space gives an empty reply, whose status equals none of those the callers compare
// with. A '[' that is never closed stays part of the text.
ImapReply parse_status_line(const std::string& line) {
  ImapReply reply;
  std::string_view rest(line);
  size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return reply;
  rest.remove_prefix(sp + 1);  // the tag (or "*")
  sp = rest.find(' ');
  std::string_view status = rest.substr(0, sp);
  reply.status = std::string(status);
  // IMAP status words are case-insensitive, while the callers compare with upper-case text.
  for (auto& c : reply.status) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      reply.code = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
  }
  reply.text = std::string(rest);
  return reply;
}
}  // namespace

ImapReply imap_last_reply(ImapSession& session) {
  return parse_status_line(session.handle() ? tls_stream_last_line(session.handle()->imap_stream) : std::string());
}

ImapReply imap_untagged_failure(ImapSession& session) {
  return parse_status_line(session.handle() ? tls_stream_untagged_failure(session.handle()->imap_stream)
                                            : std::string());
}

// Goes from the most specific cause to the least: a BYE from the server, then the result code,
// then the stream's error, then the last reply. It sends nothing, and it copes with a session that
// has no handle.
std::string imap_failure_text(ImapSession& session, int rc) {
  mailimap* imap = session.handle();
  std::string stream_error = imap ? tls_stream_error(imap->imap_stream) : std::string();
  // A server that says BYE and closes has ended the session itself: that is what happened,
  // also where the BYE broke off a response after its literal (which no parser can read).
  if (rc == MAILIMAP_ERROR_STREAM || rc == MAILIMAP_ERROR_PARSE) {
    // A BYE explains a response that broke off or a connection that was lost. Any other stream
    // error keeps its own text, even when a BYE was seen.
    const bool ended = rc == MAILIMAP_ERROR_PARSE || stream_error.empty() || stream_error == "connection lost";
    if (ImapReply bye = imap_untagged_failure(session); ended && bye.status == "BYE")
      return std::string(kServerEndedSession) + " (" + (bye.code.empty() ? "" : "[" + bye.code + "] ") + bye.text + ")";
  }
  switch (rc) {
    case MAILIMAP_ERROR_STREAM:
      return stream_error.empty() ? "connection lost" : stream_error;
    case MAILIMAP_ERROR_PARSE:
      return "parse: unexpected response from the server";
    case MAILIMAP_ERROR_MEMORY:
      return "io: out of memory";
    case MAILIMAP_ERROR_BAD_STATE:
      return "io: command not allowed in this state";
    default:
      break;
  }
  // A stream error goes before the last reply, since the last complete line need not belong to the
  // command that failed.
  if (!stream_error.empty()) return stream_error;
  ImapReply reply = imap_last_reply(session);
  std::string text = reply.code.empty() ? reply.text : "[" + reply.code + "] " + reply.text;
  if (reply.status == "NO") return "no response: " + text;
  if (reply.status == "BAD") return "bad response: " + text;
  if (reply.status == "BYE") return "connection lost";
  // Reached when the last line is no refusal, for instance when it is empty or an OK; what
  // libetpan kept of the response is then all there is to show.
  std::string server = imap && imap->imap_response ? imap->imap_response : "";
  return "no response: " + server;
}

std::expected<ImapSession, std::string> imap_connect(std::string_view host, std::string_view username,
                                                     std::string_view password, const ImapOptions& options) {
  ImapHostPort hp = split_imap_host_port(host);
  auto stream = open_tls_stream({.host = hp.host,
                                 .port = hp.port,
                                 .connect_timeout_ms = options.connect_timeout_ms,
                                 .io_timeout_ms = options.io_timeout_ms,
                                 .slow_window_ms = options.slow_window_ms,
                                 .min_bytes_per_sec = options.min_bytes_per_sec});
  if (!stream) return std::unexpected(stream.error());
  mailimap* imap = mailimap_new(0, nullptr);
  if (!imap) {
    // No handle owns the stream yet, so it has to be closed by hand here.
    mailstream_close(*stream);
    return std::unexpected("io: out of memory");
  }
  // From here on the session frees the handle on every return, including the failed logins below.
  ImapSession session(imap);
  // The greeting is read here; a greeting other than OK shows as the outcome of LOGIN.
  int rc = mailimap_connect(imap, *stream);
  // A server may greet with OK or with PREAUTH, and libetpan reports these with different codes,
  // neither of them a failure. LOGIN is sent after any of the three.
  if (rc != MAILIMAP_NO_ERROR && rc != MAILIMAP_NO_ERROR_NON_AUTHENTICATED && rc != MAILIMAP_NO_ERROR_AUTHENTICATED) {
    // libetpan owns the stream from here on (it closes it itself on a failed greeting).
    return std::unexpected("IMAP login failed: " + imap_failure_text(session, rc));
  }
  if (auto v = imap_validate_argument(username); !v) return std::unexpected("IMAP login failed: " + v.error());
  if (auto v = imap_validate_argument(password); !v) return std::unexpected("IMAP login failed: " + v.error());
  // libetpan wants NUL-terminated strings, which a string_view does not promise.
  std::string user(username), pass(password);
  rc = mailimap_login(imap, user.c_str(), pass.c_str());
  if (rc != MAILIMAP_NO_ERROR) return std::unexpected("IMAP login failed: " + imap_failure_text(session, rc));
  return session;
}

// Success does not mean that QRESYNC is on: a server without it, or one that refuses ENABLE,
// leaves the session usable with qresync_ not set. Errors are kept for lack of memory and for a
// connection that can no longer be used.
std::expected<void, std::string> imap_enable_qresync(ImapSession& session) {
  mailimap* imap = session.handle();
  if (!imap) return {};
  // The server is asked only when the session knows no capabilities yet. The returned copy is
  // freed at once, because the checks below ask the session itself.
  if (!imap->imap_connection_info || !imap->imap_connection_info->imap_capability) {
    mailimap_capability_data* caps = nullptr;
    const int rc = mailimap_capability(imap, &caps);
    if (caps) mailimap_capability_data_free(caps);
    if (rc == MAILIMAP_ERROR_STREAM) return std::unexpected(imap_failure_text(session, rc));
  }
  if (!mailimap_has_qresync(imap) || !mailimap_has_enable(imap)) return {};
  clist* names = clist_new();
  if (!names) return std::unexpected("io: out of memory");
  char* name = strdup("QRESYNC");
  struct mailimap_capability* cap = name ? mailimap_capability_new(MAILIMAP_CAPABILITY_NAME, nullptr, name) : nullptr;
  if (!cap || clist_append(names, cap) != 0) {
    // Once built, the capability owns name, so freeing both would free the string twice; name is
    // freed directly only when there is no capability.
    if (cap) mailimap_capability_free(cap);
    else free(name);
    clist_free(names);
    return std::unexpected("io: out of memory");
  }
  mailimap_capability_data* wanted = mailimap_capability_data_new(names);
  if (!wanted) {
    // The list passes to the capability data only if that was created. Here it was not, and
    // clist_free releases just the cells, so the elements go first.
    for (clistiter* it = clist_begin(names); it; it = clist_next(it))
      mailimap_capability_free(static_cast<struct mailimap_capability*>(clist_content(it)));
    clist_free(names);
    return std::unexpected("io: out of memory");
  }
  mailimap_capability_data* enabled = nullptr;
  const int rc = mailimap_enable(imap, wanted, &enabled);
  mailimap_capability_data_free(wanted);
  bool on = false;
  // An OK alone is not enough: the extension counts as on only when the server's answer names
  // QRESYNC among what it enabled.
  if (rc == MAILIMAP_NO_ERROR && enabled && enabled->cap_list) {
    for (clistiter* it = clist_begin(enabled->cap_list); it; it = clist_next(it)) {
      auto* c = static_cast<struct mailimap_capability*>(clist_content(it));
      if (c && c->cap_type == MAILIMAP_CAPABILITY_NAME && c->cap_data.cap_name && equals_ci(c->cap_data.cap_name, "QRESYNC"))
        on = true;
    }
  }
  if (enabled) mailimap_capability_data_free(enabled);
  if (rc == MAILIMAP_ERROR_STREAM || rc == MAILIMAP_ERROR_PARSE) return std::unexpected(imap_failure_text(session, rc));
  session.qresync_ = on;
  return {};
}

// Turns IMAP's modified UTF-7 into UTF-8 for display: "Entw&APw-rfe" becomes "Entwürfe". Whatever
// cannot be converted comes back as it was, also where iconv does not know the encoding. A name
// without '&' holds nothing encoded.
std::string imap_display_name(std::string_view mailbox) {
  if (mailbox.find('&') == std::string_view::npos) return std::string(mailbox);
  // Every shifted run ends in "-" (RFC 3501 §5.1.3); the converter would also take one cut
  // short at the end of the name.
  if (mailbox.rfind('-') < mailbox.rfind('&') || mailbox.rfind('-') == std::string_view::npos)
    return std::string(mailbox);
  iconv_t cd = ::iconv_open("UTF-8", "UTF-7-IMAP");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(mailbox);
  // Each input byte gives at most three bytes of UTF-8.
  std::string out(mailbox.size() * 3 + 4, '\0');
  // iconv's signature takes a non-const pointer, but it moves the pointer and does not write to
  // the input.
  char* in = const_cast<char*>(mailbox.data());
  size_t in_left = mailbox.size();
  char* to = out.data();
  size_t to_left = out.size();
  // The second call, without input, flushes what the converter still holds. Input left over counts
  // as a failure, so a half-converted name is not shown.
  const bool ok = ::iconv(cd, &in, &in_left, &to, &to_left) != static_cast<size_t>(-1) &&
                  ::iconv(cd, nullptr, nullptr, &to, &to_left) != static_cast<size_t>(-1) && in_left == 0;
  ::iconv_close(cd);
  if (!ok) return std::string(mailbox);
  // to_left is the unused room: the 12 bytes of "Entw&APw-rfe" get a buffer of 40, 31 stay free,
  // and the name is cut to 9.
  out.resize(out.size() - to_left);
  return out;
}

// Lists every mailbox the server reports, leaving out those that cannot be selected. The id keeps
// the server's own spelling, which later commands need; only the name is decoded.
std::expected<std::vector<MailboxFolder>, std::string> imap_list_folders(ImapSession& session) {
  clist* result = nullptr;
  int rc = mailimap_list(session.handle(), "", "*", &result);
  if (rc != MAILIMAP_NO_ERROR) {
    if (result) mailimap_list_result_free(result);
    return std::unexpected(imap_failure_text(session, rc));
  }
  std::vector<MailboxFolder> folders;
  for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it)) {
    auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
    if (!mb || !mb->mb_name) continue;
    bool noselect = false, junk = false, trash = false;
    // The mark for a folder that cannot be selected may arrive as libetpan's own flag value or as
    // an extension flag, so both places are looked at.
    if (mailimap_mbx_list_flags* flags = mb->mb_flag) {
      if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG && flags->mbf_sflag == MAILIMAP_MBX_LIST_SFLAG_NOSELECT)
        noselect = true;
      for (clistiter* o = flags->mbf_oflags ? clist_begin(flags->mbf_oflags) : nullptr; o; o = clist_next(o)) {
        auto* of = static_cast<mailimap_mbx_list_oflag*>(clist_content(o));
        if (!of || of->of_type != MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT || !of->of_flag_ext) continue;
        std::string_view name(of->of_flag_ext);
        if (!name.empty() && name.front() == '\\') name.remove_prefix(1);
        // \NonExistent (RFC 5258) implies \Noselect.
        if (equals_ci(name, "Noselect") || equals_ci(name, "NonExistent")) noselect = true;
        if (equals_ci(name, "Junk") || equals_ci(name, "Spam")) junk = true;
        if (equals_ci(name, "Trash")) trash = true;
      }
    }
    if (noselect) continue;
    std::string id(mb->mb_name);
    std::string name = imap_display_name(id);
    // Worked out before the next line, which moves id and name away.
    const bool checked = folder_selected_by_default(name, junk, trash);
    folders.push_back({std::move(id), std::move(name), checked});
  }
  if (result) mailimap_list_result_free(result);
  return folders;
}

void imap_logout(ImapSession& session) {
  mailimap* imap = session.handle();
  if (!imap || !imap->imap_stream) return;
  // The work is done: a server slow to say goodbye is not waited for long.
  tls_stream_set_io_timeout(imap->imap_stream, kLogoutWaitMs);
  (void)mailimap_logout(imap);
}

std::expected<std::vector<MailboxFolder>, std::string> imap_list_mailbox_folders(std::string_view host,
                                                                                  std::string_view username,
                                                                                  std::string_view password,
                                                                                  const ImapOptions& options) {
  // A session for this one listing: it logs out only after success, and on a failure the
  // destructor just closes the stream.
  auto session = imap_connect(host, username, password, options);
  if (!session) return std::unexpected(session.error());
  auto folders = imap_list_folders(*session);
  if (!folders) return std::unexpected(folders.error());
  imap_logout(*session);
  return folders;
}

}  // namespace quorvane::email
