/*
 * Runs document writes against a fake file service and checks both the result and the requests
 * sent. A full write is an intent announcing operation, size and target, a PUT of the bytes to the
 * URL in the intent's answer, and a confirmation. The fixture holds what write passes to
 * upload_write_connected; several tests put a fault at one step and check that nothing later went
 * out. The last test also covers upload_write_checked, which ties the write to the active session
 * in shared state.
 */
#include "common/json.hpp"
#include "desktop_sync/client/upload.hpp"
#include "desktop_sync/checked_upload.hpp"

#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace upload_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using Kind = DesktopSyncError::Kind;
using Fake = testsupport::FakeFileService;

namespace {

const std::string kRev1 = "11111111-1111-4111-8111-111111111111";
const std::string kDoc = "33333333-3333-4333-8333-333333333333";
const std::string kCase = "22222222-2222-4222-8222-222222222222";

class WriteBack : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.put_node({.id = "case:2", .parent = "root", .name = "Case", .case_id = kCase});
    fake.put_node({.id = "document:" + kDoc, .parent = "case:2", .name = "a.pdf", .revision = kRev1, .content = "old"});
    credential = fake.issue_credential();
    // The service's own waits: nothing here tests a time-out.
    auto c = new_file_service_client(fake.base_url());
    ASSERT_TRUE(c);
    client.emplace(std::move(*c));
    copy = dir / "copy.bytes";
    testsupport::write_text(copy, "new content");
  }
  void TearDown() override { fake.release(); }

  // The default size is the length of "new content", 11 bytes. It is declared apart from the file,
  // so a test that changes the copy's length must pass its own size, as the empty copy does with
  // 0.
  std::expected<WriteResult, DesktopSyncError> write(const WriteTarget& target, std::uint64_t size = 11) {
    // operation is a fixture member: a second write in the same test repeats the first unless the
    // test assigns a new id.
    return upload_write_connected(*client, credential, operation, target, size, copy, active);
  }
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    // A path on the content host is cut to its first seven characters, so "/upload/x" reads as
    // "/upload" and the varying rest stays out of the comparison.
    for (const auto& r : fake.requests()) out.push_back(r.method + " " + (r.content_host ? r.path.substr(0, 7) : r.path));
    return out;
  }

  Fake fake;
  testsupport::TempDir dir;
  std::filesystem::path copy;
  std::string credential;
  std::optional<FileServiceClient> client;
  common::Uuid operation = common::Uuid::random_v4();
  std::atomic<bool> active{true};
  const WriteTarget replace = WriteTarget::replace(kDoc, kRev1);
};

}  // namespace

TEST_F(WriteBack, ReplaceAndCreateRunTheThreeSteps) {
  auto result = write(replace);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->document_id.to_string(), kDoc);
  EXPECT_EQ(routes(), (std::vector<std::string>{"POST /desktop/v1/writes", "PUT /upload", "POST /desktop/v1/writes/confirm"}));
  auto sent = fake.requests();
  // Compared as one string, so spacing and key order count: compact, with the keys in alphabetical
  // order and the size as a bare number.
  EXPECT_EQ(sent[0].body, R"({"operation":")" + operation.to_string() + R"(","size":11,"target":{"baseRevision":")" +
                              kRev1 + R"(","documentId":")" + kDoc + R"("}})");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + credential);
  // The PUT: the service's content type and precondition, the declared length, no credential.
  EXPECT_FALSE(sent[1].header("Authorization"));
  EXPECT_EQ(sent[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[1].header("If-None-Match"), "*");
  EXPECT_EQ(sent[1].header("Content-Length"), "11");
  EXPECT_EQ(sent[1].body, "new content");
  const std::string upload_id = fake.uploads().at(0).upload_id;
  // The confirmation carries neither size nor baseRevision; uploadId ties it to the intent's
  // answer.
  EXPECT_EQ(sent[2].body, R"({"operation":")" + operation.to_string() + R"(","target":{"documentId":")" + kDoc +
                              R"("},"uploadId":")" + upload_id + R"("})");
  EXPECT_EQ(fake.node("document:" + kDoc)->content, "new content");
  EXPECT_EQ(fake.node("document:" + kDoc)->revision, result->version_id.to_string());

  // A new document: the confirmation names the case the intent gave, not parent and name.
  fake.clear_requests();
  operation = common::Uuid::random_v4();
  testsupport::write_text(copy, "");
  auto created = write(WriteTarget::create("case:2", "new.txt"), 0);
  ASSERT_TRUE(created) << created.error().text();
  sent = fake.requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].body.find(R"("target":{"name":"new.txt","parent":"case:2"})"), std::string::npos);
  EXPECT_EQ(sent[1].header("Content-Length"), "0");
  EXPECT_NE(sent[2].body.find(R"("target":{"caseId":")" + kCase + R"("})"), std::string::npos);
  EXPECT_EQ(sent[2].body.find("new.txt"), std::string::npos);
  EXPECT_EQ(fake.node("document:" + created->document_id.to_string())->name, "new.txt");
}

