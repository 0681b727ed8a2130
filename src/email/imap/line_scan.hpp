#pragma once
// What the program needs to know of the server's bytes beside libetpan's parse: the last
// complete line (a failed command's tagged reply) and the first untagged NO, BAD or BYE
// since the last command, read with IMAP's framing, so that the bytes of a literal (a
// message's body) are never taken for a line. A BYE that follows a literal in place of the
// rest of its response (the server ended the session right after sending a body) counts as
// well. Linear in the bytes; at most a few KiB held however long a line is.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::email {

class ImapLineScanner {
 public:
  void feed(std::string_view bytes);
  // A new command was written: only its replies count from here on.
  void command_sent() { untagged_failure_.clear(); }
  const std::string& last_line() const { return last_line_; }
  const std::string& untagged_failure() const { return untagged_failure_; }

 private:
  void line_done();
  void keep(char c);
  std::string line_;             // the head of the current line, literals left out
  std::string tail_;             // its last bytes, where a literal is announced
  std::uint64_t literal_left_ = 0;
  std::size_t after_literal_ = std::string::npos;  // where the line went on after its last literal
  std::string last_line_;
  std::string untagged_failure_;
};

}  // namespace quorvane::email
