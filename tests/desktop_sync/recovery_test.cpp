// Recoveries of the active session against the fake file service: listing with the
// service's word on each, export through a scripted save dialog, re-apply with its pin
// file, and the settling of the record.
#include "desktop_sync/recovery.hpp"

#include "common/json.hpp"
#include "desktop_sync/mod_session.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/writing/write_back.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace recovery_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace std::chrono_literals;
using testsupport::DesktopSyncEnv;
using testsupport::FakeFileService;
using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;

namespace {

// The document that SetUp puts into the fake service, with kRev as its current revision. A record
// made on kRev therefore starts without a conflict.
const std::string kDoc = "33333333-3333-4333-8333-333333333333";
const std::string kRev = "44444444-4444-4444-8444-444444444444";
// No test adds this document to the fake service, so a question about it is answered with 404: the
// listing drops such a record, while an export reports the error.
const std::string kUnknownDoc = "55555555-5555-4555-8555-555555555555";
const std::string kCase = "66666666-6666-4666-8666-666666666666";
// Several different refusals share this text: an origin or identity that does not match, a 403
// from the service, and a session that was signed out. A comparison with it does not show which of
// them occurred.
const std::string kExpired = "Quorvane file session expired";
const std::string kInvalid = "The Quorvane file service returned invalid data";

// Dereferences the parse result unchecked, so pass it well-formed UUID text.
common::Uuid uuid(std::string_view t) { return *common::parse_uuid(t); }

// Folds a result into one string, so a single comparison covers both outcomes and a failing test
// prints the error text.
template <class T>
std::string describe(const std::expected<T, DesktopSyncError>& r) {
  return r ? std::string("success") : r.error().text();
}

// Looks at the entry itself without following links, so a dangling link counts as present. A
// lookup that fails reads as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// A save dialog that runs something while it is "open", then answers.
class ActingDialog final : public platform::SaveDialog {
 public:
  // Runs after the options are recorded and before the answer is returned, which is where a test
  // changes files or ends the session behind an open dialog. Empty means nothing happens.
  std::function<void()> meanwhile;
  // An empty value stands for a cancelled dialog.
  std::optional<fs::path> answer;
  std::vector<platform::SaveDialogOptions> asked;
  std::expected<std::optional<fs::path>, std::string> save(const platform::SaveDialogOptions& options) override {
    asked.push_back(options);
    if (meanwhile) meanwhile();
    return answer;
  }
};

// Starts each test with a session already active and one document in the fake service. Tests write
// journal records straight into the session's recovery folder, then run the load, export, upload
// and settle steps on them.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.export_env();
    fake.put_node({.id = "matter:1", .parent = "root", .name = "Matter"});
    fake.put_node({.id = "document:" + kDoc, .parent = "matter:1", .name = "a.pdf", .revision = kRev, .content = "old"});
    // Built by hand from a credential the fake issues, so these tests do not depend on pairing.
    session = Session{fake.issue_credential(), uuid(fake.tenant_id()), uuid(fake.user_id()), fake.base_url()};
    // The guard is held to the end of SetUp because activate_session works on the locked state. It
    // must be gone before a test runs, since the functions under test take the same lock.
    auto g = state.inner->lock();
    ASSERT_TRUE(activate_session(**g, session, services()));
    dir = (*g)->active->second.shared->recovery_dir();
  }
  void TearDown() override {
    fake.release();
    // Gives the session up while the fake service and the environment still exist. If the lock
    // cannot be had, this step is skipped.
    if (auto g = state.inner->lock()) (*g)->active.reset();
  }
  SessionServices services() {
    SessionServices s;
    s.env = e.env();
    return s;
  }
  // An empty argument means the fake's own origin, so this helper cannot be used to test an empty
  // origin.
  RecoveryIdentity identity(std::string origin = {}) {
    return RecoveryIdentity{origin.empty() ? fake.base_url() : origin, session.tenant_id, session.user_id};
  }

  // A journal record with its preserved copy; returns its operation.
  common::Uuid put(const std::string& stem, const std::string& ext, WriteTarget target, bool blocked,
                   std::optional<std::string> bytes = "edited", std::optional<std::string> case_id = std::nullopt) {
    // The extension decides how the record is treated later: "recovery" is a set-aside record that
    // settling removes, "json" a journal record that settling marks as committed. The preserved
    // copy shares the stem.
    Job job;
    job.operation = common::Uuid::random_v4();
    // The recovery's name comes from this path, not from the service: stem "edit" is listed and
    // offered for saving as edit.pdf, although the document is called a.pdf there.
    job.path = "/sync/Quorvane/Matter/" + stem + ".pdf";
    job.parent = "matter:1";
    job.target = std::move(target);
    job.blocked = blocked;
    if (case_id) job.case_id = uuid(*case_id);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one.
    EXPECT_TRUE(write_job(dir / (stem + "." + ext), job));
    // Passing no bytes leaves the record without its copy, and loading then skips it.
    if (bytes) write_text(dir / (stem + ".bytes"), *bytes);
    return job.operation;
  }
  common::Uuid put_edit(const std::string& stem, const std::string& ext = "recovery", bool blocked = true,
                        const std::string& doc = kDoc) {
    // With the defaults this is a blocked, set-aside edit made on the document's current revision.
    return put(stem, ext, WriteTarget::replace(doc, kRev), blocked);
  }

  RecoveryContext context() {
    // Reads the folder afresh on each call, so records added or settled since the last call are
    // reflected. After a failed load the test goes on with an empty context, and a following
    // record() call throws.
    auto c = load_recovery_context(identity(), state);
    EXPECT_TRUE(c) << describe(c);
    return c ? std::move(*c) : RecoveryContext{};
  }
  // The reference points into the given context, which must outlive it. Do not pass a temporary.
  const RecoveryEntry& record(const RecoveryContext& c, const common::Uuid& op) {
    for (const auto& r : c.records)
      if (r.operation == op) return r;
    // There is no entry a reference could fall back to, so a missing record ends the test through
    // the exception.
    throw std::runtime_error("no record with that operation");
  }

  // Performs the upload half alone, leaving record and pin unsettled. The base is what the page
  // proposes; a pin file that already exists takes precedence over it.
  std::expected<WriteResult, DesktopSyncError> upload(const common::Uuid& op, const std::string& base) {
    auto c = context();
    const auto& r = record(c, op);
    return upload_recovery(r, c.session, pin_file_path(r, op), state, uuid(base), op);
  }
  std::expected<void, DesktopSyncError> reapply(const common::Uuid& op, const std::string& base) {
    auto c = context();
    const auto& r = record(c, op);
    // Worked out once, before the upload, because both steps must work on the same pin file.
    const auto pin = pin_file_path(r, op);
    auto written = upload_recovery(r, c.session, pin, state, uuid(base), op);
    // A failed upload must not reach the settle step, which would remove or commit a record whose
    // bytes were not written.
    if (!written) return std::unexpected(written.error());
    return settle_recovery(identity(), c.session.credential, pin, op, *written, state);
  }
  std::vector<FakeFileService::Logged> intents() {
    std::vector<FakeFileService::Logged> out;
    // The path is compared in full, so requests to longer paths under this one do not add to the
    // count of writes.
    for (const auto& r : fake.requests("POST /desktop/v1/writes"))
      if (r.path == "/desktop/v1/writes") out.push_back(r);
    return out;
  }
  std::vector<std::string> intent_operations() {
    std::vector<std::string> out;
    for (const auto& r : intents()) out.push_back(common::Json::parse(r.body)["operation"].get<std::string>());
    return out;
  }

  // Members are destroyed in reverse order, so the sync state goes before the environment and the
  // fake service that it uses. Keep this order.
  FakeFileService fake;
  DesktopSyncEnv e;
  DesktopSync state;
  Session session;
  // Recovery folder of the active session, known once SetUp has activated it.
  fs::path dir;
};

