#pragma once
// The mail side's shared state: the mail cache connection (opened on first use and kept),
// the set of accounts being synchronised, and the pending Microsoft sign-ins.
#include "shell/sync.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace app_lib::email {

class MailCache;          // the open mail cache (email.sqlite)
struct PendingMailbox;    // a Microsoft 365 sign-in waiting to be committed


namespace commands {
struct EmailState {
  // Empty until the first store operation opens email.sqlite; then kept for the process.
  // Reached only through with_email_cache (email/commands.hpp).
  shell::PoisonMutex<std::shared_ptr<MailCache>> cache;
  // Account ids whose synchronisation runs; see try_acquire_run_gate (email/rules.hpp).
  shell::PoisonMutex<std::set<std::string>> run_gate;
  shell::PoisonMutex<std::map<std::string, std::shared_ptr<PendingMailbox>>> pending;
};

inline std::shared_ptr<EmailState> new_email_state() { return std::make_shared<EmailState>(); }
}  // namespace commands

}  // namespace app_lib::email
