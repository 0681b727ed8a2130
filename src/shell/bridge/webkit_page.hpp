#pragma once
// The program's own page in the window: shown in place of the front end when the front end
// cannot be shown (no network, an error answer, a redirect elsewhere, a certificate that is
// not trusted, a proxy that fails) or when its web process keeps ending. It says what
// happened, in the language of its users, and tries the front end again by itself, at its
// button or at F5 / Ctrl+R.
#include "common/json.hpp"

#include <string>

namespace quorvane::shell {

// Why the window shows its own page.
struct WindowFault {
  enum class Kind {
    Unreachable,      // the network failed the load (detail: the error's text)
    Status,           // the front end's address answered an error status
    Redirect,         // the front end's address redirects to another origin (detail: where)
    Certificate,      // the certificate shown for the front end is not trusted (detail: its issuer)
    ProxyUnreachable, // the proxy in between cannot be reached (detail: the error's text)
    ProxyAnswer,      // the proxy answered the request for a tunnel with an error status
    ProxyCredentials, // the proxy asks for credentials the program lacks, or refused them
    Crashed,          // the web process ended again and again (count: how many times)
  };
  Kind kind = Kind::Unreachable;
  std::string target;  // the front end's address that is tried again
  std::string detail;
  int status = 0;       // Status, ProxyAnswer
  std::string proxy;    // "host:port" of the proxy the address goes through ("": none)
  bool had_credentials = false;  // ProxyCredentials: the program had some, and they were refused
  unsigned count = 0;   // Crashed
};

// Text spliced into script source as a JSON literal, non-ASCII escaped (U+2028 and U+2029
// are line ends for older engines).
std::string js_literal(const common::Json& value);

// The page's HTML. `delay_s` > 0: it tries the target again after that many seconds;
// 0: only at its button or F5.
std::string program_page(const WindowFault& fault, unsigned delay_s);

// What happened, in English, for the log: "the server answered 502 Bad Gateway".
std::string describe(const WindowFault& fault);

}  // namespace quorvane::shell
