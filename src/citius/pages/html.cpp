/*
 * Turns the raw bytes of a portal page into UTF-8 text, reads titles, form fields, dates and error
 * markers out of it, and encodes values for requests going back. decode_page settles the encoding,
 * and the text helpers expect its kind of output, since they step through UTF-8 characters.
 * Readers that need structure parse a dom::Document, while the error, end-of-document and
 * tag-block checks work on the plain text. Hidden state flows from the document through
 * InputFields into FormState. Nothing is remembered between calls apart from what a Collapser or
 * InputFields object holds, and unusable input yields an absent or empty result.
 */
#include "citius/pages/html.hpp"

#include <unicode/ucnv.h>

#include <array>

#include "common/text/hex.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"
#include "common/http/url.hpp"

namespace quorvane::citius {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// The unsigned parameter matters: a negative char shifted right would index outside kHex. Byte
// 0xE7 gives high half 14 and low half 7, so "%E7".
void append_pct(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}


bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void collect_text_nodes(const dom::Node& node, std::vector<std::string>& out) {
  // Explicit stack: a deeply nested page must not exhaust the call stack.
  std::vector<dom::Node> stack{node};
  while (!stack.empty()) {
    dom::Node n = stack.back();
    stack.pop_back();
    if (n.is_text()) out.push_back(n.data());
    auto kids = n.children();
    // Children go on the stack in reverse so that the first child is popped first, which keeps the
    // text pieces in document order.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace

// ---- text rules -----------------------------------------------------------------------
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) { return common::trim_unicode(text); }

// Decodes one character at a time, so a two-byte U+00A0 is skipped whole. An invalid sequence
// counts as content and stops the trimming.
std::string trim_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const common::Utf8Char c = common::utf8_next(text, begin);
    if (!c.valid || !is_white_space(c.value)) break;
    begin += c.len;
  }
  return std::string(text.substr(begin));
}

namespace {
// collapse_whitespace over text that may come in pieces.
class Collapser {
 public:
  explicit Collapser(std::size_t reserve) { out_.reserve(reserve); }
  void add(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {  // ASCII, most of a page's text, without the decoder
        if (ascii_blank(b)) {
          // A blank is only remembered here and is written when later content arrives. Leading
          // blanks are dropped because the output is still empty, and trailing ones because
          // nothing follows: " a  b " gives "a b". The flag outlives one add() call, so the pieces
          // "a " and " b" also give "a b", while "a" and "b" give "ab".
          pending_blank_ = !out_.empty();
          ++i;
          continue;
        }
        // A run of other ASCII bytes is copied in one piece.
        std::size_t j = i + 1;
        while (j < text.size()) {
          const auto c = static_cast<unsigned char>(text[j]);
          if (c >= 0x80 || ascii_blank(c)) break;
          ++j;
        }
        if (pending_blank_) out_.push_back(' ');
        pending_blank_ = false;
        out_.append(text.data() + i, j - i);
        i = j;
        continue;
      }
      // Text nodes hold whole characters (the parser decodes its input), so a character
      // never starts in one piece and ends in the next.
      const common::Utf8Char c = common::utf8_next(text, i);
      // Invalid bytes are not treated as white space; they are copied through unchanged.
      if (c.valid && is_white_space(c.value)) {
        pending_blank_ = !out_.empty();
      } else {
        if (pending_blank_) out_.push_back(' ');
        pending_blank_ = false;
        out_.append(text.substr(i, c.len));
      }
      i += c.len;
    }
  }
  // Moves the text out, so take() is the last call on a Collapser. A blank still pending is
  // dropped here.
  std::string take() { return std::move(out_); }

 private:
  static bool ascii_blank(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }
  std::string out_;
  bool pending_blank_ = false;
};
}  // namespace

std::string collapse_whitespace(std::string_view text) {
  Collapser c(text.size());
  c.add(text);
  return c.take();
}

