/*
 * Runs the file-service client against an in-process fake service, covering sessions, listings,
 * downloads, recovery access, metadata and folders. The fixture seeds the path root, matter:1,
 * case:2 and one document, then builds two clients on the same fake, one with the ordinary waits
 * and one with short ones. A typical test scripts an answer with inject, makes one client call,
 * and checks both the returned value or error kind and the requests the fake recorded. Injections
 * are used up in the order they were added and requests accumulate, so tests clear them before
 * counting or scripting anew.
 */
#include "desktop_sync/client/api.hpp"

#include "common/json.hpp"
#include "support/fake_file_service.hpp"
#include "support/sanitizers.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace api_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using Kind = DesktopSyncError::Kind;
using Fake = testsupport::FakeFileService;

namespace {

// The service's own waits for everything but the tests of a time-out: on a busy machine an
// ordinary answer can take seconds.
FileServiceOptions ordinary() { return FileServiceOptions{}; }

// For the tests of a time-out: long enough for an answer head to arrive on a busy machine,
// far shorter than the fake's delays and stalls (10 and 30 s), which release() ends.
FileServiceOptions bounded() {
  // Shortens just these four waits; other options, such as max_listing_pages, keep their defaults.
  FileServiceOptions o;
  o.request = std::chrono::milliseconds(3000);
  o.route = std::chrono::milliseconds(3000);
  o.session_delete = std::chrono::milliseconds(3000);
  o.metadata = std::chrono::milliseconds(3000);
  return o;
}

const std::string kRev1 = "11111111-1111-4111-8111-111111111111";
// The bare id without its kind: node ids and download_item take "document:" + kDoc, while
// get_document_path and the recovery query take kDoc alone. It also serves below as a well-formed
// UUID that is not the fake's user.
const std::string kDoc = "33333333-3333-4333-8333-333333333333";

// VmHWM of this process, in KiB.
// The whole body, read in pieces of `piece` bytes; nullopt when a read fails.
std::optional<std::string> read_whole(DownloadStream& stream, std::size_t piece) {
  std::string content;
  std::vector<char> buf(piece);
  for (;;) {
    auto n = stream.read(buf);
    if (!n) return std::nullopt;
    // Zero bytes mean the end of the body. A failed read has already returned nullopt, so a
    // partial body is not mistaken for a whole one.
    if (*n == 0) return content;
    content.append(buf.data(), *n);
  }
}

// Finds the VmHWM line in /proc/self/status and parses the number after the six-character label;
// stol skips the leading blanks and stops at the unit. Returns nullopt when the file cannot be
// read or has no such line.
std::optional<long> peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return std::nullopt;
}

template <class T>
std::string describe(const std::expected<T, DesktopSyncError>& r) {
  return r ? std::string("success") : r.error().text();
}

// A new fixture object is built for each test, so nodes, injections and recorded requests do not
// leak from one test to the next.
class FileService : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.put_node({.id = "matter:1", .parent = "root", .name = "Matter"});
    fake.put_node({.id = "case:2", .parent = "matter:1", .name = "Case", .case_id = "22222222-2222-4222-8222-222222222222"});
    fake.put_node({.id = "document:" + kDoc, .parent = "case:2", .name = "a.pdf", .revision = kRev1, .content = "hello"});
    credential = fake.issue_credential();
    auto c = new_file_service_client(fake.base_url(), ordinary());
    // A fatal failure in SetUp keeps the test body from running, which is why the tests
    // dereference client and bounded_client without checking them.
    ASSERT_TRUE(c.has_value());
    client.emplace(std::move(*c));
    auto b = new_file_service_client(fake.base_url(), bounded());
    ASSERT_TRUE(b.has_value());
    bounded_client.emplace(std::move(*b));
  }
  // Ends answers that are still delayed or stalled, so that destroying the fake afterwards need
  // not wait out their 10 or 30 s.
  void TearDown() override { fake.release(); }

  // Declared before the clients so that it is destroyed after them: members go in reverse order,
  // and the clients' connections close while the service still exists.
  Fake fake;
  std::string credential;
  // Optional because a client can be made only in SetUp, once the fake's base URL is known.
  std::optional<FileServiceClient> client;
  std::optional<FileServiceClient> bounded_client;  // for the answers that come late or stall
};

}  // namespace

