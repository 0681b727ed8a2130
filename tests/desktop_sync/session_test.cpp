// Pairing, activation, sign-out and the session pass against the fake file service, over
// the fake sync root and the in-memory credential store and desktop entries, with a clock
// of the test's own; the tick rule and the task loop on a simulated clock.
#include "common/json.hpp"
#include "desktop_sync/mod_session.hpp"

#include "common/text/hex.hpp"
#include "desktop_sync/mod.hpp"
#include "support/desktop_sync_env.hpp"
#include "support/eventually.hpp"
#include "support/fake_file_service.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <regex>
#include <thread>

namespace desktop_sync_session_test {

using namespace quorvane;

using namespace quorvane::desktop_sync;
using namespace std::chrono_literals;
using Kind = DesktopSyncError::Kind;
using testsupport::DesktopSyncEnv;
using testsupport::FakeFileService;

namespace {

template <class T>
std::string describe(const std::expected<T, DesktopSyncError>& r) {
  return r ? std::string("success") : r.error().text();
}

const platform::CredentialKey kStoredKey{std::string(kSessionService), std::string(kSessionUser)};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.export_env();
    tenant = *common::parse_uuid(fake.tenant_id());
    user = *common::parse_uuid(fake.user_id());
  }
  void TearDown() override {
    fake.release();
    // Every root of the test is given up before the backends go.
    if (auto g = state.inner->lock()) (*g)->active.reset();
  }

  SessionServices services() {
    SessionServices s;
    s.env = e.env();
    s.now = [this] { return now; };
    return s;
  }
  // A session of the fake service, as pairing would have made it.
  Session live_session() { return Session{fake.issue_credential(), tenant, user, fake.base_url()}; }
  std::string origin() const { return fake.base_url(); }

  std::string begin() {
    auto r = begin_pairing(state, origin(), user, tenant, services());
    EXPECT_TRUE(r) << describe(r);
    return r && r->challenge ? *r->challenge : std::string();
  }
  std::expected<void, DesktopSyncError> finish(const std::string& challenge) {
    return finish_pairing(state, challenge, fake.issue_code_for_challenge(challenge), services());
  }
  bool active() { return (*state.inner->lock())->active.has_value(); }
  std::optional<Session> active_session() {
    auto g = state.inner->lock();
    if (!(*g)->active) return std::nullopt;
    return (*g)->active->first;
  }
  std::optional<std::string> stored() { return e.credentials.peek(kStoredKey); }
  std::vector<std::string> deleted_credentials() {
    std::vector<std::string> out;
    for (const auto& r : fake.requests("DELETE /desktop/v1/session"))
      out.push_back(r.header("Authorization").value_or(""));
    return out;
  }
  std::filesystem::path root_of(const Session& s) {
    return session_data_dir(e.env().cache_dir, s.credential) / "Quorvane";
  }

  FakeFileService fake;
  DesktopSyncEnv e;
  DesktopSync state;
  SteadyClock::time_point now = SteadyClock::time_point{} + 1000h;
  common::Uuid tenant, user;
};

TEST_F(SessionTest, PairingConnectsStoresAndStartsAtLogOn) {
  const std::string challenge = begin();
  EXPECT_TRUE(std::regex_match(challenge, std::regex("[0-9a-f]{64}")));
  ASSERT_TRUE(finish(challenge));

  auto session = active_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->origin, origin());
  EXPECT_EQ(session->tenant_id, tenant);
  EXPECT_EQ(stored(), serialize_session(*session));
  EXPECT_TRUE(e.desktop.autostart());
  EXPECT_EQ(e.desktop.bookmarks().size(), 1u);
  EXPECT_TRUE(e.roots.find(root_of(*session))->connected());
  // The verifier went to the service only, and it is the challenge's source.
  auto posts = fake.requests("POST /desktop/v1/session");
  ASSERT_EQ(posts.size(), 1u);
  auto body = common::Json::parse(posts[0].body);
  EXPECT_EQ(common::sha256_hex(body["verifier"].get<std::string>()), challenge);

  // Begin for the same identity: enabled, nothing new, nothing sent.
  fake.clear_requests();
  for (std::string o : {origin(), origin() + "///"}) {
    auto again = begin_pairing(state, std::string(apply_origin_rule(o)), user, tenant, services());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->enabled);
    EXPECT_FALSE(again->challenge);
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(active_session(), session);
}

