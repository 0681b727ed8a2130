// The fs and opener services applying the granted scopes, driven through the shell's
// call path (access check, routing, service) over a temporary set of user folders.
#include "app/config/context.hpp"
#include "support/development_build.hpp"
#include "platform/opener.hpp"
#include "support/recording_opener.hpp"
#include "shell/access/acl.hpp"
#include "shell/loop/app.hpp"
#include "shell/services/app.hpp"
#include "shell/services/fs/fs.hpp"
#include "shell/services/opener.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdlib>
#include <future>

namespace acl_scopes_test {

using namespace quorvane;

namespace {
using common::Json;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::write_text;

// Stands in for the window side and drops whatever it is given. The answers the tests read do not
// pass through send_reply: each call carries its own Reply callback, made in Scopes::call.
class NullBackend final : public shell::Backend {
 public:
  void start(shell::App&) override {}
  void open_window(shell::App&, shell::Window&, const std::string&) override {}
  void window_changed(const shell::Window&) override {}
  void send_reply(const Json&, bool, const Json&) override {}
  void send_event(std::string_view, const Json&) override {}
};

// The outcome of one call: value is the result when ok is true, and otherwise the error, which
// fs_err expects to be a JSON string.
struct Answer {
  bool ok;
  Json value;
};

// Builds a fresh home folder and a whole app for each test, so files, links and resource ids made
// by one test are not seen by the next.
class Scopes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set for the whole process and before the app is built, so nothing built
    // below can pick up the real user's folders. Each test's SetUp overwrites the values with its
    // own temporary home.
    home = tmp.path() / "home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    // The last folder name is the application identifier, the same text that
    // ApplicationInformation expects from plugin:app|identifier. If the two drift apart, the
    // granted folders are no longer the ones the tests fill.
    cache = home / ".cache/tech.tessary.quorvane";
    data = home / ".local/share/tech.tessary.quorvane";
    fs::create_directories(cache / "citius/sub");
    fs::create_directories(cache / "document_versions");
    fs::create_directories(data);
    fs::create_directories(home / "Documents/deep/er");
    // Two depths on purpose: FileSystemPaths expects a.pdf to be readable and sub/b.pdf to be
    // refused, which shows that the grant on citius does not reach its subfolders.
    write_text(cache / "citius/a.pdf", "pdf");
    write_text(cache / "citius/sub/b.pdf", "pdf");
    write_text(home / "secret.txt", "secret");
    // Shared with the service, so that a test can read afterwards what really reached the opener
    // and not only what the call answered.
    opener = std::make_shared<testsupport::RecordingOpener>();
    shell::AppBuilder b;
    b.service(std::make_unique<shell::AppInfoService>())
        .service(std::make_unique<shell::OpenerService>(opener))
        .service(std::make_unique<shell::FsService>())
        .service(std::make_unique<shell::ResourcesService>())
        .backend(std::make_unique<NullBackend>());
    auto built = b.build(config::build_generated_context(testsupport::development_build()));
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to use a null
    // app.
    ASSERT_TRUE(built) << built.error();
    app = std::move(*built);
  }

  Answer call(const std::string& key, Json body, const std::string& url = "quorvane-local://localhost/") {
    // The promise is shared because the callback can outlive this function: after a timeout, a
    // late answer still sets a promise that exists. It can be set only once, as a second set_value
    // would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto fut = promise->get_future();
    shell::Reply reply([promise](bool ok, const Json& v) { promise->set_value({ok, v}); });
    shell::CallBody cb;
    cb.json = std::make_shared<const Json>(std::move(body));
    // The call comes from the window "main" with the given page address. Both are part of the
    // origin handed over with the command, so a test can try another page by passing its url.
    app->handle_call({"main", "main", url}, key, std::move(cb), reply);
    // A reply that never comes turns into a failed answer after 60 seconds instead of hanging the
    // run. Its value is a string, so fs_err can read it like an ordinary error.
    if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return {false, "no answer"};
    return fut.get();
  }
  // Folds both outcomes into one string, so a single comparison checks success or the exact error
  // text. An error that is not a JSON string makes get throw, which fails the test.
  std::string fs_err(const std::string& cmd, const Json& body) {
    auto a = call("plugin:fs|" + cmd, body);
    return a.ok ? std::string("<ok>") : a.value.get<std::string>();
  }

