#include "citius/commands.hpp"

#include "citius/login.hpp"
#include "common/json.hpp"

namespace quorvane::citius::commands {

CitiusResult<common::Json> citius_get_status(platform::CredentialStore& store) {
  auto prefs = load_citius_preferences(store);
  if (!prefs) return std::unexpected(prefs.error());
  auto creds = load_citius_credentials(store);
  if (!creds) return std::unexpected(creds.error());
  common::Json out = common::Json::object();
  out["configured"] = creds->has_value();
  out["username"] = creds->has_value() ? common::Json((*creds)->username) : common::Json(nullptr);
  out["fetchUnread"] = prefs->fetch_unread;
  return out;
}

CitiusResult<void> citius_save_credentials(CitiusState& state, platform::CredentialStore& store, std::string username,
                                           std::string password) {
  if (auto r = store_citius_credentials(store, CitiusCredentials{std::move(username), std::move(password)}); !r) return r;
  auto client = state.client.lock();
  client->clear_session();
  return {};
}

CitiusResult<void> citius_clear_credentials(CitiusState& state, platform::CredentialStore& store) {
  if (auto r = delete_citius_credentials(store); !r) return r;
  auto client = state.client.lock();
  client->clear_session();
  return {};
}

CitiusResult<void> citius_save_preferences(platform::CredentialStore& store, bool fetch_unread) {
  return store_citius_preferences(store, CitiusPreferences{fetch_unread});
}

common::Json connection_test_result(const CitiusResult<void>& outcome) {
  common::Json out = common::Json::object();
  out["ok"] = outcome.has_value();
  if (!outcome) {
    out["code"] = serialize_citius_error_code(outcome.error().code);
    out["message"] = outcome.error().message;
  }
  return out;
}

CitiusClientOptions connection_test_options() {
  CitiusClientOptions o;
  o.connect_timeout = std::chrono::seconds(15);
  o.stall_timeout = std::chrono::seconds(15);
  o.page_timeout = std::chrono::seconds(30);
  o.max_page_bytes = std::size_t{8} << 20;
  return o;
}

common::Json citius_test_connection(CitiusState& state, platform::CredentialStore& store) {
  CitiusResult<void> outcome;
  if (auto client = state.client.try_lock()) {
    // Nobody is using the portal: the test signs the program's own session in, for the
    // next run to reuse.
    outcome = verify_stored_credentials(**client, store);
  } else {
    // A run holds the session, perhaps for long (a slow page, a large document): the test
    // does not wait behind it but signs in with a session of its own, within its own bounds.
    auto own = new_citius_client(connection_test_options());
    outcome = own ? verify_stored_credentials(*own, store) : CitiusResult<void>(std::unexpected(own.error()));
  }  // the lock goes before the answer
  return connection_test_result(outcome);
}

}  // namespace quorvane::citius::commands
