/*
 * Splits the text of a page address into scheme, host, port, path, query and fragment, each
 * brought towards one spelling so that two addresses can be compared piece by piece.
 * parse_page_url drives the work: it cleans the text, stores the scheme, takes off the authority
 * if there is one, then cuts the rest at "?" and "#". The scheme has to be stored first, because
 * it selects the host parser, the default port and the path rules. Hosts end as lower-case ASCII
 * names, dotted IPv4 or bracketed IPv6, or as opaque text for schemes outside the special list. A
 * malformed scheme, host or port gives nullopt for the whole address, not a partial result.
 */
#include "shell/access/page_url.hpp"

#include "common/text/hex.hpp"
#include "common/text/text.hpp"
#include "common/http/url.hpp"
#include "common/text/utf8.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace quorvane::shell::acl {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects the scheme in lower case already. For these schemes "\" counts as "/", the host is
// parsed as a domain or IP address and dot segments in the path are resolved; other schemes keep
// an opaque host and their path text as written.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Code points that may not appear in any host, and the further ones a domain may not hold.
bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

// The result has at least one part, even for empty input, so callers may use back() without a
// check. The parts are views into `s`; "a.b." gives "a", "b" and an empty last part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One part of an IPv4 address: decimal, octal (leading 0) or hexadecimal (0x). Values
// past 2^32 are kept saturated: they are refused either way.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Nothing needs to follow the prefix: "0x" alone leaves the loop no digits and counts as 0.
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = common::hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // 2^33 lies above the largest limit parse_ipv4 sets, 2^32, so a saturated value still fails
    // there, and multiplying it by 16 cannot overflow 64 bits.
    if (v > (std::uint64_t{1} << 33)) v = std::uint64_t{1} << 33;
  }
  return v;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored. A last part of
// digits counts even when it is no valid number: "a.08" is true here, so parse_ipv4 then refuses
// it instead of the host passing as a domain name.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The pieces of an IPv6 address as they are read from the text between its brackets.
struct Ipv6Reader {
  std::string_view in;
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  // Index of the first piece after the "::", or -1 while none has been seen. The gap itself takes
  // up one piece index.
  int compress = -1;
  std::size_t p = 0;

  // Gives -1 past the end, so the parser can look ahead without bounds checks. The cast to
  // unsigned char keeps a byte of 0xFF from being taken for that end mark.
  int at(std::size_t i) const { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; }
  bool read_pieces();
  bool read_ipv4_tail();
  bool place_compressed();
};

// Reads up to eight groups of one to four hex digits into `address` from the left, noting where a
// "::" stood. The groups after it are in the wrong place until place_compressed runs, so the two
// are called in that order.
bool Ipv6Reader::read_pieces() {
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return false;
    if (at(p) == ':') {
      // A second "::" is refused, since the length of each gap could not be told.
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && common::hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(common::hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits just read as hex belong to a decimal part, so the reader steps back and reads
      // them again as such. The tail fills two pieces, which is why it may start at piece 6 at the
      // latest.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      return read_ipv4_tail();
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", promises a piece that does not come.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  return true;
}

// The last two pieces written as an IPv4 address: four decimal parts, each up to 255.
bool Ipv6Reader::read_ipv4_tail() {
  int seen = 0;
  while (at(p) != -1) {
    int v4 = -1;
    if (seen > 0) {
      if (at(p) == '.' && seen < 4) ++p;
      else return false;
    }
    if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return false;
    while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
      const int d = at(p) - '0';
      // -1 means no digit yet, which lets a lone "0" through while a zero followed by another
      // digit, such as "01", is refused.
      if (v4 == -1) v4 = d;
      else if (v4 == 0) return false;
      else v4 = v4 * 10 + d;
      if (v4 > 255) return false;
      ++p;
    }
    // Two decimal parts share one piece: for "1.2" it holds 1 after the first part and 1 * 256 + 2
    // = 0x0102 after the second. The piece index moves on after parts two and four.
    address[static_cast<std::size_t>(piece)] =
        static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + v4);
    ++seen;
    if (seen == 2 || seen == 4) ++piece;
  }
  return seen == 4;
}

