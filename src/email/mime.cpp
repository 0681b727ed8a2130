/*
 * Turns the raw bytes of one mail into a ParsedMessage. parse_raw_message has GMime build the
 * message, reads each header field from the last header of that name, and lets walk sort the parts
 * into plain text, HTML and attachments. Body and file name text goes through text_to_utf8, which
 * settles the charset, and a body kind the mail lacks is derived from the other one. An error
 * comes back only when GMime gives no stream or no message; a header that is missing or cannot be
 * read leaves a default in its field.
 */
#include "email/mime.hpp"

#include "common/hex.hpp"
#include "common/utf8.hpp"

#include <gmime/gmime.h>
#include <myhtml/api.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace app_lib::email {
namespace {

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one GObject reference and drops it at scope end. Objects that GMime merely lends, such as
// the members of an address list, stay raw pointers, since an extra unref would free them under
// their owner.
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// g_convert and GMime's header decoder return memory from GLib's allocator, which has to go back
// through g_free.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

void init_gmime() {
  // g_mime_init has to come before other GMime calls. The once_flag lets threads parse at the same
  // time: one runs it and the others wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// The last header of that name in a block, or null.
GMimeHeader* last_header(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (!list) return nullptr;
  GMimeHeader* found = nullptr;
  int n = g_mime_header_list_get_count(list);
  // The loop does not stop at a match, so of two Subject headers the second counts. Names are
  // compared without regard to case.
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    if (h && g_ascii_strcasecmp(g_mime_header_get_name(h), name) == 0) found = h;
  }
  return found;
}

// The value is as it stood in the mail, possibly folded and with encoded words, so callers decode
// or trim it themselves. A null header reads as an empty string.
const char* raw_value(GMimeHeader* h) {
  const char* v = h ? g_mime_header_get_raw_value(h) : nullptr;
  return v ? v : "";
}

// windows-1252 bytes 0x80..0x9F; the rest of the range matches Latin-1. Bytes that the
// code page leaves undefined keep their Latin-1 (C1 control) meaning.
const char32_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Writes at most three bytes, so c must stay below 0x10000, which holds for every value
// cp1252_to_utf8 passes. Example: 0x20AC becomes E2 82 AC.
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
  // Bytes from 0x80 up grow to two or three. The extra eighth is only a first estimate, and the
  // string still grows beyond it when needed.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (unsigned char b : bytes) {
    // Outside 0x80 to 0x9F a byte equals its code point and needs no table: 0xE9 is written as C3
    // A9, while 0x80 takes entry 0.
    if (b >= 0x80 && b < 0xA0)
      put_utf8(out, kCp1252High[b - 0x80]);
    else
      put_utf8(out, b);
  }
  return out;
}

// A part with NUL bytes is never taken as UTF-8 text as it stands.
bool valid_utf8(std::string_view s) { return s.find('\0') == std::string_view::npos && common::utf8_valid(s); }

// Compares exactly, so the label must already be trimmed and in lower case, as text_to_utf8 passes
// it.
bool is_latin1_label(const std::string& cs) {
  return cs == "us-ascii" || cs == "ascii" || cs == "iso-8859-1" || cs == "iso8859-1" || cs == "latin1" ||
         cs == "latin-1" || cs == "l1" || cs == "windows-1252" || cs == "cp1252" || cs == "x-cp1252";
}

