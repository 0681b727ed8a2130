/*
 * Drives an in-process shell::App over a fake backend to check what a close request does to the
 * main window and how command calls are answered. The close tests change the desktop sync state
 * that they share with the app, ask for a close and then look the window up again. The dispatch
 * tests pass calls to handle_call together with a reply made by FakeBackend::reply_to, which
 * records the answer under the call's id in a Record that the test then reads. An app has to be
 * built and started before it takes calls, which Harness does for all tests but the last.
 */
#include "app/dispatch.hpp"
#include "app/hooks.hpp"
#include "desktop_sync/mod.hpp"
#include "shell/loop/app.hpp"
#include "shell/services/startup.hpp"
#include "shell/services/app.hpp"
#include "shell/services/dialog.hpp"
#include "shell/services/event.hpp"
#include "shell/services/fs/fs.hpp"
#include "shell/services/image.hpp"
#include "shell/services/menu.hpp"
#include "shell/services/opener.hpp"
#include "shell/services/os.hpp"
#include "shell/services/path.hpp"
#include "shell/services/store.hpp"
#include "shell/services/tray.hpp"
#include "shell/services/upload.hpp"
#include "shell/services/window.hpp"
#include "support/fake_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace app_test {

using namespace quorvane;

using common::Json;
using testsupport::FakeBackend;

namespace {
// The one window keeps its default config, and the tests look it up under the label "main".
shell::AppContext test_context() {
  shell::AppContext ctx;
  ctx.identifier = "tech.tessary.quorvane.test";
  ctx.windows.push_back(shell::WindowConfig{});
  ctx.frontend_url = "https://app.example/";
  return ctx;
}

// The test keeps its own pointer to the managed DesktopSync, so it can put a session in it or hold
// its lock while the app runs. Members are destroyed in reverse order, so app goes before ds and
// rec.
struct Harness {
  FakeBackend::Record rec;
  std::shared_ptr<quorvane::desktop_sync::DesktopSync> ds = std::make_shared<quorvane::desktop_sync::DesktopSync>();
  std::unique_ptr<shell::App> app;
  explicit Harness(std::shared_ptr<const quorvane::CommandTable> table = nullptr) {
    shell::AppBuilder b;
    b.manage(ds);
    b.backend(std::make_unique<FakeBackend>(rec));
    b.on_window_event(quorvane::on_window_event);
    // Without a table no invoke handler is installed, which is enough for closing windows and for
    // keys that name a plugin. The lambda holds its own shared pointer, so the table lives as long
    // as the handler.
    if (table)
      b.invoke_handler([table](shell::CommandCall&& c) { return quorvane::invoke_handler(table, std::move(c)); });
    auto built = b.build(test_context());
    EXPECT_TRUE(built.has_value());
    app = std::move(*built);
    app->start();
  }
};
}  // namespace

