#include "email/mime/mime.hpp"

#include "common/gobject.hpp"
#include "common/text/hex.hpp"
#include "common/text/text.hpp"
#include "email/mime/html.hpp"

#include <gmime/gmime.h>

#include <cstring>
#include <memory>

// Two GMime streams of our own, so that a message is parsed where its bytes already are
// and a part is decoded straight into the string that keeps it: GMime's memory stream
// would copy the raw message, and decoding into it then copying out would hold each
// attachment twice.
//
// QvViewStream reads a caller's buffer without owning it; its substreams (GMime's parser
// makes one for each part's content) share the buffer. QvSinkStream appends whatever is
// written to a std::string.
extern "C" {
struct QvViewStream {
  GMimeStream parent;
  const char* data;
  gint64 size;
};
struct QvViewStreamClass {
  GMimeStreamClass parent_class;
};
struct QvSinkStream {
  GMimeStream parent;
  std::string* out;
  std::size_t limit;  // bytes kept at most; a write past them fails, which ends the decoding
  bool full;
};
struct QvSinkStreamClass {
  GMimeStreamClass parent_class;
};
}

G_DEFINE_TYPE(QvViewStream, qv_view_stream, GMIME_TYPE_STREAM)
G_DEFINE_TYPE(QvSinkStream, qv_sink_stream, GMIME_TYPE_STREAM)

namespace {

QvViewStream* view_of(GMimeStream* s) { return reinterpret_cast<QvViewStream*>(s); }
gint64 view_end(GMimeStream* s) { return s->bound_end < 0 ? view_of(s)->size : s->bound_end; }

GMimeStream* new_view_stream(const char* data, gint64 size, gint64 start, gint64 end) {
  auto* v = static_cast<QvViewStream*>(g_object_new(qv_view_stream_get_type(), nullptr));
  v->data = data;
  v->size = size;
  g_mime_stream_construct(&v->parent, start, end);
  return &v->parent;
}

ssize_t view_read(GMimeStream* s, char* buf, size_t len) {
  const gint64 end = view_end(s);
  if (s->position >= end) return 0;
  const auto n = static_cast<size_t>(std::min<gint64>(static_cast<gint64>(len), end - s->position));
  std::memcpy(buf, view_of(s)->data + s->position, n);
  s->position += static_cast<gint64>(n);
  return static_cast<ssize_t>(n);
}
ssize_t view_write(GMimeStream*, const char*, size_t) { return -1; }
int view_flush(GMimeStream*) { return 0; }
int view_close(GMimeStream*) { return 0; }
gboolean view_eos(GMimeStream* s) { return s->position >= view_end(s); }
int view_reset(GMimeStream* s) {
  s->position = s->bound_start;
  return 0;
}
gint64 view_seek(GMimeStream* s, gint64 offset, GMimeSeekWhence whence) {
  gint64 real = whence == GMIME_STREAM_SEEK_SET ? s->bound_start + offset
                : whence == GMIME_STREAM_SEEK_CUR ? s->position + offset
                                                  : view_end(s) + offset;
  if (real < s->bound_start || real > view_end(s)) return -1;
  s->position = real;
  return real;
}
gint64 view_tell(GMimeStream* s) { return s->position; }
gint64 view_length(GMimeStream* s) { return view_end(s) - s->bound_start; }
GMimeStream* view_substream(GMimeStream* s, gint64 start, gint64 end) {
  return new_view_stream(view_of(s)->data, view_of(s)->size, start, end);
}

ssize_t sink_write(GMimeStream* s, const char* buf, size_t len) {
  auto* sink = reinterpret_cast<QvSinkStream*>(s);
  const std::size_t room = sink->limit - std::min(sink->limit, sink->out->size());
  try {
    sink->out->append(buf, std::min(len, room));
  } catch (...) {
    return -1;
  }
  if (len > room) {
    sink->full = true;
    return -1;
  }
  s->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}
ssize_t sink_read(GMimeStream*, char*, size_t) { return -1; }
gboolean sink_eos(GMimeStream*) { return TRUE; }
int sink_reset(GMimeStream*) { return 0; }
gint64 sink_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 sink_length(GMimeStream* s) { return s->position; }
GMimeStream* sink_substream(GMimeStream*, gint64, gint64) { return nullptr; }

}  // namespace

