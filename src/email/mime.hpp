#pragma once
// Raw RFC 5322 messages turned into the record the mail cache stores. Pure: no I/O, no
// shared state; any number of calls may run at once.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::email {

struct ParsedAttachment {
  std::string filename;                    // Content-Disposition filename, else Content-Type name, else "attachment"
  std::string mime_type;                   // type/subtype, else "application/octet-stream"
  std::optional<std::string> disposition;  // lower-cased disposition type
  std::optional<std::string> content_id;   // without angle brackets
  std::string sha256;                      // 64 lower-case hex digits of bytes
  std::string bytes;                       // decoded contents (text parts as UTF-8); never empty
};

struct ParsedMessage {
  std::string sender;      // first From address, or "unknown@local"
  std::string recipients;  // To addresses joined by ", "
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> message_id;
  std::optional<std::string> sent_at;  // RFC 3339 in the message's own zone
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_header;  // identifiers joined by " "
  std::vector<ParsedAttachment> attachments;
};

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