// ---- listing -------------------------------------------------------------------------------

TEST_F(RecoveryTest, ListingAsksTheServiceAboutEachRecord) {
  // The edit carries a case id as well, so the query check further down proves that the case is
  // not sent for an edit.
  const auto edit = put("edit", "recovery", WriteTarget::replace(kDoc, kRev), true, "edited", kCase);
  put("gone", "recovery", WriteTarget::replace(kUnknownDoc, kRev), true);
  const auto fresh = put("fresh", "json", WriteTarget::create("matter:1", "fresh.pdf"), false, "new", kCase);
  put("no-copy", "recovery", WriteTarget::replace(kDoc, kRev), true, std::nullopt);

  auto c = context();
  // "gone" is still among the three: loading reads the local folder, and the service's answer is
  // applied when the summaries are collected.
  ASSERT_EQ(c.records.size(), 3u) << "a record without its copy is not a recovery";
  auto summaries = collect_recovery_summaries(c, state);
  ASSERT_TRUE(summaries) << describe(summaries);

  // The one the service does not know is left out; the others keep the listing's order.
  std::vector<common::Uuid> expected_order;
  for (const auto& r : c.records)
    if (r.operation == edit || r.operation == fresh) expected_order.push_back(r.operation);
  ASSERT_EQ(summaries->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ((*summaries)[i].operation, expected_order[i]);

  // The items are compared as dumped text, so key order matters, and so does writing null instead
  // of leaving a key out.
  const auto json = recovery_summaries_json(*summaries);
  for (const auto& item : json) {
    if (item["operation"] == edit.to_string())
      EXPECT_EQ(item.dump(), "{\"operation\":\"" + edit.to_string() + "\",\"name\":\"edit.pdf\",\"documentId\":\"" + kDoc +
                                 "\",\"currentRevision\":\"" + kRev + "\",\"blocked\":true}");
    else
      EXPECT_EQ(item.dump(), "{\"operation\":\"" + fresh.to_string() +
                                 "\",\"name\":\"fresh.pdf\",\"documentId\":null,\"currentRevision\":null,\"blocked\":false}");
  }
  // An edit of a document asks by the document alone; a new file by its folder and case.
  std::vector<std::vector<std::pair<std::string, std::string>>> queries;
  // The order of the requests is left open, but the parameters within a query are not: parent must
  // come before caseId.
  for (const auto& r : fake.requests("GET /desktop/v1/recovery")) queries.push_back(r.query);
  EXPECT_NE(std::find(queries.begin(), queries.end(), decltype(queries)::value_type{{"document", kDoc}}), queries.end());
  EXPECT_NE(std::find(queries.begin(), queries.end(),
                      decltype(queries)::value_type{{"parent", "matter:1"}, {"caseId", kCase}}),
            queries.end());
}

TEST_F(RecoveryTest, IdentityMustNameTheActiveSession) {
  const std::string tenant = session.tenant_id.to_string();
  std::string upper = fake.base_url();
  // One changed letter is enough for a refusal, as the origin is compared with case. Trailing
  // slashes, by contrast, are dropped before the comparison.
  upper[0] = 'H';
  struct Case {
    std::string name;
    RecoveryIdentity id;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"trailing slashes", identity(fake.base_url() + "//"), true},
      {"origin in other case", identity(upper), false},
      {"origin not allowed", identity("https://elsewhere.example"), false},
      {"another tenant", {fake.base_url(), common::Uuid::random_v4(), session.user_id}, false},
      {"another user", {fake.base_url(), session.tenant_id, common::Uuid::random_v4()}, false},
  };
  for (const auto& c : cases) {
    auto r = load_recovery_context(c.id, state);
    EXPECT_EQ(describe(r), c.accepted ? "success" : kExpired) << c.name;
  }
  // An empty folder lists nothing and asks nothing.
  auto summaries = collect_recovery_summaries(context(), state);
  ASSERT_TRUE(summaries);
  EXPECT_EQ(recovery_summaries_json(*summaries).dump(), "[]");
  // The log was not cleared, so this covers the loads above too: accepted or refused, none of them
  // asked the recovery route.
  EXPECT_TRUE(fake.requests("GET /desktop/v1/recovery").empty());
}

