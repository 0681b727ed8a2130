// Mail text as valid UTF-8: charsets, RFC 2047 encoded words and the Date header.
#include "email/mime/mime.hpp"

#include "common/text/hex.hpp"
#include "common/text/text.hpp"
#include "common/text/utf8.hpp"

#include <gmime/gmime.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace quorvane::email {
namespace {

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};

bool is_lws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// windows-1252 bytes 0x80..0x9F; the rest of the range matches Latin-1. Bytes that the
// code page leaves undefined keep their Latin-1 (C1 control) meaning.
constexpr char32_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string cp1252_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char b : bytes) put_utf8(out, b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : b);
  return out;
}

// GLib's rule, kept for mail text: a NUL byte means the text is not UTF-8 text.
bool valid_utf8(std::string_view s) { return s.find('\0') == std::string_view::npos && common::utf8_valid(s); }

// Text meant as UTF-8 that is not valid UTF-8. Each ill-formed sequence (the maximal
// subpart of the Unicode standard) counts as one bad sequence, each well-formed character
// above U+007F as one good one. When the bad outnumber the good the bytes read as a
// single-byte text and are taken as windows-1252 as a whole; otherwise the valid UTF-8 is
// kept and each bad sequence becomes U+FFFD.
std::string repair_utf8(std::string_view bytes) {
  std::size_t good = 0, bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = common::utf8_next(bytes, i);
    if (!c.valid) ++bad;
    else if (c.value >= 0x80) ++good;
    i += c.len;
  }
  if (bad > good) return cp1252_to_utf8(bytes);
  return common::utf8_lossy(bytes);
}

bool is_single_byte_label(const std::string& cs) {
  return cs == "us-ascii" || cs == "ascii" || cs == "iso-8859-1" || cs == "iso8859-1" || cs == "latin1" ||
         cs == "latin-1" || cs == "l1" || cs == "windows-1252" || cs == "cp1252" || cs == "x-cp1252";
}

// ---- conversions of other charsets ----

// Text converted from another charset, without the NUL characters a conversion may give
// (an encoded word padded with NUL, a UTF-16 text's end).
std::string without_nul(std::string text) {
  std::erase(text, '\0');
  return text;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Every sequence ICU cannot decode becomes one U+FFFD, whatever the converter's own
// substitution character would be (U+001A for some double-byte tables).
void replacement_callback(const void*, UConverterToUnicodeArgs* args, const char* units, int32_t length,
                          UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to write
  // A switch of ISO-2022 character sets right after another, which joined encoded words
  // make ("ESC ( B" ending one, "ESC $ B" starting the next): ICU flags the empty segment,
  // but no character is lost.
  if (reason == UCNV_IRREGULAR && *err == U_ILLEGAL_ESCAPE_SEQUENCE && length > 0 && units[0] == '\x1B') {
    *err = U_ZERO_ERROR;
    return;
  }
  static const UChar kReplacement[] = {0xFFFD};
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

// The bytes in `charset` through ICU's converter of that name, each sequence it cannot
// decode replaced; nothing when ICU knows no such charset. ICU's tables for ISO-2022-JP
// and Shift_JIS hold the NEC and IBM characters that Japanese mail programs write in
// them, which iconv's strict tables refuse.
std::optional<std::string> icu_to_utf8(std::string_view bytes, const std::string& charset) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> from(ucnv_open(charset.c_str(), &err));
  if (U_FAILURE(err) || !from) return std::nullopt;
  ucnv_setToUCallBack(from.get(), replacement_callback, nullptr, nullptr, nullptr, &err);
  std::unique_ptr<UConverter, ConverterCloser> to(ucnv_open("UTF-8", &err));
  if (U_FAILURE(err) || !to) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2);
  // A piece of the output at a time, through a pivot of ICU's own, which carries what is
  // half converted from one call to the next.
  std::array<char, 16384> piece;
  std::array<UChar, 1024> pivot;
  UChar* pivot_source = pivot.data();
  UChar* pivot_target = pivot.data();
  const char* source = bytes.data();
  bool reset = true;
  do {
    err = U_ZERO_ERROR;
    char* target = piece.data();
    ucnv_convertEx(to.get(), from.get(), &target, piece.data() + piece.size(), &source, bytes.data() + bytes.size(),
                   pivot.data(), &pivot_source, &pivot_target, pivot.data() + pivot.size(), reset, true, &err);
    reset = false;
    out.append(piece.data(), static_cast<std::size_t>(target - piece.data()));
  } while (err == U_BUFFER_OVERFLOW_ERROR);
  if (U_FAILURE(err)) return std::nullopt;
  return without_nul(std::move(out));
}