// Writing the wrapper to a stream undoes the transfer encoding, such as base64, but leaves the
// charset alone. A part without content gives an empty string.
std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (!w) return {};
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(w, mem.get());
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!arr) return {};
  // The byte array belongs to mem, so the bytes are copied out before mem is released on return.
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// Unlike decoded_content, this writes the object with its headers and with its parts still in
// their transfer encoding, so an attached message is kept as a complete mail.
std::string object_bytes(GMimeObject* obj) {
  GPtr<GMimeStream> mem(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(obj, nullptr, mem.get());
  GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!arr) return {};
  return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

std::string part_text(GMimePart* part) {
  GMimeContentType* ct = g_mime_object_get_content_type(GMIME_OBJECT(part));
  const char* cs = ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
  // The declared charset is only a hint: text_to_utf8 has its own fallbacks for a label that is
  // missing or does not fit the bytes.
  return text_to_utf8(decoded_content(part), cs ? cs : "");
}

// HTML to plain text: the document's text, without scripts and styles, with line breaks
// where block elements end.
void collect_text(myhtml_tree_node_t* node, std::string& out) {
  // The loop takes the siblings and the recursion the children, which gives document order. All
  // levels append to the same out, so each can see how the text so far ends.
  for (; node; node = myhtml_node_next(node)) {
    myhtml_tag_id_t tag = myhtml_node_tag_id(node);
    if (tag == MyHTML_TAG__TEXT) {
      size_t len = 0;
      const char* t = myhtml_node_text(node, &len);
      // Whitespace collapses across nodes too: if one node ends in a space and the next begins
      // with one, only the first is kept. A space at the very start does get through, and
      // html_to_text trims it.
      bool space = !out.empty() && (out.back() == ' ' || out.back() == '\n');
      for (size_t i = 0; t && i < len; ++i) {
        char c = t[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
          if (!space) out += ' ';
          space = true;
        } else {
          out += c;
          space = false;
        }
      }
      continue;
    }
    // Children are reached only by the recursive call below, so this continue drops the whole
    // subtree.
    if (tag == MyHTML_TAG_SCRIPT || tag == MyHTML_TAG_STYLE || tag == MyHTML_TAG_HEAD || tag == MyHTML_TAG_TITLE ||
        tag == MyHTML_TAG__COMMENT)
      continue;
    // Unlike a block end, each BR adds its newline even after another one, so two in a row leave
    // an empty line.
    if (tag == MyHTML_TAG_BR) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += '\n';
      continue;
    }
    collect_text(myhtml_node_child(node), out);
    switch (tag) {
      case MyHTML_TAG_P: case MyHTML_TAG_DIV: case MyHTML_TAG_LI: case MyHTML_TAG_TR: case MyHTML_TAG_H1:
      case MyHTML_TAG_H2: case MyHTML_TAG_H3: case MyHTML_TAG_H4: case MyHTML_TAG_H5: case MyHTML_TAG_H6:
      case MyHTML_TAG_TABLE: case MyHTML_TAG_UL: case MyHTML_TAG_OL: case MyHTML_TAG_BLOCKQUOTE:
      case MyHTML_TAG_PRE: case MyHTML_TAG_HR:
        while (!out.empty() && out.back() == ' ') out.pop_back();
        // Blocks that end together give one newline: for a paragraph closing inside a DIV, the
        // paragraph adds it and the DIV finds it already there.
        if (!out.empty() && out.back() != '\n') out += '\n';
        break;
      default: break;
    }
  }
}

// The input must be UTF-8 already, because the parser is told so; part_text provides that. If the
// parser cannot be set up or fails, the result is an empty string.
std::string html_to_text(const std::string& html) {
  myhtml_t* myhtml = myhtml_create();
  if (!myhtml) return {};
  std::string out;
  if (myhtml_init(myhtml, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) == MyHTML_STATUS_OK) {
    myhtml_tree_t* tree = myhtml_tree_create();
    if (tree && myhtml_tree_init(tree, myhtml) == MyHTML_STATUS_OK &&
        myhtml_parse(tree, MyENCODING_UTF_8, html.data(), html.size()) == MyHTML_STATUS_OK) {
      collect_text(myhtml_tree_get_document(tree), out);
    }
    // The nodes belong to the tree, so it is destroyed only after collect_text has copied the
    // text, and before the myhtml object it was initialised with.
    if (tree) myhtml_tree_destroy(tree);
  }
  myhtml_destroy(myhtml);
  return std::string(trim_ascii(out));
}

std::string text_to_html(const std::string& text) {
  std::string out = "<html><body>";
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Dropping the carriage return makes CRLF and LF line ends give the same single break.
      case '\r': break;
      case '\n': out += "<br>\n"; break;
      default: out += c;
    }
  }
  out += "</body></html>";
  return out;
}

// Filled depth first, so the front of each list is the first such part in the mail. The pointers
// are borrowed from the parsed message and are valid only while it lives.
struct Walk {
  std::vector<GMimePart*> text_parts;
  std::vector<GMimePart*> html_parts;
  std::vector<GMimeObject*> attachments;  // GMimePart or GMimeMessagePart
};

bool is_text_kind(GMimeContentType* ct, const char* sub) {
  return ct && g_ascii_strcasecmp(g_mime_content_type_get_media_type(ct), "text") == 0 &&
         g_ascii_strcasecmp(g_mime_content_type_get_media_subtype(ct), sub) == 0;
}

