#include "email/mime/html.hpp"

#include <myhtml/myhtml.h>

#include <algorithm>

namespace quorvane::email {
namespace {

// The HTML is handed over in pieces, and the depth looked at after each: a piece of
// "<b>" tags opens at most a third of its length in elements, so the reader never goes
// far past the bound.
constexpr std::size_t kHtmlPiece = 1024;

struct Engine {
  myhtml_t* engine = nullptr;
  myhtml_tree_t* tree = nullptr;
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    if (tree) myhtml_tree_destroy(tree);
    if (engine) myhtml_destroy(engine);
  }
  bool set_up() {
    engine = myhtml_create();
    // One thread, no worker pool: the document is read on the calling thread.
    if (!engine || myhtml_init(engine, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) return false;
    tree = myhtml_tree_create();
    if (!tree || myhtml_tree_init(tree, engine) != MyHTML_STATUS_OK) {
      if (tree) myhtml_tree_destroy(tree);
      tree = nullptr;
      return false;
    }
    myhtml_encoding_set(tree, MyENCODING_UTF_8);
    return true;
  }
  std::size_t open_elements() const { return tree->open_elements ? tree->open_elements->length : 0; }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_skipped(myhtml_tag_id_t tag) {
  return tag == MyHTML_TAG_SCRIPT || tag == MyHTML_TAG_STYLE || tag == MyHTML_TAG_HEAD || tag == MyHTML_TAG_TITLE ||
         tag == MyHTML_TAG__COMMENT;
}

bool ends_a_line(myhtml_tag_id_t tag) {
  switch (tag) {
    case MyHTML_TAG_P: case MyHTML_TAG_DIV: case MyHTML_TAG_LI: case MyHTML_TAG_TR: case MyHTML_TAG_H1:
    case MyHTML_TAG_H2: case MyHTML_TAG_H3: case MyHTML_TAG_H4: case MyHTML_TAG_H5: case MyHTML_TAG_H6:
    case MyHTML_TAG_TABLE: case MyHTML_TAG_UL: case MyHTML_TAG_OL: case MyHTML_TAG_BLOCKQUOTE:
    case MyHTML_TAG_PRE: case MyHTML_TAG_HR:
      return true;
    default:
      return false;
  }
}

void drop_trailing_blanks(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// The text of a text node, its runs of white space as one blank.
void add_text(myhtml_tree_node_t* node, std::string& out) {
  std::size_t len = 0;
  const char* t = myhtml_node_text(node, &len);
  bool space = !out.empty() && (out.back() == ' ' || out.back() == '\n');
  for (std::size_t i = 0; t && i < len; ++i) {
    if (is_space(t[i])) {
      if (!space) out += ' ';
      space = true;
    } else {
      out += t[i];
      space = false;
    }
  }
}

// What the walk does on reaching a node; true when the node's children are to be walked
// (and the node left afterwards).
bool enter(myhtml_tree_node_t* node, std::string& out) {
  const myhtml_tag_id_t tag = myhtml_node_tag_id(node);
  if (tag == MyHTML_TAG__TEXT) {
    add_text(node, out);
    return false;
  }
  if (is_skipped(tag)) return false;
  if (tag == MyHTML_TAG_BR) {
    drop_trailing_blanks(out);
    out += '\n';
    return false;
  }
  return true;
}

void leave(myhtml_tree_node_t* node, std::string& out) {
  if (!ends_a_line(myhtml_node_tag_id(node))) return;
  drop_trailing_blanks(out);
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// The nodes below `root` in document order, each element left after its children: a loop
// over the links of the tree, so no depth of nesting reaches the stack.
void collect_text(myhtml_tree_node_t* root, std::string& out) {
  myhtml_tree_node_t* cur = root ? myhtml_node_child(root) : nullptr;
  while (cur) {
    if (enter(cur, out)) {
      if (myhtml_tree_node_t* child = myhtml_node_child(cur)) {
        cur = child;
        continue;
      }
      leave(cur, out);
    }
    while (cur != root && !myhtml_node_next(cur)) {
      cur = myhtml_node_parent(cur);
      if (!cur || cur == root) return;
      leave(cur, out);
    }
    if (cur == root) return;
    cur = myhtml_node_next(cur);
  }
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The bytes of the UTF-8 sequence that starts with `lead` (1 for a byte that starts none).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

}  // namespace

HtmlText html_to_text(std::string_view html) {
  HtmlText result;
  std::string_view read = html;
  if (read.size() > kMaxHtmlReadBytes) {
    // Cut on a whole character, so the reader is not handed half of one.
    std::size_t end = kMaxHtmlReadBytes;
    while (end > 0 && (static_cast<unsigned char>(read[end]) & 0xC0) == 0x80) --end;
    read = read.substr(0, end);
    result.cut = "its text is read from the first " + std::to_string(kMaxHtmlReadBytes) + " bytes of its HTML";
  }
  // The reader's end of a document it was given no piece of reads through a null pointer.
  if (read.empty()) return result;
  Engine e;
  if (!e.set_up()) return result;
  bool ok = true;
  for (std::size_t at = 0; at < read.size() && ok; at += kHtmlPiece) {
    const std::string_view piece = read.substr(at, kHtmlPiece);
    ok = myhtml_parse_chunk(e.tree, piece.data(), piece.size()) == MyHTML_STATUS_OK;
    if (ok && e.open_elements() > kMaxHtmlDepth) {
      result.cut = "its HTML nests deeper than " + std::to_string(kMaxHtmlDepth) +
                   " elements, and its text is read up to there";
      break;
    }
  }
  if (myhtml_parse_chunk_end(e.tree) != MyHTML_STATUS_OK || !ok) return result;
  std::string out;
  out.reserve(std::min<std::size_t>(read.size(), std::size_t{1} << 16));
  collect_text(myhtml_tree_get_document(e.tree), out);
  const std::string_view kept = trimmed(out);
  if (kept.size() == out.size()) result.text = std::move(out);
  else result.text = std::string(kept);
  return result;
}

std::string text_to_html(std::string_view text, std::size_t max_bytes, bool& cut) {
  constexpr std::string_view kHead = "<html><body>", kTail = "</body></html>";
  cut = false;
  std::string out;
  const std::size_t room = max_bytes > kHead.size() + kTail.size() ? max_bytes - kHead.size() - kTail.size() : 0;
  out.reserve(std::min(room, text.size() + text.size() / 16 + 64) + kHead.size() + kTail.size());
  out += kHead;
  const std::size_t limit = kHead.size() + room;
  for (std::size_t i = 0; i < text.size();) {
    std::string_view piece;
    std::size_t step = 1;
    switch (text[i]) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      case '\r': piece = ""; break;
      case '\n': piece = "<br>\n"; break;
      default:
        step = std::min(sequence_length(static_cast<unsigned char>(text[i])), text.size() - i);
        piece = text.substr(i, step);
    }
    if (out.size() + piece.size() > limit) {
      cut = true;
      break;
    }
    out += piece;
    i += step;
  }
  out += kTail;
  return out;
}

}  // namespace quorvane::email