std::string normalised_charset(std::string_view charset) {
  std::string_view cs = charset;
  while (!cs.empty() && is_lws(cs.front())) cs.remove_prefix(1);
  while (!cs.empty() && is_lws(cs.back())) cs.remove_suffix(1);
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return common::ascii_lower(cs);
}

// ---- RFC 2047 encoded words ----

struct EncodedWord {
  std::size_t end = 0;  // one past the closing "?="
  std::string charset;  // without an RFC 2231 language suffix
  std::string bytes;    // the payload, B or Q decoded
};


// "=?charset?B|Q?text?=" at `at`; the payload is decoded on its own, so padding or a
// broken word never reaches its neighbours.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t at) {
  if (s.compare(at, 2, "=?") != 0) return std::nullopt;
  const std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 == at + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
  const char enc = static_cast<char>(g_ascii_toupper(s[q1 + 1]));
  if (enc != 'B' && enc != 'Q') return std::nullopt;
  const std::size_t text_start = q1 + 3;
  const std::size_t close = s.find("?=", text_start);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view charset = s.substr(at + 2, q1 - at - 2);
  std::string_view text = s.substr(text_start, close - text_start);
  for (char c : charset)
    if (is_lws(c)) return std::nullopt;
  for (char c : text)
    if (is_lws(c)) return std::nullopt;
  EncodedWord w;
  w.end = close + 2;
  w.charset = std::string(charset.substr(0, charset.find('*')));
  if (enc == 'B') {
    w.bytes.resize(text.size() * 3 / 4 + 3);
    int state = 0;
    guint32 save = 0;
    const std::size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(text.data()),
                                                             text.size(),
                                                             reinterpret_cast<unsigned char*>(w.bytes.data()), &state,
                                                             &save);
    w.bytes.resize(n);
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      int hi = 0, lo = 0;
      if (c == '_') {
        w.bytes += ' ';
      } else if (c == '=' && i + 2 < text.size() && (hi = common::hex_value(text[i + 1])) >= 0 &&
                 (lo = common::hex_value(text[i + 2])) >= 0) {
        w.bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        w.bytes += c;
      }
    }
  }
  return w;
}

// ---- Date header ----

struct DateCursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const { return i >= s.size(); }
  // White space and (nested) comments.
  void skip_cfws() {
    while (i < s.size()) {
      if (is_lws(s[i])) {
        ++i;
      } else if (s[i] == '(') {
        int depth = 0;
        for (; i < s.size(); ++i) {
          if (s[i] == '\\') {
            if (i + 1 < s.size()) ++i;  // the escaped character
          } else if (s[i] == '(') {
            ++depth;
          } else if (s[i] == ')' && --depth == 0) {
            ++i;
            break;
          }
        }
      } else {
        break;
      }
    }
  }
  std::string_view word() {
    const std::size_t start = i;
    while (i < s.size() && is_alpha(s[i])) ++i;
    return s.substr(start, i - start);
  }
  // 1 to `max_digits` digits.
  std::optional<std::int64_t> number(std::size_t min_digits, std::size_t max_digits) {
    const std::size_t start = i;
    std::int64_t v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < max_digits) v = v * 10 + (s[i++] - '0');
    if (i - start < min_digits || (i < s.size() && is_digit(s[i]))) return std::nullopt;
    return v;
  }
  bool take(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

// The index (0-based) of a day or month name: its first three letters, or the whole name.
std::optional<int> name_index(std::string_view word, const std::array<const char*, 12>& names, int count) {
  const std::string w = common::ascii_lower(word);
  for (int k = 0; k < count; ++k) {
    const std::string_view full = names[static_cast<std::size_t>(k)];
    if (w == full || (w.size() == 3 && full.starts_with(w))) return k;
  }
  return std::nullopt;
}

constexpr std::array<const char*, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<const char*, 12> kDays = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday",
                                               "sunday", "",        "",          "",         "",       ""};

// Minutes east of UTC of an alphabetic zone: the named zones of RFC 5322 §4.3; every
// other one (military letters, unknown names) means the same as "-0000".
int named_zone_minutes(std::string_view zone) {
  static constexpr std::pair<const char*, int> kZones[] = {{"ut", 0},         {"gmt", 0},        {"est", -5 * 60},
                                                           {"edt", -4 * 60},  {"cst", -6 * 60},  {"cdt", -5 * 60},
                                                           {"mst", -7 * 60},  {"mdt", -6 * 60},  {"pst", -8 * 60},
                                                           {"pdt", -7 * 60}};
  const std::string z = common::ascii_lower(zone);
  for (const auto& [name, minutes] : kZones)
    if (z == name) return minutes;
  return 0;
}

// The fields of a Date header, filled in as they are read.
struct DateParts {
  std::optional<int> month;
  std::optional<std::int64_t> day, year, hour, minute;
  std::int64_t second = 0;
};