static void qv_view_stream_class_init(QvViewStreamClass* klass) {
  GMimeStreamClass* c = &klass->parent_class;
  c->read = view_read;
  c->write = view_write;
  c->flush = view_flush;
  c->close = view_close;
  c->eos = view_eos;
  c->reset = view_reset;
  c->seek = view_seek;
  c->tell = view_tell;
  c->length = view_length;
  c->substream = view_substream;
}
static void qv_view_stream_init(QvViewStream* v) {
  v->data = nullptr;
  v->size = 0;
}
static void qv_sink_stream_class_init(QvSinkStreamClass* klass) {
  GMimeStreamClass* c = &klass->parent_class;
  c->read = sink_read;
  c->write = sink_write;
  c->flush = view_flush;
  c->close = view_close;
  c->eos = sink_eos;
  c->reset = sink_reset;
  c->seek = sink_seek;
  c->tell = view_tell;
  c->length = sink_length;
  c->substream = sink_substream;
}
static void qv_sink_stream_init(QvSinkStream* s) {
  s->out = nullptr;
  s->limit = 0;
  s->full = false;
}

namespace quorvane::email {
namespace {

template <class T>
using GPtr = common::GObjectPtr<T>;

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Header text without a charset of its own (identifiers, types, addresses) as UTF-8.
std::string header_utf8(std::string_view s) { return text_to_utf8(s, ""); }

// The last header of that name in a block, or null.
GMimeHeader* last_header(GMimeObject* obj, const char* name) {
  GMimeHeaderList* list = g_mime_object_get_header_list(obj);
  if (!list) return nullptr;
  GMimeHeader* found = nullptr;
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    if (h && g_ascii_strcasecmp(g_mime_header_get_name(h), name) == 0) found = h;
  }
  return found;
}

const char* raw_value(GMimeHeader* h) {
  const char* v = h ? g_mime_header_get_raw_value(h) : nullptr;
  return v ? v : "";
}

// The part's decoded contents (transfer encoding removed), written by GMime straight
// into the string, which is sized once from the encoded length. At most `limit` bytes:
// the decoding stops there, and `cut` is set.
std::string decoded_content(GMimePart* part, std::size_t limit = std::string().max_size(), bool* cut = nullptr) {
  GMimeDataWrapper* w = g_mime_part_get_content(part);
  if (!w) return {};
  std::string out;
  if (GMimeStream* src = g_mime_data_wrapper_get_stream(w)) {
    const gint64 encoded = g_mime_stream_length(src);
    if (encoded > 0) {
      const bool base64 = g_mime_data_wrapper_get_encoding(w) == GMIME_CONTENT_ENCODING_BASE64;
      out.reserve(std::min(limit, static_cast<std::size_t>(base64 ? encoded / 4 * 3 + 3 : encoded)));
    }
  }
  auto* sink = static_cast<QvSinkStream*>(g_object_new(qv_sink_stream_get_type(), nullptr));
  sink->out = &out;
  sink->limit = limit;
  g_mime_stream_construct(&sink->parent, 0, -1);
  GPtr<GMimeStream> holder(&sink->parent);
  g_mime_data_wrapper_write_to_stream(w, holder.get());
  if (cut) *cut = sink->full;
  // A quoted-printable or mislabelled part can decode much shorter than its encoding.
  if (out.capacity() - out.size() > out.size() / 8 + 4096) out.shrink_to_fit();
  return out;
}

// A Content-Type value that names a type and no subtype ("text", "application;
// name=a.pdf", "text/"): a syntax error, which RFC 2045 §5.2 reads as text/plain.
bool lacks_subtype(std::string_view value) {
  const std::string_view type = trim_ascii(value.substr(0, value.find(';')));
  if (type.empty()) return false;
  const std::size_t slash = type.find('/');
  return slash == std::string_view::npos || trim_ascii(type.substr(slash + 1)).empty();
}

// A Content-Type value as GMime reads it, but one without a subtype as text/plain with
// the parameters written after it (GMime would take application/octet-stream and drop
// them, the part's name with them).
GPtr<GMimeContentType> parse_content_type(GMimeParserOptions* opts, std::string_view value) {
  if (!lacks_subtype(value)) return GPtr<GMimeContentType>(g_mime_content_type_parse(opts, std::string(value).c_str()));
  const std::size_t params = value.find(';');
  const std::string plain =
      "text/plain" + std::string(params == std::string_view::npos ? std::string_view() : value.substr(params));
  return GPtr<GMimeContentType>(g_mime_content_type_parse(opts, plain.c_str()));
}

// The part's content type: GMime's, or text/plain for a header without a subtype.
GPtr<GMimeContentType> content_type_of(GMimeParserOptions* opts, GMimeObject* obj) {
  if (GMimeHeader* h = last_header(obj, "Content-Type"); h && lacks_subtype(raw_value(h)))
    return parse_content_type(opts, raw_value(h));
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  if (ct) g_object_ref(ct);
  return GPtr<GMimeContentType>(ct);
}

std::string part_text(GMimePart* part, GMimeContentType* ct, std::size_t limit = std::string().max_size(),
                      bool* cut = nullptr) {
  const char* cs = ct ? g_mime_content_type_get_parameter(ct, "charset") : nullptr;
  return owned_text_to_utf8(decoded_content(part, limit, cut), cs ? cs : "");
}

// A part found by the walk with its content type as read (see content_type_of); for an
// attached message, the bytes it occupies in the raw message.
struct Listed {
  GMimeObject* obj;
  std::optional<std::string_view> nested_raw;
  GPtr<GMimeContentType> type = nullptr;
};

struct Walk {
  std::string_view raw;
  GMimeParserOptions* opts = nullptr;
  std::vector<Listed> text_parts;
  std::vector<Listed> html_parts;
  std::vector<Listed> attachments;
  bool too_deep = false;
};

bool is_text_kind(GMimeContentType* ct, const char* sub) {
  return ct && g_ascii_strcasecmp(g_mime_content_type_get_media_type(ct), "text") == 0 &&
         g_ascii_strcasecmp(g_mime_content_type_get_media_subtype(ct), sub) == 0;
}

bool has_attachment_disposition(GMimeObject* obj) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
  return d && g_mime_content_disposition_is_attachment(d);
}

