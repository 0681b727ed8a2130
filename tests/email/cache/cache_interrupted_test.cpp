// The mail cache's store step interrupted at every durable step: a run's batch is stored
// in a child process killed (SIGKILL) just before its commit N+1, so right after step N;
// the cache is then reopened and the run done again, as the next sync run after a restart
// would (the folder state not saved yet, the same messages come again).
#include "email/commands/commands.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace cache_interrupted_test {

using namespace quorvane;

namespace {
using namespace quorvane::email;
using namespace quorvane::email::commands;

const std::string kAccount = "acc";

FetchedMessage fetched(const std::string& id, int attachments) {
  FetchedMessage m;
  m.provider_message_id = id;
  m.folder = id.substr(0, id.find(':'));
  m.parsed.sender = "s@example.pt";
  m.parsed.subject = "subject " + id;
  m.parsed.body_text = std::string(5000, 'b');
  for (int i = 0; i < attachments; ++i)
    m.parsed.attachments.push_back(
        ParsedAttachment{"a" + std::to_string(i) + ".pdf", "application/pdf", "attachment", std::nullopt,
                         "h" + std::to_string(i), std::string(20000, static_cast<char>('a' + i))});
  m.raw = "raw of " + id;
  return m;
}

const std::vector<FetchedMessage> kBatch = {fetched("INBOX:1", 2), fetched("INBOX:2", 0), fetched("Sent:3", 1),
                                            fetched("INBOX:4", 3)};
const std::vector<std::pair<std::string, FolderState>> kStates = {{"INBOX", FolderState{7, 5, 0, std::nullopt}},
                                                                  {"Sent", FolderState{8, 4, 0, std::nullopt}}};

// Commits seen by the hook; at `kill_at` the process dies before that commit is made.
int commits = 0;
int kill_at = 0;

int on_commit(void*) {
  if (++commits == kill_at) ::raise(SIGKILL);
  return 0;
}

void hook_commits(const shell::PathResolver& paths, EmailState& state) {
  ASSERT_TRUE(with_email_cache(paths, state, [](MailCache& db) -> CacheResult<void> {
    sqlite3_commit_hook(db.handle(), on_commit, nullptr);
    return {};
  }));
}

struct Stored {
  std::map<std::string, int> messages;     // provider id -> rows
  std::map<std::string, int> attachments;  // provider id -> rows
  std::string integrity;
};

// What the file holds, read by a connection of its own (which rolls back a hot journal).
Stored read_back(const std::filesystem::path& file) {
  Stored out;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  auto each = [&](const char* sql, auto&& row) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  };
  auto text = [](sqlite3_stmt* st, int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
  each("SELECT provider_message_id, COUNT(*) FROM messages GROUP BY provider_message_id",
       [&](sqlite3_stmt* st) { out.messages[text(st, 0)] = sqlite3_column_int(st, 1); });
  each("SELECT provider_message_id, COUNT(*) FROM attachments GROUP BY provider_message_id",
       [&](sqlite3_stmt* st) { out.attachments[text(st, 0)] = sqlite3_column_int(st, 1); });
  each("PRAGMA integrity_check", [&](sqlite3_stmt* st) { out.integrity += text(st, 0); });
  sqlite3_close(db);
  return out;
}

// The rows the first `n` messages of the batch make, each once.
Stored expected_rows(std::size_t n) {
  Stored out;
  for (std::size_t i = 0; i < n && i < kBatch.size(); ++i) {
    out.messages[kBatch[i].provider_message_id] = 1;
    if (!kBatch[i].parsed.attachments.empty())
      out.attachments[kBatch[i].provider_message_id] = static_cast<int>(kBatch[i].parsed.attachments.size());
  }
  out.integrity = "ok";
  return out;
}

class CacheInterrupted : public ::testing::Test {
 protected:
  // A fresh data folder for one run.
  std::filesystem::path use_folder(const std::string& name) {
    const auto share = dir.path() / name;
    ::setenv("XDG_DATA_HOME", share.c_str(), 1);
    return share / "tech.tessary.quorvane" / "email.sqlite";
  }
  testsupport::TempDir dir;
  shell::PathResolver paths{"tech.tessary.quorvane"};
};

TEST_F(CacheInterrupted, AStoreKilledAfterAnyStepLosesAndRepeatsNothing) {
  // Counted once: the batch commits once, its messages, attachments and folder states
  // together.
  int steps = 0;
  {
    const auto file = use_folder("count");
    EmailState state;
    hook_commits(paths, state);
    commits = 0;
    kill_at = 0;
    ASSERT_TRUE(store_imap_batch(paths, state, kAccount, {}, kBatch, kStates));
    steps = commits;
    EXPECT_EQ(steps, 1);
  }

  for (int n = 0; n < steps; ++n) {
    SCOPED_TRACE("killed after step " + std::to_string(n));
    const auto file = use_folder("run-" + std::to_string(n));
    {
      EmailState opened;  // the file exists, its schema made, before the run starts
      ASSERT_TRUE(with_email_cache(paths, opened, [](MailCache& db) { return list_account_rows(db); }));
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      EmailState state;
      commits = 0;
      kill_at = n + 1;
      auto opened = with_email_cache(paths, state, [](MailCache& db) -> CacheResult<void> {
        sqlite3_commit_hook(db.handle(), on_commit, nullptr);
        return {};
      });
      if (!opened) ::_exit(3);
      (void)store_imap_batch(paths, state, kAccount, {}, kBatch, kStates);
      ::_exit(4);  // never reached: the last step is always killed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Reopened: the first n steps are there, each once and whole; nothing of step n + 1.
    const auto after_kill = read_back(file);
    const auto want = expected_rows(static_cast<std::size_t>(n));
    EXPECT_EQ(after_kill.integrity, "ok");
    EXPECT_EQ(after_kill.messages, want.messages);
    EXPECT_EQ(after_kill.attachments, want.attachments);
    EmailState reopened;
    const auto saved_states = load_imap_folder_states(paths, reopened, kAccount);
    ASSERT_TRUE(saved_states) << saved_states.error();
    const std::size_t done = static_cast<std::size_t>(n);
    const std::size_t states_done = done > kBatch.size() ? done - kBatch.size() : 0;
    EXPECT_EQ(*saved_states, (std::vector<std::pair<std::string, FolderState>>(kStates.begin(),
                                                                              kStates.begin() + states_done)));

    // The run again after the restart: every message once, with its attachments once.
    ASSERT_TRUE(store_imap_batch(paths, reopened, kAccount, {}, kBatch, kStates));
    const auto again = read_back(file);
    const auto all = expected_rows(kBatch.size());
    EXPECT_EQ(again.integrity, "ok");
    EXPECT_EQ(again.messages, all.messages);
    EXPECT_EQ(again.attachments, all.attachments);
    EXPECT_EQ(load_imap_folder_states(paths, reopened, kAccount).value(), kStates);
  }
}

}  // namespace

}  // namespace cache_interrupted_test
