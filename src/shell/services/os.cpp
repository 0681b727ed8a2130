/*
 * Answers questions about the machine from uname, gethostname and the environment, along with a
 * few fixed strings for Linux. handle finds the command's row in kCommands and passes it to
 * run_in_lane, and the row's handler then replies through the call itself. Nothing is cached, so a
 * change of host name shows in the next answer.
 */
#include "shell/services/os.hpp"

#include "common/json.hpp"
#include "shell/services/table.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvane::shell {
using common::Json;

std::optional<std::string> bcp47_locale(std::string_view posix) {
  // Cuts the encoding and modifier off before the comparison, so "C.UTF-8" becomes "C" and also
  // yields nullopt.
  posix = posix.substr(0, posix.find_first_of(".@"));
  if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
  std::string out(posix);
  for (auto& c : out)
    if (c == '_') c = '-';
  return out;
}

namespace {
// Folds the spellings of one architecture together, such as "armv7l" into "arm"; a name not
// listed, such as "riscv64", passes through unchanged.
std::string arch_name(const std::string& machine) {
  if (machine == "x86_64" || machine == "amd64") return "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64";
  if (machine.starts_with("armv") || machine == "arm") return "arm";
  if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return "x86";
  return machine;
}

// The language the user reads: the first of LC_ALL, LC_MESSAGES and LANG that is set.
Json user_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    // An empty variable counts as unset. The first one with text decides, even when it names no
    // language: LC_ALL=C with LANG=pt_PT.UTF-8 answers null, not "pt-PT".
    if (!v || !*v) continue;
    auto l = bcp47_locale(v);
    return l ? Json(*l) : Json(nullptr);
  }
  return nullptr;
}
}  // namespace

namespace {
using Handler = void (*)(CommandCall&);

// The machine's names from uname; nullopt when it fails.
std::optional<utsname> machine() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return u;
}

void arch(CommandCall& call) {
  auto u = machine();
  call.reply.ok(u ? arch_name(u->machine) : "unknown");
}
void exe_extension(CommandCall& call) { call.reply.ok(""); }
void family(CommandCall& call) { call.reply.ok("unix"); }
void locale(CommandCall& call) { call.reply.ok(user_locale()); }
void linux_name(CommandCall& call) { call.reply.ok("linux"); }
void kernel_release(CommandCall& call) {
  auto u = machine();
  call.reply.ok(u ? std::string(u->release) : "unknown");
}
void hostname(CommandCall& call) {
  // gethostname may leave a truncated name unterminated; the zeroed buffer and the byte held back
  // keep a final zero.
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) call.reply.ok(std::string(host));
  else call.reply.ok(nullptr);
}

#define QUORVANE_ROW(name, lane, scope, paths, handler) {{#name, Lane::lane, ScopeUse::scope, paths}, &handler},
constexpr ServiceCommand<Handler> kCommands[] = {QUORVANE_OS_COMMANDS(QUORVANE_ROW)};
#undef QUORVANE_ROW
}  // namespace

bool OsService::handle(App& app, std::string_view command, CommandCall& call) {
  const auto* row = find_command(kCommands, command);
  if (!row) return false;
  run_in_lane(app, *row, name(), call, [row](CommandCall& c) { row->handler(c); });
  return true;
}

}  // namespace quorvane::shell