// A "filename" on the disposition or a "name" on the type.
bool has_file_name(GMimeObject* obj, GMimeContentType* ct) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(obj);
  if (d && g_mime_content_disposition_get_parameter(d, "filename")) return true;
  return ct && g_mime_content_type_get_parameter(ct, "name");
}

// The bytes of an attached message as they stand in the raw message: from its first
// header to the line break before the enclosing multipart's next boundary line (RFC 2046:
// that line break belongs to the boundary), or to the end of the message.
std::optional<std::string_view> nested_message_bytes(std::string_view raw, GMimeMessage* nested,
                                                     const char* boundary) {
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(nested));
  GMimeHeader* first = list && g_mime_header_list_get_count(list) > 0 ? g_mime_header_list_get_header_at(list, 0)
                                                                       : nullptr;
  const gint64 start = first ? g_mime_header_get_offset(first) : -1;
  if (start < 0 || static_cast<std::size_t>(start) > raw.size()) return std::nullopt;
  std::size_t end = raw.size();
  if (boundary && *boundary) {
    const std::string delimiter = std::string("--") + boundary;
    for (std::size_t pos = static_cast<std::size_t>(start); pos < raw.size();) {
      const std::size_t nl = raw.find('\n', pos);
      if (nl == std::string_view::npos) break;
      const std::size_t line = nl + 1;
      if (raw.compare(line, delimiter.size(), delimiter) == 0) {
        // Only "--boundary" or "--boundary--", then white space to the line end.
        std::size_t k = line + delimiter.size();
        if (raw.compare(k, 2, "--") == 0) k += 2;
        while (k < raw.size() && (raw[k] == ' ' || raw[k] == '\t')) ++k;
        if (k >= raw.size() || raw[k] == '\r' || raw[k] == '\n') {
          end = nl > 0 && raw[nl - 1] == '\r' && nl - 1 >= static_cast<std::size_t>(start) ? nl - 1 : nl;
          break;
        }
      }
      pos = line;
    }
  }
  return raw.substr(static_cast<std::size_t>(start), end - static_cast<std::size_t>(start));
}

