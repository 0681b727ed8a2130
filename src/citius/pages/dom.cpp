/*
 * Parses HTML into a myhtml tree and answers queries on it, by CSS selector through the modest
 * finder or by tag name and id through plain walks. A selector text must pass a hand-written
 * grammar check before mycss compiles it; its attribute modifiers are then adjusted, and the
 * string queries keep the result per thread. A Document owns a DocState holding the engine, the
 * tree and tables filled on first use. A Node is only a pointer into that tree with a pointer to
 * that state, so it must not outlive its Document. A failed set-up, a rejected selector and an
 * unknown tag name all give empty answers.
 */
#include "citius/pages/dom.hpp"

#include <modest/finder/finder.h>
#include <mycss/mycss.h>
#include <mycss/selectors/init.h>
#include <mycss/selectors/list.h>
#include <mycss/selectors/value.h>
#include <myhtml/myhtml.h>
#include <myhtml/serialization.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace quorvane::citius::dom {

// ---------------------------------------------------------------------------------------
// Selector syntax check. mycss accepts some malformed selectors silently (an unclosed
// attribute bracket, a trailing combinator) and the finder crashes on others (an unclosed
// :not( ); only the grammar below reaches it.
namespace {

// Recursive descent over a single cursor, i_. Each grammar method leaves the cursor just past what
// it accepted, and a false from any of them makes run() answer false, so there is no backtracking
// and the cursor's place after a failure does not matter.
class SyntaxCheck {
 public:
  explicit SyntaxCheck(std::string_view s) : s_(s) {}