TEST_F(SessionTest, FinishRefusals) {
  // Nothing begun.
  EXPECT_EQ(describe(finish(std::string(64, 'a'))), "Quorvane file session expired");

  // Two begins: the first challenge is gone; one in capitals is not the challenge and
  // leaves the pairing in place.
  const std::string first = begin();
  const std::string second = begin();
  std::string upper = second;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(describe(finish(first)), "Quorvane file session expired");
  EXPECT_EQ(describe(finish(upper)), "Quorvane file session expired");
  EXPECT_TRUE(fake.requests("POST /desktop/v1/session").empty());

  // A code the service refuses uses the pairing up.
  EXPECT_EQ(describe(finish_pairing(state, second, "not-a-code", services())), "Quorvane file session expired");
  EXPECT_EQ(fake.requests("POST /desktop/v1/session").size(), 1u);
  EXPECT_EQ(describe(finish(second)), "Quorvane file session expired");
  EXPECT_EQ(fake.requests("POST /desktop/v1/session").size(), 1u);
  EXPECT_FALSE(active());
}

TEST_F(SessionTest, PairingWindowIsOneHundredTwentySeconds) {
  const std::string late = begin();
  now += kPairingLifetime + 1ns;
  EXPECT_EQ(describe(finish(late)), "Quorvane file session expired");
  EXPECT_TRUE(fake.requests().empty());

  const std::string in_time = begin();
  now += kPairingLifetime;
  EXPECT_TRUE(finish(in_time)) << "exactly 120 s is still in time";
}

TEST_F(SessionTest, SessionOfAnotherIdentityIsEndedAtTheService) {
  const std::string challenge = begin();
  const std::string other = common::Uuid::random_v4().to_string();
  fake.inject("POST /desktop/v1/session",
              {.body = "{\"credential\":\"foreign\",\"tenantId\":\"" + other + "\",\"userId\":\"" + fake.user_id() + "\"}",
               .times = 1});
  EXPECT_EQ(describe(finish(challenge)), "Quorvane file session expired");
  EXPECT_EQ(deleted_credentials(), std::vector<std::string>{"Bearer foreign"});
  EXPECT_FALSE(active());
  EXPECT_FALSE(stored());
}

TEST_F(SessionTest, BeginForAnotherIdentitySignsOutAndAFailedActivationEndsTheNewSession) {
  ASSERT_TRUE(finish(begin()));
  auto before = active_session();
  const common::Uuid other_user = common::Uuid::random_v4();
  auto begun = begin_pairing(state, origin(), other_user, tenant, services());
  ASSERT_TRUE(begun && begun->challenge);
  EXPECT_FALSE(active()) << "the other identity was signed out first";
  EXPECT_EQ(deleted_credentials(), std::vector<std::string>{"Bearer " + before->credential});
  EXPECT_FALSE(stored());
  EXPECT_FALSE(e.desktop.autostart());

  // The sync root cannot be registered: the activation's error, and the session it would
  // have used is ended at the service.
  fake.clear_requests();
  e.roots.fail_registrations(platform::SyncRootError{EACCES, {}});
  const std::string challenge = begin();
  EXPECT_EQ(describe(finish(challenge)), "Local file provider: Permission denied (os error 13)");
  EXPECT_EQ(deleted_credentials().size(), 1u);
  EXPECT_FALSE(active());
  EXPECT_FALSE(stored());
}

TEST_F(SessionTest, ReplacingTheActiveSessionKeepsTheNewRootsEntry) {
  const Session first = live_session(), second = live_session();
  auto g = state.inner->lock();
  ASSERT_TRUE(activate_session(**g, first, services()));
  ASSERT_TRUE(activate_session(**g, second, services()));
  EXPECT_EQ((*g)->active->first, second);
  EXPECT_FALSE(e.roots.find(root_of(first))->connected());
  EXPECT_TRUE(e.roots.find(root_of(second))->connected());
  // The release of the first root took away its own entry only.
  EXPECT_EQ(e.desktop.bookmarks(),
            (std::vector<std::pair<std::filesystem::path, std::string>>{{root_of(second), "Quorvane"}}));
  EXPECT_EQ(stored(), serialize_session(second));
}

TEST_F(SessionTest, ActivationRefusesAnOriginNoLongerAllowedAndSurvivesAnUnwritableStart) {
  Session foreign = live_session();
  foreign.origin = "https://elsewhere.example";
  auto g = state.inner->lock();
  EXPECT_EQ(describe(activate_session(**g, foreign, services())), "Quorvane file session expired");
  EXPECT_EQ(e.roots.registrations(), 0);
  EXPECT_FALSE(stored());

  e.exe = std::filesystem::path("/") / std::string(300, 'x');  // start at log-on cannot be written
  ASSERT_TRUE(activate_session(**g, live_session(), services()));
  EXPECT_FALSE(e.desktop.autostart());
  EXPECT_TRUE((*g)->active);
}