// One leaf of the tree: a body part or an attachment.
void visit_leaf(GMimeObject* obj, Walk& w, const char* boundary) {
  if (GMIME_IS_MESSAGE_PART(obj)) {
    if (GMimeMessage* nested = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj)))
      w.attachments.push_back(Listed{obj, nested_message_bytes(w.raw, nested, boundary)});
    return;
  }
  if (!GMIME_IS_PART(obj)) return;
  GPtr<GMimeContentType> ct = content_type_of(w.opts, obj);
  bool attached = has_attachment_disposition(obj);
  // A text part after the first of its kind is a file when it carries a name, like any
  // other named part; the first of each kind stays the body.
  auto body_or_file = [&](std::vector<Listed>& list) {
    if (!list.empty() && has_file_name(obj, ct.get()))
      w.attachments.push_back(Listed{obj, std::nullopt, std::move(ct)});
    else
      list.push_back(Listed{obj, std::nullopt, std::move(ct)});
  };
  if (!attached && is_text_kind(ct.get(), "plain")) {
    body_or_file(w.text_parts);
  } else if (!attached && is_text_kind(ct.get(), "html")) {
    body_or_file(w.html_parts);
  } else {
    w.attachments.push_back(Listed{obj, std::nullopt, std::move(ct)});
  }
}

// The tree in document order, with a stack of its own: multiparts nested deeper than
// kMaxPartDepth are left out (and noted), and no nesting reaches the thread's stack. An
// attached message is a leaf: its own parts are not walked.
void walk(GMimeObject* top, Walk& w) {
  struct Pending {
    GMimeObject* obj;
    const char* boundary;  // of the multipart that holds it
    std::size_t depth;
  };
  std::vector<Pending> stack;
  if (top) stack.push_back({top, nullptr, 0});
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    if (!GMIME_IS_MULTIPART(p.obj)) {
      visit_leaf(p.obj, w, p.boundary);
      continue;
    }
    if (p.depth >= kMaxPartDepth) {
      w.too_deep = true;
      continue;
    }
    GMimeMultipart* mp = GMIME_MULTIPART(p.obj);
    const char* own = g_mime_multipart_get_boundary(mp);
    for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i)
      if (GMimeObject* child = g_mime_multipart_get_part(mp, i)) stack.push_back({child, own, p.depth + 1});
  }
}

// An address that holds an e-mail address: a mailbox whose address has an "@". A display
// name standing alone is read by GMime as a mailbox whose address is that name.
std::optional<std::string> mailbox_address(InternetAddress* a) {
  if (!a || !INTERNET_ADDRESS_IS_MAILBOX(a)) return std::nullopt;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  if (!addr || !std::strchr(addr, '@')) return std::nullopt;
  return header_utf8(addr);
}

