#pragma once
// One pass over a page's HTML that finds its tags as a browser's tokenizer reads them,
// without building anything: text, comments, doctypes and the raw text of script, style,
// textarea, title and their kin are passed over (a "<tr>" inside a comment or a script's
// string is no tag), quoted attribute values may hold "<" and ">", and inside svg or math
// there is no raw text but there are CDATA sections. Which elements switch to raw text is
// the tree builder's choice in a browser; the scanner follows it for the elements it names
// (with scripting off, as the page parser runs: noscript is markup), not for its rarer
// turns (a style tag that a select ignores reads here as raw text).
//
// Memory: a few strings for the tag at hand and one entry per open svg or math element.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::citius {

class MarkupScanner {
 public:
  struct Tag {
    std::size_t begin = 0;  // its "<"
    std::size_t end = 0;    // just past its ">"
    std::string name;       // ASCII lower case
    bool closing = false;
    bool self_closing = false;
    bool foreign = false;  // read inside svg or math (not at an HTML integration point)
    std::string id;        // the value of its first id attribute, as written
  };

  explicit MarkupScanner(std::string_view html) : html_(html) {}

  // The next tag, or false at the end of the text (a tag the text ends inside is none).
  bool next(Tag& tag);
  // Comments and other markup declarations passed over so far: nodes a parser makes too.
  std::size_t declarations() const { return declarations_; }
  // The text of the page's doctype, when the page opens with one (before any tag).
  std::string_view doctype() const { return doctype_; }

 private:
  enum class Frame : std::uint8_t { foreign, integration };
  struct Open {
    std::uint32_t name;  // hash of its lower-case name
    Frame frame;
    bool root;  // opened from HTML content (an svg or math element)
  };

  bool in_foreign() const { return !open_.empty() && open_.back().frame == Frame::foreign; }
  bool read_tag(std::size_t at, bool closing, Tag& tag);
  void skip_declaration(std::size_t at);
  void after_start_tag(Tag& tag);
  void after_end_tag(Tag& tag);
  void skip_raw_text(std::string_view name);
  void skip_script();
  void leave_foreign();
  void push(std::uint32_t name, Frame frame, bool root);

  std::string_view html_;
  std::size_t at_ = 0;
  std::size_t declarations_ = 0;
  bool seen_tag_ = false;
  std::string_view doctype_;
  std::vector<Open> open_;  // svg, math and their elements, up to kMaxOpen
  std::size_t beyond_ = 0;  // open ones past kMaxOpen, counted only
  std::string attr_;        // the attribute name at hand
};

}  // namespace quorvane::citius
