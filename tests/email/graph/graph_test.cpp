/*
 * Checks the Microsoft Graph mail client against a local HTTP server that stands in for both the
 * token endpoint and Graph itself. Each test sets the server's handler, calls the client and
 * compares the result, often together with the requests the server recorded. The tests go from
 * form encoding and token refresh, through single requests, to folder walks and then account
 * syncs. The sync tests build on a fixture with a small folder tree, and state carried between
 * runs travels in the cursors a sync returns and in a cache of held message ids. Handlers read the
 * test's variables by reference, so a reply is changed by assigning to them between calls.
 */
#include "common/json.hpp"
#include "email/graph/reads.hpp"
#include "email/graph/folders.hpp"
#include "email/graph/sync.hpp"
#include "email/graph/oauth_token.hpp"
#include "support/graph_server.hpp"
#include "support/trusted_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace graph_test {

using namespace quorvane;

using namespace quorvane::email;
using common::Json;
using testsupport::GraphServer;
using testsupport::PeerReply;
using testsupport::RecordedRequest;

namespace {

PeerReply json_reply(const Json& j, int status = 200) { return PeerReply{.status = status, .body = j.dump()}; }

// The smallest message the sync tests need. Tests pass the message id as the subject, so a parsed
// subject shows which message was really downloaded.
std::string message_raw(const std::string& subject) {
  return "From: a@example.test\r\nTo: b@example.test\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

// "/me/mailFolders/<id>" of a top folder of `top`, and the root's; none for other requests.
std::optional<PeerReply> folder_answer(const Json& top, const RecordedRequest& r) {
  const std::string prefix = "/v1.0/me/mailFolders/";
  // Lets through only a path with nothing after the folder id. "/v1.0/me/mailFolders" lacks the
  // trailing slash, and "/v1.0/me/mailFolders/inbox/messages/delta" has a further one, so both
  // give nullopt and fall to the caller's next branch.
  if (!r.path.starts_with(prefix) || r.path.find('/', prefix.size()) != std::string::npos) return std::nullopt;
  const std::string id = r.path.substr(prefix.size());
  // The root is asked for by this name but answers with the id "root", the same id that the top
  // folders below give as their parent. That match is what marks them as top folders.
  if (id == "msgfolderroot") return json_reply({{"id", "root"}, {"displayName", "Top of Information Store"}});
  // Takes each folder by value, so the parent added below stays out of `top` and the plain listing
  // is sent without it.
  for (Json f : top["value"]) {
    if (f.value("id", "") != id) continue;
    f["parentFolderId"] = "root";
    return json_reply(f);
  }
  // An id that is not in the tree is still a folder request, so it gets a 404 here and does not
  // fall through to the other branches.
  return PeerReply{.status = 404, .body = "{}"};
}

// Graph with a fixed folder tree and raw messages "/me/messages/<id>/$value" = subject id.
struct Fixture {
  GraphServer server;
  // May be left unset, in which case whatever the handler does not answer itself gets a 404.
  std::function<PeerReply(const RecordedRequest&)> pages;  // everything else
  Json top = Json::object();
  Fixture() {
    server.use_for_microsoft();
    top = Json{{"value", Json::array({Json{{"id", "inbox"}, {"displayName", "Inbox"}, {"wellKnownName", "inbox"}},
                                      Json{{"id", "other"}, {"displayName", "Other"}}})}};
    // The order of the branches matters: folders and raw messages are answered before `pages` is
    // asked, so a test cannot override them there and must install its own handler. Both `top` and
    // `pages` are read at each request, so they can be set after construction. The handler holds
    // `this`, so the fixture must stay where it was built.
    server.set_handler([this](const RecordedRequest& r) -> PeerReply {
      if (auto f = folder_answer(top, r)) return *f;
      if (r.path == "/v1.0/me/mailFolders") return json_reply(top);
      if (r.path.ends_with("/childFolders")) return json_reply(Json{{"value", Json::array()}});
      if (r.path.starts_with("/v1.0/me/messages/") && r.path.ends_with("/$value")) {
        // 18 is the length of "/v1.0/me/messages/" and 7 that of "/$value". For
        // "/v1.0/me/messages/m1/$value", 27 characters long, that leaves 2 from position 18: "m1".
        std::string id = r.path.substr(18, r.path.size() - 18 - 7);
        return PeerReply{.status = 200, .body = message_raw(id), .content_type = "message/rfc822"};
      }
      if (pages) return pages(r);
      return PeerReply{.status = 404, .body = "{}"};
    });
  }
};

// An hour of validity is far above the 60-second refresh margin, so a sync with this secret sends
// no token request and returns the secret unchanged.
GraphSecret fresh_secret() { return GraphSecret{"refresh-1", "token-1", unix_now_secs() + 3600}; }

Json items(std::initializer_list<Json> list) { return Json(list); }

}  // namespace

TEST(MicrosoftForms, PercentEncodingAndFormBodies) {
  // Letters, digits and "-._~" stay as they are. Every other byte becomes %XX with upper-case
  // digits, so a space is %20 and not "+", and a two-byte UTF-8 character gives two escapes.
  EXPECT_EQ(percent_encode("aZ09-._~ /:+=\xC3\xA0"), "aZ09-._~%20%2F%3A%2B%3D%C3%A0");
  // The whole body is compared, so the order of the fields counts too. The "+" in the token has to
  // become %2B, since a form decoder reads a bare "+" as a space and would get another token.
  EXPECT_EQ(refresh_form("a+b/c="), "client_id=" + std::string(MICROSOFT_CLIENT_ID) +
                                        "&grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3D"
                                        "&scope=https%3A%2F%2Fgraph.microsoft.com%2FMail.Read%20offline_access");
  EXPECT_EQ(code_exchange_form("c +", "http://127.0.0.1:5/callback", "VER"),
            "client_id=" + std::string(MICROSOFT_CLIENT_ID) +
                "&grant_type=authorization_code&code=c%20%2B&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
                "&code_verifier=VER");
}

// The accepted cases show what may vary: unknown fields, a refresh token that is null or absent, a
// negative lifetime, and whitespace after the object. The refused ones keep the reader strict:
// `expires_in` must be written as an integer, so "3600" and 3600.0 both fail, and
// 9223372036854775808 is one above the largest signed 64-bit value. A repeated key, text after the
// object, or a body that is not an object also fails.
TEST(MicrosoftForms, TokenResponseIsReadStrictly) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600,"scope":"x"})", true},
      {R"({"access_token":"a","refresh_token":null,"expires_in":-5})" " \r\n\t", true},
      {R"({"access_token":"a","expires_in":3600})", true},
      {R"({"access_token":"a","expires_in":"3600"})", false},
      {R"({"access_token":"a","expires_in":3600.0})", false},
      {R"({"access_token":"a"})", false},
      {R"({"expires_in":1})", false},
      {R"({"access_token":"a","expires_in":1} x)", false},
      {R"({"access_token":"a","access_token":"b","expires_in":1})", false},
      {R"({"access_token":"a","expires_in":9223372036854775808})", false},
      {R"([1])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_token_response(c.body).has_value(), c.ok) << c.body;
  // Looks at the values of an accepted body: a null refresh token reads as absent, and the
  // negative lifetime is passed on as it stands, not raised to zero.
  auto t = parse_token_response(R"({"access_token":"a","refresh_token":null,"expires_in":-5})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->refresh_token);
  EXPECT_EQ(t->expires_in, -5);
}

TEST(TokenEndpoint, RefreshesAtTheMarginOnlyAndReportsFailures) {
  GraphServer server;
  server.use_for_microsoft();
  Json answer = {{"access_token", "new-access"}, {"expires_in", 3600}, {"token_type", "Bearer"}};
  int status = 200;
  std::string raw_body;
  // While `raw_body` is empty the reply is `answer`; once it is set it replaces `answer`. The
  // later steps need this to send bodies the JSON object could not express as conveniently, with
  // `status` chosen separately.
  server.set_handler([&](const RecordedRequest&) {
    if (!raw_body.empty()) return PeerReply{.status = status, .body = raw_body};
    return json_reply(answer, status);
  });

  // Valid for 61 more seconds: unchanged, nothing sent. An IMAP secret passes through.
  EmailSecret later = GraphSecret{"r+/=", "old", unix_now_secs() + 61};
  // 61 seconds left is one more than the margin, so the secret comes back equal to what went in.
  EXPECT_EQ(*refresh_graph_token(later), later);
  EmailSecret imap = ImapSecret{"u", "p", "h"};
  EXPECT_EQ(*refresh_graph_token(imap), imap);
  EXPECT_TRUE(server.requests().empty());

  // Due at the margin: refreshed, keeping the old refresh token when none comes back.
  std::int64_t before = unix_now_secs();
  // At most 60 seconds are left here, and fewer if the clock has moved on since `before` was read,
  // so a refresh is due either way.
  auto due = refresh_graph_token(GraphSecret{"r+/=", "old", before + 60});
  ASSERT_TRUE(due) << due.error().text;
  auto& g = std::get<GraphSecret>(*due);
  EXPECT_EQ(g.access_token, "new-access");
  EXPECT_EQ(g.refresh_token, "r+/=");
  // The moment of the refresh is not known exactly, so the new expiry is held between two
  // readings: 3600 seconds after the time before the call and 3600 seconds after now.
  EXPECT_GE(g.expires_at, before + 3600);
  EXPECT_LE(g.expires_at, unix_now_secs() + 3600);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/common/oauth2/v2.0/token");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The refresh token goes in the form body; the old access token is not sent as a bearer header.
  EXPECT_FALSE(reqs[0].header("Authorization"));
  EXPECT_EQ(reqs[0].body, refresh_form("r+/="));

  // When the reply does carry a refresh token, it must replace the stored one.
  answer["refresh_token"] = "rotated";
  // An expiry of 0 lies far in the past, so this secret and those below are due for refresh on
  // every call.
  auto rotated = refresh_graph_token(GraphSecret{"r", "old", 0});
  ASSERT_TRUE(rotated);
  EXPECT_EQ(std::get<GraphSecret>(*rotated).refresh_token, "rotated");

  status = 400;
  raw_body = R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})";
  auto refused = refresh_graph_token(GraphSecret{"r", "old", 0});
  ASSERT_FALSE(refused);
  // The error text is fixed and does not repeat the description from the reply body.
  EXPECT_EQ(refused.error().text, "Microsoft token request failed");
  EXPECT_EQ(refused.error().kind, TokenError::Kind::Refused) << "a refusal is told apart by its kind";

  status = 200;
  raw_body = R"({"access_token":"a","expires_in":"3600"})";
  // A 200 whose body the strict reader refuses, here for a quoted `expires_in`, is a failure of
  // its own kind: the service did not refuse, but its answer cannot be used.
  auto garbled = refresh_graph_token(GraphSecret{"r", "old", 0});
  ASSERT_FALSE(garbled);
  EXPECT_EQ(garbled.error().text, "error decoding response body");
  EXPECT_EQ(garbled.error().kind, TokenError::Kind::Unreadable);
}

