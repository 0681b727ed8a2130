#include "desktop_sync/provider/writing/side_files.hpp"

#include "common/text/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quorvane::desktop_sync {
namespace {

bool ends_with_icase(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && common::ascii_iequal(name.substr(name.size() - suffix.size()), suffix);
}

bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// vim and neovim: ".<name>.swp", and ".swo", ".swn", ... ".swa" for the next ones while
// one is in use; ".swx" while vim tests whether it may write the folder.
bool vim_swap(std::string_view name) {
  if (name.size() < 6 || name.front() != '.') return false;
  const auto ext = name.substr(name.size() - 4);
  return ext.starts_with(".sw") && ((ext[3] >= 'a' && ext[3] <= 'p') || ext[3] == 'x');
}

// vim's probe of whether it may create files in the folder: "4913", and 123 more for each
// name already taken.
bool vim_probe(std::string_view name) {
  if (name.empty() || name.size() > 6 || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  unsigned n = 0;
  std::from_chars(name.data(), name.data() + name.size(), n);
  return n >= 4913 && (n - 4913) % 123 == 0;
}

// rsync's file being received: ".<name>.XXXXXX" (six random letters or digits).
bool rsync_temporary(std::string_view name) {
  if (name.size() < 9 || name.front() != '.') return false;
  const auto dot = name.rfind('.');
  if (dot == 0 || dot + 7 != name.size()) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(dot) + 1, name.end(), alnum);
}

}  // namespace

bool is_side_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Version-control folders and all they hold (git, Subversion, Mercurial); a ".git" file
  // stands for a worktree's folder.
  if (name == ".git" || name == ".svn" || name == ".hg") return true;
  // rsync's --delay-updates folder.
  if (name == ".~tmp~") return true;
  // Folder caches: macOS Finder, Windows Explorer (thumbnails, folder settings).
  if (name == ".DS_Store" || common::ascii_iequal(name, "Thumbs.db") || common::ascii_iequal(name, "desktop.ini"))
    return true;
  // Temporary and backup kinds of many programs: ".tmp", ".bak" in any case.
  if (ends_with_icase(name, ".tmp") || ends_with_icase(name, ".bak")) return true;
  // Downloads in progress: Firefox ".part", Chromium ".crdownload".
  if (ends_with_icase(name, ".part") || ends_with_icase(name, ".crdownload")) return true;
  // Backups "<name>~": vim, nano, Emacs, gedit and GLib's g_file_replace (gio save).
  if (name.size() > 1 && name.back() == '~') return true;
  // Emacs: auto-save "#<name>#", lock ".#<name>".
  if (name.size() > 2 && name.front() == '#' && name.back() == '#') return true;
  if (name.size() > 2 && name.starts_with(".#")) return true;
  // Kate: ".<name>.kate-swp".
  if (name.size() > 10 && name.front() == '.' && name.ends_with(".kate-swp")) return true;
  // Microsoft Office: the owner file "~$<name>" of an open document.
  if (name.size() > 2 && name.starts_with("~$")) return true;
  // LibreOffice: the lock ".~lock.<name>#" of an open document.
  if (name.size() > 8 && name.starts_with(".~lock.") && name.ends_with('#')) return true;
  // GLib (gio save, gedit, GNOME apps): the new content ".goutputstream-XXXXXX" before it
  // is renamed over the document.
  if (name.size() > 15 && name.starts_with(".goutputstream-")) return true;
  return vim_swap(name) || vim_probe(name) || rsync_temporary(name);
}

bool may_be_backup_name(std::string_view name, std::string_view new_name) {
  if (name.empty() || name == "." || name == ".." || new_name == "." || new_name == "..") return false;
  return (new_name.size() > name.size() && new_name.starts_with(name)) || is_side_file_name(new_name);
}

}  // namespace quorvane::desktop_sync
