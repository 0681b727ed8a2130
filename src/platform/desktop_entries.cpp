/*
 * Writes the autostart entry and edits the lines of GTK's bookmarks file. The autostart file is
 * made whole from the program, its arguments and the display name. Bookmarks are read into lines,
 * those that ours() recognises are dropped where needed, and the rest is written back in order,
 * all under one lock. file_uri and path_of_file_uri are two directions of one encoding: if they
 * drift apart, entries made earlier are no longer recognised.
 */
#include "platform/desktop_entries.hpp"

#include "common/atomic_file.hpp"
#include "common/text/hex.hpp"
#include "common/text/utf8.hpp"
#include "common/text/text.hpp"

#include <cerrno>

namespace quorvane::platform {
namespace {
// Characters that make an argument need quotes (Desktop Entry Specification, "The Exec key").
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// An empty argument is quoted even without always, since it would otherwise vanish from the line.
// Within quotes, four characters get a backslash: a$b becomes "a\$b".
std::string quote_arg(std::string_view arg, bool always) {
  if (!always && !arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The escapes of a desktop entry's string values, applied to the whole Exec value.
std::string escape_string_value(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}


std::optional<std::filesystem::path> path_of_file_uri(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  uri.remove_prefix(7);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    // A '%' with fewer than two characters after it is kept as it is.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      int hi = common::hex_value(uri[i + 1]), lo = common::hex_value(uri[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += uri[i];
    }
  }
  if (out.empty() || out.front() != '/') return std::nullopt;
  return std::filesystem::path(out);
}

// Compares normalised components, so /s/../x is not under /s, and /sync2/a is not under /sync. The
// same path as dir does not count: something must be left of path at the end.
bool under(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.lexically_normal(), d = dir.lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di, ++pi) {
    if (di->empty()) continue;
    if (pi == p.end() || *pi != *di) return false;
  }
  return pi != p.end();
}
}  // namespace

std::expected<std::string, int> desktop_exec_line(const std::filesystem::path& program,
                                                  std::span<const std::string> args) {
  // Checked before any text is built, so set_autostart writes nothing when a name is not UTF-8.
  if (!common::utf8_valid(program.string())) return std::unexpected(EILSEQ);
  std::string line = quote_arg(program.string(), true);
  for (const auto& a : args) {
    if (!common::utf8_valid(a)) return std::unexpected(EILSEQ);
    line += ' ';
    line += quote_arg(a, false);
  }
  // Field codes start with '%': a literal one is doubled.
  std::string doubled;
  for (char c : line) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  // This must come after the quoting, because a reader undoes the string escapes first and the
  // quotes second. The argument 5% $x becomes "5% \$x", then "5%% \$x" with the percent sign
  // doubled, and "5%% \\$x" in the file.
  return escape_string_value(doubled);
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "file://";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative index
  // into digits. A space becomes %20, and the two bytes of é become %C3%A9.
  for (unsigned char c : path.string()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

XdgDesktopEntries::XdgDesktopEntries(std::filesystem::path config_home, std::string identifier,
                                     std::string display_name, std::filesystem::path owned)
    : config_home_(std::move(config_home)), identifier_(std::move(identifier)),
      display_name_(std::move(display_name)), owned_(std::move(owned)) {}

std::filesystem::path XdgDesktopEntries::autostart_file() const {
  return config_home_ / "autostart" / (identifier_ + ".desktop");
}
std::filesystem::path XdgDesktopEntries::bookmarks_file() const { return config_home_ / "gtk-3.0" / "bookmarks"; }

DesktopEntries::Status XdgDesktopEntries::set_autostart(const std::filesystem::path& program,
                                                        std::span<const std::string> args) {
  auto exec = desktop_exec_line(program, args);
  if (!exec) return std::unexpected(exec.error());
  const std::string text = "[Desktop Entry]\nType=Application\nName=" + escape_string_value(display_name_) +
                           "\nExec=" + *exec + "\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  std::lock_guard l(mu_);
  return common::write_file_atomic(autostart_file(), text);
}

DesktopEntries::Status XdgDesktopEntries::remove_autostart() {
  std::lock_guard l(mu_);
  std::error_code ec;
  std::filesystem::remove(autostart_file(), ec);
  if (ec && ec.value() != ENOENT) return std::unexpected(ec.value());
  return {};
}

// The caller must hold mu_, and keep it until the new text is written. A missing file counts as an
// empty list; another read error is passed on, so the callers stop before they replace the file.
std::expected<std::vector<std::string>, int> XdgDesktopEntries::read_bookmarks() {
  auto text = common::read_file(bookmarks_file());
  std::vector<std::string> lines;
  if (!text) {
    if (text.error() == ENOENT) return lines;
    return std::unexpected(text.error());
  }
  std::size_t start = 0;
  while (start < text->size()) {
    auto nl = text->find('\n', start);
    // A last line without a newline still counts; it gains one when the file is written back.
    // Blank lines are kept as empty strings.
    if (nl == std::string::npos) nl = text->size();
    lines.push_back(text->substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool XdgDesktopEntries::ours(std::string_view line) const {
  // file_uri encodes spaces, so the first space ends the URI and the rest is the label, which may
  // hold spaces itself.
  auto space = line.find(' ');
  // The whole label must match, so a bookmark the user has renamed is no longer ours and stays.
  if (space == std::string_view::npos || line.substr(space + 1) != display_name_) return false;
  auto path = path_of_file_uri(line.substr(0, space));
  return path && under(*path, owned_);
}

DesktopEntries::Status XdgDesktopEntries::set_bookmark(const std::filesystem::path& folder, std::string_view label) {
  std::lock_guard l(mu_);
  auto lines = read_bookmarks();
  if (!lines) return std::unexpected(lines.error());
  std::string text;
  for (const auto& line : *lines)
    if (!ours(line)) text += line + "\n";
  // The new line goes last. Its label must equal display_name_ for ours() to find it again.
  text += file_uri(folder) + " " + std::string(label) + "\n";
  return common::write_file_atomic(bookmarks_file(), text);
}

DesktopEntries::Status XdgDesktopEntries::remove_bookmark(const std::filesystem::path& folder) {
  std::lock_guard l(mu_);
  auto lines = read_bookmarks();
  if (!lines) return std::unexpected(lines.error());
  // Compared as encoded text, so folder must be spelled as it was for set_bookmark.
  const std::string uri = file_uri(folder);
  std::string text;
  bool dropped = false;
  for (const auto& line : *lines) {
    if (ours(line) && std::string_view(line).substr(0, line.find(' ')) == uri) dropped = true;
    else text += line + "\n";
  }
  // With nothing dropped the file is left alone, and a missing one is not created.
  if (!dropped) return {};
  return common::write_file_atomic(bookmarks_file(), text);
}

}  // namespace quorvane::platform