// Two- and three-digit years as RFC 5322 §4.3 reads them.
bool read_year(DateCursor& c, DateParts& d) {
  const std::size_t start = c.i;
  d.year = c.number(2, 9);
  if (!d.year) return false;
  if (c.i - start == 2) *d.year += *d.year < 50 ? 2000 : 1900;
  if (c.i - start == 3) *d.year += 1900;
  c.skip_cfws();
  return true;
}

// hour ":" minute [":" second]
bool read_time(DateCursor& c, DateParts& d) {
  d.hour = c.number(1, 2);
  if (!d.hour) return false;
  c.skip_cfws();
  if (!c.take(':')) return false;
  c.skip_cfws();
  d.minute = c.number(1, 2);
  if (!d.minute) return false;
  c.skip_cfws();
  if (c.take(':')) {
    c.skip_cfws();
    auto s = c.number(1, 2);
    if (!s) return false;
    d.second = *s;
    c.skip_cfws();
  }
  return true;
}

// A day name and / or a month name before the day; false when a word there is neither.
bool read_leading_names(DateCursor& c, DateParts& d) {
  if (c.done() || !is_alpha(c.s[c.i])) return true;
  const std::string_view first = c.word();
  if (name_index(first, kDays, 7)) {
    c.skip_cfws();
    c.take(',');
    c.skip_cfws();
    if (!c.done() && is_alpha(c.s[c.i]) && !(d.month = name_index(c.word(), kMonths, 12))) return false;
  } else if (!(d.month = name_index(first, kMonths, 12))) {
    return false;
  }
  c.skip_cfws();
  return true;
}

// The day, then the month unless it came first, the year and the time in either order.
bool read_date_and_time(DateCursor& c, DateParts& d) {
  d.day = c.number(1, 2);
  if (!d.day) return false;
  c.skip_cfws();
  if (d.month) {
    // Month first, as some mailers write it: "Jun 6 2024 09:00 +0000", or the C library's
    // "Thu Jun  6 09:00:00 2024".
    const std::size_t at = c.i;
    if (!read_time(c, d)) {
      c.i = at;
      if (!read_year(c, d) || !read_time(c, d)) return false;
    } else if (!read_year(c, d)) {
      return false;
    }
  } else {
    if (!(d.month = name_index(c.word(), kMonths, 12))) return false;
    c.skip_cfws();
    if (!read_year(c, d) || !read_time(c, d)) return false;
  }
  return true;
}

struct ZoneOffset {
  int sign = 1;
  std::int64_t hours = 0, minutes = 0;
};

// The zone: "+hhmm" / "-hhmm" (a "+hh:mm" too), a named zone, or none (as "-0000").
std::optional<ZoneOffset> read_zone(DateCursor& c) {
  const std::string_view value = c.s;
  ZoneOffset z;
  if (!c.done() && (value[c.i] == '+' || value[c.i] == '-')) {
    z.sign = value[c.i] == '-' ? -1 : 1;
    ++c.i;
    const std::size_t start = c.i;
    while (!c.done() && is_digit(value[c.i])) ++c.i;
    auto digits = [&](std::size_t at) { return (value[at] - '0') * 10 + (value[at + 1] - '0'); };
    if (c.i - start == 4) {
      z.hours = digits(start);
      z.minutes = digits(start + 2);
    } else if (c.i - start == 2 && c.take(':') && c.i + 1 < value.size() && is_digit(value[c.i]) &&
               is_digit(value[c.i + 1])) {
      z.hours = digits(start);
      z.minutes = digits(c.i);
      c.i += 2;
    } else {
      return std::nullopt;
    }
  } else if (!c.done() && is_alpha(value[c.i])) {
    const int minutes = named_zone_minutes(c.word());
    z.sign = minutes < 0 ? -1 : 1;
    z.hours = std::abs(minutes) / 60;
    z.minutes = std::abs(minutes) % 60;
  } else if (!c.done()) {
    return std::nullopt;
  }
  return z;
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A date and time that exist: a day the month has (in the proleptic Gregorian calendar),
// hours 0 to 23, minutes and seconds 0 to 59, and a zone within a day of UTC written with
// minutes 0 to 59. Python's reading of a Date header refuses the same (a leap second
// included), and the page could not read the stamp either.
bool is_possible(const DateParts& d, const ZoneOffset& z) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const std::int64_t month_days = kDays[*d.month] + (*d.month == 1 && is_leap(*d.year) ? 1 : 0);
  return *d.day >= 1 && *d.day <= month_days && *d.hour <= 23 && *d.minute <= 59 && d.second <= 59 && z.hours <= 23 &&
         z.minutes <= 59;
}