// A value counts only if it is all digits, with one optional "+" in front, and is then capped at
// 30: "120" waits 30 and "0" does not wait. Anything else falls back to 2 seconds, including a
// leading space, a decimal point, an HTTP date, a missing header and a number too large to hold,
// which gives 2 and not the cap.
TEST(GraphRequests, RetryAfterTable) {
  struct Case {
    std::optional<std::string> header;
    unsigned wait;
  } cases[] = {{"5", 5},     {"+5", 5},  {"120", 30}, {"0", 0},  {" 5", 2},  {"5.0", 2},
               {"-1", 2},    {"+", 2},   {"Wed, 21 Oct 2015 07:28:00 GMT", 2},
               {"99999999999999999999", 2}, {std::nullopt, 2}, {"3\x7f", 2}, {"30", 30}};
  for (const auto& c : cases) EXPECT_EQ(graph_retry_wait_secs(c.header), c.wait) << c.header.value_or("(none)");
}

TEST(GraphRequests, HeadersStatusesAndThrottling) {
  GraphServer server;
  server.use_for_microsoft();
  std::vector<PeerReply> script;
  size_t next = 0;
  server.set_handler([&](const RecordedRequest&) {
    // Hands out the scripted replies one per request, then 500 once they run out, so a request too
    // many shows up as an error. `next` must go back to 0 whenever `script` is replaced.
    return next < script.size() ? script[next++] : PeerReply{.status = 500, .body = ""};
  });
  const std::string url = server.graph_base() + "/me/thing";

  script = {PeerReply{.status = 200, .body = "{\"a\":1}"}};
  auto ok = graph_get_json("tok", url);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["a"], 1);
  auto r = server.requests().back();
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  // Asks Graph for ids that stay the same when a message moves between folders; the sync stores
  // ids and compares them across runs.
  EXPECT_EQ(r.header("Prefer"), "IdType=\"ImmutableId\"");

  // The error text joins the number with the standard reason phrase. 599 has none, so it shows the
  // placeholder used for unknown codes.
  struct Case {
    int status;
    const char* text;
  } statuses[] = {{401, "Microsoft Graph returned 401 Unauthorized"},
                  {404, "Microsoft Graph returned 404 Not Found"},
                  {599, "Microsoft Graph returned 599 <unknown status code>"}};
  for (const auto& c : statuses) {
    script = {PeerReply{.status = c.status, .body = "{}"}};
    next = 0;
    auto e = graph_get("tok", url);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), c.text);
  }

  // 503 with Retry-After is not retried.
  size_t before = server.requests().size();
  // The header alone must not cause a retry. With a wait of "0" a retry would pass unnoticed in
  // time, so the request count, one more than before, is what proves it.
  script = {PeerReply{.status = 503, .body = "", .headers = {{"Retry-After", "0"}}}};
  next = 0;
  EXPECT_EQ(graph_get("tok", url).error(), "Microsoft Graph returned 503 Service Unavailable");
  EXPECT_EQ(server.requests().size(), before + 1);

  // Four 429s: three waits, then the error; a 200 on the fourth request returns its body.
  PeerReply throttled{.status = 429, .body = "", .headers = {{"Retry-After", "0"}}};
  before = server.requests().size();
  // The fifth reply would succeed, so the error shows that the client gave up after four requests
  // and never reached it.
  script = {throttled, throttled, throttled, throttled, PeerReply{.status = 200, .body = "late"}};
  next = 0;
  EXPECT_EQ(graph_get("tok", url).error(), "Microsoft Graph returned 429 Too Many Requests");
  EXPECT_EQ(server.requests().size(), before + 4);
  // The three waits are 0, 1 and 0 seconds, so the call takes about one second. That shows the
  // wait is read from each reply anew.
  script = {throttled, PeerReply{.status = 429, .body = "", .headers = {{"Retry-After", "1"}}}, throttled,
            PeerReply{.status = 200, .body = ""}};
  next = 0;
  auto start = std::chrono::steady_clock::now();
  auto late = graph_get("tok", url);
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(*late, "");
  // Checks for 900 ms and not the full second, which leaves some slack for timer precision.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  // The same empty body that `graph_get` has just returned as a success is an error for
  // `graph_get_json`, which must parse it.
  script = {PeerReply{.status = 200, .body = ""}};
  next = 0;
  EXPECT_FALSE(graph_get_json("tok", url)) << "an empty body is not JSON";
}

