#include "citius/pages/markup_scan.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quorvane::citius {

namespace {

constexpr std::size_t kMaxOpen = 4096;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::uint32_t name_hash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Start tags that end foreign content (svg, math) and are read as HTML.
bool breaks_out(std::string_view name) {
  return one_of(name, {"b",    "big",     "blockquote", "body", "br",   "center", "code",  "dd",     "div",
                       "dl",   "dt",      "em",         "embed", "h1",  "h2",     "h3",    "h4",     "h5",
                       "h6",   "head",    "hr",         "i",    "img",  "li",     "listing", "menu", "meta",
                       "nobr", "ol",      "p",          "pre",  "ruby", "s",      "small", "span",   "strong",
                       "strike", "sub",   "sup",        "table", "tt",  "u",      "ul",    "var"});
}

// Where HTML content goes on inside svg or math.
bool integration_point(std::string_view name) {
  return one_of(name, {"foreignobject", "desc", "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"});
}

// The table's own tags, which close a cell and with it whatever svg or math it holds.
bool table_structure(std::string_view name) {
  return one_of(name, {"td", "th", "tr", "tbody", "thead", "tfoot", "caption", "col", "colgroup", "table"});
}

// Whether `text` at `at` holds `word` in any ASCII case.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - std::min(at, text.size()) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lower(text[at + i]) != word[i]) return false;
  return true;
}

// Whether an end tag "</{name}" starts at `at` and its name ends there.
bool end_tag_at(std::string_view text, std::size_t at, std::string_view name) {
  if (at + 2 + name.size() > text.size() || text[at] != '<' || text[at + 1] != '/') return false;
  if (!starts_with_ci(text, at + 2, name)) return false;
  const std::size_t after = at + 2 + name.size();
  return after == text.size() || blank(text[after]) || text[after] == '/' || text[after] == '>';
}

}  // namespace

bool MarkupScanner::next(Tag& tag) {
  for (;;) {
    const void* lt = at_ < html_.size() ? std::memchr(html_.data() + at_, '<', html_.size() - at_) : nullptr;
    if (lt == nullptr) {
      at_ = html_.size();
      return false;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(lt) - html_.data());
    if (at + 1 >= html_.size()) {
      at_ = html_.size();
      return false;
    }
    const char c = html_[at + 1];
    if (c == '!' || c == '?') {
      skip_declaration(at);
      continue;
    }
    if (c == '/') {
      if (at + 2 < html_.size() && letter(html_[at + 2])) {
        if (!read_tag(at, true, tag)) return false;
        seen_tag_ = true;
        after_end_tag(tag);
        return true;
      }
      if (at + 2 < html_.size() && html_[at + 2] == '>') {
        at_ = at + 3;  // "</>": nothing
        continue;
      }
      skip_declaration(at);  // "</" and no name: a bogus comment
      continue;
    }
    if (letter(c)) {
      if (!read_tag(at, false, tag)) return false;
      seen_tag_ = true;
      after_start_tag(tag);
      return true;
    }
    at_ = at + 1;  // a "<" of the text
  }
}