TEST_F(RecoveryTest, ListingFailsWholeOnARefusalOrASessionChange) {
  put_edit("one");
  put_edit("two");
  // The 403 answers one of the two questions and the other would succeed, yet no partial list may
  // come back.
  fake.inject("GET /desktop/v1/recovery", {.status = 403, .times = 1});
  EXPECT_EQ(describe(collect_recovery_summaries(context(), state)), kExpired);

  // Signed out between the two steps: refused, even with nothing to ask about.
  auto c = context();
  // With no records there is no request whose answer could reveal the sign-out, so the refusal has
  // to come from checking the session itself.
  c.records.clear();
  ASSERT_TRUE(sign_out_job(state, services()));
  EXPECT_EQ(describe(collect_recovery_summaries(c, state)), kExpired);
  EXPECT_EQ(describe(load_recovery_context(identity(), state)), kExpired);
}

// ---- export --------------------------------------------------------------------------------

TEST_F(RecoveryTest, ExportWritesTheCopyWhereTheUserChose) {
  const auto op = put_edit("edit");
  testsupport::TempDir out;
  // Longer than the six bytes of "edited", so writing over it without truncating would leave a
  // tail that the exact comparison catches.
  write_text(out.path() / "chosen.pdf", "an older file, longer than the copy");
  ActingDialog dialog;
  dialog.answer = out.path() / "chosen.pdf";
  auto c = context();
  auto written = export_recovery(dialog, c.session, record(c, op), state);
  ASSERT_TRUE(written) << describe(written);
  EXPECT_TRUE(*written);
  EXPECT_EQ(read_text(out.path() / "chosen.pdf"), "edited");
  ASSERT_EQ(dialog.asked.size(), 1u);
  EXPECT_EQ(dialog.asked[0].default_path, fs::path("edit.pdf"));
  EXPECT_TRUE(dialog.asked[0].title.empty());
  EXPECT_TRUE(dialog.asked[0].filters.empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(out.path()), fs::directory_iterator()), 1) << "no temporary file left";
  EXPECT_EQ(fake.requests("GET /desktop/v1/recovery").size(), 3u) << "before the dialog, after it, before the move";
  EXPECT_EQ(read_text(dir / "edit.bytes"), "edited") << "the preserved copy is never changed";

  // Cancelled: false, after the first check, nothing written.
  fake.clear_requests();
  dialog.answer.reset();
  written = export_recovery(dialog, c.session, record(c, op), state);
  ASSERT_TRUE(written);
  EXPECT_FALSE(*written);
  EXPECT_EQ(fake.requests("GET /desktop/v1/recovery").size(), 1u);
}

