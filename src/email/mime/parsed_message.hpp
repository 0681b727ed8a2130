#pragma once
// The record the MIME parser makes of one raw message (email/mime/mime.hpp), which the
// mail cache stores (email/cache/cache.hpp). Declared here, beside its maker, so that the
// parser needs nothing from the layers that use it.
#include <optional>
#include <string>
#include <vector>

namespace quorvane::email {

// Bytes are held in std::string (a byte string, not necessarily UTF-8).
struct ParsedAttachment {
  std::string filename;
  std::string mime_type;
  std::optional<std::string> disposition;
  std::optional<std::string> content_id;
  std::string sha256;
  std::string bytes;
};

struct ParsedMessage {
  std::string sender;
  std::string recipients;
  std::string subject;
  std::string body_text;
  std::optional<std::string> body_html;
  std::optional<std::string> message_id;
  std::optional<std::string> sent_at;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_header;
  std::vector<ParsedAttachment> attachments;
  // What of the message was read only in part (a body cut at its bound, parts or HTML
  // nested past theirs), one text each; the message is kept all the same, its raw bytes
  // whole, and the run passes each text to the page as a warning.
  std::vector<std::string> warnings = {};
};

}  // namespace quorvane::email