TEST_F(SessionTest, SignOutInEveryState) {
  // Active: released before the stored session goes; the active credential ends at the service.
  const Session s = live_session();
  {
    auto g = state.inner->lock();
    ASSERT_TRUE(activate_session(**g, s, services()));
    (*g)->pending = PendingPairing{origin(), "v", now, user, tenant};
  }
  ASSERT_TRUE(sign_out_job(state, services()));
  {
    auto g = state.inner->lock();
    EXPECT_FALSE((*g)->active);
    EXPECT_FALSE((*g)->pending);
  }
  EXPECT_TRUE(e.roots.find(root_of(s))->unregistered());
  EXPECT_TRUE(e.desktop.bookmarks().empty());
  EXPECT_FALSE(stored());
  EXPECT_FALSE(e.desktop.autostart());
  EXPECT_EQ(deleted_credentials(), std::vector<std::string>{"Bearer " + s.credential});

  // Nothing active, a stored session with a root left behind: cleaned, ended with its credential.
  fake.clear_requests();
  const Session left = live_session();
  e.credentials.put_raw(kStoredKey, serialize_session(left));
  std::filesystem::create_directories(root_of(left));
  ASSERT_TRUE(sign_out_job(state, services()));
  EXPECT_TRUE(e.roots.find(root_of(left))->unregistered());
  EXPECT_FALSE(stored());
  EXPECT_EQ(deleted_credentials(), std::vector<std::string>{"Bearer " + left.credential});

  // Nothing at all: start at log-on off, no request.
  fake.clear_requests();
  e.desktop.set_autostart("/x", {});
  ASSERT_TRUE(sign_out_job(state, services()));
  EXPECT_FALSE(e.desktop.autostart());
  EXPECT_TRUE(fake.requests().empty());

  // A stored value that does not read: its error, and the value stays.
  e.credentials.put_raw(kStoredKey, "{\"credential\":1}");
  EXPECT_EQ(describe(sign_out_job(state, services())), "The Quorvane file service returned invalid data");
  EXPECT_EQ(stored(), "{\"credential\":1}");

  // The service unreachable: the local state is cleared all the same.
  e.credentials.put_raw(kStoredKey, serialize_session(live_session()));
  fake.inject("DELETE /desktop/v1/session", {.status = 503});
  EXPECT_TRUE(sign_out_job(state, services()));
  EXPECT_FALSE(stored());
}

// ---- the session pass ----------------------------------------------------------------------

TEST_F(SessionTest, PassRestoresChecksAndSignsOut) {
  // Nothing stored: nothing done, nothing sent.
  EXPECT_TRUE(verify_desktop_session(state, services()));
  EXPECT_TRUE(fake.requests().empty());

  // A stored session the service confirms is restored (identity written in another UUID form).
  Session s = live_session();
  e.credentials.put_raw(kStoredKey, "{\"origin\":\"" + s.origin + "/\",\"userId\":\"{" + fake.user_id() +
                                        "}\",\"tenantId\":\"" + fake.tenant_id() + "\",\"credential\":\"" +
                                        s.credential + "\"}");
  ASSERT_TRUE(verify_desktop_session(state, services()));
  ASSERT_TRUE(active());
  EXPECT_TRUE(e.desktop.autostart());
  EXPECT_EQ(fake.requests("GET /desktop/v1/session").size(), 1u);

  // Active and confirmed: stays.
  EXPECT_TRUE(verify_desktop_session(state, services()));
  EXPECT_TRUE(active());
  // Active, the service errs: stays.
  fake.inject("GET /desktop/v1/session", {.status = 500, .times = 1});
  EXPECT_EQ(describe(verify_desktop_session(state, services())),
            "Quorvane file service returned 500 Internal Server Error");
  EXPECT_TRUE(active());
  // Active, another user answered: signed out, the credential ended at the service.
  fake.inject("GET /desktop/v1/session",
              {.body = "{\"tenantId\":\"" + fake.tenant_id() + "\",\"userId\":\"" +
                       common::Uuid::random_v4().to_string() + "\"}",
               .times = 1});
  EXPECT_TRUE(verify_desktop_session(state, services()));
  EXPECT_FALSE(active());
  EXPECT_FALSE(stored());
  EXPECT_EQ(deleted_credentials(), std::vector<std::string>{"Bearer " + s.credential});
}

