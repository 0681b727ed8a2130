#pragma once
// The error record of the whole portal side: a code the page can tell apart and the
// message shown. Below the client, the log-in page readers and the stored credentials.
#include "common/json_fwd.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorvane::citius {

enum class CitiusErrorCode : std::uint8_t {
  NotConfigured = 0,
  CaptchaRequired = 1,
  InvalidCredentials = 2,
  Network = 3,
  UnexpectedResponse = 4,
};

// "not_configured", "captcha_required", ... (the serialised form).
std::string_view citius_error_code_text(CitiusErrorCode code);
// "NotConfigured", "CaptchaRequired", ... (the debug form).
std::string_view citius_error_code_variant(CitiusErrorCode code);
common::Json serialize_citius_error_code(CitiusErrorCode code);

struct CitiusError {
  CitiusErrorCode code;
  std::string message;
  // The text form: the message alone.
  const std::string& text() const { return message; }
  // CitiusError { code: CaptchaRequired, message: "..." }
  std::string debug() const;
};

CitiusError new_citius_error(CitiusErrorCode code, std::string_view text);

template <class T>
using CitiusResult = std::expected<T, CitiusError>;

}  // namespace quorvane::citius