// The pieces after a "::" move to the end; without one, all eight must be there.
bool Ipv6Reader::place_compressed() {
  if (compress != -1) {
    // For "1::2" the reader leaves 1 at index 0, 2 at index 2, compress 2 and piece 3. One swap
    // exchanges indexes 7 and 2, giving 1, six zeros and 2. Working from the back keeps the order
    // of the moved pieces.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }
  return true;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // best_len starts at 1, so a single zero piece is written "0", and the strict comparison keeps
    // the first of two equally long runs.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // Past the start, the piece before has already written one ":", so a second completes the
      // "::".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string piece_text;
    std::uint16_t v = address[static_cast<std::size_t>(i)];
    do {
      piece_text.insert(piece_text.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += piece_text;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// The text between the brackets of an IPv6 host; the serialised form with its brackets.
std::optional<std::string> parse_ipv6(std::string_view in) {
  Ipv6Reader reader;
  reader.in = in;
  if (!reader.read_pieces() || !reader.place_compressed()) return std::nullopt;
  return serialise_ipv6(reader.address);
}

// Domain to ASCII: the standard's fast path for plain ASCII names, IDNA (UTS #46,
// non-transitional) for the rest. What the IDNA library refuses is refused.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // An ASCII name with an "xn--" label skips the fast path too, so that the library checks the
  // encoded label instead of it being taken as written.
  bool punycode = false;
  for (auto label : split_dots(domain))
    punycode = punycode || (label.size() >= 4 && common::ascii_lower(label.substr(0, 4)) == "xn--");
  if (ascii && !punycode) return common::ascii_lower(domain);
  char* out = nullptr;
  if (idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL) != IDN2_OK || !out) {
    // The library allocates `out`, so it is released with idn2_free on both paths, here and after
    // the copy below.
    if (out) idn2_free(out);
    return std::nullopt;
  }
  std::string result = common::ascii_lower(out);
  idn2_free(out);
  return result;
}

// Host of a scheme outside the special list. No decoding, case folding or IPv4 reading takes
// place: bytes outside printable ASCII are percent-encoded, and an existing "%" stays. Empty text
// gives an empty host; only the bracketed form is parsed as an address.
std::optional<std::string> parse_opaque_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']') || text.size() < 2) return std::nullopt;
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (forbidden_host(c)) return std::nullopt;
    if (c < 0x20 || c > 0x7e) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool single_dot(std::string_view s) { return s == "." || common::ascii_lower(s) == "%2e"; }