  // Members are destroyed in reverse order, so the app goes first, while the opener and the
  // temporary folder it works on still exist. Keep tmp declared before app.
  TempDir tmp;
  fs::path home, cache, data;
  std::shared_ptr<testsupport::RecordingOpener> opener;
  std::unique_ptr<shell::App> app;
};
}  // namespace

// The cases run in order over the same folders. The mkdir of v1 comes before that of v1/deeper, so
// the latter is refused with its parent in place: the scope stops it, not a missing folder.
TEST_F(Scopes, FileSystemPaths) {
  const std::string c = cache.string(), h = home.string(), d = data.string();
  struct Case {
    const char* cmd;
    Json body;
    // True says only that the scope did not refuse the path. The call may still fail for another
    // reason, as the mkdir of an existing folder does.
    bool admitted;
  } cases[] = {
      {"read_file", {{"path", c + "/citius/a.pdf"}}, true},
      {"read_file", {{"path", c + "/citius/sub/b.pdf"}}, false},
      {"read_file", {{"path", h + "/secret.txt"}}, false},
      {"read_file", {{"path", c + "/citius/../../../secret.txt"}}, false},
      {"read_file", {{"path", c + "//citius///a.pdf"}}, true},
      {"read_file", {{"path", c + "/citius/./sub/../a.pdf"}}, true},
      {"read_file", {{"path", "citius/a.pdf"}}, false},
      {"read_file", {{"path", ""}}, false},
      {"read_file", {{"path", c + std::string("/citius/a.pdf\0.txt", 19)}}, false},
      {"mkdir", {{"path", c + "/document_versions"}}, true},  // exists already: refused by the system, not the scope
      {"mkdir", {{"path", c + "/document_versions/v1"}}, true},
      {"mkdir", {{"path", c + "/document_versions/v1/deeper"}}, false},
      {"read_dir", {{"path", c}}, true},
      {"read_dir", {{"path", h}}, false},
      {"write_file", {{"path", d + "/notes.bin"}, {"data", {1, 2, 255}}}, true},
      {"write_text_file", {{"path", d + "/sub/notes.txt"}, {"data", "x"}}, false},
      {"exists", {{"path", c + "/document_versions/none"}}, true},
      {"exists", {{"path", h + "/secret.txt"}}, false},
  };
  for (const auto& cs : cases) {
    // A std::string keeps its length across a NUL byte, so for the path with one inside, the
    // expected message holds the bytes after it too and the comparison covers all of them.
    const std::string raw = cs.body["path"].get<std::string>();
    const std::string err = fs_err(cs.cmd, cs.body);
    if (cs.admitted) {
      EXPECT_NE(err, "forbidden path: " + raw) << cs.cmd << " " << raw;
    } else {
      EXPECT_EQ(err, "forbidden path: " + raw) << cs.cmd << " " << raw;
    }
  }
  // The loop looks only at error texts. These checks look at the disk: the admitted calls had
  // their effect, and the refused ones left nothing behind.
  EXPECT_TRUE(fs::is_directory(cache / "document_versions/v1"));
  EXPECT_FALSE(fs::exists(cache / "document_versions/v1/deeper"));
  EXPECT_FALSE(fs::exists(data / "sub"));
  // The JSON numbers 1, 2 and 255 must land as three raw bytes. The explicit length 3 keeps the
  // expected string exact, and 0xff shows that the data is not treated as text.
  EXPECT_EQ(testsupport::read_text(data / "notes.bin"), std::string("\x01\x02\xff", 3));
}