TEST_F(SessionTest, PassOnAStoredSessionByTheServicesAnswer) {
  struct Case {
    std::string name;
    std::optional<FakeFileService::Injection> answer;
    bool revoke = false;
    std::string result;
    bool stays_stored;
  };
  const std::vector<Case> cases = {
      {"refused with 401", std::nullopt, true, "success", false},
      {"refused with 403", FakeFileService::Injection{.status = 403}, false, "success", false},
      {"unreachable", FakeFileService::Injection{.status = 0, .delay = 30s}, false,
       "Could not reach the Quorvane file service", true},
      {"another status", FakeFileService::Injection{.status = 502}, false, "Quorvane file service returned 502 Bad Gateway",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_injections();
    fake.clear_requests();
    const Session s = live_session();
    e.credentials.put_raw(kStoredKey, serialize_session(s));
    if (c.revoke) fake.revoke_credentials();
    if (c.answer) fake.inject("GET /desktop/v1/session", *c.answer);
    auto sv = services();
    // Only the late answer waits out the client's bound, a short one here.
    if (c.answer && c.answer->delay > 0s) sv.client.route = 3s;
    EXPECT_EQ(describe(verify_desktop_session(state, sv)), c.result);
    fake.release();
    EXPECT_FALSE(active());
    EXPECT_EQ(stored().has_value(), c.stays_stored);
    if (!c.stays_stored) {
      EXPECT_EQ(deleted_credentials().size(), 1u) << "the end-of-session request";
    }
    (void)e.credentials.open(kSessionService, kSessionUser)->remove();
  }
}

TEST_F(SessionTest, StoredSessionWithoutAnAllowedOriginIsForgottenUnasked) {
  for (std::string origin : {std::string(""), std::string("https://elsewhere.example/")}) {
    Session s = live_session();
    s.origin = origin;
    e.credentials.put_raw(kStoredKey, serialize_session(s));
    e.desktop.set_autostart("/x", {});
    EXPECT_TRUE(verify_desktop_session(state, services()));
    EXPECT_FALSE(stored()) << origin;
    EXPECT_FALSE(e.desktop.autostart());
  }
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_EQ(e.roots.registrations(), 0);

  // A stored text without the origin key does not read as a session at all: every pass
  // fails with invalid data and leaves it stored.
  const std::string no_origin = "{\"credential\":\"c\",\"tenantId\":\"" + fake.tenant_id() + "\",\"userId\":\"" +
                                fake.user_id() + "\"}";
  e.credentials.put_raw(kStoredKey, no_origin);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(describe(verify_desktop_session(state, services())), "The Quorvane file service returned invalid data");
  EXPECT_EQ(stored(), no_origin);
}

TEST_F(SessionTest, ACheckThatOutlivesTheSessionLeavesTheNewStateAlone) {
  const Session s = live_session();
  {
    auto g = state.inner->lock();
    ASSERT_TRUE(activate_session(**g, s, services()));
  }
  // The check waits at the service while a stop runs; then the service says expired.
  fake.inject("GET /desktop/v1/session", {.status = 401, .delay = 60s, .times = 1});
  std::expected<void, DesktopSyncError> pass;
  std::thread checking([&] { pass = verify_desktop_session(state, services()); });
  EXPECT_TRUE(testsupport::eventually([&] { return !fake.requests("GET /desktop/v1/session").empty(); }));
  ASSERT_TRUE(sign_out_job(state, services())) << "the check holds no lock during its request";
  const Session next = live_session();
  {
    auto g = state.inner->lock();
    ASSERT_TRUE(activate_session(**g, next, services()));
  }
  fake.release();
  checking.join();
  EXPECT_TRUE(pass) << describe(pass);
  EXPECT_EQ(active_session(), next) << "the answer about the old session changed nothing";
}

TEST_F(SessionTest, PoisonedLockFailsEveryJobAndReadsAsActive) {
  EXPECT_FALSE(is_desktop_sync_active(state));
  {
    auto g = state.inner->lock();
    std::thread busy([&] { EXPECT_TRUE(is_desktop_sync_active(state)) << "a busy lock reads as active"; });
    busy.join();
    g->poison();
  }
  const std::string invalid = "The Quorvane file service returned invalid data";
  EXPECT_EQ(describe(begin_pairing(state, origin(), user, tenant, services())), invalid);
  EXPECT_EQ(describe(finish_pairing(state, "c", "x", services())), invalid);
  EXPECT_EQ(describe(sign_out_job(state, services())), invalid);
  EXPECT_EQ(describe(verify_desktop_session(state, services())), invalid);
  EXPECT_EQ(describe(sync_root_for_origin(origin(), state)), invalid);
  EXPECT_TRUE(is_desktop_sync_active(state));
}

TEST_F(SessionTest, SyncRootForOriginAndOpening) {
  EXPECT_EQ(describe(sync_root_for_origin(origin(), state)), "Quorvane file session expired");
  const Session s = live_session();
  {
    auto g = state.inner->lock();
    ASSERT_TRUE(activate_session(**g, s, services()));
  }
  auto root = sync_root_for_origin(origin() + "/", state);
  ASSERT_TRUE(root) << describe(root);
  EXPECT_EQ(root->path, root_of(s));
  EXPECT_EQ(describe(sync_root_for_origin("https://elsewhere.example", state)), "Quorvane file session expired");
  EXPECT_EQ(describe(document_path_for_origin("https://elsewhere.example", common::Uuid::random_v4(), state)),
            "Quorvane file session expired");

  ASSERT_TRUE(open_synced_path(*root));
  EXPECT_EQ(e.opener.opened(), std::vector<std::string>{root->path.string()});
}

// ---- ticks ---------------------------------------------------------------------------------

TEST(TickGrid, CatchesUpOnceThenReturnsToTheGrid) {
  const auto t0 = SteadyClock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds started;  // when the pass starts, after t0
    std::chrono::milliseconds next_due;
  };
  TickGrid grid(t0, 20s);
  const std::vector<Step> steps = {
      {0ms, 20s},          // the first pass at once
      {20s, 40s},          // on time
      {40s + 45s, 100s},   // the pass before outlasted two ticks: one catch-up, then the grid
      {100s, 120s},
      {120s + 20s, 160s},  // a start exactly on a later tick counts that tick as taken
  };
  for (const auto& s : steps) {
    EXPECT_LE(grid.due(), t0 + s.started);
    grid.take(t0 + s.started);
    EXPECT_EQ(grid.due() - t0, std::chrono::duration_cast<SteadyClock::duration>(s.next_due));
  }
}