std::vector<std::string> address_list(GMimeParserOptions* opts, GMimeHeader* h) {
  std::vector<std::string> out;
  if (!h) return out;
  GPtr<InternetAddressList> list(internet_address_list_parse(opts, raw_value(h)));
  if (!list) return out;
  auto add = [&out](InternetAddress* a) {
    if (auto addr = mailbox_address(a)) out.push_back(std::move(*addr));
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
GMimeParam* param_exact(GMimeParamList* list, const char* name) {
  if (!list) return nullptr;
  int n = g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = g_mime_param_list_get_parameter_at(list, i);
    if (p && std::strcmp(g_mime_param_get_name(p), name) == 0) return p;
  }
  return nullptr;
}

// The value of a parameter as written in the raw header value (quotes and backslash
// escapes removed, nothing decoded), for parameters GMime decoded as RFC 2047 text: its
// decoder loses words after a padded base64 word.
std::optional<std::string> raw_parameter(std::string_view value, std::string_view name) {
  std::size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' || value[i] == '\n')) ++i;
    const std::size_t eq = value.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim_ascii(value.substr(i, eq - i));
    std::size_t k = eq + 1;
    // The value may start on the next line (Outlook folds before a long quoted name).
    while (k < value.size() && (value[k] == ' ' || value[k] == '\t' || value[k] == '\r' || value[k] == '\n')) ++k;
    std::string v;
    if (k < value.size() && value[k] == '"') {
      for (++k; k < value.size() && value[k] != '"'; ++k) {
        if (value[k] == '\\' && k + 1 < value.size()) ++k;
        if (value[k] != '\r' && value[k] != '\n') v += value[k];
      }
      i = value.find(';', k);
    } else {
      i = value.find(';', k);
      v = std::string(trim_ascii(value.substr(k, i == std::string_view::npos ? std::string_view::npos : i - k)));
    }
    if (key == name) return v;
  }
  return std::nullopt;
}

// A decoded name inside a pair of double quotes (the quotes of the raw value, kept when
// they stood around encoded words) without them.
std::string unquoted(std::string name) {
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') return name.substr(1, name.size() - 2);
  return name;
}

std::optional<std::string> file_name(GMimeParamList* params, GMimeHeader* header, const char* name) {
  GMimeParam* p = param_exact(params, name);
  if (!p) return std::nullopt;
  if (g_mime_param_get_encoding_method(p) == GMIME_PARAM_ENCODING_METHOD_RFC2047) {
    if (auto raw = raw_parameter(raw_value(header), name)) return unquoted(decode_header_text(*raw));
  }
  const char* v = g_mime_param_get_value(p);
  return header_utf8(v ? v : "");
}

ParsedAttachment make_attachment(GMimeParserOptions* opts, GMimeObject* obj, std::string bytes) {
  ParsedAttachment a;
  GPtr<GMimeContentDisposition> disp;
  GMimeHeader* disp_header = last_header(obj, "Content-Disposition");
  if (disp_header) {
    disp.reset(g_mime_content_disposition_parse(opts, raw_value(disp_header)));
    if (disp) {
      const char* t = g_mime_content_disposition_get_disposition(disp.get());
      a.disposition = header_utf8(common::ascii_lower(t ? t : ""));
    }
  }
  GPtr<GMimeContentType> ct;
  GMimeHeader* type_header = last_header(obj, "Content-Type");
  if (type_header) ct = parse_content_type(opts, raw_value(type_header));
  std::optional<std::string> name;
  if (disp) name = file_name(g_mime_content_disposition_get_parameters(disp.get()), disp_header, "filename");
  if (!name && ct) name = file_name(g_mime_content_type_get_parameters(ct.get()), type_header, "name");
  a.filename = name ? std::move(*name) : "attachment";
  if (ct) {
    const char* type = g_mime_content_type_get_media_type(ct.get());
    const char* sub = g_mime_content_type_get_media_subtype(ct.get());
    a.mime_type = header_utf8(common::ascii_lower(type ? type : "") + "/" + common::ascii_lower(sub ? sub : ""));
  } else {
    a.mime_type = "application/octet-stream";
  }
  if (GMimeHeader* h = last_header(obj, "Content-ID")) {
    auto ids = message_ids(raw_value(h));
    if (!ids.empty()) a.content_id = header_utf8(ids.back());
  }
  a.sha256 = common::sha256_hex(bytes);
  a.bytes = std::move(bytes);
  return a;
}

std::optional<std::string> last_identifier(GMimeObject* top, const char* header) {
  GMimeHeader* h = last_header(top, header);
  if (!h) return std::nullopt;
  auto ids = message_ids(raw_value(h));
  if (ids.empty()) return std::nullopt;
  return header_utf8(ids.back());
}

