#pragma once
// A message's HTML body read for its plain text, and a plain-text body shown as HTML; the
// two conversions a message of one kind needs to fill both bodies. Pure, bounded in what
// they read and in what they give.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

// The HTML reader (modest) holds its whole document tree, some 30 times the HTML's size
// in table-heavy mail, and its tree building grows with the square of the nesting depth
// (6 s of CPU for one document 60,000 elements deep): it is given at most this much of a
// body, and stops reading where the elements open at once pass the depth. WebKit's own
// parser nests no deeper than 512 either.
inline constexpr std::size_t kMaxHtmlReadBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxHtmlDepth = 512;

struct HtmlText {
  std::string text;
  // Why the text was read from only part of the HTML; empty when it was read whole.
  std::optional<std::string> cut;
};

// The document's text, without scripts, styles, the head and comments, with a line break
// for <br> and where a block element ends, runs of white space as one blank. Reads at
// most kMaxHtmlReadBytes of `html` and no deeper than kMaxHtmlDepth open elements; the
// walk over the tree is iterative.
HtmlText html_to_text(std::string_view html);

// The text as an HTML document ("<html><body>…</body></html>"): "&", "<", ">" and '"'
// escaped, each line break a "<br>" and a line break, carriage returns dropped. At most
// `max_bytes` long: the text is then cut on a whole character, and `cut` is set.
std::string text_to_html(std::string_view text, std::size_t max_bytes, bool& cut);

}  // namespace quorvane::email