bool has_attachment_disposition(GMimeObject* obj) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
  return d && g_mime_content_disposition_is_attachment(d);
}

void walk(GMimeObject* obj, Walk& w) {
  if (!obj) return;
  if (GMIME_IS_MULTIPART(obj)) {
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) walk(g_mime_multipart_get_part(mp, i), w);
    return;
  }
  if (GMIME_IS_MESSAGE_PART(obj)) {
    // An attached message is taken whole and not entered, so its bodies and attachments do not mix
    // with those of the outer mail. One without a message inside is dropped.
    if (g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))) w.attachments.push_back(obj);
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  bool attached = has_attachment_disposition(obj);
  // Only plain and HTML text not marked as an attachment can become a body. Everything else is an
  // attachment even when unmarked, for example an inline image.
  if (!attached && is_text_kind(ct, "plain")) {
    w.text_parts.push_back(GMIME_PART(obj));
  } else if (!attached && is_text_kind(ct, "html")) {
    w.html_parts.push_back(GMIME_PART(obj));
  } else {
    w.attachments.push_back(obj);
  }
}

// Keeps the sender's local time and offset instead of converting to UTC. A missing or undecodable
// date gives nullopt.
std::optional<std::string> render_date(GMimeHeader* h) {
  if (!h) return std::nullopt;
  std::string value(trim_ascii(raw_value(h)));
  GDateTime* dt = g_mime_utils_header_decode_date(value.c_str());
  if (!dt) return std::nullopt;
  auto pad = [](int v, int width) {
    std::string s = std::to_string(v < 0 ? -v : v);
    while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
    return (v < 0 ? "-" : "") + s;
  };
  std::string out = pad(g_date_time_get_year(dt), 4) + "-" + pad(g_date_time_get_month(dt), 2) + "-" +
                    pad(g_date_time_get_day_of_month(dt), 2) + "T" + pad(g_date_time_get_hour(dt), 2) + ":" +
                    pad(g_date_time_get_minute(dt), 2) + ":" + pad(g_date_time_get_second(dt), 2);
  // GLib gives the offset in microseconds, so this brings it to minutes.
  long long offset_min = g_date_time_get_utc_offset(dt) / G_TIME_SPAN_MINUTE;
  g_date_time_unref(dt);
  if (offset_min == 0) return out + "Z";
  // The sign is taken off before dividing so that hours and minutes both come out positive: -210
  // minutes gives 3 and 30, written as -03:30.
  long long a = offset_min < 0 ? -offset_min : offset_min;
  out += offset_min < 0 ? "-" : "+";
  out += pad(static_cast<int>(a / 60), 2) + ":" + pad(static_cast<int>(a % 60), 2);
  return out;
}

// Groups are flattened one level deep: their mailboxes are added in order and the group name is
// left out. A mailbox without an address gives an empty string, which the caller has to skip.
std::vector<std::string> address_list(GMimeParserOptions* opts, GMimeHeader* h) {
  std::vector<std::string> out;
  if (!h) return out;
  GPtr<InternetAddressList> list(internet_address_list_parse(opts, raw_value(h)));
  if (!list) return out;
  auto add = [&out](InternetAddress* a) {
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      out.push_back(addr ? addr : "");
    }
  };
  int n = internet_address_list_length(list.get());
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      int m = members ? internet_address_list_length(members) : 0;
      for (int j = 0; j < m; ++j) add(internet_address_list_get_address(members, j));
    } else {
      add(a);
    }
  }
  return out;
}