// The encoded spellings count as well; otherwise "/a/%2e%2e/b" would keep a step that "/a/../b"
// resolves.
bool double_dot(std::string_view s) {
  const std::string l = common::ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special scheme: "\" is a separator, dot segments are resolved.
std::string special_path(std::string_view raw) {
  std::string p(raw);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  std::vector<std::string> out;
  std::size_t start = 1;
  for (;;) {
    const auto slash = p.find('/', start);
    const bool last = slash == std::string::npos;
    std::string_view seg = std::string_view(p).substr(start, last ? std::string::npos : slash - start);
    if (double_dot(seg)) {
      // A ".." at the root has nothing to remove and is dropped, so the path cannot climb above
      // "/".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty one behind, which keeps the closing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.emplace_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string path;
  for (const auto& s : out) path += "/" + s;
  return path.empty() ? "/" : path;
}
}  // namespace

// Host of a special scheme. The order matters: percent escapes are decoded first, then the name is
// converted to ASCII, and only that result is checked for forbidden characters and for being an
// IPv4 address, because both earlier steps can bring new characters in.
std::optional<std::string> parse_url_host(std::string_view text) {
  if (text.starts_with('[')) {
    if (!text.ends_with(']') || text.size() < 2) return std::nullopt;
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  const std::string domain = common::percent_decode(text);
  if (!common::utf8_valid(domain)) return std::nullopt;
  auto ascii = domain_to_ascii(domain);
  if (!ascii || ascii->empty()) return std::nullopt;
  // A "%" still present after the one decoding is refused here, so a doubly encoded host does not
  // get through.
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

namespace {
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// Leading and trailing C0 controls and spaces go, and so does every tab and newline.
std::string without_controls(std::string_view url) {
  std::size_t b = 0, e = url.size();
  while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
  std::string s;
  s.reserve(e - b);
  for (std::size_t i = b; i < e; ++i)
    if (url[i] != '\t' && url[i] != '\n' && url[i] != '\r') s += url[i];
  return s;
}

// Takes the slashes before an authority off `rest`; whether one follows.
bool skip_to_authority(std::string_view scheme, bool special, std::string_view& rest) {
  // Returning false is no error; it means that the text goes straight on to the path. For "file",
  // exactly two slashes are taken, so with three the authority is empty and the third slash starts
  // the path.
  if (scheme == "file") {
    if (rest.size() >= 2 && is_slash(rest[0], special) && is_slash(rest[1], special)) {
      rest.remove_prefix(2);
      return true;
    }
    return false;
  }
  if (special) {
    // However many slashes (of either kind) follow, the authority comes next.
    while (!rest.empty() && is_slash(rest.front(), special)) rest.remove_prefix(1);
    return true;
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    return true;
  }
  return false;
}

// Views into the text being parsed. has_port tells "a:" from "a", as port_text is empty in both.
struct HostPort {
  std::string_view host_text;
  std::string_view port_text;
  bool has_port = false;
};

// The first ":" outside brackets ends the host.
HostPort split_host_port(std::string_view authority) {
  HostPort out;
  out.host_text = authority;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    else if (authority[k] == ']') in_brackets = false;
    else if (authority[k] == ':' && !in_brackets) {
      out.host_text = authority.substr(0, k);
      out.port_text = authority.substr(k + 1);
      out.has_port = true;
      break;
    }
  }
  return out;
}

// Fills url_out.host by the scheme stored there. Special schemes other than "file" need a host;
// "file" may go without one but takes no port; other schemes may have an empty host.
bool read_host(bool special, const HostPort& hp, PageUrl& url_out) {
  if (url_out.scheme == "file") {
    if (hp.has_port) return false;
    if (!hp.host_text.empty()) {
      auto host = parse_url_host(hp.host_text);
      if (!host) return false;
      // For "file", "localhost" means the same as no host, so both are stored as empty.
      url_out.host = *host == "localhost" ? "" : *host;
    }
  } else if (special) {
    if (hp.host_text.empty()) return false;
    auto host = parse_url_host(hp.host_text);
    if (!host) return false;
    url_out.host = *host;
  } else {
    auto host = parse_opaque_host(hp.host_text);
    if (!host) return false;
    url_out.host = *host;
  }
  return true;
}

// The port is kept only when it is not the scheme's own.
bool read_port(std::string_view port_text, PageUrl& url_out) {
  // A colon with no digits after it is accepted and counts as no port.
  if (port_text.empty()) return true;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (!is_digit(c)) return false;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the number small, so a long run of digits cannot overflow.
    // Leading zeros vanish: "0080" is 80.
    if (port > 65535) return false;
  }
  const std::string text = std::to_string(port);
  if (text != default_port(url_out.scheme)) url_out.port = text;
  return true;
}

// Takes the authority off `rest` into the host and port of `url_out`.
bool read_authority(bool special, std::string_view& rest, PageUrl& url_out) {
  // The end is found before the "@" is looked for. In a special scheme "\" ends the authority too,
  // so "a.example\@b.example" has the host a.example, and the rest belongs to the path.
  std::size_t end = 0;
  while (end < rest.size() && !is_slash(rest[end], special) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  // The last "@" ends the credentials, which the check never uses.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
    if (authority.empty()) return false;
  }
  const HostPort hp = split_host_port(authority);
  if (hp.has_port && hp.host_text.empty()) return false;
  return read_host(special, hp, url_out) && read_port(hp.port_text, url_out);
}
}  // namespace

std::optional<PageUrl> parse_page_url(std::string_view url) {
  // `rest` and the pieces cut from it are views into `s`, so it has to live until the end; what
  // goes into url_out is copied.
  const std::string s = without_controls(url);
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;
  PageUrl url_out;
  url_out.scheme = common::ascii_lower(std::string_view(s).substr(0, i));
  const bool special = is_special(url_out.scheme);
  std::string_view rest = std::string_view(s).substr(i + 1);

  if (skip_to_authority(url_out.scheme, special, rest) && !read_authority(special, rest, url_out)) return std::nullopt;

  // Whichever of "?" and "#" comes first ends the path. If it is "#", a later "?" is part of the
  // fragment and there is no query.
  const auto q = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, q);
  rest.remove_prefix(q == std::string_view::npos ? rest.size() : q);
  if (rest.starts_with('?')) {
    const auto hash = rest.find('#');
    // The count is hash - 1 because the "?" is left out: in "?a=b#c" the "#" is at 4, so three
    // characters are taken.
    url_out.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with('#')) url_out.fragment = std::string(rest.substr(1));
  url_out.path = special ? special_path(path) : std::string(path);
  return url_out;
}

// Compares the parsed forms, so letter case in the host or a written-out default port makes no
// difference. An address that does not parse, or has no host, matches nothing, not even itself;
// that covers "file" addresses without a host.
bool same_origin(std::string_view a, std::string_view b) {
  auto x = parse_page_url(a), y = parse_page_url(b);
  return x && y && !x->host.empty() && x->scheme == y->scheme && x->host == y->host && x->port == y->port;
}

// Empty for a scheme without a default here, and read_port then keeps whatever port was given.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

}  // namespace quorvane::shell::acl