std::string render_iso_date(const DateParts& d, const ZoneOffset& z) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02lldT%02lld:%02lld:%02lld", static_cast<long long>(*d.year),
                *d.month + 1, static_cast<long long>(*d.day), static_cast<long long>(*d.hour),
                static_cast<long long>(*d.minute), static_cast<long long>(d.second));
  std::string out = buf;
  if (z.hours == 0 && z.minutes == 0) return out + "Z";
  std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", z.sign < 0 ? '-' : '+', static_cast<long long>(z.hours),
                static_cast<long long>(z.minutes));
  return out + buf;
}

}  // namespace

std::string text_to_utf8(std::string_view bytes, std::string_view charset) {
  return owned_text_to_utf8(std::string(bytes), charset);
}

std::string owned_text_to_utf8(std::string&& bytes, std::string_view charset) {
  const std::string cs = normalised_charset(charset);
  if (cs.empty() || cs == "utf-8" || cs == "utf8") {
    if (valid_utf8(bytes)) return std::move(bytes);
    return repair_utf8(bytes);
  }
  if (is_single_byte_label(cs)) {
    // A Latin-1 label on text that is valid UTF-8 is a mislabel; windows-1252 is the
    // superset of Latin-1 that such mail uses in practice.
    if (valid_utf8(bytes)) return std::move(bytes);
    return cp1252_to_utf8(bytes);
  }
  ensure_gmime();
  const char* iconv_name = g_mime_charset_iconv_name(cs.c_str());
  gsize read = 0, written = 0;
  GError* err = nullptr;
  std::unique_ptr<char, GFreeDeleter> converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8",
                                                          iconv_name ? iconv_name : cs.c_str(), &read, &written,
                                                          &err));
  if (err) g_error_free(err);
  if (converted && read == bytes.size()) {
    std::string out = without_nul(std::string(converted.get(), written));
    if (valid_utf8(out)) return out;
  }
  converted.reset();
  // Valid UTF-8 beyond ASCII under another label is a mislabel. Text of 7 bits that did
  // not convert is in a 7-bit charset (ISO-2022-JP with a vendor character, say), never
  // to be shown as its escape codes.
  const bool eight_bit = std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
  if (eight_bit && valid_utf8(bytes)) return std::move(bytes);
  std::optional<std::string> decoded = icu_to_utf8(bytes, cs);
  if (!decoded && iconv_name && cs != iconv_name) decoded = icu_to_utf8(bytes, iconv_name);
  if (decoded && valid_utf8(*decoded)) return std::move(*decoded);
  if (decoded) return common::utf8_lossy(*decoded);
  if (valid_utf8(bytes)) return std::move(bytes);
  return repair_utf8(bytes);
}

std::string decode_header_text(std::string_view raw) {
  ensure_gmime();
  // Runs of text: raw text outside encoded words (charset empty), or the joined payloads
  // of adjacent encoded words in one charset, so a character split between two words
  // survives the conversion.
  struct Run {
    bool encoded = false;
    std::string charset;
    std::string bytes;
  };
  std::vector<Run> runs;
  auto add_raw = [&](std::string_view text) {
    if (text.empty()) return;
    if (runs.empty() || runs.back().encoded) runs.push_back(Run{});
    runs.back().bytes.append(text);
  };
  std::size_t i = 0, literal_start = 0;
  bool after_word = false;
  while (i < raw.size()) {
    const std::size_t at = raw.find("=?", i);
    if (at == std::string_view::npos) break;
    auto word = encoded_word_at(raw, at);
    if (!word) {
      i = at + 2;
      continue;
    }
    std::string_view between = raw.substr(literal_start, at - literal_start);
    bool only_space = true;
    for (char c : between)
      if (!is_lws(c)) only_space = false;
    // RFC 2047 §6.2: white space between adjacent encoded words is not displayed.
    if (!(after_word && only_space)) add_raw(between);
    if (!runs.empty() && runs.back().encoded && after_word && only_space &&
        g_ascii_strcasecmp(runs.back().charset.c_str(), word->charset.c_str()) == 0) {
      runs.back().bytes += word->bytes;
    } else {
      runs.push_back(Run{true, word->charset, std::move(word->bytes)});
    }
    i = literal_start = word->end;
    after_word = true;
  }
  add_raw(raw.substr(literal_start));
  std::string out;
  for (auto& run : runs) out += owned_text_to_utf8(std::move(run.bytes), run.encoded ? run.charset : "");
  return out;
}

std::optional<std::string> render_header_date(std::string_view value) {
  DateCursor c{value};
  DateParts d;
  c.skip_cfws();
  if (!read_leading_names(c, d) || !read_date_and_time(c, d)) return std::nullopt;
  const std::optional<ZoneOffset> zone = read_zone(c);
  if (!zone) return std::nullopt;
  if (!is_possible(d, *zone)) return std::nullopt;
  // What follows a complete zone (a zone name in words, say) is not looked at.
  return render_iso_date(d, *zone);
}

void ensure_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

}  // namespace quorvane::email