// The named parameter, matched exactly (case-sensitive).
std::optional<std::string> param_exact(GMimeParamList* list, const char* name) {
  if (!list) return std::nullopt;
  int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    if (p && std::strcmp(g_mime_param_get_name(p), name) == 0) {
      const char* v = g_mime_param_get_value(p);
      // A parameter present without a value gives an empty string rather than nullopt, so in
      // make_attachment an empty filename still keeps the Content-Type name from being used.
      return std::string(v ? v : "");
    }
  }
  return std::nullopt;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return common::hex_lower(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Parses disposition and type again from the raw headers, so that the last header of a name counts
// here too and the given options apply.
ParsedAttachment make_attachment(GMimeParserOptions* opts, GMimeObject* obj, std::string bytes) {
  ParsedAttachment a;
  GPtr<GMimeContentDisposition> disp;
  if (GMimeHeader* h = last_header(obj, "Content-Disposition")) {
    disp.reset(g_mime_content_disposition_parse(opts, raw_value(h)));
    if (disp) {
      const char* t = g_mime_content_disposition_get_disposition(disp.get());
      a.disposition = lower_ascii(t ? t : "");
    }
  }
  GPtr<GMimeContentType> ct;
  if (GMimeHeader* h = last_header(obj, "Content-Type")) ct.reset(g_mime_content_type_parse(opts, raw_value(h)));
  std::optional<std::string> name;
  // The name comes from the disposition first, then from the content type, and only when neither
  // has the parameter is the fixed word used.
  if (disp) name = param_exact(g_mime_content_disposition_get_parameters(disp.get()), "filename");
  if (!name && ct) name = param_exact(g_mime_content_type_get_parameters(ct.get()), "name");
  a.filename = name ? text_to_utf8(*name, "") : "attachment";
  if (ct) {
    const char* type = g_mime_content_type_get_media_type(ct.get());
    const char* sub = g_mime_content_type_get_media_subtype(ct.get());
    a.mime_type = lower_ascii(type ? type : "") + "/" + lower_ascii(sub ? sub : "");
  } else {
    a.mime_type = "application/octet-stream";
  }
  if (GMimeHeader* h = last_header(obj, "Content-ID")) {
    auto ids = message_ids(raw_value(h));
    if (!ids.empty()) a.content_id = ids.back();
  }
  // The hash must come before the move, which gives the contents away. It covers the bytes as
  // stored, so for a text part it is that of the UTF-8 form, not of the bytes sent.
  a.sha256 = sha256_hex(bytes);
  a.bytes = std::move(bytes);
  return a;
}

}  // namespace

// Ids are returned without their angle brackets, and text between bracketed ids is ignored. A
// value with no opening bracket counts as one id as a whole, while an opening bracket that is
// never closed adds nothing.
std::vector<std::string> message_ids(std::string_view value) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t open = value.find('<', pos);
    if (open == std::string_view::npos) break;
    size_t close = value.find('>', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view id = trim_ascii(value.substr(open + 1, close - open - 1));
    if (!id.empty()) out.emplace_back(id);
    pos = close + 1;
  }
  if (out.empty() && value.find('<') == std::string_view::npos) {
    std::string_view id = trim_ascii(value);
    if (!id.empty()) out.emplace_back(id);
  }
  return out;
}

std::string text_to_utf8(std::string_view bytes, std::string_view charset) {
  std::string cs = lower_ascii(trim_ascii(charset));
  // Takes off quotes still around the label, so that a quoted utf-8 matches the names below.
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || is_latin1_label(cs)) {
    // Mail that names no charset, or names one its bytes do not fit, is read as UTF-8 when
    // it is valid UTF-8 and otherwise as windows-1252 (a superset of Latin-1 in practice).
    if (valid_utf8(bytes)) return std::string(bytes);
    return cp1252_to_utf8(bytes);
  }
  gsize read = 0, written = 0;
  GError* err = nullptr;
  GString_ converted(g_convert(bytes.data(), static_cast<gssize>(bytes.size()), "UTF-8", cs.c_str(), &read,
                               &written, &err));
  if (err) g_error_free(err);
  // With read passed in, g_convert does not report a character cut off at the end as an error; it
  // only stops short. Comparing the count catches that, and the input then goes to the fallbacks
  // below.
  if (converted && read == bytes.size()) {
    std::string out(converted.get(), written);
    if (valid_utf8(out)) return out;
  }
  if (valid_utf8(bytes)) return std::string(bytes);
  // This maps every possible byte, so the function has a result for any input and needs no error
  // path.
  return cp1252_to_utf8(bytes);
}

