#pragma once
// The mail side's shared state: the mail cache connection (opened on first use and kept),
// the set of accounts being synchronised, and the pending Microsoft sign-ins.
#include "email/secret.hpp"
#include "common/sync.hpp"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace quorvane::email {

class MailCache;     // the open mail cache (email.sqlite)
class SignInCancel;  // ends a Microsoft sign-in's wait for the browser (email/graph/oauth.hpp)

// A Microsoft 365 sign-in waiting to be committed (memory only).
struct PendingMailbox {
  std::string address;
  GraphSecret secret;
};

namespace commands {
struct EmailState {
  // Empty until the first store operation opens email.sqlite; then kept for the process.
  // Reached only through with_email_cache (email/cache/access.hpp).
  common::PoisonMutex<std::shared_ptr<MailCache>> cache;
  // Account ids whose synchronisation runs; see try_acquire_run_gate (email/rules.hpp).
  common::PoisonMutex<std::set<std::string>> run_gate;
  common::PoisonMutex<std::map<std::string, std::shared_ptr<PendingMailbox>>> pending;
  // The Microsoft sign-in still waiting for the browser, if any: a new one ends its wait.
  common::PoisonMutex<std::shared_ptr<SignInCancel>> sign_in;
  // Held by email_disconnect for the whole removal of an account and by a sync run while it
  // writes its results, so a run that was under way never re-creates the secret or rows of
  // an account removed meanwhile. Taken before `cache`, never while holding it.
  common::PoisonMutex<bool> account_writes;
};

inline std::shared_ptr<EmailState> new_email_state() { return std::make_shared<EmailState>(); }
}  // namespace commands

}  // namespace quorvane::email