  bool run() {
    skip_ws();
    // A selector is required on both sides of a comma: an empty text and ",a" fail here, and "a,"
    // fails at the call inside the loop, because compound() finds nothing to take.
    if (!complex()) return false;
    for (;;) {
      skip_ws();
      if (at_end()) return true;
      if (s_[i_] != ',') return false;
      ++i_;
      skip_ws();
      if (!complex()) return false;
    }
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;

  bool at_end() const { return i_ >= s_.size(); }
  static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
  // The parameter is unsigned so that bytes of multi-byte UTF-8 characters compare as 0x80 and
  // above and count as name characters; as signed chars they would be negative and be refused. A
  // backslash is no name character, which is what keeps escapes out.
  static bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  }
  static bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-'; }
  bool skip_ws() {
    const std::size_t start = i_;
    while (!at_end() && is_ws(s_[i_])) ++i_;
    return i_ != start;
  }
  // Works on a copy of the cursor and stores it only on success. A leading hyphen needs a name
  // start or a second hyphen after it: "-a" and "--" pass, "-1", "1a" and a lone "-" do not.
  bool ident() {
    std::size_t j = i_;
    if (j < s_.size() && s_[j] == '-') {
      ++j;
      if (j < s_.size() && s_[j] == '-') {
        ++j;
      } else if (j >= s_.size() || !is_name_start(static_cast<unsigned char>(s_[j]))) {
        return false;
      }
    } else if (j >= s_.size() || !is_name_start(static_cast<unsigned char>(s_[j]))) {
      return false;
    }
    while (j < s_.size() && is_name_char(static_cast<unsigned char>(s_[j]))) ++j;
    i_ = j;
    return true;
  }
  // The caller has seen a quote at the cursor. Only the same kind of quote ends the string, so
  // 'a"b' is one value. Since a backslash is refused, the first matching quote is certain to be
  // the closing one; an empty string is accepted.
  bool quoted() {
    const char q = s_[i_];
    std::size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != q) {
      const char c = s_[j];
      if (c == '\\' || c == '\n' || c == '\r' || c == '\f') return false;
      ++j;
    }
    if (j >= s_.size()) return false;
    i_ = j + 1;
    return true;
  }
  // Entered with the cursor on the opening bracket. A name directly followed by the closing
  // bracket is a presence test; anything else must go on with an operator and a value.
  bool attribute() {
    ++i_;  // '['
    skip_ws();
    if (!ident()) return false;
    skip_ws();
    if (at_end()) return false;
    if (s_[i_] == ']') {
      ++i_;
      return true;
    }
    // A two-character operator is checked in two steps: its first character is consumed here, so
    // in both cases the cursor stands on the equals sign afterwards.
    if (s_[i_] != '=') {
      const char op = s_[i_];
      if (op != '~' && op != '|' && op != '^' && op != '$' && op != '*') return false;
      ++i_;
      if (at_end() || s_[i_] != '=') return false;
    }
    ++i_;  // '='
    skip_ws();
    if (at_end()) return false;
    if (s_[i_] == '"' || s_[i_] == '\'') {
      if (!quoted()) return false;
    } else if (!ident()) {
      // An unquoted value has to be an identifier: [a=1] is refused because a digit cannot start a
      // name, while [a="1"] passes.
      return false;
    }
    skip_ws();
    // ident() takes as much as it can, so after an unquoted value the modifier needs a blank
    // before it: [a=bi] has the value "bi", [a=b i] has the value "b" and the modifier. After a
    // quoted value the blank may be missing.
    if (!at_end() && (s_[i_] == 'i' || s_[i_] == 'I')) {
      ++i_;
      skip_ws();
    }
    if (at_end() || s_[i_] != ']') return false;
    ++i_;
    return true;
  }
  // Takes one optional type name or "*", then a run of id, class and attribute parts. It stops
  // without complaint at a character it does not know and answers whether it took anything; in
  // "a:not(b)" it takes "a" and leaves the colon for complex() to refuse.
  bool compound() {
    bool any = false;
    if (!at_end() && s_[i_] == '*') {
      ++i_;
      any = true;
    } else if (!at_end() && is_name_start(static_cast<unsigned char>(s_[i_]))) {
      if (!ident()) return false;
      any = true;
    }
    while (!at_end()) {
      const char c = s_[i_];
      if (c == '#' || c == '.') {
        ++i_;
        if (!ident()) return false;
      } else if (c == '[') {
        if (!attribute()) return false;
      } else {
        break;
      }
      any = true;
    }
    return any;
  }
  bool complex() {
    if (!compound()) return false;
    for (;;) {
      const std::size_t before = i_;
      // White space is either a combinator or padding, and only what follows decides. In "a b" it
      // joins two compounds, in "a > b" the sign is the combinator, and in "a , b" or at the end
      // of the text it means nothing. Two compounds can thus never meet without a separator.
      const bool ws = skip_ws();
      if (at_end() || s_[i_] == ',') {
        return true;
      }
      const char c = s_[i_];
      if (c == '>' || c == '+' || c == '~') {
        ++i_;
        skip_ws();
        if (!compound()) return false;
      } else if (ws) {
        if (!compound()) return false;
      } else {
        i_ = before;
        return false;
      }
    }
  }
};

