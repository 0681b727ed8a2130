/*
 * Turns the portal side's error codes and records into text. One switch gives the serialised word,
 * which the JSON form reuses, and another gives the identifier that the debug form puts beside the
 * escaped message. Nothing here keeps state, so the functions can be called in any order.
 */
#include "citius/error.hpp"

#include "common/json.hpp"

#include <cstdio>

namespace quorvane::citius {

std::string_view citius_error_code_text(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured: return "not_configured";
    case CitiusErrorCode::CaptchaRequired: return "captcha_required";
    case CitiusErrorCode::InvalidCredentials: return "invalid_credentials";
    case CitiusErrorCode::Network: return "network";
    case CitiusErrorCode::UnexpectedResponse: return "unexpected_response";
  }
  // Reached when the value is none of the listed enumerators, as a cast integer can be: it then
  // reads as the general code instead of running off the end of the function.
  return "unexpected_response";
}

std::string_view citius_error_code_variant(CitiusErrorCode code) {
  switch (code) {
    case CitiusErrorCode::NotConfigured: return "NotConfigured";
    case CitiusErrorCode::CaptchaRequired: return "CaptchaRequired";
    case CitiusErrorCode::InvalidCredentials: return "InvalidCredentials";
    case CitiusErrorCode::Network: return "Network";
    case CitiusErrorCode::UnexpectedResponse: return "UnexpectedResponse";
  }
  return "UnexpectedResponse";
}

common::Json serialize_citius_error_code(CitiusErrorCode code) { return common::Json(citius_error_code_text(code)); }

namespace {
// A quoted string with \" \\ and control characters escaped, as the debug form shows it.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, pass the
  // test below 0x20 and be escaped, whereas here UTF-8 letters go through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

std::string CitiusError::debug() const {
  return "CitiusError { code: " + std::string(citius_error_code_variant(code)) + ", message: " + debug_quote(message) +
         " }";
}

CitiusError new_citius_error(CitiusErrorCode code, std::string_view text) { return CitiusError{code, std::string(text)}; }

}  // namespace quorvane::citius