// An address can reach the client in three ways: passed in directly, taken from a next link in a
// reply, or read from a stored cursor. Each is tried with a URL of another origin and must be
// refused before anything is sent.
TEST(GraphRequests, TheTokenGoesOnlyToTheGraphOrigin) {
  GraphServer server;
  GraphServer elsewhere;  // same address, another port: another origin
  server.use_for_microsoft();
  // This server would answer 200, so a request that did get through would succeed and be recorded,
  // and the checks below would catch it.
  elsewhere.set_handler([](const RecordedRequest&) { return PeerReply{.status = 200, .body = "{}"}; });
  server.set_handler([&](const RecordedRequest& r) {
    if (r.path == "/v1.0/me/mailFolders")
      return json_reply({{"value", Json::array()}, {"@odata.nextLink", elsewhere.graph_base() + "/me/mailFolders?p=2"}});
    if (r.path == "/v1.0/me/mailFolders/msgfolderroot") return json_reply({{"id", "root"}});
    if (r.path == "/v1.0/me/mailFolders/x")
      return json_reply({{"id", "x"}, {"displayName", "X"}, {"parentFolderId", "root"}});
    return json_reply({{"value", Json::array()}});
  });
  auto direct = graph_get("tok", elsewhere.graph_base() + "/me");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "refusing to send the Microsoft Graph token to " + elsewhere.origin());
  auto walk = list_graph_folders("tok");
  ASSERT_FALSE(walk);
  EXPECT_TRUE(walk.error().starts_with("refusing to send the Microsoft Graph token")) << walk.error();
  // Folder "x" and the root are both answered by the right server, so the sync can get as far as
  // the stored cursor, and it is the cursor's URL that is refused.
  auto cursor = graph_sync_account(fresh_secret(), {"x"}, {{"x", elsewhere.graph_base() + "/delta"}}, std::nullopt, 40);
  ASSERT_FALSE(cursor);
  EXPECT_TRUE(cursor.error().starts_with("refusing to send the Microsoft Graph token")) << cursor.error();
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(GraphRequests, AStalledServerTimesOut) {
  GraphServer server;
  server.use_for_microsoft();
  server.set_handler([](const RecordedRequest&) {
    // The reply comes after 2.5 seconds, later than both the 1-second stall limit and the 2-second
    // total. Without a working limit the call would succeed, and the check for an error would
    // fail.
    return PeerReply{.status = 200, .body = "{}", .delay = std::chrono::milliseconds(2500)};
  });
  auto start = std::chrono::steady_clock::now();
  auto r = graph_get("tok", server.graph_base() + "/me", MicrosoftTimeouts{.connect_ms = 1000, .stall_s = 1, .total_ms = 2000});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("error sending request: ")) << r.error();
  // Leaves room above the 2-second total for a slow machine while still bounding the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
}

TEST(GraphRequests, ProfileAddressRules) {
  GraphServer server;
  server.use_for_microsoft();
  Json profile;
  server.set_handler([&](const RecordedRequest& r) {
    // Runs inside the handler, so each of the profile reads below is checked for asking just these
    // two fields.
    EXPECT_EQ(r.target, "/v1.0/me?$select=mail,userPrincipalName");
    return json_reply(profile);
  });
  // A null `mail` falls back to `userPrincipalName`, whose letter case is kept.
  profile = {{"mail", nullptr}, {"userPrincipalName", "Lawyer@Firm.PT"}};
  EXPECT_EQ(*read_graph_profile_address("t"), "Lawyer@Firm.PT");
  // An empty `mail` is still a string and is taken as it is, so "x" is not used. Only null or
  // absence leads to the fallback, and if both fields are missing it is an error.
  profile = {{"mail", ""}, {"userPrincipalName", "x"}};
  EXPECT_EQ(*read_graph_profile_address("t"), "");
  profile = {{"displayName", "No Mail"}};
  EXPECT_EQ(read_graph_profile_address("t").error(), "Microsoft profile has no mailbox address");
}

