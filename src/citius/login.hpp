#pragma once
// Signing in to the portal and checking the session, through the client and the log-in
// page readers; the stored credentials' sign-in. Callers hold the portal lock.
#include "citius/client.hpp"
#include "citius/credentials.hpp"

#include <string_view>

namespace quorvane::platform {
class CredentialStore;
}

namespace quorvane::citius {

inline constexpr std::string_view LOGIN_PATH = "/habilus/myhabilus/login.aspx?ReturnUrl=%2fhabilus%2f";
inline constexpr std::string_view LANDING_PATH = "/habilus/myhabilus/Entrada.aspx";

// Confirms the session on the landing page. Errors: invalid_credentials when the portal
// sends its log-in page, unexpected_response for any other answer, network.
CitiusResult<void> check_session(CitiusClient& client);
// Reuses a session the portal still accepts, or logs in afresh through the log-in form.
CitiusResult<void> login(CitiusClient& client, const CitiusCredentials& credentials);
// login, then check_session.
CitiusResult<void> login_and_verify(CitiusClient& client, const CitiusCredentials& credentials);
// Loads the stored credentials (not_configured when there are none) and runs
// login_and_verify with them.
CitiusResult<void> verify_stored_credentials(CitiusClient& client, platform::CredentialStore& store);

// Diagnostic records of the log-in and session check; never a cookie value.
void log_page(const CitiusClient& client, std::string_view label, std::string_view summary, std::string_view body);
void log_body(std::string_view label, std::string_view body);

// What a SessionRenewal signs in with: login with a copy of these credentials.
SignIn sign_in_with(const CitiusCredentials& credentials);

}  // namespace quorvane::citius