std::string collapsed_text(const dom::Node& element) {
  Collapser c(64);
  element.text_pieces([&](std::string_view piece) { c.add(piece); });
  return c.take();
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ---- character filters ------------------------------------------------------------------
std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  // Advances by whole characters, so the cut never splits a valid one: for "aéb" and n = 2 the
  // steps are 1 and 2 bytes, and 3 bytes are returned. When n exceeds the length, the whole text
  // comes back.
  for (std::size_t count = 0; count < n && i < text.size(); ++count) i += common::utf8_next(text, i).len;
  return std::string(text.substr(0, i));
}

std::string remove_whitespace(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const common::Utf8Char c = common::utf8_next(text, i);
    if (!(c.valid && is_white_space(c.value))) out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

// Going byte by byte is enough here, because every byte of a multi-byte UTF-8 character is 0x80 or
// higher and cannot pass for a digit.
std::string keep_ascii_digits(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_digit(c)) out.push_back(c);
  }
  return out;
}

std::string leading_ascii_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_ascii_digit(text[n])) ++n;
  return std::string(text.substr(0, n));
}

std::string fold_a_accents(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The accented letters handled here are two bytes in UTF-8, 0xC3 and a second byte that tells
    // them apart. In "ação" the ç (C3 A7) matches neither range and is copied, while ã (C3 A3)
    // becomes a, giving "açao". A letter written as a plain a plus a combining accent is left as
    // it is.
    if (b == 0xC3 && i + 1 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      if (b1 >= 0xA0 && b1 <= 0xA3) {  // à á â ã
        out.push_back('a');
        ++i;
        continue;
      }
      if (b1 >= 0x80 && b1 <= 0x83) {  // À Á Â Ã
        out.push_back('A');
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// ---- readers --------------------------------------------------------------------------
std::string element_text(const dom::Node& element) { return trim(element.text()); }

std::optional<std::string> page_title(std::string_view body) {
  const auto doc = dom::Document::parse(body);
  const auto title = doc.select_first("title");
  if (!title) return std::nullopt;
  std::string t = collapse_whitespace(element_text(*title));
  // A title holding only white space is reported like a missing one, so a caller never gets an
  // empty string.
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> attr_equals_selector(std::string_view prefix, std::string_view attr,
                                                std::string_view value) {
  // Characters that would end or alter the quoted string are refused rather than escaped. Only
  // value is checked; prefix and attr go into the selector as given, so callers must pass
  // well-formed ones.
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\f') return std::nullopt;
  }
  std::string sel(prefix);
  sel += "[";
  sel += attr;
  sel += "=\"";
  sel += value;
  sel += "\"]";
  return sel;
}

std::optional<std::string> input_value(const dom::Document& doc, std::string_view name) {
  const auto sel = attr_equals_selector("input", "name", name);
  if (!sel) return std::nullopt;
  const auto input = doc.select_first(*sel);
  if (!input) return std::nullopt;
  return input->attr("value");
}

InputFields::InputFields(const dom::Document& doc) { add(doc); }

void InputFields::add(const dom::Document& doc) {
  for (const auto& input : doc.elements_named("input")) {
    auto name = input.attr("name");
    // The first input of a name wins even when it has no value attribute: the empty optional is
    // stored and blocks later duplicates, as select_first would in input_value. Inputs without a
    // name are skipped.
    if (name && !first_.contains(*name)) first_.emplace(std::move(*name), input.attr("value"));
  }
}

std::optional<std::string> InputFields::value(std::string_view name) const {
  // The names input_value can build no selector from match nothing there either.
  if (!attr_equals_selector("input", "name", name)) return std::nullopt;
  auto it = first_.find(name);
  // Absent can mean two things here: the name was never read, or its first input had no value.
  // has() tells them apart, as it is true in the second case.
  return it == first_.end() ? std::nullopt : it->second;
}

bool InputFields::has(std::string_view name) const {
  return attr_equals_selector("input", "name", name) && first_.find(name) != first_.end();
}

FormState form_state_of(const InputFields& inputs) {
  FormState st;
  st.viewstate = inputs.value("__VIEWSTATE").value_or("");
  st.viewstate_generator = inputs.value("__VIEWSTATEGENERATOR").value_or("");
  st.event_validation = inputs.value("__EVENTVALIDATION").value_or("");
  return st;
}

FormState form_state_of(const dom::Document& doc) { return form_state_of(InputFields(doc)); }

FormState parse_form_state(std::string_view body) { return form_state_of(dom::Document::parse(body)); }

bool is_error_page(std::string_view body, std::string_view final_url) {
  // The URL is tested first, which spares lower-casing the whole body when it already decides. The
  // markers below are searched in lower-cased text, so a new one must be written in lower case.
  if (ascii_lower(final_url).find("erro.aspx") != std::string::npos) return true;
  const std::string lower = ascii_lower(body);
  static constexpr std::array<std::string_view, 3> kMarkers = {
      "citius - erro inesperado", "não foi possível processar o pedido", "nao foi possivel processar o pedido"};
  for (auto m : kMarkers) {
    if (lower.find(m) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> pt_date_to_iso(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return std::nullopt;
  // One separator is chosen for the whole date, the slash taking precedence. In "1/2-2024" the
  // split on '/' leaves only two parts, so mixed forms are rejected.
  char sep = 0;
  if (t.find('/') != std::string::npos) {
    sep = '/';
  } else if (t.find('-') != std::string::npos) {
    sep = '-';
  } else {
    return std::nullopt;
  }
  // Exactly three parts: day, month, year.
  std::string_view parts[3];
  std::size_t count = 0;
  std::string_view rest(t);
  for (;;) {
    const auto p = rest.find(sep);
    // Checked before storing, so a fourth part ends the parse instead of writing past the array.
    if (count == 3) return std::nullopt;
    parts[count++] = rest.substr(0, p);
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  if (count != 3) return std::nullopt;
  auto digits = [](std::string_view s, std::size_t min, std::size_t max) {
    if (s.size() < min || s.size() > max) return false;
    for (char c : s) {
      if (!is_ascii_digit(c)) return false;
    }
    return true;
  };
  // Lengths and digits are tested, not calendar ranges: "5/3/2024" becomes
  // "2024-03-05T00:00:00.000Z", and "31/2/2024" passes as "2024-02-31T00:00:00.000Z".
  if (!digits(parts[0], 1, 2) || !digits(parts[1], 1, 2) || !digits(parts[2], 4, 4)) return std::nullopt;
  std::string out;
  out.reserve(24);
  auto pad = [&](std::string_view s) {
    if (s.size() == 1) out.push_back('0');
    out.append(s);
  };
  out.append(parts[2]);
  out.push_back('-');
  pad(parts[1]);
  out.push_back('-');
  pad(parts[0]);
  out.append("T00:00:00.000Z");
  return out;
}

// Works backwards from the end, peeling off blanks and comments until something else is last. For
// "</HTML >\n<!-- x -->" the comment goes first, then the newline, the '>' and the blank before
// it, which leaves "</HTML" to compare.
bool html_document_ends(std::string_view page) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  std::string_view s = page;
  for (;;) {
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    if (!s.ends_with("-->")) break;
    const auto open = s.rfind("<!--");
    // A "-->" with no opening before it is not a comment that can be peeled off, so the page does
    // not count as ended.
    if (open == std::string_view::npos) return false;
    s = s.substr(0, open);
  }
  if (!s.ends_with('>')) return false;
  s.remove_suffix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  // The size test comes first because s.size() - 6 would wrap around on a shorter text.
  return s.size() >= 6 && ascii_lower(s.substr(s.size() - 6)) == "</html";
}

std::string strip_tag_blocks(std::string_view html, std::string_view tag) {
  // Searching is done in the lower-cased copy and copying from html, so the output keeps its
  // letter case. This relies on both having the same length, so that offsets fit either.
  const std::string lower = ascii_lower(html);
  const std::string open = common::concat("<", tag);
  const std::string close = "</" + std::string(tag);
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  for (;;) {
    const auto o = lower.find(open, pos);
    if (o == std::string::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, o - pos));
    const auto c = lower.find(close, o + open.size());
    if (c == std::string::npos) {
      // A block that is never closed is kept, together with all that follows it, so a page cut
      // short does not lose its tail.
      out.append(html.substr(o));
      break;
    }
    pos = c + close.size();
    if (pos < html.size() && html[pos] == '>') ++pos;
  }
  return out;
}

std::string body_preview(std::string_view body, std::size_t limit) {
  // Style and script blocks go before parsing; otherwise their source would turn up as text nodes
  // in the preview.
  const std::string stripped = strip_tag_blocks(strip_tag_blocks(body, "style"), "script");
  const auto doc = dom::Document::parse(stripped);
  const auto root = doc.root();
  if (!root) return {};
  std::vector<std::string> pieces;
  collect_text_nodes(*root, pieces);
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The blank keeps neighbouring elements apart: cells "a" and "b" read "a b" here, whereas
    // collapsed_text would give "ab". Surplus blanks are collapsed below, before the limit is
    // applied, so they do not use it up.
    if (i > 0) joined.push_back(' ');
    joined += pieces[i];
  }
  return take_chars(collapse_whitespace(joined), limit);
}

// ---- encoders -------------------------------------------------------------------------
std::string encode_query_value(std::string_view value) {
  std::string out;
  // Three output bytes per input byte is the worst case, so the string never grows while encoding.
  // A blank becomes "%20" and "ç", being two bytes, "%C3%A7".
  out.reserve(value.size() * 3);
  for (char c : value) {
    if (is_ascii_alnum(c)) {
      out.push_back(c);
    } else {
      append_pct(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string form_urlencode(std::string_view text) { return common::form_urlencode(text); }

std::string encode_form_body(const FormPairs& pairs) { return common::encode_form_pairs(pairs); }

// Escapes are resolved before the UTF-8 check because one character may be spread over several of
// them, as in "%C3%A7".
std::string percent_decode(std::string_view text) { return utf8_lossy(common::percent_decode(text)); }

// ---- page encodings -------------------------------------------------------------------
namespace {

bool charset_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':';
}

// The value after "charset" (blanks, "=", blanks, an optional quote) in lower-cased text.
std::optional<std::string> charset_after(std::string_view lower) {
  for (auto at = lower.find("charset"); at != std::string_view::npos; at = lower.find("charset", at + 7)) {
    std::size_t i = at + 7;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    // The word without "=" after it is ordinary text, so the search moves on to its next
    // occurrence. An empty value is passed over in the same way.
    if (i >= lower.size() || lower[i] != '=') continue;
    ++i;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t' || lower[i] == '"' || lower[i] == '\'')) ++i;
    std::size_t j = i;
    while (j < lower.size() && j - i < 40 && charset_char(lower[j])) ++j;
    if (j > i) return std::string(lower.substr(i, j - i));
  }
  return std::nullopt;
}

// A declared label as browsers read it: the Latin-1 and ASCII labels mean windows-1252, the
// UTF-8 ones UTF-8; any other is handed to ICU as it is.
std::string canonical_charset(std::string_view label) {
  static constexpr std::string_view kUtf8[] = {"utf-8", "utf8", "unicode-1-1-utf-8"};
  static constexpr std::string_view kWindows1252[] = {
      "windows-1252", "cp1252",  "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1", "iso88591", "latin1",
      "l1",           "us-ascii", "ascii",   "cp819",      "ibm819",    "iso-ir-100", "csisolatin1"};
  for (auto l : kUtf8)
    if (label == l) return "utf-8";
  for (auto l : kWindows1252)
    if (label == l) return "windows-1252";
  return std::string(label);
}

// The bytes decoded from `charset` by ICU, bytes it cannot map as U+FFFD; nothing when ICU
// does not know the charset.
std::optional<std::string> icu_decode(std::string_view bytes, const std::string& charset) {
  UErrorCode err = U_ZERO_ERROR;
  UConverter* from = ucnv_open(charset.c_str(), &err);
  if (U_FAILURE(err) || from == nullptr) return std::nullopt;
  // ICU calls return at once when handed a failed status, and a successful open may leave a
  // warning in it, so err is reset before each use.
  err = U_ZERO_ERROR;
  UConverter* to = ucnv_open("utf-8", &err);
  if (U_FAILURE(err) || to == nullptr) {
    ucnv_close(from);
    return std::nullopt;
  }
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  // Piece by piece through fixed buffers: a large page is not held three times over.
  char buffer[16384];
  UChar pivot[4096];
  // These pointers and source sit outside the loop because ucnv_convertEx records its progress in
  // them. Resetting them between passes would lose or repeat characters; only target starts afresh
  // each time.
  UChar* pivot_source = pivot;
  UChar* pivot_target = pivot;
  const char* source = bytes.data();
  const char* const source_end = bytes.data() + bytes.size();
  for (;;) {
    char* target = buffer;
    err = U_ZERO_ERROR;
    // The false argument (reset) keeps converter state from one pass to the next. The true one
    // (flush) says that source_end is the real end of the input, so a character cut off there is
    // dealt with rather than awaited.
    ucnv_convertEx(to, from, &target, buffer + sizeof buffer, &source, source_end, pivot, &pivot_source,
                   &pivot_target, pivot + 4096, false, true, &err);
    out.append(buffer, static_cast<std::size_t>(target - buffer));
    // Overflow only means that the output buffer filled up. Its contents have just been appended,
    // so the next pass continues from there; any other status ends the loop.
    if (err == U_BUFFER_OVERFLOW_ERROR) continue;
    break;
  }
  ucnv_close(to);
  ucnv_close(from);
  if (U_FAILURE(err)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> declared_charset(std::string_view content_type, std::string_view body) {
  if (auto c = charset_after(ascii_lower(content_type))) return c;
  const std::string head = ascii_lower(body.substr(0, kCharsetScanBytes));
  for (auto at = head.find("<meta"); at != std::string::npos; at = head.find("<meta", at + 5)) {
    const auto end = head.find('>', at);
    // The search is confined to one tag, so the word "charset" in later text is not mistaken for a
    // declaration. A tag cut off by the scan limit is searched up to the end of head.
    if (auto c = charset_after(std::string_view(head).substr(at, end == std::string::npos ? end : end - at))) return c;
  }
  return std::nullopt;
}

PageText decode_page(std::string_view body, std::string_view content_type) {
  // A byte-order mark wins over anything declared, as in a browser.
  if (body.starts_with("\xEF\xBB\xBF")) return {utf8_lossy(body.substr(3)), "utf-8"};
  // A page declared as UTF-8 stays UTF-8 even when some bytes are invalid; the guess further down
  // is reached only without a declaration or with a label ICU cannot open. Declared as iso-8859-1,
  // byte 0x80 reads as "€", since the label is mapped to windows-1252.
  if (const auto declared = declared_charset(content_type, body)) {
    const std::string charset = canonical_charset(*declared);
    if (charset == "utf-8") return {utf8_lossy(body), charset};
    if (auto text = icu_decode(body, charset)) return {std::move(*text), charset};
  }
  // Declared nowhere (or as nothing known): what a Portuguese browser assumes. Text that is
  // valid UTF-8 is that; anything else is the region's legacy encoding.
  if (common::utf8_valid(body)) return {std::string(body), "utf-8"};
  if (auto text = icu_decode(body, "windows-1252")) return {std::move(*text), "windows-1252"};
  // Reached only when ICU cannot supply windows-1252 either; the caller still gets valid UTF-8.
  return {utf8_lossy(body), "utf-8"};
}

std::string page_text(std::string_view body, std::string_view content_type) {
  return decode_page(body, content_type).text;
}

}  // namespace quorvane::citius