using ParserOptions = std::unique_ptr<GMimeParserOptions, void (*)(GMimeParserOptions*)>;

ParserOptions loose_parser_options() {
  ParserOptions opts(g_mime_parser_options_new(), g_mime_parser_options_free);
  const char* fallback[] = {"UTF-8", "windows-1252", nullptr};
  g_mime_parser_options_set_fallback_charsets(opts.get(), fallback);
  g_mime_parser_options_set_rfc2047_compliance_mode(opts.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_parameter_compliance_mode(opts.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  g_mime_parser_options_set_address_compliance_mode(opts.get(), GMIME_RFC_COMPLIANCE_LOOSE);
  return opts;
}

// sender: the first address of From (the first member of the first group that has
// one); "unknown@local" when that address has no e-mail address.
std::string first_sender(GMimeParserOptions* opts, GMimeHeader* from) {
  std::string sender = "unknown@local";
  if (!from) return sender;
  GPtr<InternetAddressList> list(internet_address_list_parse(opts, raw_value(from)));
  int n = list ? internet_address_list_length(list.get()) : 0;
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list.get(), i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
      if (!members || internet_address_list_length(members) == 0) continue;
      a = internet_address_list_get_address(members, 0);
    }
    if (auto addr = mailbox_address(a)) sender = std::move(*addr);
    break;
  }
  return sender;
}

std::string joined_recipients(GMimeParserOptions* opts, GMimeHeader* to) {
  std::string joined;
  for (const auto& addr : address_list(opts, to)) {
    if (!joined.empty()) joined += ", ";
    joined += addr;
  }
  return joined;
}

std::string attachment_bytes(const Listed& item) {
  GMimeObject* obj = item.obj;
  std::string bytes;
  if (GMIME_IS_MESSAGE_PART(obj)) {
    if (item.nested_raw) {
      bytes = std::string(*item.nested_raw);
    } else {
      // No header of the attached message has a known place: its serialised form.
      GPtr<GMimeStream> mem(g_mime_stream_mem_new());
      g_mime_object_write_to_stream(GMIME_OBJECT(g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj))),
                                    nullptr, mem.get());
      GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
      if (arr) bytes.assign(reinterpret_cast<const char*>(arr->data), arr->len);
    }
  } else {
    // A part without a Content-Type header is recorded as application/octet-stream, so
    // its bytes are kept as they are rather than read as text.
    GMimeContentType* ct = item.type.get();
    bool text = last_header(obj, "Content-Type") && ct &&
                g_ascii_strcasecmp(g_mime_content_type_get_media_type(ct), "text") == 0;
    bytes = text ? part_text(GMIME_PART(obj), ct) : decoded_content(GMIME_PART(obj));
  }
  return bytes;
}

std::string unfolded_subject(GMimeHeader* h) {
  std::string s = decode_header_text(raw_value(h));
  // unfold: drop line breaks of folded header lines
  std::string unfolded;
  for (char c : s)
    if (c != '\r' && c != '\n') unfolded += c;
  return std::string(trim_ascii(unfolded));
}

constexpr std::string_view kReadInPart = "message read in part: ";

// The UTF-8 text cut to at most `limit` bytes on a whole character; true when it was cut.
bool cut_text(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return false;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return true;
}

// A body part's text, at most `limit` bytes of it. A little more is decoded than is
// kept, so that the cut falls after the character the decoding stopped inside.
std::optional<std::string> body_part_text(const std::vector<Listed>& parts, std::size_t limit, bool& cut) {
  cut = false;
  if (parts.empty()) return std::nullopt;
  const Listed& first = parts.front();
  bool decoding_cut = false;
  std::string text = part_text(GMIME_PART(first.obj), first.type.get(), limit + 16, &decoding_cut);
  cut = cut_text(text, limit) || decoding_cut;
  return text;
}

