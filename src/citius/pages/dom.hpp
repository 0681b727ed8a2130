#pragma once
// A thin owner of modest (myhtml + mycss) for the portal's page readers: HTML5 documents
// and body-context fragments, CSS selector queries in document order, attributes, text
// and serialisation of one element.
//
// Selectors: type and universal selectors, #id, .class, attribute presence and the
// operators = ~= |= ^= $= *= (value as identifier or quoted string, optional `i`
// modifier), the combinators blank, >, + and ~, and selector lists with ",". Anything
// else (pseudo-classes, escapes, malformed text) is a selector that cannot be built:
// `Selector::parse` answers nothing and the string queries match nothing. The string
// queries compile each selector text once per thread and keep it.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct myhtml_tree_node;

namespace quorvane::citius::dom {

struct DocState;
class Node;
struct NodeGroup;

// A compiled selector list. Move-only; reusable across documents (one thread at a time).
class Selector {
 public:
  static std::optional<Selector> parse(std::string_view text);
  Selector(Selector&&) noexcept;
  Selector& operator=(Selector&&) noexcept;
  ~Selector();

 private:
  struct Compiled;
  explicit Selector(std::unique_ptr<Compiled> c);
  std::unique_ptr<Compiled> c_;
  friend class Node;
};

// A handle to a node of a Document; valid while that Document lives.
class Node {
 public:
  bool is_element() const;
  bool is_text() const;
  bool is_comment() const;
  // Local name of an element in lower case; "" for other nodes.
  std::string name() const;
  // Whether this is an element with that local name (lower case).
  bool is_named(std::string_view name) const;
  // The first attribute of that name (names are lower case in HTML); "" for an
  // attribute without a value.
  std::optional<std::string> attr(std::string_view key) const;
  // The same, as a view into the document.
  std::optional<std::string_view> attr_view(std::string_view key) const;
  bool has_attr(std::string_view key) const { return attr_view(key).has_value(); }
  // Every text node below this node (and the node itself when it is text), in document
  // order, concatenated without separator. Comments give nothing.
  std::string text() const;
  // The same text nodes, handed over one by one without joining them.
  void text_pieces(const std::function<void(std::string_view)>& piece) const;
  // The data of a text or comment node; "" for elements.
  std::string data() const;

  std::optional<Node> parent() const;
  std::optional<Node> first_child() const;
  std::optional<Node> next_sibling() const;
  std::vector<Node> children() const;

  // Descendants (not the node itself) that match, in document order, each once.
  std::vector<Node> select(const Selector& selector) const;
  std::vector<Node> select(std::string_view selector) const;
  std::optional<Node> select_first(const Selector& selector) const;
  std::optional<Node> select_first(std::string_view selector) const;

  // Elements below this node (not the node itself) whose local name is `name` (lower
  // case), in document order: what the type selector `name` matches, without running the
  // selector engine over the subtree.
  std::vector<Node> elements_named(std::string_view name) const;
  // Each element named `outer` below this node, in document order, with the elements
  // named `inner` below it (in document order): what `outer` and then `inner` inside each
  // match, in one walk.
  std::vector<NodeGroup> groups(std::string_view outer, std::string_view inner) const;
  // The first element below this node, in document order, with one of these names: the
  // first match of the selector list of those names.
  std::optional<Node> first_element_named(std::initializer_list<std::string_view> names) const;

  // HTML fragment serialisation of this node, its own tag included.
  std::string outer_html() const;

  bool operator==(const Node& other) const { return raw_ == other.raw_; }

 private:
  Node(myhtml_tree_node* raw, DocState* doc) : raw_(raw), doc_(doc) {}
  myhtml_tree_node* raw_;
  DocState* doc_;
  friend class Document;
};

struct NodeGroup {
  Node element;
  std::vector<Node> members;
};

// A parsed page. Parsing accepts any text; a document whose parser could not even be
// set up (out of memory) is empty: no root, no matches.
class Document {
 public:
  // A whole page, by the HTML5 tree construction (html, head and body supplied).
  static Document parse(std::string_view html);
  // A fragment parsed with a `body` element as context; its nodes sit under the root.
  static Document parse_fragment(std::string_view html);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  // The document element (`html`), also for a fragment.
  std::optional<Node> root() const;
  // Every element of the document that matches, in document order, each once.
  std::vector<Node> select(const Selector& selector) const;
  std::vector<Node> select(std::string_view selector) const;
  std::optional<Node> select_first(const Selector& selector) const;
  std::optional<Node> select_first(std::string_view selector) const;
  std::vector<Node> elements_named(std::string_view name) const;
  // The elements whose id is `id`, in document order: what the selector #id matches
  // (exactly; ignoring ASCII case in a quirks-mode document), without the engine.
  std::vector<Node> elements_with_id(std::string_view id) const;

 private:
  Document();
  std::unique_ptr<DocState> state_;
  std::optional<Node> document_node() const;
};

}  // namespace quorvane::citius::dom