TEST(GraphFolders, WalksTheTreeLevelByLevelWithPathsAndDefaults) {
  GraphServer server;
  server.use_for_microsoft();
  // With `wk` left null the property is omitted altogether, which differs from folder E below,
  // where it is present but empty.
  auto folder = [](const std::string& id, const std::string& name, Json wk = nullptr) {
    Json f = {{"id", id}, {"displayName", name}};
    if (!wk.is_null()) f["wellKnownName"] = wk;
    return f;
  };
  server.set_handler([&](const RecordedRequest& r) -> PeerReply {
    const std::string sel = "?$top=100&$select=id,displayName,wellKnownName";
    // Matches the full target, query included, so a listing asked with other parameters would get
    // a 404. The next link is followed exactly as it was given, without the query being added
    // again.
    if (r.target == "/v1.0/me/mailFolders" + sel)
      return json_reply({{"value", {folder("A", "Inbox", "inbox"), folder("J", "Junk Email", "JunkEMAIL")}},
                         {"@odata.nextLink", server.graph_base() + "/me/mailFolders?page=2"}});
    if (r.target == "/v1.0/me/mailFolders?page=2")
      return json_reply({{"value", {folder("B", "Lixo"), folder("A", "Inbox again"), folder("E", "", "")}}});
    if (r.target == "/v1.0/me/mailFolders/A/childFolders" + sel)
      return json_reply({{"value", {folder("A1", "Cases"), folder("A2", "a/b")}}});
    if (r.target == "/v1.0/me/mailFolders/A1/childFolders" + sel) return json_reply({{"value", {folder("A1x", "2024")}}});
    if (r.target == "/v1.0/me/mailFolders/E/childFolders" + sel) return json_reply({{"value", {folder("E1", "Sub")}}});
    if (r.path.ends_with("/childFolders")) return json_reply({{"value", Json::array()}});
    return PeerReply{.status = 404, .body = "{}"};
  });
  auto list = list_graph_folders("t");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::string> order, paths;
  for (const auto& f : *list) {
    order.push_back(f.id);
    paths.push_back(f.path);
  }
  // Siblings are listed together, then the subtree of each in turn: A's children A1 and A2, then
  // A1x below A1, and only then E1 below E. The second "A" on page two is dropped and the first
  // one's name stays.
  EXPECT_EQ(order, (std::vector<std::string>{"A", "J", "B", "E", "A1", "A2", "A1x", "E1"}));
  // A path is the names joined with "/". An empty name adds no segment, so E1 is "Sub" and not
  // "/Sub". A slash inside a name is not escaped: "a/b" under Inbox reads "Inbox/a/b".
  EXPECT_EQ(paths, (std::vector<std::string>{"Inbox", "Junk Email", "Lixo", "", "Inbox/Cases", "Inbox/a/b",
                                             "Inbox/Cases/2024", "Sub"}));
  EXPECT_FALSE((*list)[3].well_known_name) << "an empty wellKnownName counts as none";
  std::vector<bool> checked;
  for (const auto& f : *list) checked.push_back(graph_folder_to_mailbox_folder(f).checked);
  // Only J and B start unchecked. J is known by its `wellKnownName` whatever the letter case; B
  // has none, so its display name has to decide.
  EXPECT_EQ(checked, (std::vector<bool>{true, false, false, true, true, true, true, true}));
  EXPECT_EQ(graph_folder_to_mailbox_folder((*list)[4]), (MailboxFolder{"A1", "Inbox/Cases", true}));

  server.set_handler([&](const RecordedRequest& r) -> PeerReply {
    if (r.path == "/v1.0/me/mailFolders") return PeerReply{.status = 500, .body = "{}"};
    return json_reply({{"value", Json::array()}});
  });
  EXPECT_EQ(list_graph_folders("t").error(), "Microsoft Graph returned 500 Internal Server Error")
      << "the top level fails the walk whole";
  // In the top listing an entry without a name fails the walk as an HTTP error does. Below the top
  // it only marks the parent as unlisted, as the next test shows.
  server.set_handler([&](const RecordedRequest&) { return json_reply({{"value", {{{"id", "A"}}}}}); });
  EXPECT_EQ(list_graph_folders("t").error(), "missing field `displayName`");
}

// A folder whose own subfolder listing fails is kept with what was read of it, named as
// unlisted, and the walk goes on with the other folders; only an error after which Graph
// cannot be asked more ends it.
TEST(GraphFolders, AFolderWhoseChildrenCannotBeListedIsKeptAndTheWalkGoesOn) {
  GraphServer server;
  server.use_for_microsoft();
  const std::string sel = "?$top=100&$select=id,displayName,wellKnownName";
  // One way for the listing of A's children to go, with what the walk must then return. Folder B
  // is always listed normally, so B1 among the results shows that the walk went on.
  struct Case {
    const char* what;
    // Gives the reply for A's children, or nullopt for the normal listing with A1.
    std::function<std::optional<PeerReply>(const RecordedRequest&)> a_children;
    std::vector<std::string> folders;
    // Each gap names the folder whose children could not all be read, along with the error. It is
    // A itself, which stays in `folders`.
    std::vector<GraphFolderGap> unlisted;
    std::string error;  // the walk's own, when it fails
  };
  const Case cases[] = {
      {"nothing fails", [](const RecordedRequest&) { return std::nullopt; }, {"A", "B", "A1", "B1"}, {}, ""},
      {"500", [](const RecordedRequest&) { return PeerReply{.status = 500, .body = "{}"}; }, {"A", "B", "B1"},
       {{"A", "Inbox", "Microsoft Graph returned 500 Internal Server Error"}}, ""},
      {"403", [](const RecordedRequest&) { return PeerReply{.status = 403, .body = "{}"}; }, {"A", "B", "B1"},
       {{"A", "Inbox", "Microsoft Graph returned 403 Forbidden"}}, ""},
      {"404, deleted a moment ago", [](const RecordedRequest&) { return PeerReply{.status = 404, .body = "{}"}; },
       {"A", "B", "B1"}, {{"A", "Inbox", "Microsoft Graph returned 404 Not Found"}}, ""},
      {"its second page fails",
       [&](const RecordedRequest& r) -> std::optional<PeerReply> {
         // The first page has already given A1 by the time this fails. A1 is therefore kept while
         // A is still reported as unlisted, so a folder with a gap may have some of its children
         // in the list.
         if (r.target.ends_with("?p=2")) return PeerReply{.status = 502, .body = "{}"};
         return json_reply({{"value", {{{"id", "A1"}, {"displayName", "Cases"}}}},
                            {"@odata.nextLink", server.graph_base() + "/me/mailFolders/A/childFolders?p=2"}});
       },
       {"A", "B", "A1", "B1"}, {{"A", "Inbox", "Microsoft Graph returned 502 Bad Gateway"}}, ""},
      {"a child without displayName",
       [](const RecordedRequest&) { return json_reply({{"value", {{{"id", "A9"}}}}}); }, {"A", "B", "B1"},
       {{"A", "Inbox", "missing field `displayName`"}}, ""},
      {"401", [](const RecordedRequest&) { return PeerReply{.status = 401, .body = "{}"}; }, {}, {},
       "Microsoft Graph returned 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_handler([&](const RecordedRequest& r) -> PeerReply {
      if (r.target == "/v1.0/me/mailFolders" + sel)
        return json_reply({{"value", {{{"id", "A"}, {"displayName", "Inbox"}}, {{"id", "B"}, {"displayName", "Lixo"}}}}});
      // Compares the path without the query, so that requests for A's second page reach
      // `a_children` too.
      if (r.path == "/v1.0/me/mailFolders/A/childFolders") {
        if (auto reply = c.a_children(r)) return *reply;
        return json_reply({{"value", {{{"id", "A1"}, {"displayName", "Cases"}}}}});
      }
      if (r.path == "/v1.0/me/mailFolders/B/childFolders")
        return json_reply({{"value", {{{"id", "B1"}, {"displayName", "2024"}}}}});
      return json_reply({{"value", Json::array()}});
    });
    auto tree = walk_graph_folder_tree([](const std::string& url) { return graph_request_json("t", url); });
    // A 401 means the token is not accepted, so asking for the other folders would fail in the
    // same way. The walk ends with the error and returns no partial tree.
    if (!c.error.empty()) {
      ASSERT_FALSE(tree);
      EXPECT_EQ(tree.error().text, c.error);
      EXPECT_FALSE(list_graph_folders("t")) << "the folder list fails as the walk does";
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().text;
    std::vector<std::string> ids;
    for (const auto& f : tree->folders) ids.push_back(f.id);
    EXPECT_EQ(ids, c.folders);
    EXPECT_EQ(tree->unlisted, c.unlisted);
    // The plain list succeeds even when there are gaps and holds the same number of folders as the
    // tree.
    auto list = list_graph_folders("t");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), c.folders.size());
  }
}