// Each part decoded once, each body within its bound: a message of one kind fills both
// bodies from it. Text is moved into the record, never copied.
void fill_bodies(ParsedMessage& out, const Walk& w) {
  bool text_cut = false, html_cut = false;
  std::optional<std::string> text = body_part_text(w.text_parts, kMaxBodyTextBytes, text_cut);
  std::optional<std::string> html = body_part_text(w.html_parts, kMaxBodyHtmlBytes, html_cut);
  if (html_cut)
    out.warnings.push_back(std::string(kReadInPart) + "its HTML is cut at " + std::to_string(kMaxBodyHtmlBytes) +
                           " bytes");
  if (!html && text) {
    bool made_cut = false;
    out.body_html = text_to_html(*text, kMaxBodyHtmlBytes, made_cut);
    if (made_cut)
      out.warnings.push_back(std::string(kReadInPart) + "the HTML made from its text is cut at " +
                             std::to_string(kMaxBodyHtmlBytes) + " bytes");
  }
  if (!text && html) {
    HtmlText from_html = html_to_text(*html);
    text = std::move(from_html.text);
    text_cut = cut_text(*text, kMaxBodyTextBytes);
    if (from_html.cut) out.warnings.push_back(std::string(kReadInPart) + *from_html.cut);
  }
  if (text_cut)
    out.warnings.push_back(std::string(kReadInPart) + "its text is cut at " + std::to_string(kMaxBodyTextBytes) +
                           " bytes");
  if (text) out.body_text = std::move(*text);
  if (html) out.body_html = std::move(*html);
}

std::string joined_references(GMimeHeader* h) {
  std::string joined;
  for (const auto& id : message_ids(raw_value(h))) {
    if (!joined.empty()) joined += ' ';
    joined += id;
  }
  return header_utf8(joined);
}

}  // namespace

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

namespace {
// Where the header starts: after any lines of blanks alone (a blank line, or one space,
// before the first header field), which other readers pass over too.
std::size_t header_start(std::string_view raw) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\n') at = i + 1;
    else if (c != ' ' && c != '\t' && c != '\r') break;
  }
  return at;
}
}  // namespace

std::expected<ParsedMessage, std::string> parse_raw_message(std::string_view raw) {
  ensure_gmime();
  // The view keeps the raw message's own offsets, which the attached messages' bytes are
  // found by.
  GPtr<GMimeStream> stream(
      new_view_stream(raw.data(), static_cast<gint64>(raw.size()), static_cast<gint64>(header_start(raw)), -1));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  // Part contents stay substreams of the view instead of being copied out.
  g_mime_parser_set_persist_stream(parser.get(), TRUE);
  ParserOptions opts = loose_parser_options();
  GPtr<GMimeMessage> msg(g_mime_parser_construct_message(parser.get(), opts.get()));
  if (!msg) return std::unexpected("unreadable message");
  GMimeObject* top = GMIME_OBJECT(msg.get());

  ParsedMessage out;
  out.sender = first_sender(opts.get(), last_header(top, "From"));
  out.recipients = joined_recipients(opts.get(), last_header(top, "To"));

  Walk w;
  w.raw = raw;
  w.opts = opts.get();
  walk(g_mime_message_get_mime_part(msg.get()), w);
  if (w.too_deep)
    out.warnings.push_back(std::string(kReadInPart) + "parts nested deeper than " + std::to_string(kMaxPartDepth) +
                           " levels are left out");
  for (const Listed& item : w.attachments) {
    std::string bytes = attachment_bytes(item);
    if (bytes.empty()) continue;
    out.attachments.push_back(make_attachment(opts.get(), item.obj, std::move(bytes)));
  }

  if (GMimeHeader* h = last_header(top, "Message-ID")) {
    auto ids = message_ids(raw_value(h));
    if (!ids.empty()) out.message_id = header_utf8(ids.front());
  }
  if (GMimeHeader* h = last_header(top, "Date")) out.sent_at = render_header_date(raw_value(h));
  if (GMimeHeader* h = last_header(top, "Subject")) out.subject = unfolded_subject(h);
  fill_bodies(out, w);
  out.in_reply_to = last_identifier(top, "In-Reply-To");
  if (GMimeHeader* h = last_header(top, "References")) out.references_header = joined_references(h);
  return out;
}

}  // namespace quorvane::email