TEST(CloseRule, ClosesWithoutSessionAndHidesOtherwise) {
  {
    Harness h;
    h.app->request_close("main");
    EXPECT_EQ(h.app->get_window("main"), nullptr) << "no session: the window closes";
  }
  {
    Harness h;
    (*h.ds->inner->lock())->active.emplace(quorvane::desktop_sync::Session{},
                                           quorvane::desktop_sync::SyncRootConnection({}, nullptr));
    // The guard that put the session in was a temporary and is gone by now, so this close finds
    // the lock free and a session inside, unlike the busy case below.
    h.app->request_close("main");
    auto* w = h.app->get_window("main");
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->visible()) << "session held: hidden instead";
  }
  {
    Harness h;
    // held tells the test that the thread has the lock, and release lets the thread drop it.
    // Without the first wait the close could come before the lock is taken.
    std::promise<void> held, release;
    std::thread holder([&] {
      auto g = h.ds->inner->lock();
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    // The lock is released only after this returns, so a close that waited for it would hang the
    // test here. It has to decide without the lock.
    h.app->request_close("main");
    release.set_value();
    holder.join();
    auto* w = h.app->get_window("main");
    ASSERT_NE(w, nullptr) << "lock busy: treated as active";
    EXPECT_FALSE(w->visible());
  }
  {
    Harness h;
    // The exception leaves the block while the guard is alive, and that is what poisons the lock.
    // It is caught here so that the test can go on.
    try {
      auto g = h.ds->inner->lock();
      throw std::runtime_error("job failed inside");
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(h.ds->inner->is_poisoned());
    h.app->request_close("main");
    EXPECT_NE(h.app->get_window("main"), nullptr) << "poisoned: treated as active";
  }
}

// Ids 1 to 5 each take another path: a body that throws, one that replies by itself, one that
// returns an error, a listed name without a body, and an unknown name.
TEST(Dispatch, EveryCallIsAnsweredExactlyOnce) {
  auto table = std::make_shared<quorvane::CommandTable>();
  table->serve("email_sync", [](shell::CommandCall&) -> std::expected<Json, std::string> {
    throw std::runtime_error("boom");
  });
  table->serve("email_list_accounts", [](shell::CommandCall& c) -> std::expected<Json, std::string> {
    c.reply.ok(Json("early"));  // a body that answered itself: its result must not be sent again
    return Json("late");
  });
  table->serve("set_file_readonly", [](shell::CommandCall&) -> std::expected<Json, std::string> {
    return std::unexpected(std::string("refused"));
  });
  Harness h(table);
  // Counts the calls whose reply channel was let go: such a call can answer no more.
  struct Released {
    // Shared and atomic, because a reply may be let go on another thread.
    std::shared_ptr<std::atomic<int>> count;
    ~Released() { ++*count; }
  };
  auto released = std::make_shared<std::atomic<int>>(0);
  auto call = [&](const std::string& key, int id) {
    shell::CallBody body{false, std::make_shared<const Json>(Json::object()), {}};
    // make_shared builds Released in place, so no temporary copy is destroyed and each call adds
    // exactly one to the count.
    h.app->handle_call({"main", "main", "https://app.example/"}, key, std::move(body),
                       FakeBackend::reply_to(h.rec, id, std::make_shared<Released>(released)));
  };
  call("email_sync", 1);
  call("email_list_accounts", 2);
  call("set_file_readonly", 3);
  call("email_sync_due", 4);     // a name of the table without a body
  call("email_connect_imap", 5);  // not one of the 42
  ASSERT_TRUE(h.rec.wait_replies(5));
  // Five replies alone could include a duplicate. Once all five channels are gone the list is
  // final, so it is read below without taking rec.mu.
  ASSERT_TRUE(testsupport::eventually([&] { return released->load() == 5; })) << "a call kept its reply channel";
  std::map<int, Json> by_id;
  // Replies are matched by id, since their order of arrival is not fixed.
  for (auto& r : *h.rec.replies) {
    EXPECT_FALSE(by_id.count(r["id"].get<int>())) << "answered twice: " << r.dump();
    by_id[r["id"].get<int>()] = r;
  }
  EXPECT_EQ(by_id[1]["value"], "command failed unexpectedly: boom");
  EXPECT_EQ(by_id[2]["value"], "early");
  EXPECT_EQ(by_id[3]["value"], "refused");
  EXPECT_EQ(by_id[3]["ok"], false);
  // A listed name without a body gets the same text as a name that is not in the table.
  EXPECT_EQ(by_id[4]["value"], "Command email_sync_due not found");
  EXPECT_EQ(by_id[5]["value"], "Command email_connect_imap not found");
}

TEST(Dispatch, ServiceRoutingTexts) {
  Harness h;
  // The key has the form plugin:<service>|<command>. With an unknown service the answer names the
  // service and leaves the command "x" out.
  h.app->handle_call({"main", "main", ""}, "plugin:nosuch|x", shell::CallBody{}, FakeBackend::reply_to(h.rec, 1));
  ASSERT_TRUE(h.rec.wait_replies(1));
  EXPECT_EQ((*h.rec.replies)[0]["value"], "plugin nosuch not found");
}

// A command a service does not serve is answered "Command <name> not found" at once, on the
// loop thread, whatever lane the service's commands run in: an unknown name, a name a
// permission declares but nothing serves, and a grant name that is no command. The access
// check is off, so every call reaches its service.
TEST(Dispatch, AServiceRefusesACommandItDoesNotServe) {
  FakeBackend::Record rec;
  shell::AppBuilder b;
  b.backend(std::make_unique<FakeBackend>(rec));
  // Each service named in the cases below has to be registered here, or its call would get the
  // "plugin ... not found" answer instead.
  b.service(std::make_unique<shell::AppInfoService>())
      .service(std::make_unique<shell::ResourcesService>())
      .service(std::make_unique<shell::PathService>())
      .service(std::make_unique<shell::EventService>())
      .service(std::make_unique<shell::WindowService>())
      .service(std::make_unique<shell::WebviewService>())
      .service(std::make_unique<shell::ImageService>())
      .service(std::make_unique<shell::MenuService>())
      .service(std::make_unique<shell::TrayService>())
      .service(std::make_unique<shell::ProcessService>())
      .service(std::make_unique<shell::DeepLinkService>())
      .service(std::make_unique<shell::OpenerService>())
      .service(std::make_unique<shell::DialogService>())
      .service(std::make_unique<shell::OsService>())
      .service(std::make_unique<shell::FsService>())
      .service(std::make_unique<shell::UploadService>())
      .service(std::make_unique<shell::StoreService>());
  auto built = b.build(test_context());
  ASSERT_TRUE(built.has_value()) << built.error();
  shell::App& app = **built;
  app.start();
  const std::pair<std::string, std::string> cases[] = {
      {"app", "app_hide"},     {"resources", "open"},  {"path", "nosuch"},      {"event", "once"},
      {"window", "set_title"}, {"webview", "print"},   {"image", "from_file"},  {"menu", "nosuch"},
      {"tray", "nosuch"},      {"process", "nosuch"},  {"deep-link", "register"}, {"opener", "open"},
      {"dialog", "nosuch"},    {"os", "nosuch"},       {"fs", "stat"},          {"fs", "scope-app-index"},
      {"upload", "nosuch"},    {"store", "nosuch"},    {"os", ""},
  };
  int id = 0;
  for (const auto& [service, command] : cases) {
    // The last case, "os" with an empty command, gives the key "plugin:os|" and the answer
    // "Command  not found" with two spaces.
    const std::string key = "plugin:" + service + "|" + command;
    std::size_t before = 0;
    {
      // This guard ends with its block, before handle_call: the reply is expected during that
      // call, and a lock still held here could block it.
      std::lock_guard l(*rec.mu);
      before = rec.replies->size();
    }
    shell::CallBody body{false, std::make_shared<const Json>(Json::object()), {}};
    app.handle_call({"main", "main", ""}, key, std::move(body),
                    FakeBackend::reply_to(rec, ++id));
    std::lock_guard l(*rec.mu);
    // There is no wait before this check, so a refusal handed to a worker could come too late.
    // With 4 replies before the call there must be 5 now.
    ASSERT_EQ(rec.replies->size(), before + 1) << key << ": answered within the call";
    EXPECT_EQ(rec.replies->back(), (Json{{"id", id}, {"ok", false}, {"value", "Command " + command + " not found"}}))
        << key;
  }
}

}  // namespace app_test