TEST_F(Scopes, FileSystemResults) {
  auto read = call("plugin:fs|read_file", {{"path", (cache / "citius/a.pdf").string()}});
  ASSERT_TRUE(read.ok) << read.value;
  // read_file answers with an array of byte values, not a string: the chars become numbers here,
  // so "pdf" is [112, 100, 102].
  EXPECT_EQ(read.value, Json::array({'p', 'd', 'f'}));
  auto write = call("plugin:fs|write_text_file", {{"path", (data / "n.txt").string()}, {"data", "ol\u00e1\nmundo"}});
  ASSERT_TRUE(write.ok) << write.value;
  auto lines = call("plugin:fs|read_text_file_lines", {{"path", (data / "n.txt").string()}});
  // Lines come back without their newline, and the last one counts although no newline ends it.
  EXPECT_EQ(lines.value, Json::array({"ol\u00e1", "mundo"}));
  auto dir = call("plugin:fs|read_dir", {{"path", (cache / "citius").string()}});
  ASSERT_TRUE(dir.ok);
  // The two entries are a.pdf and the folder sub. The listing does not descend, or sub/b.pdf would
  // make it three.
  EXPECT_EQ(dir.value.size(), 2u);
  auto missing = call("plugin:fs|read_file", {{"path", (cache / "citius/none.pdf").string()}});
  EXPECT_FALSE(missing.ok);
  // The path lies within the scope, so the failure is the system's own: error 2 is ENOENT.
  EXPECT_NE(missing.value.get<std::string>().find("(os error 2)"), std::string::npos);
  EXPECT_EQ(fs_err("read_file", {}), "invalid args `path` for command `read_file`: command read_file missing required key path");
  // The command itself is not granted, so the answer names the command and not the path "/x",
  // which is out of scope as well.
  EXPECT_EQ(fs_err("stat", {{"path", "/x"}}), "Command plugin:fs|stat not allowed by ACL");
  EXPECT_EQ(fs_err("scope-app-recursive", {}), "Command scope-app-recursive not found");
}

// Follows one resource id from create through write and ftruncate to close. The scope is applied
// to the path at create; the later calls name only the id.
TEST_F(Scopes, OpenedFilesByResourceId) {
  const std::string file = (cache / "document_versions/v.txt").string();
  EXPECT_EQ(fs_err("create", {{"path", (home / "x.txt").string()}}), "forbidden path: " + (home / "x.txt").string());
  auto rid = call("plugin:fs|create", {{"path", file}});
  ASSERT_TRUE(rid.ok) << rid.value;
  auto wrote = call("plugin:fs|write", {{"rid", rid.value}, {"data", {'a', 'b', 'c', 'd'}}});
  // The result is the number of bytes written. The ftruncate to 2 then cuts "abcd" down to "ab".
  EXPECT_EQ(wrote.value, 4);
  EXPECT_EQ(fs_err("ftruncate", {{"rid", rid.value}, {"len", 2}}), "<ok>");
  EXPECT_EQ(testsupport::read_text(file), "ab");
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid.value}}).ok);
  // The id is dead for both services once closed: a second close and a write through fs must give
  // the same message, which shows that they look ids up in common.
  const std::string gone = "resource id " + rid.value.dump() + " is invalid";
  EXPECT_EQ(call("plugin:resources|close", {{"rid", rid.value}}).value, gone);
  EXPECT_EQ(fs_err("write", {{"rid", rid.value}, {"data", {1}}}), gone);
}

// The scope is judged by where a path leads, not by how it is spelled, yet the refusal repeats the
// path as the caller gave it.
TEST_F(Scopes, SymbolicLinksDoNotLeadOut) {
  fs::create_symlink(home, cache / "citius/out");                 // a folder link out of scope
  fs::create_symlink(home / "secret.txt", cache / "citius/s.txt");  // a file link out of scope
  fs::create_symlink(cache / "citius/a.pdf", data / "in.pdf");      // a link that stays inside
  EXPECT_EQ(fs_err("read_file", {{"path", (cache / "citius/out/secret.txt").string()}}),
            "forbidden path: " + (cache / "citius/out/secret.txt").string());
  EXPECT_EQ(fs_err("read_file", {{"path", (cache / "citius/s.txt").string()}}),
            "forbidden path: " + (cache / "citius/s.txt").string());
  EXPECT_EQ(fs_err("write_text_file", {{"path", (cache / "citius/s.txt").string()}, {"data", "x"}}),
            "forbidden path: " + (cache / "citius/s.txt").string());
  // The refused write through the link must not have touched the file behind it.
  EXPECT_EQ(testsupport::read_text(home / "secret.txt"), "secret");
  // The link lies in the data folder and leads to the cache folder. Crossing from one granted
  // folder to another is allowed.
  EXPECT_EQ(fs_err("read_file", {{"path", (data / "in.pdf").string()}}), "<ok>");
  // Removing a link removes the link, not what it points at.
  EXPECT_EQ(fs_err("remove", {{"path", (cache / "citius/s.txt").string()}}), "<ok>");
  EXPECT_TRUE(fs::exists(home / "secret.txt"));
  // symlink_status looks at the entry itself. A plain exists would follow a link that was still
  // there and report on its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "citius/s.txt")));
}