TEST(FileServiceClientBase, OriginsThatCanServeAsBase) {
  struct Case {
    std::string origin;
    std::optional<std::string> serialized;  // none: InvalidData
  };
  const Case cases[] = {
      {"https://files.example", "https://files.example"},
      {"https://files.example/", "https://files.example"},
      {"HTTPS://FILES.Example", "https://files.example"},
      {"https://files.example:443", "https://files.example"},
      {"https://files.example:8443/", "https://files.example:8443"},
      {"http://files.example", std::nullopt},
      {"https://user@files.example", std::nullopt},
      {"https://user:pw@files.example", std::nullopt},
      {"https://files.example/api", std::nullopt},
      {"https://files.example/?", std::nullopt},
      {"https://files.example/?a=1", std::nullopt},
      {"https://files.example/#", std::nullopt},
      {"files.example", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    auto client = new_file_service_client(c.origin);
    if (c.serialized) {
      ASSERT_TRUE(client.has_value());
      EXPECT_EQ(client->origin(), *c.serialized);
      // The origin is kept without its slash, so appending a route that begins with one gives no
      // double slash.
      EXPECT_EQ(client->route_url("/desktop/v1/session"), *c.serialized + "/desktop/v1/session");
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().kind(), Kind::InvalidData);
    }
  }
  // A looser rule than the one for a base: path, query and port may stand, while http, user
  // information and a fragment are refused. The parse result is dereferenced unchecked, so the
  // texts given here must be parseable URLs.
  auto plain = [](std::string_view text) { return is_plain_https_url(*common::parse_url(text)); };
  EXPECT_TRUE(plain("https://cdn.example:9/a/b?x=1&y"));
  EXPECT_FALSE(plain("http://cdn.example/"));
  EXPECT_FALSE(plain("https://u:p@cdn.example/"));
  EXPECT_FALSE(plain("https://cdn.example/#f"));
}

// Follows one session from pairing through confirmation to its end, and checks which request
// carries the credential at each stage.
TEST_F(FileService, PairingConfirmAndEndOfASession) {
  std::string code = fake.issue_code("v-1");
  EXPECT_EQ(post_session(*client, code, "wrong").error().kind(), Kind::SessionExpired);
  // Issues a fresh code, so the success below does not depend on whether the refused attempt used
  // up the first one.
  code = fake.issue_code("v-1");
  auto session = post_session(*client, code, "v-1");
  ASSERT_TRUE(session) << session.error().text();
  EXPECT_EQ(session->origin, fake.base_url());
  EXPECT_EQ(session->tenant_id.to_string(), fake.tenant_id());
  auto post = fake.requests("POST /desktop/v1/session").back();
  EXPECT_EQ(post.body, R"({"code":")" + code + R"(","verifier":"v-1"})");
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  // Pairing is what yields the credential, so there is none to send yet; the confirmation below is
  // the first request that carries it.
  EXPECT_FALSE(post.header("Authorization"));

  EXPECT_TRUE(confirm_session(*client, *session));
  EXPECT_EQ(fake.requests("GET /desktop/v1/session").back().header("Authorization"), "Bearer " + session->credential);
  // The same identity in other UUID spellings is the same session; another user is not.
  std::string upper = fake.tenant_id();
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  fake.inject("GET /desktop/v1/session",
              {.body = R"({"tenantId":"{)" + upper + R"(}","userId":"urn:uuid:)" + fake.user_id() + R"("})", .times = 1});
  EXPECT_TRUE(confirm_session(*client, *session));
  // The answer has status 200 and decodes well, but names another user. It must still end in
  // SessionExpired, because confirm_session compares the identity and does not rely on the status
  // alone.
  fake.inject("GET /desktop/v1/session",
              {.body = R"({"tenantId":")" + fake.tenant_id() + R"(","userId":")" + kDoc + R"("})", .times = 1});
  EXPECT_EQ(confirm_session(*client, *session).error().kind(), Kind::SessionExpired);

  EXPECT_TRUE(delete_session(*client, session->credential));  // 204, no body
  // The same session that was confirmed above is now refused, which shows that the delete took
  // effect at the service.
  EXPECT_EQ(confirm_session(*client, *session).error().kind(), Kind::SessionExpired);
  fake.inject("DELETE /desktop/v1/session", {.body = "not json", .times = 1});
  // Uses the fixture's credential, because the paired session's own was ended above. A body that
  // is not JSON does not turn a successful status into a failure.
  EXPECT_TRUE(delete_session(*client, credential));
  fake.inject("DELETE /desktop/v1/session", {.body = R"({"ended":true})", .truncate = true, .times = 1});  // not read
  EXPECT_TRUE(delete_session(*client, fake.issue_credential()));
}