TEST_F(RecoveryTest, ExportFailuresWriteNothing) {
  const auto op = put_edit("edit");
  const auto unknown = put_edit("unknown", "recovery", true, kUnknownDoc);
  testsupport::TempDir out;
  const fs::path target = out.path() / "x.pdf";
  // Loaded once, ahead of the cases. They damage the files afterwards, so an export has to notice
  // the damage itself and cannot rely on the context.
  auto c = context();
  struct Case {
    std::string name;
    common::Uuid op;
    std::optional<fs::path> answer;
    std::function<void()> meanwhile;
    std::string error;
  };
  // The sign-out case must stay last, because it ends the session that the other cases need.
  const std::vector<Case> cases = {
      {"the service no longer knows it", unknown, target, nullptr, "Quorvane file service returned 404 Not Found"},
      {"not a local path", op, fs::path("x.pdf"), nullptr, kInvalid},
      {"the copy vanished", op, target, [&] { fs::remove(dir / "edit.bytes"); },
       "Local file provider: No such file or directory (os error 2)"},
      {"the copy became a folder", op, target, [&] {
         // A folder under the copy's name passes a mere existence check. It must give invalid
         // data, unlike a missing copy, which gives the system's own error.
         fs::remove(dir / "edit.bytes");
         fs::create_directory(dir / "edit.bytes");
       }, kInvalid},
      {"the session ended while the dialog was open", op, target,
       [&] { ASSERT_TRUE(sign_out_job(state, services())); }, kExpired},
  };
  for (const auto& k : cases) {
    ActingDialog dialog;
    dialog.answer = k.answer;
    dialog.meanwhile = k.meanwhile;
    EXPECT_EQ(describe(export_recovery(dialog, c.session, record(c, k.op), state)), k.error) << k.name;
    EXPECT_TRUE(fs::is_empty(out.path())) << k.name;
    // Restores the copy for the next case whether it is now a file, a folder or gone, which is why
    // remove_all is used.
    fs::remove_all(dir / "edit.bytes");
    write_text(dir / "edit.bytes", "edited");
  }
}

// ---- re-apply ------------------------------------------------------------------------------

TEST(ReapplyOperation, DerivedFromTheOperationAndThePinnedBase) {
  // A fixed expected value, because the derivation must stay stable: if it changed, a retry of an
  // upload sent earlier would carry a different operation and no longer count as the same write.
  EXPECT_EQ(derive_reapply_operation(uuid("11111111-2222-4333-8444-555555555555"),
                                     uuid("66666666-7777-4888-9999-aaaaaaaaaaaa"))
                .to_string(),
            "fad115b9-9929-8443-a47f-55b9650c390b");
}

