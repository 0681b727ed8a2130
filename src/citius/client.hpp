#pragma once
// The court-portal session: HTTP client, cookie store and the logged-in marker.
#include <expected>
#include <memory>
#include <string>

namespace app_lib::citius {

struct CitiusError {
  std::string code;  // "not_configured", "captcha_required", "invalid_credentials", "network", "unexpected_response"
  std::string message;
  // Debug rendering: record name, code and message.
  std::string debug() const { return "CitiusError { code: \"" + code + "\", message: \"" + message + "\" }"; }
};

class CitiusClient {
 public:
  bool logged_in = false;
};

// Builds the client without sending any request.
std::expected<CitiusClient, CitiusError> new_citius_client();

}  // namespace app_lib::citius