// Crosses the routes with a table of bad answers and checks the error each pair gives, then checks
// that the ordinary answers decode. The late and stalled answers run on just a few routes: three
// calls with a late head and two with a stalled body, since DELETE skips body answers. At about 3
// s each that is some 15 s.
TEST_F(FileService, OutcomeRulePerRoute) {
  const std::string doc = "document:" + kDoc;
  const auto uuid = common::Uuid::random_v4();
  MetadataRequest rename{.operation = uuid, .item = doc, .base_metadata = "m1", .parent = "case:2",
                         .name = "b.pdf", .display_name = "b.pdf"};
  // The name serves both as the key under which the fake injects the answer and as the trace
  // label, so it must match the method and path that call really requests.
  struct Route {
    std::string name;
    bool expired_on_403;
    std::function<std::optional<DesktopSyncError>()> call;
    bool slow_checks = false;  // also a late head and a stalled body (they cost a time-out each)
  };
  // Reduces the different result types of the client functions to an error or nothing, so that one
  // table can hold all the routes.
  auto err = [](auto r) -> std::optional<DesktopSyncError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // Put together by hand from the fixture's credential and the fake's own identity, so
  // confirm_session can be tested without pairing first.
  const Session session{.credential = credential, .tenant_id = *common::parse_uuid(fake.tenant_id()),
                        .user_id = *common::parse_uuid(fake.user_id()), .origin = fake.base_url()};
  // The client of the call: the bounded one for the answers that cost a time-out.
  const FileServiceClient* c = &*client;
  // The lambdas capture c by reference and read it when called, so the loop can switch clients by
  // reassigning the pointer. Pairing and DELETE issue a new code or credential per call, which
  // keeps the shared credential usable for the other rows.
  const std::vector<Route> routes = {
      {"POST /desktop/v1/session", true, [&] { return err(post_session(*c, fake.issue_code("v"), "v")); }},
      {"GET /desktop/v1/session", true, [&] { return err(confirm_session(*c, session)); }},
      {"DELETE /desktop/v1/session", true, [&] { return err(delete_session(*c, fake.issue_credential())); }, true},
      {"GET /desktop/v1/children", true, [&] { return err(list_children(*c, credential, "case:2", nullptr)); },
       true},
      {"GET /desktop/v1/download", true, [&] { return err(download_item(*c, credential, doc, kRev1)); }},
      {"GET /desktop/v1/recovery", true,
       [&] { return err(get_recovery_access(*c, credential, {{"document", kDoc}})); }},
      {"POST /desktop/v1/metadata", true, [&] { return err(post_metadata(*c, credential, rename)); }},
      {"GET /desktop/v1/path", true, [&] { return err(get_document_path(*c, credential, kDoc)); }},
      {"POST /desktop/v1/folders", false, [&] { return err(post_folder(*c, credential, uuid, "case:2", "N")); },
       true},
  };
  // Pairs a scripted answer with its check. The check is told how the route treats 403, because
  // that is the one answer whose meaning differs between routes.
  struct Answer {
    Fake::Injection injection;
    std::function<void(const DesktopSyncError&, bool expired_on_403)> expect;
  };
  auto status_is = [](int status) {
    return [status](const DesktopSyncError& e, bool) {
      EXPECT_EQ(e.kind(), Kind::ServiceStatus) << e.text();
      EXPECT_EQ(e.status(), status);
    };
  };
  auto kind_is = [](Kind k) { return [k](const DesktopSyncError& e, bool) { EXPECT_EQ(e.kind(), k) << e.text(); }; };
  // 299 and 300 mark the border of success: 299 is accepted and its body then fails to decode,
  // giving InvalidData, while 300 is reported as a status. A redirect is not followed and appears
  // as 302. A stalled body is InvalidData because the head had arrived; a head that takes 10 s
  // against a wait of 3 s is Unreachable.
  const std::vector<Answer> answers = {
      {{.status = 401}, kind_is(Kind::SessionExpired)},
      {{.status = 403},
       [](const DesktopSyncError& e, bool expired_on_403) {
         // On most routes 403 means that the session is no longer good. Creating a folder reports
         // it as an ordinary status instead, so a refused folder does not look like an ended
         // session.
         if (expired_on_403) {
           EXPECT_EQ(e.kind(), Kind::SessionExpired);
         } else {
           EXPECT_EQ(e.kind(), Kind::ServiceStatus);
           EXPECT_EQ(e.status(), 403);
         }
       }},
      {{.status = 300}, status_is(300)},
      {{.status = 409}, status_is(409)},
      {{.status = 503}, status_is(503)},
      {{.redirect = "/desktop/v1/elsewhere"}, status_is(302)},
      {{.truncate = true}, kind_is(Kind::InvalidData)},
      {{.repeat_key = true}, kind_is(Kind::InvalidData)},
      {{.status = 200, .body = "[]"}, kind_is(Kind::InvalidData)},
      {{.status = 299, .body = "{\"x\":1} trailing"}, kind_is(Kind::InvalidData)},
      {{.stall = true}, kind_is(Kind::InvalidData)},
      {{.delay = std::chrono::milliseconds(10'000)}, kind_is(Kind::Unreachable)},
  };
  for (const auto& route : routes) {
    for (const auto& answer : answers) {
      // A DELETE reads no body, so only its status counts.
      bool body_answer = answer.injection.truncate || answer.injection.repeat_key || answer.injection.stall ||
                         !answer.injection.body.empty();
      if (route.name == "DELETE /desktop/v1/session" && body_answer) continue;
      // Decides which client is used: the ordinary one would sit through its own longer waits on
      // these answers.
      bool slow = answer.injection.stall || answer.injection.delay.count() > 0;
      if (slow && !route.slow_checks) continue;
      c = slow ? &*bounded_client : &*client;
      SCOPED_TRACE(route.name + " answered " + std::to_string(answer.injection.status) +
                   (answer.injection.redirect.empty() ? "" : " redirect") + (body_answer ? " bad body" : "") +
                   (answer.injection.delay.count() ? " late" : ""));
      // Empties the record so that the count at the end of the round covers this one call.
      fake.clear_requests();
      auto injection = answer.injection;
      // With a single use, a second attempt by the client would meet the fake's normal answer: it
      // would either succeed, failing the check for an error, or show up in the request count.
      injection.times = 1;
      fake.inject(route.name, injection);
      auto e = route.call();
      ASSERT_TRUE(e.has_value());
      answer.expect(*e, route.expired_on_403);
      // Lets a delayed or stalled answer finish before the next round uses the same fake.
      fake.release();
      EXPECT_EQ(fake.requests().size(), 1u);  // sent once, nothing followed or retried
    }
  }
  // The ordinary answers decode.
  fake.clear_injections();
  EXPECT_TRUE(list_children(*client, credential, "case:2", nullptr));
  auto access = get_recovery_access(*client, credential, {{"document", kDoc}});
  ASSERT_TRUE(access);
  EXPECT_EQ(access->revision->to_string(), kRev1);
  // A recovery answer without a revision is valid. It decodes to an empty optional, not to an
  // error.
  fake.inject("GET /desktop/v1/recovery", {.body = R"({"other":1})", .times = 1});
  EXPECT_FALSE(get_recovery_access(*client, credential, {{"parent", "case:2"}})->revision);
  // The rounds above answered this request by injection, so the document was never renamed and
  // "m1" is still its current metadata version.
  auto moved = post_metadata(*client, credential, rename);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->name, "b.pdf");
  auto stale = rename;
  stale.operation = common::Uuid::random_v4();
  EXPECT_EQ(post_metadata(*client, credential, stale).error().status(), 409);  // its base metadata is stale now
  // Repeating the first request returns its recorded result, although "m1" is out of date by now.
  // The operation id therefore counts before the base version: the same id is a repeat, a new id
  // with the old base is a conflict.
  EXPECT_EQ(post_metadata(*client, credential, rename)->metadata_version, moved->metadata_version);  // same operation
  auto path = get_document_path(*client, credential, kDoc);
  ASSERT_TRUE(path);
  // Listed from the root down to the direct parent; the document itself is not among them.
  EXPECT_EQ(path->ancestors, (std::vector<std::string>{"root", "matter:1", "case:2"}));
}

// Checks the exact request targets, since the order of the pairs and the presence of empty values
// matter as much as the escaping.
TEST_F(FileService, QueryPairsInOrderAndFormEncoded) {
  fake.put_node({.id = "document:a:b c&d", .parent = "case:2", .name = "odd", .revision = "r 1&2", .content = "x"});
  auto stream = download_item(*client, credential, "document:a:b c&d", "r 1&2");
  ASSERT_TRUE(stream) << stream.error().text();
  auto first = fake.requests("GET /desktop/v1/download").back();
  // The identity splits at its first colon: "document" becomes the parameter name and "a:b c&d"
  // its value. Form encoding then writes the second colon as %3A, the space as + and the ampersand
  // as %26.
  EXPECT_EQ(first.target, "/desktop/v1/download?document=a%3Ab+c%26d&revision=r+1%262");

  ASSERT_TRUE(list_children(*client, credential, "root", nullptr));
  EXPECT_EQ(fake.requests("GET /desktop/v1/children").back().target,
            "/desktop/v1/children?container=root&caseFolderNames=internal");
  // Passing a previous listing is what switches to asking for changes, not the text of its
  // checkpoint: the empty one here is still sent, and caseFolderNames is then left out.
  Listing previous{.items = {}, .checkpoint = ""};
  // The fake has no container "Root", as ids are case-sensitive, so the call fails with a status.
  // The request was sent all the same, and its target is what the next line checks.
  ASSERT_TRUE(list_children(*client, credential, "Root", &previous).error().kind() == Kind::ServiceStatus);
  EXPECT_EQ(fake.requests("GET /desktop/v1/children").back().target, "/desktop/v1/children?container=Root&checkpoint=");

  // An identity may end right after its colon. The empty id and the empty revision are both sent
  // as empty values, not dropped.
  fake.put_node({.id = "attachment:", .parent = "case:2", .name = "empty id", .revision = "", .content = ""});
  ASSERT_TRUE(download_item(*client, credential, "attachment:", ""));
  EXPECT_EQ(fake.requests("GET /desktop/v1/download").back().target, "/desktop/v1/download?attachment=&revision=");

  ASSERT_TRUE(get_recovery_access(*client, credential, {{"parent", "case:2"}, {"caseId", "x y"}}));
  EXPECT_EQ(fake.requests("GET /desktop/v1/recovery").back().target, "/desktop/v1/recovery?parent=case%3A2&caseId=x+y");
}

// A download takes two requests: the API, asked with the credential, returns a URL, and the client
// then fetches that URL from the content host without credential, cookie or user agent.
TEST_F(FileService, DownloadFetchesTheHandedOutUrlWithoutTheCredential) {
  auto stream = download_item(*client, credential, "document:" + kDoc, kRev1);
  ASSERT_TRUE(stream) << stream.error().text();
  // Pieces of three bytes force "hello" through at least two reads, so the joining of pieces is
  // tested too.
  EXPECT_EQ(read_whole(*stream, 3), "hello");
  auto api = fake.requests("GET /desktop/v1/download");
  auto fetched = fake.requests("GET /content");
  ASSERT_EQ(api.size(), 1u);
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(api[0].header("Authorization"), "Bearer " + credential);
  EXPECT_TRUE(fetched[0].content_host);
  EXPECT_FALSE(fetched[0].header("Authorization"));
  EXPECT_FALSE(fetched[0].header("Cookie"));
  EXPECT_FALSE(fetched[0].header("User-Agent"));
  // The signature's %20 must survive as it is; the form encoding used for API queries would have
  // turned it into a plus sign.
  EXPECT_TRUE(fetched[0].target.ends_with("?sig=a%20b"));  // exactly as handed out

  // The second request's own statuses.
  fake.inject("GET /content", {.status = 403, .times = 1});
  EXPECT_EQ(download_item(*client, credential, "document:" + kDoc, kRev1).error().kind(), Kind::SessionExpired);
  // The redirect points back at the API. It must come out as status 302 and not be followed.
  fake.inject("GET /content", {.redirect = fake.base_url() + "/desktop/v1/session", .times = 1});
  EXPECT_EQ(download_item(*client, credential, "document:" + kDoc, kRev1).error().status(), 302);

  // Identities that name no kind, and handed-out URLs that may not be fetched.
  fake.clear_requests();
  // These fail before anything is sent: no colon, a kind in the wrong case ("Document:x" once the
  // literals are joined), a kind that cannot be downloaded, and no text.
  for (const char* identity : {"document", "Document:" "x", "folder:x", ""})
    EXPECT_EQ(download_item(*client, credential, identity, kRev1).error().kind(), Kind::InvalidData) << identity;
  EXPECT_TRUE(fake.requests().empty());
  // In order: a relative URL, plain http, a fragment, and user information. Each is a well-formed
  // API answer, so the refusal comes from the check on the URL and happens before the content host
  // is contacted.
  for (std::string url : {"/content/t1", "http://localhost/c", "https://localhost/c#part", "https://u@localhost/c"}) {
    fake.inject("GET /desktop/v1/download", {.body = common::Json{{"url", url}}.dump(), .times = 1});
    EXPECT_EQ(download_item(*client, credential, "document:" + kDoc, kRev1).error().kind(), Kind::InvalidData) << url;
  }
  EXPECT_TRUE(fake.requests("GET /content").empty());

  // A body that stops arriving fails the read, not the whole program.
  fake.inject("GET /content", {.stall = true, .times = 1});
  auto stalled = download_item(*bounded_client, credential, "document:" + kDoc, kRev1);
  // Opening succeeds because the response head arrives; the stall shows only when the body is
  // read, and then as an IoError of the stream.
  ASSERT_TRUE(stalled);
  std::vector<char> big(1 << 20);
  auto n = stalled->read(big);
  // The first read may still return bytes that came before the stall, in which case the next one
  // must time out. If the first read already failed, n holds no value and is left as it is.
  if (n && *n > 0) n = stalled->read(big);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().kind(), common::IoError::Kind::TimedOut);
}

// Reading to the end is the condition for reuse: a connection with part of a body still unread
// cannot carry the next request.
TEST_F(FileService, FetchesReadToTheirEndReuseTheirConnection) {
  auto fetch_whole = [&] {
    auto stream = download_item(*client, credential, "document:" + kDoc, kRev1);
    // A fatal assertion here leaves just the lambda, not the test; a fetch that did not happen
    // then also shows in the count of three below.
    ASSERT_TRUE(stream) << stream.error().text();
    EXPECT_EQ(read_whole(*stream, 64), "hello");
  };
  fetch_whole();
  fetch_whole();
  fetch_whole();
  auto fetched = fake.requests("GET /content");
  ASSERT_EQ(fetched.size(), 3u);
  // One TLS connection carried all three: the same client port each time.
  EXPECT_GT(fetched[0].remote_port, 0);
  EXPECT_EQ(fetched[1].remote_port, fetched[0].remote_port);
  EXPECT_EQ(fetched[2].remote_port, fetched[0].remote_port);
  // The requests of the API keep their own connection meanwhile.
  auto api = fake.requests("GET /desktop/v1/download");
  ASSERT_EQ(api.size(), 3u);
  EXPECT_EQ(api[2].remote_port, api[0].remote_port);
}

// Streams 64 MiB and checks the content as well as two memory limits: the stream's own buffer and,
// where it can be measured, the growth of the whole process.
TEST_F(FileService, LargeDownloadIsStreamedInBoundedMemory) {
  constexpr std::uint64_t kSize = 64ull << 20;
  // The fake computes this body from the byte's offset instead of storing it, so the service's
  // side does not add 64 MiB to the process being measured.
  fake.put_node({.id = "document:big", .parent = "case:2", .name = "big.bin", .revision = kRev1,
                 .generated_size = kSize});
  std::vector<char> piece(1 << 20);
  // The kernel's peak resident size starts again from now (where it lets us reset it). Under
  // AddressSanitizer freed memory stays resident in its quarantine, so there only the
  // client's own window is measured.
  std::optional<long> hwm_before;
#if !QUORVANE_UNDER_ASAN
  // Writing 5 to clear_refs resets the peak resident size on Linux. The flush belongs inside the
  // condition, since a refused write shows in the stream's state only then. On failure hwm_before
  // stays empty and the check at the end is skipped.
  if (std::ofstream("/proc/self/clear_refs") << "5" << std::flush) hwm_before = peak_rss_kib();
#endif
  auto stream = download_item(*client, credential, "document:big", kRev1);
  ASSERT_TRUE(stream) << stream.error().text();
  std::uint64_t total = 0;
  bool same = true;
  for (;;) {
    auto n = stream->read(piece);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    // Compares by absolute offset, so lost, repeated or reordered pieces are noticed. The result
    // is gathered in one flag because an expectation per byte would run 67,108,864 times.
    for (std::size_t i = 0; i < *n; ++i) same = same && piece[i] == Fake::generated_byte(total + i);
    total += *n;
  }
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(same);
  // The client never held more than a small window of the body at once...
  EXPECT_LE(stream->peak_buffered(), std::size_t{2} << 20);
  // ...and the process's peak resident size grew far less than the body.
  if (hwm_before) {
    // The limit of 24 MiB leaves room for the fake's share and is still far below the 64 MiB that
    // holding the whole body would add.
    auto hwm_after = peak_rss_kib();
    ASSERT_TRUE(hwm_after);
    // (The fake service and its threads live in this process too: about 12 MiB here.)
    EXPECT_LT(*hwm_after - *hwm_before, 24 * 1024) << "peak RSS grew by " << (*hwm_after - *hwm_before) << " KiB";
  }
}

// Covers a full listing over several pages, the changes since a checkpoint, scripted pages that
// combine removals and items, and the answers that must be refused.
TEST_F(FileService, ListingFollowsCursorsAndAppliesChangesSinceACheckpoint) {
  fake.set_page_size(2);
  for (int i = 1; i <= 5; ++i)
    fake.put_node({.id = "folder:" + std::to_string(i), .parent = "case:2", .name = "F" + std::to_string(i)});
  auto full = list_children(*client, credential, "case:2", nullptr);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->items.size(), 6u);  // five folders and the document
  auto pages = fake.requests("GET /desktop/v1/children");
  // Six children at two per page make three pages. The first request has no cursor, and each later
  // one carries the cursor of the page before.
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_FALSE(pages[0].param("cursor"));
  EXPECT_TRUE(pages[1].param("cursor"));
  EXPECT_NE(pages[1].param("cursor"), pages[2].param("cursor"));

  fake.remove_node("folder:1");
  fake.put_node({.id = "folder:2", .parent = "case:2", .name = "Renamed"});
  fake.put_node({.id = "folder:9", .parent = "case:2", .name = "New"});
  fake.clear_requests();
  auto changed = list_children(*client, credential, "case:2", &*full);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_FALSE(changed->items.count("folder:1"));
  EXPECT_EQ(changed->items.at("folder:2").name, "Renamed");
  EXPECT_EQ(changed->items.at("folder:9").name, "New");
  // Six entries less folder:1 plus folder:9 is six again; renaming folder:2 replaces its entry and
  // adds none.
  EXPECT_EQ(changed->items.size(), 6u);
  EXPECT_NE(changed->checkpoint, full->checkpoint);
  EXPECT_EQ(full->items.count("folder:1"), 1u);  // the previous listing is left alone
  // The checkpoint is repeated on every page request of the same listing, not just on the first.
  for (const auto& r : fake.requests("GET /desktop/v1/children")) EXPECT_EQ(r.param("checkpoint"), full->checkpoint);

  // Scripted pages: an id both removed and listed stays; a null checkpoint is a middle page.
  fake.clear_requests();
  // Inserts the texts without escaping, so callers pass them already escaped for JSON: the literal
  // a\\\\b below is a\\b in the JSON and names an item a\b.
  auto item = [](const std::string& id, const std::string& parent, const std::string& name) {
    return R"({"id":")" + id + R"(","parent":")" + parent + R"(","name":")" + name + R"(","available":true})";
  };
  // The first call uses three of the four pages. Page one lists and removes x, so x stays; page
  // two changes nothing; page three removes x and ends with an empty but present checkpoint,
  // leaving no items. The fourth page answers the second call, where x is again both removed and
  // listed and so remains.
  fake.inject("GET /desktop/v1/children",
              {.body = R"({"items":[)" + item("x", "case:2", "X") + R"(],"removed":["x","nope"],"checkpoint":null,"cursor":"A"})",
               .times = 1});
  fake.inject("GET /desktop/v1/children", {.body = R"({"items":[],"removed":[],"cursor":"B"})", .times = 1});
  fake.inject("GET /desktop/v1/children", {.body = R"({"items":[],"removed":["x"],"checkpoint":""})", .times = 1});
  fake.inject("GET /desktop/v1/children", {.body = R"({"items":[)" + item("x", "case:2", "X2") + R"(],"removed":["x"],"checkpoint":"k"})", .times = 1});
  auto scripted = list_children(*client, credential, "case:2", nullptr);
  ASSERT_TRUE(scripted) << scripted.error().text();
  EXPECT_TRUE(scripted->items.empty());
  EXPECT_EQ(scripted->checkpoint, "");
  auto sent = fake.requests("GET /desktop/v1/children");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].param("cursor"), "A");
  EXPECT_EQ(sent[2].param("cursor"), "B");
  auto both = list_children(*client, credential, "case:2", nullptr);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->items.at("x").name, "X2");

  // Refusals: a repeated cursor, both or neither of checkpoint and cursor, a bad item on a
  // later page, and an expired session on the second page.
  const std::string middle = R"({"items":[],"removed":[],"cursor":"A"})";
  struct Case {
    std::vector<std::string> bodies;  // then the fake's own pages
    Kind kind;
  };
  // The parent must equal the requested container exactly, so "Case:2" is refused for "case:2".
  // The names ".." and a\b are refused because they are not safe as a single path component. The
  // bad items stand on the second page, which shows that later pages are checked as strictly as
  // the first.
  const Case cases[] = {
      {{middle, middle}, Kind::InvalidData},
      {{R"({"items":[],"removed":[],"cursor":"A","checkpoint":"k"})"}, Kind::InvalidData},
      {{R"({"items":[],"removed":[]})"}, Kind::InvalidData},
      {{R"({"items":[]})"}, Kind::InvalidData},
      {{middle, R"({"items":[)" + item("y", "Case:2", "Y") + R"(],"removed":[],"checkpoint":"k"})"}, Kind::InvalidData},
      {{middle, R"({"items":[)" + item("y", "case:2", "..") + R"(],"removed":[],"checkpoint":"k"})"}, Kind::InvalidData},
      {{middle, R"({"items":[)" + item("y", "case:2", "a\\\\b") + R"(],"removed":[],"checkpoint":"k"})"}, Kind::InvalidData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bodies.back());
    fake.clear_injections();
    for (const auto& body : c.bodies) fake.inject("GET /desktop/v1/children", {.body = body, .times = 1});
    EXPECT_EQ(list_children(*client, credential, "case:2", nullptr).error().kind(), c.kind);
  }
  fake.clear_injections();
  fake.inject("GET /desktop/v1/children", {.body = middle, .times = 1});
  fake.inject("GET /desktop/v1/children", {.status = 403, .times = 1});
  EXPECT_EQ(list_children(*client, credential, "case:2", nullptr).error().kind(), Kind::SessionExpired);
}

