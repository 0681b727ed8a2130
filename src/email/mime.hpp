#pragma once
// Raw RFC 5322 messages turned into the record the mail cache stores. Pure: no I/O, no
// shared state; any number of calls may run at once.
#include "email/cache.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::email {

// ParsedMessage and ParsedAttachment are the records the mail store writes (email/cache.hpp).

// The one error is "unreadable message". Header fields: the last occurrence of a header
// counts. Text is always valid UTF-8: parts without a charset, or whose bytes do not fit
// the charset they name, are read as UTF-8 when valid and as windows-1252 otherwise.
std::expected<ParsedMessage, std::string> parse_raw_message(std::string_view raw);

// Identifiers of a Message-ID / In-Reply-To / References / Content-ID value: the texts
// between "<" and ">"; a value without brackets is one identifier (trimmed).
std::vector<std::string> message_ids(std::string_view value);

// Bytes in the named charset (empty: unknown) as valid UTF-8.
std::string text_to_utf8(std::string_view bytes, std::string_view charset);

}  // namespace app_lib::email