// One folder asked of Graph alone gets the path the walk would give it, from its ancestors
// (each asked once); an ancestry that loops or has no end, or an answer about another
// folder, is not taken as a path.
TEST(GraphFolders, OneFolderIsAskedWithItsAncestors) {
  GraphServer server;  // only its base URL: the answers are given here
  server.use_for_microsoft();
  // Counts the requests per folder id, so the test can tell an ancestor asked again from one
  // remembered.
  std::map<std::string, int> asked;
  auto answer = [&](const std::string& url) -> std::expected<Json, GraphError> {
    const std::string prefix = server.graph_base() + "/me/mailFolders/";
    // Takes the id between the prefix and the query. Without a "?" the count is larger than the
    // rest of the string, and `substr` then stops at the end.
    const std::string id = url.substr(prefix.size(), url.find('?') - prefix.size());
    ++asked[id];
    auto f = [](const std::string& fid, const std::string& name, const std::string& parent) {
      return Json{{"id", fid}, {"displayName", name}, {"parentFolderId", parent}};
    };
    // The root is asked for by name but its real id is "R". A folder whose parent is "R" is
    // therefore at the top, and the root's own name is no part of a path.
    if (id == "msgfolderroot") return Json{{"id", "R"}};
    if (id == "c") return f("c", "Clients", "R");
    if (id == "e") return f("e", "", "R");
    if (id == "s") return f("s", "Smith", "c");
    if (id == "s2") return f("s2", "a/b", "c");
    if (id == "under-empty") return f("under-empty", "Sub", "e");
    if (id == "loop1") return f("loop1", "One", "loop2");
    if (id == "loop2") return f("loop2", "Two", "loop1");
    // Answers with id "x" to a question about "other", which must not be accepted as that folder.
    if (id == "other") return f("x", "Other", "R");
    if (id == "orphan") return f("orphan", "Orphan", "nowhere");
    // Every folder names the next number as its parent: deep-0 has deep-1, deep-1 has deep-2, and
    // so on. No id ever repeats, so only the limit on depth can end the climb.
    if (id.starts_with("deep-")) return f(id, "D", "deep-" + std::to_string(std::stoi(id.substr(5)) + 1));
    GraphError e;
    e.kind = GraphError::Kind::Status;
    e.status = 404;
    e.text = "Microsoft Graph returned 404 Not Found";
    return std::unexpected(e);
  };
  // One object serves all the cases, so ancestors learned in one case are there for the next.
  GraphFolderPaths paths(answer);
  struct Case {
    std::string id;
    std::string path;   // when found
    std::string error;  // else
    // True when the error concerns the folder asked for, false when it comes from further up.
    // "gone" and "orphan" both end in a 404, but for "orphan" it is the parent "nowhere" that is
    // missing, so the flag is false.
    bool own = false;
  } cases[] = {
      {"s", "Clients/Smith", "", false},
      {"s2", "Clients/a/b", "", false},
      {"c", "Clients", "", false},
      {"under-empty", "Sub", "", false},
      {"loop1", "", "Microsoft Graph folder ancestry repeats a folder", false},
      {"deep-0", "", "Microsoft Graph folder lies deeper than 300 levels", false},
      {"other", "", "Microsoft Graph answered for another folder", true},
      {"gone", "", "Microsoft Graph returned 404 Not Found", true},
      {"orphan", "", "Microsoft Graph returned 404 Not Found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto folder = paths.folder(c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(folder) << folder.error().error.text;
      EXPECT_EQ(folder->path, c.path);
      continue;
    }
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().error.text, c.error);
    EXPECT_EQ(folder.error().own, c.own);
  }
  EXPECT_EQ(asked["msgfolderroot"], 1);
  // "c" is needed as the parent of "s" and "s2" and is then asked for itself, yet one request
  // covers all three.
  EXPECT_EQ(asked["c"], 1) << "an ancestor is asked once";
}

TEST(GraphFolders, AWalkRefusesARepeatedLinkAndEndsAtItsPageBound) {
  GraphServer server;
  server.use_for_microsoft();
  // Every page links to a new one, for ever; or back to the first.
  bool cycle = false;
  server.set_handler([&](const RecordedRequest& r) -> PeerReply {
    // The first request has no "?p=" and counts as page 0; later ones carry their number in the
    // link.
    int page = r.target.find("?p=") == std::string::npos ? 0 : std::stoi(r.target.substr(r.target.find("?p=") + 3));
    // With `cycle` set, page 2 links back to page 0, so the chain is 0, 1, 2, 0. The link to page
    // 0 is written exactly like the first request's URL, so that it can be recognised as a repeat.
    int next = cycle && page == 2 ? 0 : page + 1;
    std::string link = server.graph_base() + "/me/mailFolders" +
                       (next == 0 ? std::string("?$top=100&$select=id,displayName,wellKnownName") : "?p=" + std::to_string(next));
    return json_reply({{"value", Json::array()}, {"@odata.nextLink", link}});
  });
  auto fetch = [](const std::string& url) { return graph_request_json("t", url); };
  auto endless = list_graph_folders(fetch, 5);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "Microsoft Graph folder listing has more than 5 pages");
  // The bound is checked before sending: five pages are read and the sixth is never asked for.
  EXPECT_EQ(server.requests().size(), 5u);
  cycle = true;
  auto looped = list_graph_folders(fetch, 5);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "Microsoft Graph folder listing repeats a page");
  // Pages 0, 1 and 2 are read, and the link back to page 0 is refused without a fourth request.
  EXPECT_EQ(server.requests().size(), 5u + 3u);
}

