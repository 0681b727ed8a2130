#pragma once
// Page reading helpers shared by every reader of a portal page: one text normalisation,
// hidden form state, dates, error-page markers, log previews and the portal's encoders.
// All pure; none fails.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "citius/pages/dom.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

namespace quorvane::citius {

// Ordered (name, value) pairs of a form post; duplicates are sent as given.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// ---- text rules -----------------------------------------------------------------------
// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);
// White space removed at both ends, kept inside.
std::string trim(std::string_view text);
// White space removed at the start only.
std::string trim_start(std::string_view text);
// Runs of white space become one blank; nothing at either end.
std::string collapse_whitespace(std::string_view text);
using common::ascii_lower;
bool is_ascii_digit(char c);

// ---- character filters (characters are Unicode scalar values, not bytes) ---------------
std::string take_chars(std::string_view text, std::size_t n);
std::string remove_whitespace(std::string_view text);
std::string keep_ascii_digits(std::string_view text);
std::string leading_ascii_digits(std::string_view text);
// à á â ã become a; À Á Â Ã become A; every other character stays.
std::string fold_a_accents(std::string_view text);

// ---- readers of documents and elements ------------------------------------------------
// Every text node below the element concatenated with no separator, then trimmed.
std::string element_text(const dom::Node& element);
// collapse_whitespace(element_text(element)), without building the text first.
std::string collapsed_text(const dom::Node& element);
std::optional<std::string> page_title(std::string_view body);
// The "value" attribute, as written, of the first input[name="{name}"]; absent when there
// is no such input, it has no value, or no selector can be built from the name.
std::optional<std::string> input_value(const dom::Document& doc, std::string_view name);
// A CSS attribute-equality selector `{prefix}[{attr}="{value}"]`, or nothing when the value
// cannot stand between double quotes unescaped (a quote, a backslash, a line break).
std::optional<std::string> attr_equals_selector(std::string_view prefix, std::string_view attr, std::string_view value);

// The value of the first input of each name in a document, read in one walk over its
// inputs: value(name) is input_value(doc, name), without a query of the whole document for
// every name a reader needs.
class InputFields {
 public:
  InputFields() = default;
  explicit InputFields(const dom::Document& doc);
  // The inputs of a further document, as if it followed the ones read so far (a page read
  // in pieces): a name already read keeps its first value.
  void add(const dom::Document& doc);
  std::optional<std::string> value(std::string_view name) const;
  // Whether input[name="{name}"] matches an input.
  bool has(std::string_view name) const;

 private:
  std::map<std::string, std::optional<std::string>, std::less<>> first_;
};

// The ASP.NET hidden state of a page; a missing input gives "".
struct FormState {
  std::string viewstate;
  std::string viewstate_generator;
  std::string event_validation;
};
FormState parse_form_state(std::string_view body);
FormState form_state_of(const dom::Document& doc);
FormState form_state_of(const InputFields& inputs);

// The portal's error page: the URL names erro.aspx, or the body carries its sentences.
bool is_error_page(std::string_view body, std::string_view final_url);
// d/m/yyyy or d-m-yyyy to "yyyy-mm-ddT00:00:00.000Z"; no range check.
std::optional<std::string> pt_date_to_iso(std::string_view text);
// Whether a page's text ends its document: its last tag is the "</html>" end tag (any ASCII
// case, blanks before its ">"), followed by nothing but white space and comments. Any
// ASCII-compatible encoding of the page will do.
bool html_document_ends(std::string_view page);
// Plain-text picture of a page for the log: at most `limit` characters.
std::string body_preview(std::string_view body, std::size_t limit);
// Removes whole <tag ...>...</tag blocks from raw HTML (tag given in lower case).
std::string strip_tag_blocks(std::string_view html, std::string_view tag);

// ---- encoders -------------------------------------------------------------------------
// A value put into a portal query: every byte except ASCII letters and digits as "%XX".
std::string encode_query_value(std::string_view value);
// application/x-www-form-urlencoded serialiser (WHATWG): letters, digits and *-._ kept,
// blank as "+", every other byte as "%XX".
std::string form_urlencode(std::string_view text);
// name=value pairs joined by "&", in the order given.
std::string encode_form_body(const FormPairs& pairs);
// Every "%" with two hexadecimal digits becomes that byte; the result read as UTF-8 with
// U+FFFD for each invalid sequence.
std::string percent_decode(std::string_view text);
// Bytes read as UTF-8, each maximal invalid sequence replaced by U+FFFD.
using common::utf8_lossy;

// ---- page encodings -------------------------------------------------------------------
// The charset a page declares, lower-cased: its Content-Type's "charset" parameter, else a
// <meta charset> or <meta http-equiv content="…; charset=…"> within its first
// kCharsetScanBytes bytes; absent when neither names one.
inline constexpr std::size_t kCharsetScanBytes = 1024;
std::optional<std::string> declared_charset(std::string_view content_type, std::string_view body);
// A page as UTF-8 text, and the charset its bytes were read as ("utf-8", "windows-1252", or
// the label a page declared). A UTF-8 byte-order mark wins; then the charset declared
// (ISO-8859-1 and ASCII read as windows-1252, as browsers read them); a page that declares
// none, or one not known here, is UTF-8 when its bytes are valid UTF-8 and windows-1252
// otherwise. Bytes that do not decode become U+FFFD.
struct PageText {
  std::string text;
  std::string charset;
};
PageText decode_page(std::string_view body, std::string_view content_type);
std::string page_text(std::string_view body, std::string_view content_type);

}  // namespace quorvane::citius