std::expected<ParsedMessage, std::string> parse_raw_message(std::string_view raw) {
  init_gmime();
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  if (!stream) return std::unexpected("unreadable message");
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // The options are not a GObject, so GPtr cannot hold them; they have their own free function.
  std::unique_ptr<GMimeParserOptions, void (*)(GMimeParserOptions*)> opts(g_mime_parser_options_new(),
                                                                          g_mime_parser_options_free);
  // Charsets GMime tries for header bytes that declare none, in the same order as text_to_utf8.
  // The null ends the list.
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(opts.get(), fallback);
  // Loose mode lets GMime accept encoded words, parameters and addresses that bend the standards,
  // as real mail often does.
  g_mime_parser_options_set_rfc2047_compliance_mode(opts.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(opts.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(opts.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), opts.get()));
  if (!msg) return std::unexpected("unreadable message");
  GMimeObject* top = GMIME_OBJECT(msg.get());

  ParsedMessage out;
  // sender: the first address of From; groups are looked into for their first member.
  out.sender = "unknown@local";
  if (GMimeHeader* h = last_header(top, "From")) {
    GPtr<InternetAddressList> list(internet_address_list_parse(opts.get(), raw_value(h)));
    int n = list ? internet_address_list_length(list.get()) : 0;
    for (int i = 0; i < n; ++i) {
      InternetAddress* a = internet_address_list_get_address(list.get(), i);
      if (INTERNET_ADDRESS_IS_GROUP(a)) {
        InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
        // Only empty groups are passed over. The break below ends the loop at the first other
        // entry, so if that one has no address the default sender stays, even when later entries
        // have one.
        if (!members || internet_address_list_length(members) == 0) continue;
        a = internet_address_list_get_address(members, 0);
      }
      if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr && *addr) out.sender = addr;
      }
      break;
    }
  }
  {
    std::string joined;
    for (const auto& addr : address_list(opts.get(), last_header(top, "To"))) {
      if (addr.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += addr;
    }
    out.recipients = joined;
  }

  Walk w;
  // walk accepts a null root, so a message without a body part just leaves the three lists empty.
  walk(g_mime_message_get_mime_part(msg.get()), w);
  for (GMimeObject* obj : w.attachments) {
    std::string bytes;
    if (GMIME_IS_MESSAGE_PART(obj)) {
      bytes = object_bytes(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))));
    } else {
      // A part without a Content-Type header is recorded as application/octet-stream, so
      // its bytes are kept as they are rather than read as text.
      GMimeContentType* ct = g_mime_object_get_content_type(obj);
      // GMime can supply a default type when the header is absent, so ct alone does not show
      // whether the mail declared one.
      bool text = last_header(obj, "Content-Type") && ct &&
                  g_ascii_strcasecmp(g_mime_content_type_get_media_type(ct), "text") == 0;
      bytes = text ? part_text(GMIME_PART(obj)) : decoded_content(GMIME_PART(obj));
    }
    // An attachment that decodes to nothing is left out entirely, its file name included.
    if (bytes.empty()) continue;
    out.attachments.push_back(make_attachment(opts.get(), obj, std::move(bytes)));
  }

  if (GMimeHeader* h = last_header(top, "Message-ID")) {
    auto ids = message_ids(raw_value(h));
    if (!ids.empty()) out.message_id = ids.front();
  }
  out.sent_at = render_date(last_header(top, "Date"));
  if (GMimeHeader* h = last_header(top, "Subject")) {
    GString_ decoded(g_mime_utils_header_decode_text(opts.get(), raw_value(h)));
    std::string s = decoded ? decoded.get() : "";
    // unfold: drop line breaks of folded header lines
    std::string unfolded;
    // This runs after decoding, so a line break carried inside an encoded word goes too. The space
    // that starts a folded line stays and keeps the words apart.
    for (char c : s)
      if (c != '\r' && c != '\n') unfolded += c;
    out.subject = text_to_utf8(trim_ascii(unfolded), "");
  }
  // Each body uses the first part of its own kind; conversion happens only if that kind is absent.
  // A plain part that is present but empty still counts, so the HTML is not consulted for the
  // text.
  if (!w.text_parts.empty())
    out.body_text = part_text(w.text_parts.front());
  else if (!w.html_parts.empty())
    out.body_text = html_to_text(part_text(w.html_parts.front()));
  if (!w.html_parts.empty())
    out.body_html = part_text(w.html_parts.front());
  else if (!w.text_parts.empty())
    out.body_html = text_to_html(part_text(w.text_parts.front()));
  if (GMimeHeader* h = last_header(top, "In-Reply-To")) {
    auto ids = message_ids(raw_value(h));
    // The last id is taken here, whereas Message-ID above uses the first.
    if (!ids.empty()) out.in_reply_to = ids.back();
  }
  if (GMimeHeader* h = last_header(top, "References")) {
    std::string joined;
    // Rebuilds the header from its ids, so brackets, folding and stray text disappear and single
    // spaces separate the ids.
    for (const auto& id : message_ids(raw_value(h))) {
      if (!joined.empty()) joined += ' ';
      joined += id;
    }
    out.references_header = joined;
  }
  return out;
}

}  // namespace app_lib::email