TEST(GraphSync, UrlsOfDeltaAndBackfill) {
  GraphServer server;
  server.use_for_microsoft();
  const std::string b = server.graph_base();
  EXPECT_EQ(graph_delta_url("F", std::nullopt), b + "/me/mailFolders/F/messages/delta?$select=id,receivedDateTime");
  // A start date of blanks counts as no date, so no filter is added.
  EXPECT_EQ(graph_delta_url("F", std::string(" ")), b + "/me/mailFolders/F/messages/delta?$select=id,receivedDateTime");
  // The date becomes midnight UTC of that day, inclusive, and the filter is percent-encoded.
  EXPECT_EQ(graph_delta_url("F", std::string("2024-01-31")),
            b + "/me/mailFolders/F/messages/delta?$select=id,receivedDateTime"
                "&$filter=receivedDateTime%20ge%202024-01-31T00%3A00%3A00Z");
  // Without a count of ties the upper bound is "lt", which leaves out messages at the stamp
  // itself. The start date is joined as a second condition.
  EXPECT_EQ(graph_backfill_url("F", "2024-03-10T08:00:00Z", std::string("2024-01-31"), 7),
            b + "/me/mailFolders/F/messages?$orderby=receivedDateTime%20desc&$top=7&$filter="
                "receivedDateTime%20lt%202024-03-10T08%3A00%3A00Z%20and%20receivedDateTime%20ge%202024-01-31T00%3A00%3A00Z");
}

TEST(GraphSync, DeltaPageItemsFiltersAndCursor) {
  Fixture fx;
  fx.pages = [&](const RecordedRequest& r) -> PeerReply {
    // Six entries of which three count. A removal without an id and a message without an id are
    // skipped, and "old" is one second before the start date. "m1" is exactly on it and is kept,
    // and so is "m2", which has no date to judge by.
    if (r.path == "/v1.0/me/mailFolders/inbox/messages/delta")
      return json_reply({{"value", items({Json{{"id", "gone"}, {"@removed", {{"reason", "deleted"}}}},
                                          Json{{"@removed", Json::object()}},
                                          Json{{"receivedDateTime", "2024-03-10T00:00:00Z"}},
                                          Json{{"id", "old"}, {"receivedDateTime", "2024-01-30T23:59:59Z"}},
                                          Json{{"id", "m1"}, {"receivedDateTime", "2024-01-31T00:00:00Z"}},
                                          Json{{"id", "m2"}}})},
                         {"@odata.deltaLink", fx.server.graph_base() + "/me/mailFolders/inbox/messages/delta?token=1"}});
    return PeerReply{.status = 404, .body = "{}"};
  };
  const GraphSecret secret = fresh_secret();
  // "missing" is selected, but the server answers 404 for it. The sync still succeeds, and the
  // cursors below hold an entry for "inbox" alone.
  auto r = graph_sync_account(secret, {"inbox", "missing"}, {}, std::string("2024-01-31"), 40);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->changes.size(), 3u);
  EXPECT_TRUE(r->changes[0].removed);
  EXPECT_EQ(r->changes[0].provider_message_id, "gone");
  EXPECT_EQ(r->changes[1].provider_message_id, "m1");
  EXPECT_EQ(r->changes[1].folder, "Inbox");
  // The subject is the id the server was asked for, so this shows that the change carries its own
  // message and not a neighbour's.
  EXPECT_EQ(r->changes[1].parsed.subject, "m1");
  EXPECT_EQ(r->changes[1].raw, message_raw("m1"));
  EXPECT_EQ(r->changes[2].provider_message_id, "m2");
  EXPECT_EQ(r->cursors, (std::vector<FolderCursor>{
                            {"inbox", fx.server.graph_base() + "/me/mailFolders/inbox/messages/delta?token=1"}}));
  EXPECT_EQ(std::get<GraphSecret>(r->secret), secret) << "no refresh was due";
  EXPECT_TRUE(fx.server.requests_to("/v1.0/me/mailFolders/other/messages").empty()) << "unselected folder read";
  // A message left out by its date must not be downloaded either.
  EXPECT_TRUE(fx.server.requests_to("/v1.0/me/messages/old").empty());

  EXPECT_EQ(graph_sync_account(ImapSecret{}, {}, {}, std::nullopt, 40).error(), "mailbox is not a Microsoft 365 account");
}

// A cache of ids held per folder, as the run's view of the mail cache answers.
struct HeldIds {
  // Message ids by the id of the folder that holds them.
  std::map<std::string, std::set<std::string>> by_folder;
  GraphCacheView view() {
    GraphCacheView v;
    // The lookup reads this object at each call, so the object must outlive the view. An id held
    // in the folder asked about is reported as in the folder, one held in another as elsewhere,
    // and an unknown one leaves the entry's message unset.
    v.lookup = [this](std::string_view id, std::string_view folder) {
      GraphCacheView::Entry e;
      for (const auto& [f, ids] : by_folder)
        if (ids.contains(std::string(id)))
          e.message = GraphMessagePlace{f == folder ? GraphMessagePlace::Where::InFolder : GraphMessagePlace::Where::Elsewhere,
                                        false, {}};
      return e;
    };
    return v;
  }
  // Stores a run's messages as held, under the folder's id and not its display name, since the
  // lookup compares ids. Removals are passed over.
  void take(const GraphSyncResult& r) {
    for (const auto& c : r.changes)
      if (!c.removed) by_folder[c.folder_id].insert(c.provider_message_id);
  }
};

GraphSyncOptions with_limit(std::size_t limit) {
  GraphSyncOptions o;
  o.limit = limit;
  return o;
}

TEST(GraphSync, AnOverfullDeltaPageIsReadAgainAndWhatTheCacheHoldsPassedOver) {
  Fixture fx;
  const std::string page_url = fx.server.graph_base() + "/me/mailFolders/inbox/messages/delta?$skiptoken=p1";
  fx.pages = [&](const RecordedRequest& r) -> PeerReply {
    if (r.target == "/v1.0/me/mailFolders/inbox/messages/delta?$skiptoken=p1")
      return json_reply({{"value", items({Json{{"id", "a"}}, Json{{"id", "b"}}, Json{{"id", "c"}}})},
                         {"@odata.nextLink", fx.server.graph_base() + "/me/mailFolders/inbox/messages/delta?$skiptoken=p2"}});
    return PeerReply{.status = 404, .body = "{}"};
  };
  HeldIds cache;
  std::vector<FolderCursor> cursors = {{"inbox", page_url}};
  // Takes a and b. Moving the cursor on to p2 would lose c, so the page's own URL is returned to
  // be read again.
  auto first = graph_sync_account(fresh_secret(), {"inbox"}, cursors, std::nullopt, with_limit(2), cache.view());
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->changes.size(), 2u);
  ASSERT_EQ(first->cursors.size(), 1u);
  EXPECT_EQ(first->cursors[0].cursor, page_url) << "the cursor must not pass item c";
  EXPECT_EQ(fx.server.requests_to("/v1.0/me/mailFolders/inbox/messages/delta").back().header("Prefer"),
            "IdType=\"ImmutableId\", odata.maxpagesize=2");
  cache.take(*first);
  // Reads the same page again. The cache holds a and b, which use up none of the limit of two, so
  // c is taken; the page is then done and the cursor can move to p2.
  auto second = graph_sync_account(fresh_secret(), {"inbox"}, first->cursors, std::nullopt, with_limit(2), cache.view());
  ASSERT_TRUE(second) << second.error();
  ASSERT_EQ(second->changes.size(), 1u);
  EXPECT_EQ(second->changes[0].provider_message_id, "c");
  EXPECT_EQ(second->cursors[0].cursor, fx.server.graph_base() + "/me/mailFolders/inbox/messages/delta?$skiptoken=p2");
  // One request over both runs: the download made by the first.
  EXPECT_EQ(fx.server.requests_to("/v1.0/me/messages/a").size(), 1u) << "a held message is not fetched again";
}