TEST(PinFile, ReadRules) {
  testsupport::TempDir tmp;
  const auto pin = tmp.path() / ".op.reapply";
  const auto a = uuid("66666666-7777-4888-9999-aaaaaaaaaaaa");
  struct Case {
    std::string content;
    std::string result;  // the pinned UUID, or the error
  };
  // Capitals and braces are accepted and come back in the plain lower-case form. A trailing
  // newline is refused, and bytes that are not UTF-8 have an error of their own.
  const std::vector<Case> cases = {
      {"66666666-7777-4888-9999-AAAAAAAAAAAA", a.to_string()},
      {"{66666666-7777-4888-9999-aaaaaaaaaaaa}", a.to_string()},
      {"66666666-7777-4888-9999-aaaaaaaaaaaa\n", kInvalid},
      {"\xff\xfe", "Local file provider: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_text(pin, c.content);
    // The proposed base is random, so a result equal to the expected UUID can have come from the
    // file alone.
    auto r = pin_base_revision(pin, common::Uuid::random_v4());
    EXPECT_EQ(r ? r->to_string() : r.error().text(), c.result) << c.content;
    EXPECT_EQ(read_text(pin), c.content) << "an existing pin is never rewritten";
  }
  fs::remove(pin);
  auto made = pin_base_revision(pin, a);
  ASSERT_TRUE(made);
  // Written without a trailing newline, which the next read would refuse.
  EXPECT_EQ(read_text(pin), a.to_string());
  // One entry in the folder means that the pin is there and no temporary file was left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(RecoveryTest, ReapplyPinsTheFirstBaseAndSettlesTheRecord) {
  const auto op = put_edit("edit", "recovery");
  const std::string stale = "77777777-7777-4777-8777-777777777777";
  // First attempt on a base the service has moved past: 409, the pin goes again.
  EXPECT_EQ(describe(upload(op, stale)), "Quorvane file service returned 409 Conflict");
  auto c = context();
  const auto pin = pin_file_path(record(c, op), op);
  // The name depends on the operation, not on the record's stem, so a later attempt for the same
  // recovery finds the same pin.
  EXPECT_EQ(pin.filename().string(), "." + op.to_string() + ".reapply");
  EXPECT_FALSE(present(pin));

  // A pin with the right base, made by an attempt whose settle failed: a later attempt
  // with another base uploads on the pinned one, with the same write operation.
  write_text(pin, kRev);
  // The caller proposes the stale base, but the pin holds kRev. Had the proposal been used, the
  // operation and the baseRevision checked below would both come from the stale value.
  ASSERT_TRUE(reapply(op, stale));
  EXPECT_EQ(intent_operations().back(), derive_reapply_operation(op, uuid(kRev)).to_string());
  auto target = common::Json::parse(intents().back().body)["target"];
  EXPECT_EQ(target.dump(), "{\"baseRevision\":\"" + kRev + "\",\"documentId\":\"" + kDoc + "\"}");
  EXPECT_EQ(fake.node("document:" + kDoc)->content, "edited");
  // Settled: a set-aside record goes with its copy, and so does the pin.
  EXPECT_FALSE(present(dir / "edit.recovery"));
  EXPECT_FALSE(present(dir / "edit.bytes"));
  EXPECT_FALSE(present(pin));
}

TEST_F(RecoveryTest, ReapplyOfAJournalRecordCommitsIt) {
  const auto op = put_edit("edit", "json");
  ASSERT_TRUE(reapply(op, kRev));
  auto records = scan_journal(dir);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  // A journal record outlives settling, unlike a set-aside one. It was written as blocked, and
  // settling clears that and notes the document and version the upload produced, while the copy
  // stays.
  const Job& job = records->front().second;
  EXPECT_FALSE(job.blocked);
  ASSERT_TRUE(job.committed);
  EXPECT_EQ(job.committed->document_id.to_string(), kDoc);
  EXPECT_EQ(job.committed->version_id.to_string(), *fake.node("document:" + kDoc)->revision);
  EXPECT_TRUE(present(dir / "edit.bytes"));
  EXPECT_TRUE(context().records.empty()) << "a committed record is no recovery any more";
}

TEST_F(RecoveryTest, ReapplyRefusals) {
  // A new file cannot be re-applied: refused before anything is sent.
  const auto fresh = put("fresh", "recovery", WriteTarget::create("matter:1", "fresh.pdf"), true);
  EXPECT_EQ(describe(upload(fresh, kRev)), kInvalid);
  // Looks at the whole request log, so activating the session and loading the context must not
  // have sent anything either.
  EXPECT_TRUE(fake.requests().empty());

  // The service knows the document but names no revision: as if it did not know it.
  const auto op = put_edit("edit");
  fake.inject("GET /desktop/v1/recovery", {.body = "{\"revision\":null}", .times = 1});
  EXPECT_EQ(describe(upload(op, kRev)), "Quorvane file service returned 404 Not Found");
  EXPECT_TRUE(intents().empty());

  // A record that names its document in braces is the same document: it uploads and
  // settles like any other.
  const auto upper = put("upper", "recovery", WriteTarget::replace("{" + kDoc + "}", kRev), true);
  auto c = context();
  // Taken before the re-apply: once settled, the record is no longer listed and could not be
  // looked up for its pin path.
  const auto upper_pin = pin_file_path(record(c, upper), upper);
  // This write moves the document off kRev, which sets up the conflict for the "edit" record
  // further down.
  ASSERT_TRUE(reapply(upper, kRev));
  EXPECT_FALSE(present(dir / "upper.recovery"));
  EXPECT_FALSE(present(upper_pin));

  // Signed out between the upload and the settle step: expired; the record and pin stay.
  // (The document has left the revision the record was made on: a conflict first.)
  EXPECT_EQ(describe(upload(op, *fake.node("document:" + kDoc)->revision)), "Quorvane file service returned 409 Conflict");
  // The same call as the one just refused. It passes now because the first attempt has already
  // reported the conflict.
  auto written = upload(op, *fake.node("document:" + kDoc)->revision);
  ASSERT_TRUE(written) << describe(written);
  ASSERT_TRUE(sign_out_job(state, services()));
  // Uses the context loaded earlier, since loading a new one after the sign-out would be refused.
  EXPECT_EQ(describe(settle_recovery(identity(), session.credential, pin_file_path(record(c, op), op), op, *written,
                                     state)),
            kExpired);
  EXPECT_TRUE(present(dir / "edit.recovery"));
  EXPECT_TRUE(present(pin_file_path(record(c, op), op)));
}

}  // namespace

