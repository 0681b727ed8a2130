#pragma once
// Raw RFC 5322 messages turned into the record the mail cache stores. Pure: no I/O, no
// shared state; any number of calls may run at once.
#include "email/mime/parsed_message.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::email {

// What one message's record holds at most of its bodies, so that a message costs a small
// multiple of its own size however large its text is; the raw bytes and the attachments
// are always kept whole. A body cut at its bound ends on a whole character (and, in HTML
// made from text, a whole entity), and the cut is named in the record's warnings.
inline constexpr std::size_t kMaxBodyTextBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxBodyHtmlBytes = std::size_t{4} << 20;
// How much of a MIME tree is walked: parts nested deeper are left out, with a warning.
// Real mail nests a few levels (mixed, related, alternative); the parser itself gives
// up far deeper.
inline constexpr std::size_t kMaxPartDepth = 64;

// The one error is "unreadable message" (GMime finds no message in the bytes). Lines that
// hold only blanks before the header are passed over, as other readers do. Header
// fields: the last occurrence of a header counts. Every text of the record is valid
// UTF-8 (see text_to_utf8). `raw` is only read, never copied: part contents are decoded
// straight from it, each attachment once. A Content-Type without a subtype reads as
// text/plain with its parameters (RFC 2045 §5.2).
std::expected<ParsedMessage, std::string> parse_raw_message(std::string_view raw);

// Identifiers of a Message-ID / In-Reply-To / References / Content-ID value: the texts
// between "<" and ">"; a value without brackets is one identifier (trimmed). The bytes
// are returned as they stand (not necessarily UTF-8).
std::vector<std::string> message_ids(std::string_view value);

// Bytes in the named charset (empty: none named) as valid UTF-8. Text named UTF-8 (or
// nothing) that is not valid UTF-8 keeps its valid UTF-8 and gets U+FFFD for each
// ill-formed sequence, unless the ill-formed sequences outnumber the well-formed
// characters above U+007F: then the whole text is read as windows-1252. A Latin-1 or
// windows-1252 label on valid UTF-8 is taken for a mislabel. Other charsets go through
// GMime's charset names and iconv; text iconv cannot convert whole goes through ICU's
// converter of that name (for ISO-2022-JP and Shift_JIS a superset that holds the vendor
// characters, such as circled digits and "№"), each sequence it cannot decode becoming
// U+FFFD; a charset neither knows falls back to the UTF-8 rule. NUL characters that a
// conversion gives are dropped: no reader shows them, and they end many encoded words.
std::string text_to_utf8(std::string_view bytes, std::string_view charset);
std::string owned_text_to_utf8(std::string&& bytes, std::string_view charset);

// An unstructured header value (Subject) with its RFC 2047 encoded words decoded: each
// word's B or Q payload on its own; white space between adjacent encoded words dropped;
// the payloads of adjacent words in one charset converted together; text outside
// encoded words read by the UTF-8 rule of text_to_utf8. Line breaks are kept.
std::string decode_header_text(std::string_view raw);

// A Date header value as RFC 3339 text with the header's own zone ("Z" for +0000 and
// -0000), the numbers as written; absent when the value is not an RFC 5322 date-time or
// names an impossible one (a day the month lacks, an hour past 23, a minute or second
// past 59, a zone of 24 hours or more or of more than 59 minutes), as Python's reading
// of the header drops it. Accepted: an optional day name, day, month name (three letters or
// in full), year (two- and three-digit years as RFC 5322 §4.3), hour:minute with optional
// seconds (or the month first: "Jun 6 2024 09:00", "Thu Jun  6 09:00:00 2024"), and a zone "+hhmm"/"-hhmm" (or "+hh:mm"), a named zone (UT, GMT, the North
// American ones; any other name as -0000) or none (as -0000); comments anywhere.
std::optional<std::string> render_header_date(std::string_view value);

// GMime's one-time set-up; every entry point above calls it.
void ensure_gmime();

}  // namespace quorvane::email