// The scheme is matched as written: "HTTPS:" is refused though "https:" passes. Naming a program
// in "with" is refused even for an https address.
TEST_F(Scopes, OpenerUrls) {
  struct Case {
    Json body;
    bool admitted;
  } cases[] = {
      {{{"url", "https://www.dgsi.pt/jtrl.nsf"}}, true},
      {{{"url", "http://example.com/a?b"}}, true},
      {{{"url", "mailto:geral@example.pt"}}, true},
      {{{"url", "tel:+351210000000"}}, true},
      {{{"url", "HTTPS://example.com/"}}, false},
      {{{"url", "ftp://example.com/file"}}, false},
      {{{"url", "file:///etc/passwd"}}, false},
      {{{"url", "javascript:alert(1)"}}, false},
      {{{"url", "https://example.com/"}, {"with", "firefox"}}, false},
  };
  std::vector<std::string> expected_opened;
  for (const auto& cs : cases) {
    const std::string url = cs.body["url"];
    // Called from a page on the local http origin instead of the default one, so the opener's
    // grant is tested for that origin too.
    auto a = call("plugin:opener|open_url", cs.body, "http://127.0.0.1:3001/page");
    if (cs.admitted) {
      EXPECT_TRUE(a.ok) << url << " " << a.value;
      expected_opened.push_back(url);
    } else {
      EXPECT_EQ(a.value, Json("Not allowed to open url " + url)) << url;
    }
  }
  // Compares the whole list in order, so a refused address that reached the opener anyway would
  // fail here even if its answer was right.
  EXPECT_EQ(opener->opened(), expected_opened);
}

// Files below Documents open at depth, but the home folder itself does not. The path h +
// "/../etc/passwd" climbs to the temporary folder above home, so it is refused for leaving home.
TEST_F(Scopes, OpenerPaths) {
  const std::string c = cache.string(), h = home.string();
  fs::create_directories(cache / "document_versions/sub");
  // What is opened is what the path names: the entry is held open for the handler.
  write_text(cache / "document_versions/a.pdf", "a");
  write_text(cache / "document_versions/sub/a.pdf", "a");
  write_text(home / "Documents/deep/er/x.docx", "x");
  struct Case {
    Json body;
    bool admitted;
  } cases[] = {
      {{{"path", c + "/document_versions"}}, true},
      {{{"path", c + "/document_versions/a.pdf"}}, true},
      {{{"path", c + "/document_versions/sub/a.pdf"}}, true},  // also below the home folder
      {{{"path", h}}, false},
      {{{"path", h + "/Documents/deep/er/x.docx"}}, true},
      {{{"path", h + "/../etc/passwd"}}, false},
      {{{"path", "/etc/passwd"}}, false},
      {{{"path", h + "/secret.txt"}, {"with", "gedit"}}, false},
  };
  for (const auto& cs : cases) {
    const std::string p = cs.body["path"];
    auto a = call("plugin:opener|open_path", cs.body);
    if (cs.admitted) {
      EXPECT_TRUE(a.ok) << p << " " << a.value;
    } else {
      EXPECT_EQ(a.value, Json("Not allowed to open path " + p)) << p;
    }
  }
  // Not limited by any scope, and nothing of the item is looked up: it shows the folder the
  // path names, whether or not the item is there.
  for (const char* item : {"/etc/hostname", "/etc/no-such-item"}) {
    auto reveal = call("plugin:opener|reveal_item_in_dir", {{"path", item}});
    EXPECT_TRUE(reveal.ok) << reveal.value;
    // Both items have the parent /etc, and back() is the latest entry, so each pass checks the
    // reveal it has just made.
    EXPECT_EQ(opener->opened().back(), "/etc");
  }
}

TEST_F(Scopes, ApplicationInformation) {
  EXPECT_EQ(call("plugin:app|name", {}).value, "Quorvane");
  EXPECT_EQ(call("plugin:app|version", {}).value, "0.7.10");
  EXPECT_EQ(call("plugin:app|identifier", {}).value, "tech.tessary.quorvane");
  EXPECT_EQ(call("plugin:app|app_hide", {}).value, "Command plugin:app|app_hide not allowed by ACL");
  // SetUp registers no window service, so this call ends with the answer for an unknown plugin,
  // not with the access refusal seen for app_hide.
  EXPECT_EQ(call("plugin:window|title", {}).value, "plugin window not found");
}

