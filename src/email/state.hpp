#pragma once
// The mail side's shared state: the mail cache connection (opened on first use and kept),
// the set of accounts being synchronised, and the pending Microsoft sign-ins.
#include "email/secret.hpp"
#include "common/sync.hpp"
#include "shell/loop/runtime.hpp"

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
// Each field locks itself; account_writes is taken before cache.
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
  // The cache's own lane: the commands that take `cache` and wait for nothing else queue
  // here, one at a time on a thread of the blocking pool, so that while a sync holds the
  // lock for its batch one thread waits and no task worker does.
  shell::TaskLane lane{{.width = 1, .pool = shell::TaskLane::Pool::Blocking}};
};

inline std::shared_ptr<EmailState> new_email_state() { return std::make_shared<EmailState>(); }
}  // namespace commands

}  // namespace quorvane::email
