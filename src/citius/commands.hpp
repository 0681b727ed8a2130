#pragma once
// The portal's settings commands and the connection test. Each body takes the shared state
// (where it needs the portal client) and the credential store it works on.
#include "citius/client.hpp"
#include "citius/credentials.hpp"
#include "citius/state.hpp"
#include "common/json_fwd.hpp"
#include "platform/credentials.hpp"

#include <string>

namespace quorvane::citius::commands {

// {"configured":…, "username":… or null, "fetchUnread":…}; the password never leaves.
CitiusResult<common::Json> citius_get_status(platform::CredentialStore& store);
// Stores first, then resets the session under the portal lock (waiting for a running
// portal operation to end).
CitiusResult<void> citius_save_credentials(CitiusState& state, platform::CredentialStore& store, std::string username,
                                           std::string password);
CitiusResult<void> citius_clear_credentials(CitiusState& state, platform::CredentialStore& store);
CitiusResult<void> citius_save_preferences(platform::CredentialStore& store, bool fetch_unread);
// Always a record: {"ok":true} or {"ok":false,"code":…,"message":…}. Uses the program's
// session when no portal operation holds it, else a session of its own with shorter bounds
// (connection_test_options), so that it never waits behind a run.
CitiusClientOptions connection_test_options();
common::Json citius_test_connection(CitiusState& state, platform::CredentialStore& store);
common::Json connection_test_result(const CitiusResult<void>& outcome);

}  // namespace quorvane::citius::commands