TEST(GraphSync, ALastPageOfFiveThousandSwitchesToBackfill) {
  Fixture fx;
  Json value = Json::array();
  HeldIds cache;
  for (int i = 0; i < 5000; ++i) {
    std::string stamp = "2024-03-" + std::string(i % 2 ? "10" : "11") + "T00:00:00Z";
    // The stamps alternate between two days and the oldest, that of n4995, is neither first nor
    // last. The stamp for the backfill has to be searched for and cannot be taken from the end of
    // the page.
    value.push_back({{"id", "n" + std::to_string(i)}, {"receivedDateTime", i == 4995 ? "2024-02-01T00:00:00Z" : stamp}});
    // The cache holds n0 to n4989, which leaves n4990 to n4999 as new: the ten changes expected
    // below, well within the limit of 40.
    if (i < 4990) cache.by_folder["inbox"].insert("n" + std::to_string(i));
  }
  const std::string delta_link = fx.server.graph_base() + "/delta-link";
  fx.pages = [&](const RecordedRequest& r) -> PeerReply {
    if (r.path == "/v1.0/me/mailFolders/inbox/messages/delta") return json_reply({{"value", value}, {"@odata.deltaLink", delta_link}});
    return PeerReply{.status = 404, .body = "{}"};
  };
  // The count of an earlier version's "resume:" cursor is no longer trusted: its page is read
  // again and what the cache holds passed over.
  std::string url = graph_delta_url("inbox", std::nullopt);
  auto r = graph_sync_account(fresh_secret(), {"inbox"}, {{"inbox", "resume:4990:" + url}}, std::nullopt, with_limit(40),
                              cache.view());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->changes.size(), 10u);
  // The page was the last one, but with 5000 entries the folder goes on by backfill from its
  // oldest stamp. One message has that stamp, hence ties=1, and the delta link is kept in the
  // cursor for when the backfill ends.
  EXPECT_EQ(r->cursors[0].cursor, "backfill:2024-02-01T00:00:00Z\nties=1\ndelta=" + delta_link);
  EXPECT_EQ(parse_backfill_cursor(*r->cursors[0].cursor), (BackfillCursor{"2024-02-01T00:00:00Z", 1, delta_link}));
  // The prefix alone is a valid cursor with an empty stamp, no ties and no delta link, while
  // without the colon it is not a backfill cursor.
  EXPECT_EQ(parse_backfill_cursor("backfill:"), (BackfillCursor{"", 0, std::nullopt}));
  // Lines that cannot be read are skipped: "ties=x" and "other" change nothing, and the later
  // "ties=3" counts.
  EXPECT_EQ(parse_backfill_cursor("backfill:S\nties=x\nother\nties=3"), (BackfillCursor{"S", 3, std::nullopt}));
  EXPECT_FALSE(parse_backfill_cursor("backfil"));
}

TEST(GraphSync, BackfillPagesMoveTheStampAndEnd) {
  Fixture fx;
  Json page;
  fx.pages = [&](const RecordedRequest& r) -> PeerReply {
    if (r.path == "/v1.0/me/mailFolders/inbox/messages") return json_reply(page);
    return PeerReply{.status = 404, .body = "{}"};
  };
  page = {{"value", items({Json{{"id", "x1"}, {"receivedDateTime", "2024-03-09T10:00:00Z"}},
                           Json{{"id", "x2"}, {"receivedDateTime", "2024-03-08T10:00:00Z"}}})}};
  // Two messages for a limit of two make a full page, so more may follow. The stamp moves to the
  // older one, x2, with one message at it.
  auto full = graph_sync_account(fresh_secret(), {"inbox"}, {{"inbox", "backfill:2024-03-10T00:00:00Z"}}, std::nullopt, 2);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->changes.size(), 2u);
  EXPECT_EQ(full->cursors[0].cursor, "backfill:2024-03-08T10:00:00Z\nties=1");
  auto req = fx.server.requests_to("/v1.0/me/mailFolders/inbox/messages").back();
  // A sync asks with "le" where the plain URL above has "lt", so messages sharing the boundary
  // stamp are not missed.
  EXPECT_EQ(req.target, "/v1.0/me/mailFolders/inbox/messages?$orderby=receivedDateTime%20desc&$top=2&$filter="
                        "receivedDateTime%20le%202024-03-10T00%3A00%3A00Z");
  // The messages at the stamp already passed come again first: the page has room for them.
  auto again = graph_sync_account(fresh_secret(), {"inbox"}, {{"inbox", *full->cursors[0].cursor}}, std::nullopt, 2);
  ASSERT_TRUE(again);
  // The limit of two plus the one tie in the cursor makes $top=3. Without the extra place the
  // message already passed would take up room meant for new ones.
  EXPECT_NE(fx.server.requests_to("/v1.0/me/mailFolders/inbox/messages").back().target.find("&$top=3&"),
            std::string::npos);

  // An empty stamp gives a request with no filter at all. Two messages come back where five were
  // asked for, so the backfill is at its end and the delta link from the cursor takes over.
  auto short_page = graph_sync_account(fresh_secret(), {"inbox"}, {{"inbox", "backfill:\ndelta=" + fx.server.graph_base() + "/d"}},
                                       std::nullopt, 5);
  ASSERT_TRUE(short_page);
  EXPECT_EQ(fx.server.requests_to("/v1.0/me/mailFolders/inbox/messages").back().target,
            "/v1.0/me/mailFolders/inbox/messages?$orderby=receivedDateTime%20desc&$top=5");
  EXPECT_EQ(short_page->cursors[0].cursor, fx.server.graph_base() + "/d") << "the delta query goes on where it stood";

  // The page is full, but x2 of 8 March lies before the start date of 9 March. It is left out, and
  // reaching it ends the backfill; the cursor carried no delta link to go back to.
  auto reached = graph_sync_account(fresh_secret(), {"inbox"}, {{"inbox", "backfill:x"}}, std::string("2024-03-09"), 2);
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->changes.size(), 1u);
  EXPECT_EQ(reached->cursors[0].cursor, "");
}