namespace {

// A recovery made on a revision the document has since left (a later save, a colleague's
// revision) is not put over the current one at the page's first word: that call is told
// of the conflict (409) and sends nothing; the page's next call, made knowing it, writes
// the recovery as the next revision. One made on the current revision goes at once.
TEST_F(RecoveryTest, ARecoveryOfARevisionTheDocumentHasLeftIsAConflictFirst) {
  // The fake service never holds this revision, so a record made on it differs from the current
  // one.
  const std::string left = "45454545-4545-4545-8545-454545454545";
  struct Case {
    std::string made_on;
    bool conflict_first;
  };
  for (const Case& c : {Case{kRev, false}, Case{left, true}}) {
    SCOPED_TRACE("made on " + c.made_on);
    const auto op = put("edit", "recovery", WriteTarget::replace(kDoc, c.made_on), true, "the recovered bytes");
    // This is kRev in both rounds, because the document is put back at the end of a round. The
    // first record therefore matches the current revision and the second does not.
    const std::string current = *fake.node("document:" + kDoc)->revision;
    // The log keeps the writes of the earlier round, so the check compares with this count and not
    // with zero.
    const auto sent = intents().size();
    if (c.conflict_first) {
      EXPECT_EQ(describe(reapply(op, current)), "Quorvane file service returned 409 Conflict");
      EXPECT_EQ(intents().size(), sent) << "nothing sent";
      EXPECT_NE(fake.node("document:" + kDoc)->content, "the recovered bytes");
    }
    // In the conflict round this repeats the refused call with the same base and must go through.
    // In the other round it is the first call.
    ASSERT_TRUE(reapply(op, current));
    EXPECT_EQ(fake.node("document:" + kDoc)->content, "the recovered bytes");
    EXPECT_FALSE(present(dir / "edit.recovery"));
    // Collects names instead of counting, so a failure shows which file stayed behind. The
    // preserved copy must be gone as well.
    std::vector<std::string> left_over;
    for (const auto& e : fs::directory_iterator(dir)) left_over.push_back(e.path().filename().string());
    EXPECT_EQ(left_over, std::vector<std::string>{}) << "no pin and no conflict mark left";
    // The next round's record is made on the revision this one wrote.
    fake.put_node({.id = "document:" + kDoc, .parent = "matter:1", .name = "a.pdf", .revision = kRev, .content = "old"});
  }
}

}  // namespace

}  // namespace recovery_test