// A tag from its "<" to its ">": the name, then attributes with their quoted or bare values.
bool MarkupScanner::read_tag(std::size_t at, bool closing, Tag& tag) {
  tag.begin = at;
  tag.closing = closing;
  tag.self_closing = false;
  tag.foreign = false;
  tag.name.clear();
  tag.id.clear();
  bool id_seen = false;
  std::size_t i = at + (closing ? 2 : 1);
  const std::size_t n = html_.size();
  while (i < n && !blank(html_[i]) && html_[i] != '/' && html_[i] != '>') tag.name.push_back(lower(html_[i++]));
  for (;;) {
    while (i < n && blank(html_[i])) ++i;
    if (i >= n) break;
    if (html_[i] == '>') {
      tag.end = i + 1;
      at_ = tag.end;
      return true;
    }
    if (html_[i] == '/') {
      ++i;
      if (i < n && html_[i] == '>') {
        tag.self_closing = true;
        tag.end = i + 1;
        at_ = tag.end;
        return true;
      }
      continue;
    }
    // An attribute's name: its first character may be "=".
    attr_.clear();
    attr_.push_back(lower(html_[i++]));
    while (i < n && !blank(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=')
      attr_.push_back(lower(html_[i++]));
    while (i < n && blank(html_[i])) ++i;
    if (i >= n || html_[i] != '=') continue;
    ++i;
    while (i < n && blank(html_[i])) ++i;
    if (i >= n) break;
    std::size_t from = i;
    std::size_t to = i;
    if (html_[i] == '"' || html_[i] == '\'') {
      const auto close = html_.find(html_[i], i + 1);
      if (close == std::string_view::npos) break;
      from = i + 1;
      to = close;
      i = close + 1;
    } else if (html_[i] == '>') {
      continue;  // no value; the ">" ends the tag
    } else {
      while (i < n && !blank(html_[i]) && html_[i] != '>') ++i;
      to = i;
    }
    if (!id_seen && attr_ == "id") {
      id_seen = true;
      tag.id.assign(html_.substr(from, to - from));
    }
  }
  at_ = n;  // the text ends inside the tag: no tag
  return false;
}

// "<!--" to its end, "<![CDATA[" inside svg or math, and every other "<!", "<?" or "</"
// that opens no tag, to its ">".
void MarkupScanner::skip_declaration(std::size_t at) {
  ++declarations_;
  const std::string_view rest = html_.substr(at);
  if (rest.starts_with("<!--")) {
    if (rest.starts_with("<!-->")) {
      at_ = at + 5;
      return;
    }
    if (rest.starts_with("<!--->")) {
      at_ = at + 6;
      return;
    }
    // Its end is the first "-->" or "--!>" (searched only as far as the first "-->").
    const auto plain = html_.find("-->", at + 4);
    const std::size_t plain_end = plain == std::string_view::npos ? html_.size() : plain + 3;
    const auto bang = html_.substr(0, plain_end).find("--!>", at + 4);
    at_ = bang == std::string_view::npos ? plain_end : bang + 4;
    return;
  }
  if (in_foreign() && rest.starts_with("<![CDATA[")) {
    const auto end = html_.find("]]>", at + 9);
    at_ = end == std::string_view::npos ? html_.size() : end + 3;
    return;
  }
  const auto end = html_.find('>', at + 2);
  if (!seen_tag_ && doctype_.empty() && starts_with_ci(html_, at, "<!doctype"))
    doctype_ = html_.substr(at, end == std::string_view::npos ? html_.size() - at : end + 1 - at);
  at_ = end == std::string_view::npos ? html_.size() : end + 1;
}

void MarkupScanner::push(std::uint32_t name, Frame frame, bool root) {
  if (open_.size() < kMaxOpen) {
    open_.push_back({name, frame, root});
  } else {
    ++beyond_;
  }
}

// Back to the HTML content around the svg or math at hand: up to its integration point, or
// out of its outermost element.
void MarkupScanner::leave_foreign() {
  beyond_ = 0;
  while (!open_.empty() && open_.back().frame == Frame::foreign) {
    const bool root = open_.back().root;
    open_.pop_back();
    if (root) break;
  }
}

void MarkupScanner::after_start_tag(Tag& tag) {
  if (in_foreign() || beyond_ > 0) {
    const bool font_breaks = tag.name == "font" && [&] {
      const std::string_view text = html_.substr(tag.begin, tag.end - tag.begin);
      for (std::string_view a : {"color", "face", "size"}) {
        for (auto p = text.find(a); p != std::string_view::npos; p = text.find(a, p + 1))
          if (p > 0 && blank(text[p - 1])) return true;
      }
      return false;
    }();
    if (!breaks_out(tag.name) && !font_breaks) {
      tag.foreign = true;
      if (!tag.self_closing)
        push(name_hash(tag.name), integration_point(tag.name) ? Frame::integration : Frame::foreign, false);
      return;
    }
    leave_foreign();
  }
  // HTML content (perhaps at an integration point of an svg or math).
  if (!open_.empty() && table_structure(tag.name) && tag.name != "table") {
    open_.clear();  // a row or cell tag closes the cell the svg or math sits in
    beyond_ = 0;
  }
  if (tag.name == "svg" || tag.name == "math") {
    tag.foreign = true;
    if (!tag.self_closing) push(name_hash(tag.name), Frame::foreign, true);
    return;
  }
  const std::string_view name = tag.name;
  if (one_of(name, {"style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"})) {
    skip_raw_text(name);
  } else if (name == "script") {
    skip_script();
  } else if (name == "plaintext") {
    at_ = html_.size();
  }
}

void MarkupScanner::after_end_tag(Tag& tag) {
  const std::uint32_t h = name_hash(tag.name);
  if (in_foreign() || beyond_ > 0) {
    if (beyond_ > 0) {
      --beyond_;
      tag.foreign = true;
      return;
    }
    if (tag.name != "br" && tag.name != "p") {
      // The nearest open element of that name within this svg or math closes.
      for (std::size_t k = open_.size(); k-- > 0;) {
        if (open_[k].name == h) {
          open_.resize(k);
          tag.foreign = true;
          return;
        }
        if (open_[k].root || open_[k].frame == Frame::integration) break;
      }
    }
    // Read as HTML: a cell's or row's end closes what the cell holds.
    if (table_structure(tag.name) || tag.name == "body" || tag.name == "html") {
      open_.clear();
    } else {
      leave_foreign();
    }
    return;
  }
  if (!open_.empty()) {
    if (open_.back().name == h) {
      open_.pop_back();  // the integration point closes
    } else if (table_structure(tag.name)) {
      open_.clear();
    }
  }
}

// Raw text or RCDATA: up to its own end tag, which the next call reads.
void MarkupScanner::skip_raw_text(std::string_view name) {
  for (std::size_t i = at_;;) {
    const auto lt = html_.find("</", i);
    if (lt == std::string_view::npos) {
      at_ = html_.size();
      return;
    }
    if (end_tag_at(html_, lt, name)) {
      at_ = lt;
      return;
    }
    i = lt + 2;
  }
}

// A script's text: "<!--" escapes it, where "<script" escapes it twice and a "</script"
// then only undoes that; "-->" ends any escape.
void MarkupScanner::skip_script() {
  enum { data, escaped, twice } state = data;
  for (std::size_t i = at_; i < html_.size();) {
    const auto p = html_.find_first_of("<-", i);
    if (p == std::string_view::npos) break;
    if (html_[p] == '-') {
      if (state != data && html_.substr(p, 3) == "-->") {
        state = data;
        i = p + 3;
      } else {
        i = p + 1;
      }
      continue;
    }
    if (state == data && html_.substr(p, 4) == "<!--") {
      state = escaped;
      i = p + 4;
      continue;
    }
    if (end_tag_at(html_, p, "script")) {
      if (state == twice) {
        state = escaped;
        i = p + 8;
        continue;
      }
      at_ = p;
      return;
    }
    if (state == escaped && starts_with_ci(html_, p + 1, "script")) {
      const std::size_t after = p + 7;
      if (after < html_.size() && (blank(html_[after]) || html_[after] == '/' || html_[after] == '>')) {
        state = twice;
        i = after;
        continue;
      }
    }
    i = p + 1;
  }
  at_ = html_.size();
}

}  // namespace quorvane::citius