TEST_F(Scopes, AFailedWriteLeavesTheEarlierVersionWhole) {
  const fs::path file = cache / "document_versions/v.txt";
  write_text(file, "earlier version");
  // Mode 0640 differs from the 0600 that new files get, so the last check can tell a kept mode
  // from a freshly made file's.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A file-size limit makes the write fail part-way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit returns an error; by default the signal would end
  // the test process. The old limit is saved because the later writes need it back.
  struct rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  struct rlimit small = before;
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
  // again without privileges. 64 bytes is well below the 4096 written next.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string err = fs_err("write_text_file", {{"path", file.string()}, {"data", std::string(4096, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &before);
  // Checked only after the limit is restored, since it binds every file this process writes, a
  // redirected test log among them.
  EXPECT_NE(err.find("failed to write " + file.string() + ": "), std::string::npos) << err;
  EXPECT_EQ(testsupport::read_text(file), "earlier version");
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  // v.txt is the only file ever put in this folder, so a count of one means that the failed write
  // cleaned up after itself.
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";

  // A write that succeeds replaces the content and keeps the file's mode; append adds.
  EXPECT_EQ(fs_err("write_text_file", {{"path", file.string()}, {"data", "new"}}), "<ok>");
  EXPECT_EQ(fs_err("write_file", {{"path", file.string()}, {"data", {'!'}}, {"options", {{"append", true}}}}), "<ok>");
  // The first write replaced the old text with "new", and the append added the byte for '!' after
  // it.
  EXPECT_EQ(testsupport::read_text(file), "new!");
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// New files get mode 0600 and new folders 0700. mkdir is tried with and without "recursive", so
// that neither form falls back to wider default permissions.
TEST_F(Scopes, WhatTheServiceCreatesIsTheUsersAlone) {
  const fs::path dv = cache / "document_versions";
  EXPECT_EQ(fs_err("write_file", {{"path", (dv / "a.bin").string()}, {"data", {1}}}), "<ok>");
  EXPECT_EQ(fs_err("mkdir", {{"path", (dv / "d").string()}}), "<ok>");
  EXPECT_EQ(fs_err("mkdir", {{"path", (dv / "e").string()}, {"options", {{"recursive", true}}}}), "<ok>");
  auto rid = call("plugin:fs|create", {{"path", (dv / "c.txt").string()}});
  ASSERT_TRUE(rid.ok) << rid.value;
  EXPECT_EQ(fs::status(dv / "a.bin").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dv / "c.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dv / "d").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(dv / "e").permissions(), fs::perms::owner_all);
}

TEST_F(Scopes, OnlyRegularFilesAreReadOrWritten) {
  // A FIFO nobody writes to would hold the reader for good.
  const fs::path fifo = cache / "citius/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const char* cmd : {"read_file", "read_text_file", "read_text_file_lines"})
    EXPECT_EQ(fs_err(cmd, {{"path", fifo.string()}}), "failed to read " + fifo.string() + ": not a regular file")
        << cmd;
  EXPECT_EQ(fs_err("read_text_file_lines", {{"path", fifo.string()}, {"options", {{"stream", true}}}}),
            "failed to read " + fifo.string() + ": not a regular file");
  // Only the failure is checked here, not its text.
  EXPECT_NE(fs_err("write_text_file", {{"path", fifo.string()}, {"data", "x"}}), "<ok>");
  EXPECT_NE(fs_err("read_file", {{"path", (cache / "citius").string() + "/"}}), "<ok>");
  // Still a FIFO: a write that put a new file in the pipe's place would have left a regular file
  // under this name.
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// Reduced as plain text, both paths would read dv/link_out. They must be refused because ".."
// cannot climb out of an entry that is missing or is a file.
TEST_F(Scopes, OpenerPathsBehindAMissingEntryOrAFileStayOut) {
  const fs::path dv = cache / "document_versions";
  write_text(tmp.path() / "outside/secret.txt", "secret");  // below no scope's folder
  write_text(dv / "a.pdf", "pdf");
  fs::create_symlink(tmp.path() / "outside/secret.txt", dv / "link_out");
  // A copy of the list so far, so the check below shows that neither refused path reached the
  // opener.
  const auto before = opener->opened();
  for (const std::string& path : {(dv / "nope/../link_out").string(), (dv / "a.pdf/../link_out").string()})
    EXPECT_EQ(call("plugin:opener|open_path", {{"path", path}}).value, Json("Not allowed to open path " + path));
  EXPECT_EQ(opener->opened(), before);
  // The opener is handed the path that was checked, links and ".." resolved.
  fs::create_symlink(dv / "a.pdf", dv / "link_in");
  EXPECT_FALSE(call("plugin:opener|open_path", {{"path", (dv / "sub/../link_in").string()}}).ok);  // "sub" is missing
  fs::create_directories(dv / "sub");
  // The same path as before, now admitted: once "sub" is a real folder, ".." leads back to dv, and
  // link_in leads to a.pdf within it.
  EXPECT_TRUE(call("plugin:opener|open_path", {{"path", (dv / "sub/../link_in").string()}}).ok);
  EXPECT_EQ(opener->opened().back(), fs::canonical(dv / "a.pdf").string());
}

TEST_F(Scopes, CopiesAreTheUsersAloneAndReplaceTheTargetWhole) {
  const fs::path dv = cache / "document_versions";
  struct Case {
    // The three modes are 0644, 0755 and 0666. Whatever the source allows, a new copy must come
    // out as 0600.
    fs::perms source;
  } cases[] = {{fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read},
               {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec},
               {fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::group_write |
                fs::perms::others_read | fs::perms::others_write}};
  int n = 0;
  for (const auto& cs : cases) {
    const fs::path from = cache / "citius" / ("src" + std::to_string(n) + ".pdf");
    // The increment belongs here, after from has used n, so src0.pdf goes to copy0.pdf, src1.pdf
    // to copy1.pdf and so on.
    const fs::path to = dv / ("copy" + std::to_string(n++) + ".pdf");
    write_text(from, "content");
    fs::permissions(from, cs.source);
    EXPECT_EQ(fs_err("copy_file", {{"fromPath", from.string()}, {"toPath", to.string()}}), "<ok>");
    EXPECT_EQ(testsupport::read_text(to), "content");
    EXPECT_EQ(fs::status(to).permissions(), fs::perms::owner_read | fs::perms::owner_write) << to;
  }

  // A copy that fails part-way (a file-size limit, as a full disk would) leaves the old
  // target whole, no temporary file, and names the real cause.
  const fs::path from = cache / "citius/large.pdf";
  const fs::path to = dv / "v.pdf";
  // 1 MiB, written before the limit is lowered. With the limit of 512 << 10, or 524288 bytes, the
  // copy can get only half-way.
  write_text(from, std::string(1 << 20, 'n'));
  write_text(to, "earlier version");
  const auto entries = [&] {
    std::size_t k = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dv)) ++k;
    return k;
  };
  // Taken once v.pdf exists, so it counts the three copies and the old target: four entries, and
  // four again after the failed copy.
  const std::size_t before = entries();
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  small.rlim_cur = 512 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string err = fs_err("copy_file", {{"fromPath", from.string()}, {"toPath", to.string()}});
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Error 27 is EFBIG, the cause set by the limit. The message names the source path, also when
  // the trouble is on the target's side.
  EXPECT_EQ(err, "failed to copy " + from.string() + ": File too large (os error 27)");
  EXPECT_EQ(testsupport::read_text(to), "earlier version");
  EXPECT_EQ(entries(), before) << "a temporary file was left behind";
  // Replacing a file keeps the target's own mode, as a write does.
  fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs_err("copy_file", {{"fromPath", from.string()}, {"toPath", to.string()}}), "<ok>");
  EXPECT_EQ(testsupport::read_text(to), std::string(1 << 20, 'n'));
  // The mode stays 0640 here although the new copies above came out as 0600: the owner-only mode
  // is for targets that did not exist.
  EXPECT_EQ(fs::status(to).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A sparse source stays sparse, and a folder is no target.
  EXPECT_EQ(fs_err("truncate", {{"path", from.string()}, {"len", std::uint64_t{1} << 30}}), "<ok>");
  EXPECT_EQ(fs_err("copy_file", {{"fromPath", from.string()}, {"toPath", to.string()}}), "<ok>");
  // The truncate grew the source from 1 MiB to 1 GiB with a hole. file_size gives the length with
  // holes included, so the copy must have the full length too.
  EXPECT_EQ(fs::file_size(to), std::uint64_t{1} << 30);
  fs::create_directories(dv / "folder");
  // The copy is not placed inside the folder under the source's name, as a shell's cp would do; it
  // fails with EISDIR, error 21.
  EXPECT_EQ(fs_err("copy_file", {{"fromPath", from.string()}, {"toPath", (dv / "folder").string()}}),
            "failed to copy " + from.string() + ": Is a directory (os error 21)");
}

}  // namespace acl_scopes_test