// A clock and pools of the test's own: timers fire when the test moves the clock.
struct ManualHost {
  SteadyClock::time_point now = SteadyClock::time_point{} + 1h;
  std::multimap<SteadyClock::time_point, std::function<void()>> timers;
  std::deque<std::function<void()>> jobs;

  TaskLoopHost host() {
    return TaskLoopHost{
        .now = [this] { return now; },
        .after = [this](SteadyClock::duration d, std::function<void()> f) { timers.emplace(now + d, std::move(f)); },
        .blocking = [this](std::function<void()> job) { jobs.push_back(std::move(job)); },
    };
  }
  // Runs what is due, jobs included, until nothing is.
  void settle() {
    for (;;) {
      if (!jobs.empty()) {
        auto j = std::move(jobs.front());
        jobs.pop_front();
        j();
        continue;
      }
      auto it = timers.begin();
      if (it == timers.end() || it->first > now) return;
      auto f = std::move(it->second);
      timers.erase(it);
      f();
    }
  }
  void advance_to(SteadyClock::time_point t) {
    now = t;
    settle();
  }
};

TEST(SessionTaskLoop, PassesFollowTheTicksAndNoOutcomeEndsTheLoop) {
  ManualHost h;
  const auto t0 = h.now;
  std::vector<SteadyClock::duration> starts;
  int call = 0;
  desktop_sync_task_loop(h.host(), 20s, [&]() -> std::expected<void, DesktopSyncError> {
    starts.push_back(h.now - t0);
    ++call;
    if (call == 2) h.now += 45s;  // the second pass takes 45 s
    if (call == 3) throw std::runtime_error("a pass that ends abnormally");
    if (call == 4) return std::unexpected(DesktopSyncError::unreachable());
    return {};
  });
  h.settle();
  EXPECT_EQ(starts, std::vector<SteadyClock::duration>{0s}) << "the first pass runs at once";
  h.advance_to(t0 + 19s);
  EXPECT_EQ(starts.size(), 1u);
  h.advance_to(t0 + 20s);  // second pass: 20 s .. 65 s; the catch-up pass follows at once
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2], 65s);
  h.advance_to(t0 + 79s);
  EXPECT_EQ(starts.size(), 3u) << "no burst for the missed tick";
  h.advance_to(t0 + 80s);
  h.advance_to(t0 + 100s);
  EXPECT_EQ(starts, (std::vector<SteadyClock::duration>{0s, 20s, 65s, 80s, 100s}));
}

}  // namespace

}  // namespace desktop_sync_session_test