// modest compares attribute values the wrong way round: without a modifier it ignores
// case, with `i` it does not. Flip the modifier so that values match case-sensitively by
// default, as CSS wants for HTML attributes.
void correct_attribute_case(mycss_selectors_list_t* list) {
  // Each entries_list item is one selector of the comma-separated list, and its `next` chain runs
  // through the parts of that selector. The change is a toggle, so it must be applied exactly once
  // to a compiled list; a second pass would undo it.
  for (std::size_t i = 0; i < list->entries_list_length; ++i) {
    for (mycss_selectors_entry_t* e = list->entries_list[i].entry; e != nullptr; e = e->next) {
      if (e->type == MyCSS_SELECTORS_TYPE_ATTRIBUTE && e->value != nullptr) {
        auto* attr = static_cast<mycss_selectors_object_attribute_t*>(e->value);
        // A presence test such as [href] has no value to compare, so its modifier stays as it is.
        // For [type=a] the flag gets set, for [type=a i] it gets cleared.
        if (attr->value != nullptr) {
          attr->mod = (attr->mod & MyCSS_SELECTORS_MOD_I) ? MyCSS_SELECTORS_MOD_UNDEF : MyCSS_SELECTORS_MOD_I;
        }
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
struct Selector::Compiled {
  // The four handles are filled in the order css, entry, list, finder, and parse() may give up
  // after any of them, so a null handle means that step was not reached.
  mycss_t* css = nullptr;
  mycss_entry_t* entry = nullptr;
  mycss_selectors_list_t* list = nullptr;
  modest_finder_t* finder = nullptr;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  // Releases in reverse order of creation. The list must go before the entry, because destroying
  // it needs the selectors object that belongs to the entry.
  ~Compiled() {
    if (finder != nullptr) modest_finder_destroy(finder, true);
    if (list != nullptr && entry != nullptr) mycss_selectors_list_destroy(mycss_entry_selectors(entry), list, true);
    if (entry != nullptr) mycss_entry_destroy(entry, true);
    if (css != nullptr) mycss_destroy(css, true);
  }
};

Selector::Selector(std::unique_ptr<Compiled> c) : c_(std::move(c)) {}
// The special members are defined here because the header only declares Compiled, and destroying
// the unique_ptr needs the full type. A moved-from Selector holds no Compiled and must not be used
// for a query, which dereferences it unchecked.
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;
Selector::~Selector() = default;

std::optional<Selector> Selector::parse(std::string_view text) {
  if (!SyntaxCheck(text).run()) return std::nullopt;
  // From here on `c` owns whatever has been created, so each early return below releases the
  // finished steps through the destructor.
  auto c = std::make_unique<Compiled>();
  c->css = mycss_create();
  if (c->css == nullptr || mycss_init(c->css) != MyCSS_STATUS_OK) return std::nullopt;
  c->entry = mycss_entry_create();
  if (c->entry == nullptr || mycss_entry_init(c->css, c->entry) != MyCSS_STATUS_OK) return std::nullopt;
  mystatus_t status = MyCSS_STATUS_OK;
  c->list = mycss_selectors_parse(mycss_entry_selectors(c->entry), MyENCODING_UTF_8, text.data(), text.size(), &status);
  // A returned list alone does not prove success: the status, the list's bad-selector flag and the
  // number of entries are tested as well, and any of them rejects the text.
  if (c->list == nullptr || status != MyCSS_STATUS_OK || (c->list->flags & MyCSS_SELECTORS_FLAGS_SELECTOR_BAD) ||
      c->list->entries_list_length == 0) {
    return std::nullopt;
  }
  correct_attribute_case(c->list);
  c->finder = modest_finder_create_simple();
  if (c->finder == nullptr) return std::nullopt;
  return Selector(std::move(c));
}

namespace {
// Compiled selectors by their text, one set per thread (a compiled selector serves one
// thread at a time). The readers query the same few fixed selectors for every page and
// every item of a page, and compiling one costs far more than matching it. The texts are
// fixed ones of the readers; the bound only keeps a caller that builds texts from growing
// the set without end.
const Selector* cached_selector(std::string_view text) {
  // Rejected texts are stored too, as an empty optional, so a malformed selector is checked once
  // and afterwards answered from the map.
  thread_local std::unordered_map<std::string, std::optional<Selector>> compiled;
  std::string key(text);
  auto it = compiled.find(key);
  if (it == compiled.end()) {
    // At 256 kept texts, a new one empties the whole map first. This destroys the selectors behind
    // pointers handed out earlier, so a caller must use its pointer before the next lookup and
    // never store it.
    if (compiled.size() >= 256) compiled.clear();
    it = compiled.emplace(std::move(key), Selector::parse(text)).first;
  }
  return it->second ? &*it->second : nullptr;
}
}  // namespace

namespace {
// Visits every node below `scope` (not `scope` itself) in document order until `visit`
// answers false. Iterative: deep pages must not exhaust the stack.
template <class Visit>
void for_each_below(myhtml_tree_node_t* scope, Visit&& visit) {
  myhtml_tree_node_t* cur = scope->child;
  while (cur != nullptr) {
    if (!visit(cur)) return;
    if (cur->child != nullptr) {
      cur = cur->child;
      continue;
    }
    while (cur != nullptr && cur != scope && cur->next == nullptr) cur = cur->parent;
    // Coming back to `scope` means its subtree is finished. Without this test the walk would carry
    // on into the siblings of `scope`.
    if (cur == nullptr || cur == scope) return;
    cur = cur->next;
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------
struct DocState {
  // Const queries on Document and Node write into this state: the order numbers, the tag ids and
  // the index are all filled on first use. Two threads must therefore not query the same document
  // at once, even though the methods are const. A null tree is the mark of a document that could
  // not be set up or parsed.
  myhtml_t* engine = nullptr;
  myhtml_tree_t* tree = nullptr;
  // Pre-order positions, written on the first query that needs them into each node's user
  // data field (which nothing else of ours or of the library uses), counted from 1.
  bool ordered = false;

  DocState() = default;
  DocState(const DocState&) = delete;
  DocState& operator=(const DocState&) = delete;
  // The tree was initialised with the engine, so it is destroyed first.
  ~DocState() {
    if (tree != nullptr) myhtml_tree_destroy(tree);
    if (engine != nullptr) myhtml_destroy(engine);
  }

  void build_order() {
    if (ordered || tree == nullptr) return;
    ordered = true;
    std::uintptr_t n = 0;
    myhtml_tree_node_t* document = myhtml_tree_get_document(tree);
    // Counting starts at 1 because 0 stored as a pointer would be null, which position() takes for
    // "not numbered". The tree is not changed after parsing, so the numbers stay valid once
    // written.
    document->data = reinterpret_cast<void*>(++n);
    for_each_below(document, [&](myhtml_tree_node_t* node) {
      node->data = reinterpret_cast<void*>(++n);
      return true;
    });
  }
  // The tree's id of a tag name (lower case), looked up once per name and document.
  myhtml_tag_id_t tag_id(std::string_view name) {
    for (const auto& [n, id] : tag_ids)
      if (n == name) return id;
    const myhtml_tag_id_t id =
        tree != nullptr ? myhtml_tag_id_by_name(tree, name.data(), name.size())
                        : static_cast<myhtml_tag_id_t>(MyHTML_TAG__UNDEF);
    // A name the tree does not know is remembered as well, with the undefined id, so asking again
    // costs no library call. The name is copied because the caller's view may not live as long as
    // the document.
    tag_ids.emplace_back(std::string(name), id);
    return id;
  }
  std::vector<std::pair<std::string, myhtml_tag_id_t>> tag_ids;
  // Whether ids compare as in a quirks-mode document: ignoring ASCII case (as CSS wants).
  bool quirks() const { return tree != nullptr && tree->compat_mode == MyHTML_TREE_COMPAT_MODE_QUIRKS; }

  // A node without a number sorts behind all numbered ones.
  static std::uintptr_t position(const myhtml_tree_node_t* node) {
    return node->data != nullptr ? reinterpret_cast<std::uintptr_t>(node->data) : UINTPTR_MAX;
  }

  // One walk of the whole document, on the first search of it by id or by tag name: the
  // elements that have an id (with its value) and the elements of each of the library's
  // own tags, in document order. Reading the attributes of every element is most of such a
  // search, and a reader asks for several ids and tags of one page.
  bool indexed = false;
  // The views point into the attribute storage of the tree and live as long as it does.
  std::vector<std::pair<myhtml_tree_node_t*, std::string_view>> with_id;
  std::vector<std::vector<myhtml_tree_node_t*>> by_tag;  // by tag id, below MyHTML_TAG_LAST_ENTRY

  // True also guarantees that the id is a valid index into by_tag; names with an id at or beyond
  // the library's own range have no slot there.
  static bool indexed_tag(myhtml_tag_id_t id) {
    return id < MyHTML_TAG_LAST_ENTRY && id != MyHTML_TAG__TEXT && id != MyHTML_TAG__COMMENT &&
           id != MyHTML_TAG__DOCTYPE && id != MyHTML_TAG__UNDEF;
  }
  void build_index();
};

namespace {

// Descendants of `scope` (not `scope` itself) that match, in tree order, each once.
std::vector<myhtml_tree_node_t*> run_query(myhtml_tree_node_t* scope, modest_finder_t* finder,
                                           mycss_selectors_list_t* list, DocState* doc) {
  std::vector<myhtml_tree_node_t*> nodes;
  myhtml_collection_t* found = nullptr;
  // An engine failure and a query without matches both give an empty result. The collection is
  // released on both paths, since a failing call may still have handed one over.
  if (modest_finder_by_selectors_list(finder, scope, list, &found) != MyCORE_STATUS_OK || found == nullptr) {
    if (found != nullptr) myhtml_collection_destroy(found);
    return nodes;
  }
  nodes.reserve(found->length);
  for (std::size_t i = 0; i < found->length; ++i) {
    myhtml_tree_node_t* n = found->list[i];
    // The finder may report the starting node itself, while the queries promise descendants only.
    if (n == nullptr || n == scope) continue;
    nodes.push_back(n);
  }
  myhtml_collection_destroy(found);
  // A selector list comes back selector by selector, with repeats: put it in tree order.
  if (nodes.size() > 1) {
    // Numbering the tree is put off until there are at least two hits, as one hit needs no order.
    // For "td, tr" on a single row with one cell the finder gives td, then tr; the sort turns them
    // round. Repeats of a node share its position, so they end up adjacent and unique() removes
    // them.
    doc->build_order();
    std::sort(nodes.begin(), nodes.end(),
              [](auto* a, auto* b) { return DocState::position(a) < DocState::position(b); });
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  }
  return nodes;
}

// The text nodes of `node` (itself included) in document order.
template <class Piece>
void each_text(myhtml_tree_node_t* node, Piece&& piece) {
  auto text = [&](myhtml_tree_node_t* n) {
    if (n->tag_id == MyHTML_TAG__TEXT) {
      std::size_t len = 0;
      const char* t = myhtml_node_text(n, &len);
      if (t != nullptr) piece(std::string_view(t, len));
    }
    return true;
  };
  // The walk leaves out its starting node, so that node is handled separately; this is what lets
  // text() work on a text node itself.
  text(node);
  for_each_below(node, text);
}

// The first attribute whose name is `key`, byte for byte, as myhtml_attribute_by_key
// answers, without a library call for every attribute of every element walked.
myhtml_tree_attr_t* find_attr(myhtml_tree_node_t* n, std::string_view key) {
  // A node without a token has no attribute list to go through.
  if (key.empty() || n->token == nullptr) return nullptr;
  for (myhtml_tree_attr_t* a = n->token->attr_first; a != nullptr; a = a->next) {
    if (a->key.length == key.size() && a->key.data != nullptr && std::memcmp(a->key.data, key.data(), key.size()) == 0)
      return a;
  }
  return nullptr;
}

// Keeps three cases apart: nothing when the attribute is missing, an empty view when it has no
// value, and otherwise a view into the tree.
std::optional<std::string_view> attr_value(myhtml_tree_node_t* n, std::string_view key) {
  myhtml_tree_attr_t* a = find_attr(n, key);
  if (a == nullptr) return std::nullopt;
  if (a->value.data == nullptr) return std::string_view();
  return std::string_view(a->value.data, a->value.length);
}

bool is_element_node(const myhtml_tree_node_t* n) {
  return n->tag_id != MyHTML_TAG__TEXT && n->tag_id != MyHTML_TAG__COMMENT && n->tag_id != MyHTML_TAG__DOCTYPE &&
         n->tag_id != MyHTML_TAG__UNDEF;
}

}  // namespace

void DocState::build_index() {
  if (indexed || tree == nullptr) return;
  indexed = true;
  // Slots for the whole range accepted by indexed_tag are made at once, so the lookups need no
  // bounds check. Pushing during a pre-order walk leaves each list in document order without
  // sorting.
  by_tag.resize(MyHTML_TAG_LAST_ENTRY);
  for_each_below(myhtml_tree_get_document(tree), [&](myhtml_tree_node_t* n) {
    if (!is_element_node(n)) return true;
    if (indexed_tag(n->tag_id)) by_tag[n->tag_id].push_back(n);
    if (const auto v = attr_value(n, "id")) with_id.emplace_back(n, *v);
    return true;
  });
}

// ---------------------------------------------------------------------------------------
bool Node::is_element() const { return is_element_node(raw_); }
bool Node::is_text() const { return raw_->tag_id == MyHTML_TAG__TEXT; }
bool Node::is_comment() const { return raw_->tag_id == MyHTML_TAG__COMMENT; }

std::string Node::name() const {
  if (!is_element()) return {};
  std::size_t len = 0;
  const char* n = myhtml_tag_name_by_id(raw_->tree, raw_->tag_id, &len);
  return n == nullptr ? std::string() : std::string(n, len);
}

// Copies what attr_view finds, so the result may be kept after the document is gone.
std::optional<std::string> Node::attr(std::string_view key) const {
  const auto v = attr_view(key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> Node::attr_view(std::string_view key) const {
  if (!is_element()) return std::nullopt;
  return attr_value(raw_, key);
}

std::string Node::text() const {
  std::string out;
  each_text(raw_, [&](std::string_view t) { out.append(t); });
  return out;
}

void Node::text_pieces(const std::function<void(std::string_view)>& piece) const { each_text(raw_, piece); }

std::string Node::data() const {
  if (is_element()) return {};
  std::size_t len = 0;
  const char* t = myhtml_node_text(raw_, &len);
  return t == nullptr ? std::string() : std::string(t, len);
}

std::optional<Node> Node::parent() const {
  if (raw_->parent == nullptr) return std::nullopt;
  return Node(raw_->parent, doc_);
}
std::optional<Node> Node::first_child() const {
  if (raw_->child == nullptr) return std::nullopt;
  return Node(raw_->child, doc_);
}
std::optional<Node> Node::next_sibling() const {
  if (raw_->next == nullptr) return std::nullopt;
  return Node(raw_->next, doc_);
}
std::vector<Node> Node::children() const {
  std::vector<Node> out;
  for (myhtml_tree_node_t* c = raw_->child; c != nullptr; c = c->next) out.push_back(Node(c, doc_));
  return out;
}

std::vector<Node> Node::select(const Selector& selector) const {
  std::vector<Node> out;
  for (auto* n : run_query(raw_, selector.c_->finder, selector.c_->list, doc_)) out.push_back(Node(n, doc_));
  return out;
}
std::vector<Node> Node::select(std::string_view selector) const {
  const Selector* s = cached_selector(selector);
  // A selector that cannot be built looks the same to the caller as one that matches nothing.
  if (!s) return {};
  return select(*s);
}
std::optional<Node> Node::select_first(const Selector& selector) const {
  // The complete result is gathered and sorted first: for a selector list the finder's first hit
  // belongs to the first selector, which need not be the earliest node in the document.
  auto all = select(selector);
  if (all.empty()) return std::nullopt;
  return all.front();
}
std::optional<Node> Node::select_first(std::string_view selector) const {
  const Selector* s = cached_selector(selector);
  if (!s) return std::nullopt;
  return select_first(*s);
}

std::vector<Node> Node::elements_named(std::string_view name) const {
  std::vector<Node> out;
  const myhtml_tag_id_t id = doc_->tag_id(name);
  // Without this return, an unknown name would match the nodes that carry the undefined tag id.
  if (id == MyHTML_TAG__UNDEF) return out;
  for_each_below(raw_, [&](myhtml_tree_node_t* n) {
    if (n->tag_id == id) out.push_back(Node(n, doc_));
    return true;
  });
  return out;
}

// One pre-order walk with a stack of the outer elements around the current node. If row A has a
// cell 1 that holds a table with row B and cell 2, then A gets cells 1 and 2 and B gets cell 2. An
// unknown inner name still yields the groups, without members.
std::vector<NodeGroup> Node::groups(std::string_view outer, std::string_view inner) const {
  std::vector<NodeGroup> out;
  const myhtml_tag_id_t outer_id = doc_->tag_id(outer);
  const myhtml_tag_id_t inner_id = doc_->tag_id(inner);
  if (outer_id == MyHTML_TAG__UNDEF) return out;
  // Pairs each open element with its index in `out`; a pointer to the group would dangle when
  // `out` grows.
  std::vector<std::pair<myhtml_tree_node_t*, std::size_t>> open;  // enclosing outer elements
  myhtml_tree_node_t* cur = raw_->child;
  while (cur != nullptr) {
    // The inner test comes before the element is opened as an outer one, so with equal names an
    // element does not become a member of its own group.
    if (cur->tag_id == inner_id && inner_id != MyHTML_TAG__UNDEF && is_element_node(cur))
      for (const auto& o : open) out[o.second].members.push_back(Node(cur, doc_));
    if (cur->tag_id == outer_id && is_element_node(cur)) {
      out.push_back(NodeGroup{Node(cur, doc_), {}});
      open.emplace_back(cur, out.size() - 1);
    }
    if (cur->child != nullptr) {
      cur = cur->child;
      continue;
    }
    // Leave this node and every ancestor that has no next sibling.
    while (cur != nullptr && cur != raw_) {
      // An outer element is closed when the walk leaves it, before its next sibling is visited;
      // otherwise the sibling's descendants would be counted in it. A childless node passes
      // through here as well, so an empty outer element closes at once.
      if (!open.empty() && open.back().first == cur) open.pop_back();
      if (cur->next != nullptr) break;
      cur = cur->parent;
    }
    if (cur == nullptr || cur == raw_) break;
    cur = cur->next;
  }
  return out;
}

bool Node::is_named(std::string_view name) const {
  const myhtml_tag_id_t id = doc_->tag_id(name);
  return id != MyHTML_TAG__UNDEF && raw_->tag_id == id && is_element_node(raw_);
}

std::optional<Node> Node::first_element_named(std::initializer_list<std::string_view> names) const {
  std::vector<myhtml_tag_id_t> ids;
  // Names the document does not know are dropped; if none is left, no walk is needed. Answering
  // false from the visitor below ends the walk at the first hit.
  for (auto n : names)
    if (const myhtml_tag_id_t id = doc_->tag_id(n); id != MyHTML_TAG__UNDEF) ids.push_back(id);
  if (ids.empty()) return std::nullopt;
  std::optional<Node> found;
  for_each_below(raw_, [&](myhtml_tree_node_t* n) {
    if (std::find(ids.begin(), ids.end(), n->tag_id) == ids.end()) return true;
    found = Node(n, doc_);
    return false;
  });
  return found;
}

std::string Node::outer_html() const {
  // The serializer's pieces go straight into the string, without the library's own
  // buffer and a copy of it.
  std::string out;
  const auto append = [](const char* buffer, std::size_t size, void* ctx) -> mystatus_t {
    try {  // nothing may unwind through the library's frames
      static_cast<std::string*>(ctx)->append(buffer, size);
    } catch (...) {
      return MyCORE_STATUS_ERROR_MEMORY_ALLOCATION;
    }
    return MyCORE_STATUS_OK;
  };
  // A failed serialisation may have written part of the markup already; it is discarded, so the
  // result is either the whole element or empty.
  if (myhtml_serialization_tree_callback(raw_, append, &out) != MyCORE_STATUS_OK) out.clear();
  return out;
}

// ---------------------------------------------------------------------------------------
Document::Document() : state_(std::make_unique<DocState>()) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {
// On failure the tree pointer is left null, and that alone makes the document answer as empty; an
// engine already created is released with the state.
bool set_up(DocState& st) {
  st.engine = myhtml_create();
  if (st.engine == nullptr) return false;
  // One thread, no worker pool: each document is parsed on the calling task.
  if (myhtml_init(st.engine, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK) return false;
  st.tree = myhtml_tree_create();
  if (st.tree == nullptr) return false;
  if (myhtml_tree_init(st.tree, st.engine) != MyHTML_STATUS_OK) {
    myhtml_tree_destroy(st.tree);
    st.tree = nullptr;
    return false;
  }
  return true;
}
}  // namespace

Document Document::parse(std::string_view html) {
  Document d;
  if (!set_up(*d.state_)) return d;
  // myhtml wants a non-null buffer even for empty input.
  const char* data = html.empty() ? "" : html.data();
  // A tree that failed to parse is dropped at once, so callers see an empty document and never a
  // half-built one.
  if (myhtml_parse(d.state_->tree, MyENCODING_UTF_8, data, html.size()) != MyHTML_STATUS_OK) {
    myhtml_tree_destroy(d.state_->tree);
    d.state_->tree = nullptr;
  }
  return d;
}

Document Document::parse_fragment(std::string_view html) {
  Document d;
  if (!set_up(*d.state_)) return d;
  const char* data = html.empty() ? "" : html.data();
  // With `body` as context the HTML5 rules for body content apply: a "<td>x</td>" on its own loses
  // its cell tags and leaves only the text.
  if (myhtml_parse_fragment(d.state_->tree, MyENCODING_UTF_8, data, html.size(), MyHTML_TAG_BODY,
                            MyHTML_NAMESPACE_HTML) != MyHTML_STATUS_OK) {
    myhtml_tree_destroy(d.state_->tree);
    d.state_->tree = nullptr;
  }
  return d;
}

// Document queries start here and not at root(), because a query leaves out its starting node and
// the html element itself could then never match.
std::optional<Node> Document::document_node() const {
  if (state_ == nullptr || state_->tree == nullptr) return std::nullopt;
  myhtml_tree_node_t* n = myhtml_tree_get_document(state_->tree);
  if (n == nullptr) return std::nullopt;
  return Node(n, state_.get());
}

std::optional<Node> Document::root() const {
  if (state_ == nullptr || state_->tree == nullptr) return std::nullopt;
  myhtml_tree_node_t* n = myhtml_tree_get_node_html(state_->tree);
  if (n == nullptr) return std::nullopt;
  return Node(n, state_.get());
}

std::vector<Node> Document::select(const Selector& selector) const {
  auto d = document_node();
  if (!d) return {};
  return d->select(selector);
}
std::vector<Node> Document::select(std::string_view selector) const {
  const Selector* s = cached_selector(selector);
  if (!s) return {};
  return select(*s);
}
std::optional<Node> Document::select_first(const Selector& selector) const {
  auto d = document_node();
  if (!d) return std::nullopt;
  return d->select_first(selector);
}
std::optional<Node> Document::select_first(std::string_view selector) const {
  const Selector* s = cached_selector(selector);
  if (!s) return std::nullopt;
  return select_first(*s);
}

std::vector<Node> Document::elements_named(std::string_view name) const {
  auto d = document_node();
  if (!d) return {};
  const myhtml_tag_id_t id = state_->tag_id(name);
  // The document_node() test above has made sure of a state and a tree. Names without a slot in
  // the index, such as custom elements, are found by a walk of the tree.
  if (!DocState::indexed_tag(id)) return d->elements_named(name);
  state_->build_index();
  std::vector<Node> out;
  out.reserve(state_->by_tag[id].size());
  for (auto* n : state_->by_tag[id]) out.push_back(Node(n, state_.get()));
  return out;
}

std::vector<Node> Document::elements_with_id(std::string_view id) const {
  std::vector<Node> out;
  if (state_ == nullptr || state_->tree == nullptr) return out;
  const bool quirks = state_->quirks();
  auto same = [&](std::string_view v) {
    if (v.size() != id.size()) return false;
    for (std::size_t i = 0; i < v.size(); ++i) {
      char a = v[i], b = id[i];
      // In a quirks-mode document "dgHist" also finds "DGHIST"; otherwise the bytes must be equal.
      // Only A to Z are folded, so the length comparison above holds in both modes.
      if (quirks) {
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      }
      if (a != b) return false;
    }
    return true;
  };
  // Runs after the null test, and only the first search walks the tree; later ones scan the
  // recorded ids, which already stand in document order.
  state_->build_index();
  for (const auto& [n, value] : state_->with_id)
    if (same(value)) out.push_back(Node(n, state_.get()));
  return out;
}

}  // namespace quorvane::citius::dom
