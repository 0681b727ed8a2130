/*
 * Answers questions about the system and the user's language from uname, gethostname and the
 * environment, each within the call itself.
 */
#include "shell/services_os.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace shell {
using common::Json;

std::optional<std::string> bcp47_locale(std::string_view posix) {
  // Drops the encoding and modifier: "de_DE.UTF-8" becomes "de_DE" here and "de-DE" below, and
  // "C.UTF-8" becomes "C", which names no language.
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
  std::string out(posix);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

namespace {
std::string arch(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64";
  if (machine.starts_with("armv") || machine == "arm") return "arm";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  // A machine name outside the groups above passes through unchanged, such as "riscv64".
  return machine;
}

// The language the user reads: the first of LC_ALL, LC_MESSAGES and LANG that is set.
Json locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset. The first one that is set decides even if it gives no
    // language: LC_ALL=C answers null whatever LANG says.
    if (!v || !*v) continue;
    auto l = bcp47_locale(v);
    return l ? Json(*l) : Json(nullptr);
  }
  return nullptr;
}
}  // namespace

bool OsService::handle(App&, std::string_view command, CommandCall& call) {
  utsname u{};
  const bool known = ::uname(&u) == 0;
  if (command == "arch") call.reply.ok(known ? arch(u.machine) : "unknown");
  else if (command == "exe_extension") call.reply.ok("");
  else if (command == "family") call.reply.ok("unix");
  else if (command == "locale") call.reply.ok(locale());
  else if (command == "os_type" || command == "platform") call.reply.ok("linux");
  else if (command == "version") call.reply.ok(known ? std::string(u.release) : "unknown");
  else if (command == "hostname") {
    // The zeroed last byte is never offered to gethostname, so even a cut-off name stays
    // terminated.
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) == 0) call.reply.ok(std::string(host));
    else call.reply.ok(nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace shell
