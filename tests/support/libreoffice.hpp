#pragma once
// The real LibreOffice (headless soffice.bin, Debian's libreoffice-writer-nogui), driven
// through UNO by tests/support/libreoffice_driver.py with a user profile of its own, as a
// user drives it: a document made, opened, saved (the user's Save) and closed.
#include "support/bridge_process.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace quorvane::testsupport {

class LibreOffice {
 public:
  // Whether soffice.bin and the UNO bridge for /usr/bin/python3 are installed.
  static bool installed();
  // Starts LibreOffice with its profile in `profile` (made at the first start, kept for
  // later starts); ready() tells whether it answers.
  explicit LibreOffice(const std::filesystem::path& profile);
  // Ends LibreOffice, stopped or not.
  ~LibreOffice();
  LibreOffice(const LibreOffice&) = delete;
  LibreOffice& operator=(const LibreOffice&) = delete;

  bool ready() const { return office_pid_ > 0; }
  int office_pid() const { return office_pid_; }

  // A new Writer document holding `text` (and, when picture_bytes is not 0, a picture of
  // about that many bytes that does not compress: a save takes a while), stored and closed.
  // Each returns "" or what failed.
  std::string make(const std::filesystem::path& file, const std::string& text, std::size_t picture_bytes = 0);
  std::string open(const std::filesystem::path& file);
  std::string save(const std::string& text);
  std::string close();

  // A save begun and not waited for; save_ended() tells whether it has ended, finish_save()
  // waits for its end.
  void begin_save(const std::string& text);
  bool save_ended();
  std::string finish_save();

  // A save begun and LibreOffice stopped (SIGSTOP) in its middle: its temporary file in
  // `folder` holds bytes and is not yet renamed over the document, and no call of its is
  // under way. Gives that temporary file; nullopt when the save ended first (whole).
  std::optional<std::filesystem::path> save_and_stop_midway(const std::filesystem::path& folder,
                                                            const std::string& text);
  // soffice.bin let go on (SIGCONT).
  void resume();
  // soffice.bin killed (SIGKILL) and its end waited for.
  void kill();

  std::string stderr_text();

 private:
  std::string call(const std::string& cmd, const Json& body);
  // Every thread of soffice.bin stopped: none is inside a call to the file system.
  bool stopped() const;
  std::unique_ptr<BridgeProcess> driver_;
  int office_pid_ = -1;
  int pending_save_ = 0;
  std::optional<std::string> save_outcome_;
  int next_id_ = 1'000'000;  // beside the ids of BridgeProcess::invoke
};

// The content.xml of a whole OpenDocument package (every member there and its checksum
// right); nullopt when the bytes are not one.
std::optional<std::string> odf_content(const std::string& bytes);

// Bounds for a real office suite on a busy machine (a failing test's end, not a deadline).
inline constexpr std::chrono::minutes kOfficeBound{4};

}  // namespace quorvane::testsupport