TEST_F(WriteBack, AnIntentWithoutUploadEndsTheWrite) {
  // With no upload in the intent's answer there is nothing to send or confirm, and the result
  // comes from that answer alone.
  fake.set_hand_out_uploads(false);
  auto result = write(replace);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(routes(), (std::vector<std::string>{"POST /desktop/v1/writes"}));
  // A null upload is the same as none.
  fake.clear_requests();
  const std::string ids = R"("uploadId":")" + kDoc + R"(","caseId":")" + kCase + R"(","documentId":")" + kDoc +
                          R"(","versionId":")" + kRev1 + R"(")";
  // The unknown field extra must not make the answer invalid. The version id expected below is the
  // one in this body.
  fake.inject("POST /desktop/v1/writes", {.body = "{" + ids + R"(,"upload":null,"extra":[1]})", .times = 1});
  result = write(replace);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->version_id.to_string(), kRev1);
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST_F(WriteBack, StatusesOfTheThreeRequests) {
  // One fault per case. The same status can mean different things by step: 403 is a ServiceStatus
  // from the intent or the confirmation, but SessionExpired from the PUT. Redirects are reported,
  // not followed, so the 302 to /elsewhere leaves the intent as the only request.
  struct Case {
    std::string route;
    Fake::Injection injection;
    Kind kind;
    // The HTTP code for ServiceStatus, 0 for the other kinds in the table.
    int status;
    std::vector<std::string> sent;  // the routes reached
  };
  const std::vector<std::string> intent_only{"POST /desktop/v1/writes"};
  const std::vector<std::string> to_put{"POST /desktop/v1/writes", "PUT /upload"};
  const std::vector<std::string> all{"POST /desktop/v1/writes", "PUT /upload", "POST /desktop/v1/writes/confirm"};
  const Case cases[] = {
      {"POST /desktop/v1/writes", {.status = 401}, Kind::SessionExpired, 0, intent_only},
      {"POST /desktop/v1/writes", {.status = 403}, Kind::ServiceStatus, 403, intent_only},
      {"POST /desktop/v1/writes", {.status = 412}, Kind::ServiceStatus, 412, intent_only},
      {"POST /desktop/v1/writes", {.redirect = "/elsewhere"}, Kind::ServiceStatus, 302, intent_only},
      {"POST /desktop/v1/writes", {.status = 200, .body = " "}, Kind::InvalidData, 0, intent_only},
      {"PUT /upload", {.status = 403}, Kind::SessionExpired, 0, to_put},
      {"PUT /upload", {.status = 401}, Kind::SessionExpired, 0, to_put},
      {"PUT /upload", {.status = 307}, Kind::ServiceStatus, 307, to_put},
      {"PUT /upload", {.status = 500}, Kind::ServiceStatus, 500, to_put},
      {"POST /desktop/v1/writes/confirm", {.status = 403}, Kind::ServiceStatus, 403, all},
      {"POST /desktop/v1/writes/confirm", {.status = 412}, Kind::ServiceStatus, 412, all},
      {"POST /desktop/v1/writes/confirm", {.truncate = true}, Kind::InvalidData, 0, all},
      {"POST /desktop/v1/writes/confirm",
       {.body = R"({"documentId":")" + kDoc + R"(","versionId":")" + kRev1 + R"("})"},
       Kind::InvalidData, 0, all},  // ids that differ from the intent's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.injection.status));
    // Puts the document back at kRev1, the base that replace names, whatever an earlier case did
    // to it.
    fake.put_node({.id = "document:" + kDoc, .parent = "case:2", .name = "a.pdf", .revision = kRev1, .content = "old"});
    fake.clear_requests();
    fake.clear_injections();
    operation = common::Uuid::random_v4();
    auto injection = c.injection;
    // The fault hits one request and the route then answers normally, so an unexpected retry would
    // show up in routes().
    injection.times = 1;
    fake.inject(c.route, injection);
    auto result = write(replace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().text();
    EXPECT_EQ(result.error().status(), c.status);
    EXPECT_EQ(routes(), c.sent);
  }
}

TEST_F(WriteBack, A412IsContentAlreadyInPlace) {
  auto first = write(replace);
  ASSERT_TRUE(first) << first.error().text();
  // Run again (the same operation): the service's upload answers 412, the write goes on.
  fake.clear_requests();
  // A 412 lets the write go on only when the PUT gets it; from the intent or the confirmation it
  // is an error, as the table above has it.
  auto again = write(replace);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(routes(), (std::vector<std::string>{"POST /desktop/v1/writes", "PUT /upload", "POST /desktop/v1/writes/confirm"}));
  // The repeat made no second upload at the service.
  EXPECT_EQ(fake.uploads().size(), 1u);
}

TEST_F(WriteBack, UnusableUploadsSendNothingFurther) {
  const std::string ids = R"("uploadId":")" + kDoc + R"(","caseId":")" + kCase + R"(","documentId":")" + kDoc +
                          R"(","versionId":")" + kRev1 + R"(")";
  // Builds an intent answer around one upload. dump() quotes and escapes each value, so a line
  // break or a NUL byte arrives inside valid JSON and the refusal is about the value, not about
  // broken syntax.
  auto upload = [&](const std::string& url, const std::string& header, const std::string& value) {
    return "{" + ids + R"(,"upload":{"url":)" + common::Json(url).dump() + R"(,"contentType":"a/b","preconditionHeader":)" +
           common::Json(header).dump() + R"(,"preconditionValue":)" + common::Json(value).dump() + "}}";
  };
  const std::string good = fake.content_base_url() + "/upload/x";
  // In turn: a URL with plain http, with user details, with a fragment, and one that does not
  // parse; then a header value with a line break or a NUL byte (the length 3 keeps the bytes after
  // it), and a header name that is broken or empty. The last body has no upload either, so a
  // missing uploadId is refused even with nothing to send.
  const std::string cases[] = {
      upload("http://localhost/upload/x", "If-Match", "e"),
      upload("https://u:p@localhost/upload/x", "If-Match", "e"),
      upload(good + "#frag", "If-Match", "e"),
      upload("not a url", "If-Match", "e"),
      upload(good, "If-Match", "e\r\nX-Injected: 1"),
      upload(good, "If-Match", std::string("e\0f", 3)),
      upload(good, "If-Match\r\nX", "e"),
      upload(good, "", "e"),
      "{" + ids.substr(ids.find("\"caseId\"")) + "}",  // no uploadId
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body);
    fake.clear_requests();
    fake.inject("POST /desktop/v1/writes", {.body = body, .times = 1});
    auto result = write(replace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), Kind::InvalidData);
    EXPECT_EQ(routes(), (std::vector<std::string>{"POST /desktop/v1/writes"}));
  }
  // An empty precondition value is a valid header: the upload goes ahead.
  fake.set_precondition("If-Match", "");
  fake.clear_requests();
  operation = common::Uuid::random_v4();
  ASSERT_TRUE(write(replace));
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST_F(WriteBack, ChecksBeforeEachStep) {
  // The file gone after the announcement.
  std::filesystem::remove(copy);
  // The intent needs only the declared size, so it goes out before the missing file is noticed;
  // the PUT and the confirmation do not.
  auto missing = write(replace);
  ASSERT_FALSE(missing);
  ASSERT_EQ(missing.error().kind(), Kind::LocalProvider);
  EXPECT_EQ(missing.error().io_error()->kind(), common::IoError::Kind::NotFound);
  EXPECT_EQ(routes(), (std::vector<std::string>{"POST /desktop/v1/writes"}));

  // A stopped connection sends nothing.
  testsupport::write_text(copy, "new content");
  fake.clear_requests();
  active = false;
  EXPECT_EQ(write(replace).error().kind(), Kind::SessionExpired);
  EXPECT_TRUE(fake.requests().empty());
  active = true;

  // The checked form compares the active session's credential with the captured one.
  DesktopSync state;
  Session captured{.credential = credential, .tenant_id = {}, .user_id = {}, .origin = fake.base_url()};
  // Each call has a fresh operation id and the same captured session, so a different outcome below
  // comes from the state or the injected PUT answer.
  auto run = [&] {
    return upload_write_checked(*client, credential, common::Uuid::random_v4(), WriteTarget::create("case:2", "n.txt"),
                                11, copy, state, captured);
  };
  EXPECT_EQ(run().error().kind(), Kind::SessionExpired);  // no active session
  {
    // The block releases the lock before run() checks the state, which needs it too.
    auto guard = state.inner->lock();
    ASSERT_TRUE(guard);
    (*guard)->active.emplace(Session{.credential = "other", .tenant_id = {}, .user_id = {}, .origin = {}},
                             SyncRootConnection{});
  }
  EXPECT_EQ(run().error().kind(), Kind::SessionExpired);
  {
    auto guard = state.inner->lock();
    (*guard)->active->first.credential = credential;
    (*guard)->active->first.origin = "https://another.example";  // only the credential counts
  }
  fake.clear_requests();
  auto done = run();
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(fake.requests().size(), 3u);
  // A session replaced once the bytes are up: the write stays unconfirmed.
  fake.clear_requests();
  fake.inject("PUT /upload", {.make_body = [&](const httplib::Request&) {
                                // Runs while the client still waits for the PUT's answer, so the
                                // upload must not hold the state's lock across the transfer, or
                                // both sides would wait for each other. The credential is
                                // therefore compared again before the confirmation.
                                auto guard = state.inner->lock();
                                (*guard)->active->first.credential = "after sign-out";
                                return std::string("{}");
                              },
                              .times = 1});
  EXPECT_EQ(run().error().kind(), Kind::SessionExpired);
  EXPECT_EQ(routes(), (std::vector<std::string>{"POST /desktop/v1/writes", "PUT /upload"}));
  // A poisoned lock is invalid data.
  try {
    auto guard = state.inner->lock();
    // Unwinding past the live guard poisons the lock. Nothing here restores it, so this step has
    // to come last.
    throw std::runtime_error("a job failed inside");
  } catch (const std::runtime_error&) {
  }
  // The active credential is still "after sign-out", which alone would give SessionExpired;
  // InvalidData shows that the poisoned lock is reported first.
  EXPECT_EQ(same_session_guard(state, captured).error().kind(), Kind::InvalidData);
}

}  // namespace upload_test
