/*
 * Turns shortcut text such as "CmdOrCtrl+Shift+k" into modifier flags and a key, and writes it
 * back in one fixed form. The parser splits at each plus sign, looks up all parts but the last as
 * modifiers and hands the last to the key lookup, which fills both the name to show and the key
 * name. Bad input gives an error text that quotes it, never a partly filled result. The tables are
 * constant, so parsing keeps no state between calls.
 */
#include "shell/desktop/accelerator.hpp"

#include "common/text/text.hpp"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace quorvane::shell {

namespace {
// In bytes: 64 are accepted, 65 refused. It also limits how much of the input an error quotes.
constexpr std::size_t kMaxLength = 64;

// Strips spaces only; a tab stays and makes the part unknown.
std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// One accepted spelling of a key. Several rows may lead to the same key, as "esc" and "escape" do.
struct Named {
  const char* name;  // lower case, as written
  // In lower case this is itself a name in the table, so what text() writes can be parsed again.
  const char* shown;
  const char* keyname;
};
// The size must match the rows: a larger one would leave entries with null names, which the lookup
// compares against. A plus sign has no row because it is the separator; that key is written
// "plus".
constexpr std::array<Named, 45> kNamed = {{
    {"space", "Space", "space"},         {"tab", "Tab", "Tab"},
    {"enter", "Enter", "Return"},        {"return", "Enter", "Return"},
    {"escape", "Escape", "Escape"},      {"esc", "Escape", "Escape"},
    {"backspace", "Backspace", "BackSpace"}, {"delete", "Delete", "Delete"},
    {"del", "Delete", "Delete"},         {"insert", "Insert", "Insert"},
    {"home", "Home", "Home"},            {"end", "End", "End"},
    {"pageup", "PageUp", "Page_Up"},     {"pagedown", "PageDown", "Page_Down"},
    {"up", "Up", "Up"},                  {"arrowup", "Up", "Up"},
    {"down", "Down", "Down"},            {"arrowdown", "Down", "Down"},
    {"left", "Left", "Left"},            {"arrowleft", "Left", "Left"},
    {"right", "Right", "Right"},         {"arrowright", "Right", "Right"},
    {"plus", "Plus", "plus"},            {"minus", "Minus", "minus"},
    {"-", "Minus", "minus"},             {"equal", "Equal", "equal"},
    {"=", "Equal", "equal"},             {"comma", "Comma", "comma"},
    {",", "Comma", "comma"},             {"period", "Period", "period"},
    {".", "Period", "period"},           {"slash", "Slash", "slash"},
    {"/", "Slash", "slash"},             {"backslash", "Backslash", "backslash"},
    {"\\", "Backslash", "backslash"},    {"semicolon", "Semicolon", "semicolon"},
    {";", "Semicolon", "semicolon"},     {"quote", "Quote", "apostrophe"},
    {"'", "Quote", "apostrophe"},        {"backquote", "Backquote", "grave"},
    {"`", "Backquote", "grave"},         {"bracketleft", "BracketLeft", "bracketleft"},
    {"[", "BracketLeft", "bracketleft"}, {"bracketright", "BracketRight", "bracketright"},
    {"]", "BracketRight", "bracketright"},
}};

enum class Mod { Ctrl, Alt, Shift, Super };
// "cmd" alone means Super, but the "cmd or ctrl" spellings mean Ctrl. Names are in lower case
// because the token is lowered before the comparison.
constexpr std::array<std::pair<const char*, Mod>, 14> kMods = {{
    {"ctrl", Mod::Ctrl},           {"control", Mod::Ctrl},         {"cmdorctrl", Mod::Ctrl},
    {"commandorcontrol", Mod::Ctrl}, {"cmdorcontrol", Mod::Ctrl},  {"commandorctrl", Mod::Ctrl},
    {"alt", Mod::Alt},             {"option", Mod::Alt},           {"shift", Mod::Shift},
    {"super", Mod::Super},         {"meta", Mod::Super},           {"cmd", Mod::Super},
    {"command", Mod::Super},       {"win", Mod::Super},
}};

// Tries letters, digits, function keys and then the table, ignoring case. "K" and "k" both give
// key "K" and keyname "k". On false, `acc` is unchanged.
bool set_key(Accelerator& acc, std::string_view token) {
  const std::string l = common::ascii_lower(token);
  if (l.size() == 1 && std::isalpha(static_cast<unsigned char>(l[0]))) {
    acc.key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[0]))));
    acc.keyname = l;
    return true;
  }
  if (l.size() == 1 && std::isdigit(static_cast<unsigned char>(l[0]))) {
    acc.key = acc.keyname = l;
    return true;
  }
  // No name in the table starts with f and is this short, so failing here hides no other key.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return false;
      // For "f12", n goes from 0 to 1 to 12.
      n = n * 10 + (l[i] - '0');
    }
    // F1 to F24 only. The leading zero is checked apart, since "f05" would otherwise pass as 5.
    if (l[1] == '0' || n < 1 || n > 24) return false;
    acc.key = acc.keyname = common::concat("F", std::to_string(n));
    return true;
  }
  for (const auto& k : kNamed) {
    if (l == k.name) {
      acc.key = k.shown;
      acc.keyname = k.keyname;
      return true;
    }
  }
  return false;
}
}  // namespace

// The order is fixed whatever was typed: "shift+ctrl+k" comes back as "Ctrl+Shift+K", so equal
// shortcuts have equal texts.
std::string Accelerator::text() const {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + key;
}

// Modifiers may come in any order, but the key must be last and there must be exactly one.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
  const std::string shown(text.substr(0, kMaxLength));
  auto refuse = [&](const std::string& why) -> std::expected<Accelerator, std::string> {
    return std::unexpected("invalid accelerator \"" + shown + "\": " + why);
  };
  if (text.size() > kMaxLength) return refuse("longer than " + std::to_string(kMaxLength) + " characters");
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    // "Ctrl + Shift+k" gives "Ctrl", "Shift" and "k". Text without a plus sign gives one token,
    // even when it is empty.
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator acc;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto token = tokens[i];
    // Catches empty text, a plus sign at either end and "Ctrl++", whose second part is empty.
    if (token.empty()) return refuse("empty part");
    // The last part is read only as a key, so "Ctrl" alone fails as an unknown key.
    if (i + 1 == tokens.size()) {
      if (!set_key(acc, token)) return refuse("unknown key \"" + std::string(token) + "\"");
      break;
    }
    const std::string l = common::ascii_lower(token);
    bool found = false;
    for (const auto& [name, mod] : kMods) {
      if (l != name) continue;
      found = true;
      // A reference to the flag, so one test and one assignment serve all four modifiers. Aliases
      // share a flag: "Ctrl+Control+K" is refused as given twice.
      bool& flag = mod == Mod::Ctrl ? acc.ctrl : mod == Mod::Alt ? acc.alt : mod == Mod::Shift ? acc.shift : acc.super;
      if (flag) return refuse("modifier \"" + std::string(token) + "\" given twice");
      flag = true;
    }
    if (!found) return refuse("unknown modifier \"" + std::string(token) + "\"");
  }
  return acc;
}

}  // namespace quorvane::shell