// Uses its own fake and client because it needs a page limit of 25 in place of the default 10,000.
TEST(FileServiceListing, EndlessCursorsAreCutOff) {
  Fake fake;
  std::string credential = fake.issue_credential();
  EXPECT_EQ(FileServiceOptions{}.max_listing_pages, 10'000u);
  auto options = ordinary();
  options.max_listing_pages = 25;
  auto client = new_file_service_client(fake.base_url(), options);
  ASSERT_TRUE(client);
  int n = 0;
  // Each page brings a new cursor, c0, c1 and so on, so the refusal of repeated cursors never
  // applies and only the page limit can end the listing. The limit is hit after exactly 25
  // requests, with no 26th sent.
  fake.inject("GET /desktop/v1/children", {.make_body = [&n](const httplib::Request&) {
                                             return R"({"items":[],"removed":[],"cursor":"c)" + std::to_string(n++) + "\"}";
                                           }});
  auto listing = list_children(*client, credential, "root", nullptr);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), Kind::InvalidData);
  EXPECT_EQ(fake.requests("GET /desktop/v1/children").size(), 25u);
}

// The credential is checked before sending, since a line break in it would otherwise start a new
// header. The refusal counts as Unreachable because no request left the client.
TEST_F(FileService, ACredentialWithAControlCharacterSendsNothing) {
  // The explicit length of 6 keeps the zero byte and what follows it; without it the string would
  // end at "tok".
  for (std::string bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\0en", 6), std::string("tok\x7f"),
                          std::string("tok\x01")}) {
    fake.clear_requests();
    EXPECT_EQ(list_children(*client, bad, "root", nullptr).error().kind(), Kind::Unreachable);
    EXPECT_EQ(download_item(*client, bad, "document:" + kDoc, kRev1).error().kind(), Kind::Unreachable);
    EXPECT_EQ(delete_session(*client, bad).error().kind(), Kind::Unreachable);
    EXPECT_TRUE(fake.requests().empty());
  }
  // A tab may stand in a header value; the service then judges the credential.
  EXPECT_EQ(delete_session(*client, "tok\ten").error().kind(), Kind::SessionExpired);
}

}  // namespace api_test