TEST(GraphSync, AFailingDownloadIsLeftOutAndThePassGoesOn) {
  Fixture fx;
  fx.top["value"].push_back(Json{{"id", "third"}, {"displayName", "Third"}});
  fx.pages = [&](const RecordedRequest& r) -> PeerReply {
    if (r.path.ends_with("/messages/delta")) {
      // 21 is the length of "/v1.0/me/mailFolders/", so this cuts out the folder id up to
      // "/messages".
      std::string folder = r.path.substr(21, r.path.find("/messages") - 21);
      return json_reply({{"value", items({Json{{"id", folder == "third" ? "broken" : folder + "-m"}}})}});
    }
    return PeerReply{.status = 404, .body = "{}"};
  };
  // Replaces the fixture's handler, which answers each raw message before it consults `pages` and
  // so could not make one fail. The branch for "broken" must come before the general "/$value"
  // one.
  fx.server.set_handler([&, base = fx.server.graph_base()](const RecordedRequest& r) -> PeerReply {
    if (auto f = folder_answer(fx.top, r)) return *f;
    if (r.path == "/v1.0/me/messages/broken/$value") return PeerReply{.status = 500, .body = ""};
    if (r.path == "/v1.0/me/mailFolders") return json_reply(fx.top);
    if (r.path.ends_with("/childFolders")) return json_reply(Json{{"value", Json::array()}});
    if (r.path.ends_with("/$value")) return PeerReply{.status = 200, .body = message_raw("x")};
    return fx.pages(r);
  });
  auto r = graph_sync_account(fresh_secret(), {"inbox", "other", "third"}, {}, std::nullopt, 40);
  ASSERT_TRUE(r) << r.error();
  // The messages of the two other folders arrive, and the failed one is reported with its id,
  // folder and error and does not fail the sync.
  ASSERT_EQ(r->changes.size(), 2u);
  ASSERT_EQ(r->failures.size(), 1u);
  EXPECT_EQ(r->failures[0].provider_message_id, "broken");
  EXPECT_EQ(r->failures[0].folder_id, "third");
  EXPECT_EQ(r->failures[0].error, "Microsoft Graph returned 500 Internal Server Error");
}

TEST(GraphSync, AnUnreadableMessageIsLeftOutAndThePassGoesOn) {
  Fixture fx;
  const std::string delta_link = fx.server.graph_base() + "/me/mailFolders/inbox/messages/delta?token=2";
  fx.server.set_handler([&](const RecordedRequest& r) -> PeerReply {
    if (auto f = folder_answer(fx.top, r)) return *f;
    if (r.path == "/v1.0/me/mailFolders") return json_reply(fx.top);
    if (r.path.ends_with("/childFolders")) return json_reply(Json{{"value", Json::array()}});
    // The download succeeds, but the body has no header line to parse, so the trouble lies in the
    // message and not in the request.
    if (r.path == "/v1.0/me/messages/broken/$value") return PeerReply{.status = 200, .body = "no header here\r\n"};
    if (r.path.ends_with("/$value")) return PeerReply{.status = 200, .body = message_raw("readable")};
    if (r.path == "/v1.0/me/mailFolders/inbox/messages/delta")
      return json_reply({{"value", items({Json{{"id", "m1"}}, Json{{"id", "broken"}}, Json{{"id", "m2"}}})},
                         {"@odata.deltaLink", delta_link}});
    return PeerReply{.status = 404, .body = "{}"};
  });
  auto r = graph_sync_account(fresh_secret(), {"inbox"}, {}, std::nullopt, 40);
  ASSERT_TRUE(r) << r.error();
  // "broken" stands between two readable messages, so m2 shows that the page is read on after it.
  ASSERT_EQ(r->changes.size(), 2u);
  EXPECT_EQ(r->changes[0].provider_message_id, "m1");
  EXPECT_EQ(r->changes[1].provider_message_id, "m2");
  EXPECT_EQ(r->cursors, (std::vector<FolderCursor>{{"inbox", delta_link}})) << "the cursor moves past it";
}

// A run's budget is shared: Inbox first wherever Graph lists it, each folder a page of an
// equal share of what is left.
TEST(GraphSync, InboxComesFirstAndEachFolderGetsAShare) {
  Fixture fx;
  // The inbox is listed second here, is also named second in the selection below, and has its
  // `wellKnownName` with a capital. None of this may keep it from being read first.
  fx.top = Json{{"value", Json::array({Json{{"id", "other"}, {"displayName", "Other"}},
                                       Json{{"id", "inbox"}, {"displayName", "Inbox"}, {"wellKnownName", "Inbox"}}})}};
  std::vector<std::string> asked;  // folder and page size, in order
  std::mutex mu;
  fx.pages = [&](const RecordedRequest& r) -> PeerReply {
    if (!r.path.ends_with("/messages/delta")) return PeerReply{.status = 404, .body = "{}"};
    const std::string folder = r.path.substr(21, r.path.find("/messages") - 21);
    const std::string prefer = r.header("Prefer").value_or("");
    // Reads the page size the client asked for: the digits after "maxpagesize=", which is 12
    // characters long.
    const std::size_t size = std::stoul(prefer.substr(prefer.find("maxpagesize=") + 12));
    {
      std::lock_guard l(mu);
      asked.push_back(folder + " " + std::to_string(size));
    }
    Json value = Json::array();
    // Fills each page to exactly the size asked for, so a folder uses its whole share and leaves
    // nothing over for the next.
    for (std::size_t i = 0; i < size; ++i) value.push_back(Json{{"id", folder + "-" + std::to_string(i)}});
    return json_reply({{"value", value}, {"@odata.nextLink", fx.server.graph_base() + "/me/mailFolders/" + folder +
                                                                 "/messages/delta?page=2"}});
  };
  auto r = graph_sync_account(fresh_secret(), {"other", "inbox"}, {}, std::nullopt, 40);
  ASSERT_TRUE(r) << r.error();
  // With 40 to spend and two folders left, the inbox gets 40 / 2 = 20; the remaining 20 go to the
  // one folder left. Each is asked for a single page although its next link offers more.
  EXPECT_EQ(asked, (std::vector<std::string>{"inbox 20", "other 20"}));
  ASSERT_EQ(r->changes.size(), 40u);
  EXPECT_EQ(r->changes[0].folder, "Inbox");
  // The changes keep the order of reading, so index 20 is the first one after the inbox's twenty.
  EXPECT_EQ(r->changes[20].folder, "Other");
}

}  // namespace graph_test
