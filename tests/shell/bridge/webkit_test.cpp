// The real window end to end: the test build of the program under an X server of its own
// (Xvfb), window `main` on the stand-in front end served by the test, the page's calls,
// refusals and events read back from what the page posts to the test's server.
#include "desktop_sync/client/records.hpp"
#include "desktop_sync/provider/callbacks.hpp"
#include "desktop_sync/provider/listing/catalogue.hpp"
#include "desktop_sync/provider/connection.hpp"
#include "desktop_sync/provider/desktop_entries.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/writing/journal.hpp"
#include "desktop_sync/provider/locations.hpp"
#include "desktop_sync/provider/open_item.hpp"
#include "desktop_sync/provider/listing/placeholders.hpp"
#include "desktop_sync/provider/listing/reconcile.hpp"
#include "desktop_sync/provider/registration.hpp"
#include "desktop_sync/provider/root.hpp"
#include "desktop_sync/provider/rules.hpp"
#include "desktop_sync/provider/stored_session.hpp"
#include "desktop_sync/provider/writing/writer.hpp"
#include "platform/test_credentials.hpp"
#include "support/bridge_process.hpp"
#include "support/fake_file_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/web_proxy.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

// Xlib's macros (None, Status, Bool...) would clash with the headers above: last.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include "test_paths.hpp"

namespace webkit_test {

using namespace quorvane;

namespace {
using common::Json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

// A program the test starts and ends (SIGTERM) when it is done with it. With `announce`,
// the program is handed a pipe (its arguments name it by "@FD@") on which it writes one
// line, read back as line().
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env, bool announce) {
    int fds[2] = {-1, -1};
    if (announce && ::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      if (announce) ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> args;
      for (auto& a : argv) {
        if (auto at = a.find("@FD@"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
        args.push_back(a.data());
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (!announce) return;
    ::close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      line_ += c;
    }
    ::close(fds[0]);
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  const std::string& line() const { return line_; }

 private:
  pid_t pid_ = -1;
  std::string line_;
};

// An X server of this test alone: Xvfb picks a free display number and tells it through a pipe.
class XServer {
 public:
  explicit XServer(const std::string& xvfb)
      : child_({xvfb, "-displayfd", "@FD@", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"}, {},
               true) {
    if (!child_.line().empty()) display_ = ":" + child_.line();
  }
  const std::string& display() const { return display_; }

 private:
  Child child_;
  std::string display_;
};

// The few Xlib calls the test makes, taken from the libX11 that GDK has loaded.
struct Xlib {
  int (*query_tree)(Display*, ::Window, ::Window*, ::Window*, ::Window**, unsigned*);
  int (*fetch_name)(Display*, ::Window, char**);
  int (*free)(void*);
  Atom (*intern_atom)(Display*, const char*, Bool);
  Status (*send_event)(Display*, ::Window, Bool, long, XEvent*);
  int (*flush)(Display*);
  Status (*get_attributes)(Display*, ::Window, XWindowAttributes*);
  Bool (*translate)(Display*, ::Window, ::Window, int, int, int*, int*, ::Window*);
  ::Window (*selection_owner)(Display*, Atom);
  bool ok = false;
  Xlib() {
    query_tree = reinterpret_cast<decltype(query_tree)>(dlsym(RTLD_DEFAULT, "XQueryTree"));
    fetch_name = reinterpret_cast<decltype(fetch_name)>(dlsym(RTLD_DEFAULT, "XFetchName"));
    free = reinterpret_cast<decltype(free)>(dlsym(RTLD_DEFAULT, "XFree"));
    intern_atom = reinterpret_cast<decltype(intern_atom)>(dlsym(RTLD_DEFAULT, "XInternAtom"));
    send_event = reinterpret_cast<decltype(send_event)>(dlsym(RTLD_DEFAULT, "XSendEvent"));
    flush = reinterpret_cast<decltype(flush)>(dlsym(RTLD_DEFAULT, "XFlush"));
    get_attributes = reinterpret_cast<decltype(get_attributes)>(dlsym(RTLD_DEFAULT, "XGetWindowAttributes"));
    translate = reinterpret_cast<decltype(translate)>(dlsym(RTLD_DEFAULT, "XTranslateCoordinates"));
    selection_owner = reinterpret_cast<decltype(selection_owner)>(dlsym(RTLD_DEFAULT, "XGetSelectionOwner"));
    ok = query_tree && fetch_name && free && intern_atom && send_event && flush && get_attributes && translate &&
         selection_owner;
  }
};

// Whether the top-left 400 x 200 pixels (where the page writes its heading) hold more than one colour.
bool painted(GdkPixbuf* shot) {
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  const int w = std::min(400, gdk_pixbuf_get_width(shot)), h = std::min(200, gdk_pixbuf_get_height(shot));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        if (px[y * stride + x * channels + c] != px[c]) return true;
  return false;
}

// The test's own view of the screen: finds the program's window, reads its state, sends
// the window manager's close request and takes screenshots.
class Screen {
 public:
  explicit Screen(const std::string& display) {
    gdk_set_allowed_backends("x11");
    display_ = gdk_display_open(display.c_str());
    if (display_) xdisplay_ = gdk_x11_display_get_xdisplay(display_);
  }
  ~Screen() {
    if (display_) gdk_display_close(display_);
  }
  bool ok() const { return xdisplay_ && x_.ok; }

  // Windows come and go while the test looks: an error about one that is gone is no fault.
  struct Trap {
    GdkDisplay* d;
    explicit Trap(GdkDisplay* display) : d(display) { gdk_x11_display_error_trap_push(d); }
    ~Trap() { gdk_x11_display_error_trap_pop_ignored(d); }
  };

  // The top-level window titled `title`, or 0; under a window manager, inside its frame.
  ::Window find(const std::string& title, ::Window under = 0, int depth = 0) {
    Trap trap(display_);
    ::Window root = DefaultRootWindow(xdisplay_), parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    if (!x_.query_tree(xdisplay_, under ? under : root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (x_.fetch_name(xdisplay_, children[i], &name) && name) {
        if (title == name) found = children[i];
        x_.free(name);
      }
    }
    for (unsigned i = 0; i < count && !found && depth < 2; ++i) found = find(title, children[i], depth + 1);
    if (children) x_.free(children);
    return found;
  }
  // Where the window's top-left corner is on the screen.
  std::optional<std::pair<int, int>> root_position(::Window w) {
    Trap trap(display_);
    int x = 0, y = 0;
    ::Window child = 0;
    if (!x_.translate(xdisplay_, w, DefaultRootWindow(xdisplay_), 0, 0, &x, &y, &child)) return std::nullopt;
    return std::pair{x, y};
  }
  // Whether a window manager runs on the screen.
  bool managed() { return x_.selection_owner(xdisplay_, x_.intern_atom(xdisplay_, "WM_S0", False)) != 0; }
  // The mapped pop-up windows (menus) on the screen: override-redirect children of the root.
  std::vector<XWindowAttributes> popups() {
    Trap trap(display_);
    ::Window root = DefaultRootWindow(xdisplay_), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<XWindowAttributes> out;
    if (!x_.query_tree(xdisplay_, root, &root, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
      auto a = attributes(children[i]);
      if (a && a->override_redirect && a->map_state == IsViewable && a->width > 20 && a->height > 20) out.push_back(*a);
    }
    if (children) x_.free(children);
    return out;
  }
  Display* xdisplay() const { return xdisplay_; }
  void flush() { x_.flush(xdisplay_); }
  ::Window wait_find(const std::string& title, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::Window w = find(title)) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  std::optional<XWindowAttributes> attributes(::Window w) {
    Trap trap(display_);
    XWindowAttributes a{};
    if (!x_.get_attributes(xdisplay_, w, &a)) return std::nullopt;
    return a;
  }
  bool wait_map_state(::Window w, int state, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto a = attributes(w);
      if (a && a->map_state == state) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // What a window manager sends when the user clicks the window's close button.
  void request_close(::Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = x_.intern_atom(xdisplay_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(x_.intern_atom(xdisplay_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    x_.send_event(xdisplay_, w, False, NoEventMask, &ev);
    x_.flush(xdisplay_);
  }
  // Saves the screen once the window shows more than its blank background: the web
  // content is composited a moment after the page has run.
  bool save_png_once_painted(const fs::path& file, std::chrono::milliseconds timeout) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
    auto deadline = std::chrono::steady_clock::now() + timeout;
    GdkPixbuf* shot = nullptr;
    for (;;) {
      if (shot) g_object_unref(shot);
      shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
      if (!shot || painted(shot) || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(200ms);
    }
    if (!shot) return false;
    fs::create_directories(file.parent_path());
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr);
    if (error) g_error_free(error);
    g_object_unref(shot);
    return saved;
  }

 private:
  GdkDisplay* display_ = nullptr;
  Display* xdisplay_ = nullptr;
  Xlib x_;
};

// Serves the stand-in front end and collects what the page reports (POST /report).
class FrontEnd {
 public:
  // port 0: any free port (an origin outside the grants).
  explicit FrontEnd(int port) {
    server_.set_mount_point("/", QUORVANE_FIXTURES_DIR "/frontend");
    // Every request that reached the server, whatever its answer.
    server_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard l(mu_);
      requests_.push_back(req.method + " " + req.path);
    });
    // The page's own address may answer an error (a front end down behind its gateway) or
    // redirect elsewhere, until the test says otherwise.
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/") return httplib::Server::HandlerResponse::Unhandled;
      std::lock_guard l(mu_);
      if (page_status_ != 0) {
        res.status = page_status_;
        res.set_content("<h1>Bad Gateway</h1>", "text/html");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!page_redirect_.empty()) {
        res.set_redirect(page_redirect_);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      Json entry = Json::parse(req.body, nullptr, false);
      {
        std::lock_guard l(mu_);
        reports_.push_back(entry);
      }
      cv_.notify_all();
      res.status = 204;
    });
    // A redirect to the address `to`.
    server_.Get("/redirect", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("to"));
    });
    // The page waits here until the test has looked at the screen (release(step)).
    server_.Get("/proceed", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string step = req.get_param_value("step");
      std::unique_lock l(mu_);
      const bool go = cv_.wait_for(l, 60s, [&] { return released_.contains(step); });
      res.status = go ? 204 : 504;
    });
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      // One server on the port at a time (no SO_REUSEPORT, which would share it out between
      // tests): another window test, or a run in a second build folder, may hold it a while.
      server_.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      });
      auto deadline = std::chrono::steady_clock::now() + 60s;
      for (;;) {
        if (server_.bind_to_port("127.0.0.1", port)) {
          port_ = port;
          break;
        }
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(200ms);
      }
    }
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FrontEnd() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // The first report of this step (and satisfying pred), waiting up to timeout.
  std::optional<Json> wait(const std::string& step, std::chrono::milliseconds timeout,
                           const std::function<bool(const Json&)>& pred = nullptr) {
    std::unique_lock l(mu_);
    std::optional<Json> found;
    cv_.wait_for(l, timeout, [&] {
      for (const auto& r : reports_)
        if (r.is_object() && r.value("step", "") == step && (!pred || pred(r))) {
          found = r;
          return true;
        }
      return false;
    });
    return found;
  }
  void release(const std::string& step) {
    {
      std::lock_guard l(mu_);
      released_.insert(step);
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard l(mu_);
    reports_.clear();
  }
  // The page's address answers this status (0: the page again).
  void answer_page_with(int status) {
    std::lock_guard l(mu_);
    page_status_ = status;
  }
  // The page's address redirects there ("": it serves the page again).
  void redirect_page_to(std::string to) {
    std::lock_guard l(mu_);
    page_redirect_ = std::move(to);
  }
  // "METHOD /path" of every request so far.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::string all() {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& r : reports_) out += r.dump() + "\n";
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> reports_;
  std::set<std::string> released_;
  std::vector<std::string> requests_;
  int page_status_ = 0;
  std::string page_redirect_;
};

TEST(WebKitChoice, AskedForAWindowWithoutADisplayStopsAtStart) {
  testsupport::TempDir dir;
  testsupport::BridgeProcess::Options o;
  o.env = testsupport::isolated_env(dir.path());
  o.env["QUORVANE_BRIDGE"] = "webkit";  // and no DISPLAY nor WAYLAND_DISPLAY
  auto r = testsupport::run_to_end(o);
  EXPECT_EQ(r.code, 101);
  EXPECT_NE(r.err.find("failed to open the window: cannot open the display"), std::string::npos) << r.err;
}

fs::path artefact_dir() { return fs::path(QUORVANE_TEST_BINARY).parent_path().parent_path() / "artefacts"; }

class WebKitWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = find_program("Xvfb");
    if (!xvfb || !find_program("xvfb-run")) GTEST_SKIP() << "Xvfb (xvfb-run) is not installed";
    x_ = std::make_unique<XServer>(*xvfb);
    ASSERT_FALSE(x_->display().empty()) << "Xvfb did not start";
    screen_ = std::make_unique<Screen>(x_->display());
    ASSERT_TRUE(screen_->ok()) << "cannot connect to " << x_->display();
  }

  std::map<std::string, std::string> env(const std::string& page) {
    auto e = testsupport::isolated_env(dir_.path());
    e["QUORVANE_BRIDGE"] = "webkit";
    e["DISPLAY"] = x_->display();
    e["QUORVANE_TEST_FRONTEND_URL"] = page;
    // The system's default handler is a stand-in that notes what it was asked to open.
    const fs::path bin = dir_ / "bin";
    if (!fs::exists(bin / "xdg-open")) {
      testsupport::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened_file().string() + "'\n");
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    e["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
    return e;
  }

  fs::path opened_file() const { return dir_ / "opened.txt"; }
  // What the stand-in handler was asked to open, once it holds `count` lines.
  std::vector<std::string> opened(std::size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> lines;
    for (;;) {
      lines.clear();
      if (fs::exists(opened_file())) {
        std::istringstream in(testsupport::read_text(opened_file()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(100ms);
    }
  }

  testsupport::BridgeProcess::Options options(const std::string& page, std::vector<std::string> args = {}) {
    testsupport::BridgeProcess::Options o;
    o.args = std::move(args);
    o.env = env(page);
    return o;
  }

  // A second launch of the program with these arguments; it hands over and ends.
  int second_launch(const std::string& page, std::vector<std::string> args) {
    return testsupport::run_to_end(options(page, std::move(args)), 60s).code;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<Screen> screen_;
};

TEST_F(WebKitWindow, MainWindowServesThePageOfTheDevelopmentOrigin) {
  FrontEnd front(3001);
  ASSERT_EQ(front.port(), 3001) << "port 3001 stayed busy";
  const std::string page = front.origin() + "?clicks=1";
  auto o = options(page);
  o.env["QUORVANE_TEST_DEVELOPMENT_ORIGIN"] = "1";  // as a development build
  testsupport::BridgeProcess program(o);

  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u) << program.stderr_text();
  auto attrs = screen_->attributes(w);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->width, 1440);
  EXPECT_EQ(attrs->height, 900);
  EXPECT_TRUE(screen_->wait_map_state(w, IsViewable, 60s));

  auto ready = front.wait("ready", 60s);
  ASSERT_TRUE(ready) << front.all() << program.stderr_text();
  EXPECT_EQ((*ready)["value"]["href"], page);

  // An admitted command answers with its JSON result.
  auto enabled = front.wait("desktop_sync_enabled", 60s);
  ASSERT_TRUE(enabled) << front.all();
  EXPECT_EQ(*enabled, (Json{{"step", "desktop_sync_enabled"}, {"ok", true}, {"value", true}}));
  // A command granted to nobody is refused before it reaches the dispatcher.
  auto refused = front.wait("email_connect_graph", 60s);
  ASSERT_TRUE(refused) << front.all();
  EXPECT_EQ((*refused)["error"], "Command email_connect_graph not allowed by ACL");

  // The link rule: only a new-window link of an allowed scheme, with no Alt, is taken over.
  auto clicks = front.wait("click", 60s);
  ASSERT_TRUE(clicks) << front.all();
  EXPECT_EQ((*clicks)["value"], (Json{{"blankHttps", true},
                                      {"blankHttpsAlt", false},
                                      {"blankFtp", false},
                                      {"sameWindow", false},
                                      {"sameWindowCtrl", true}}));
  // The links taken over went through the opener's access check to the system's handler.
  // (Each handler starts on its own, so the order of the lines is not theirs.)
  auto handed = opened(2, 60s);
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{page + "#stay", "https://example.invalid/case-law"}));

  // A second launch with a link: the running window receives it as an event.
  EXPECT_EQ(second_launch(page, {"quorvane://case/42", "QUORVANE://case/42", "--x"}), 0);
  auto event = front.wait("event", 30s);
  ASSERT_TRUE(event) << front.all() << program.stderr_text();
  EXPECT_EQ((*event)["event"], "deep-link://new-url");
  EXPECT_EQ((*event)["payload"], Json::array({"quorvane://case/42"}));

  EXPECT_TRUE(screen_->save_png_once_painted(artefact_dir() / "webkit-main-window.png", 60s));

  // The user closes the window; with no desktop-sync session the program ends.
  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

// In a fresh home, every folder and file that the program and its web view create (local
// storage, IndexedDB, the HTTP cache, the application folders) is the user's alone.
TEST_F(WebKitWindow, WhatTheProgramAndItsWebViewKeepIsTheUsersAlone) {
  FrontEnd front(0);
  ASSERT_GT(front.port(), 0);
  const fs::path home = dir_.path() / "home";
  ASSERT_FALSE(fs::exists(home / ".local/share/tech.tessary.quorvane"));
  testsupport::BridgeProcess program(options(front.origin() + "?calls=&storage=1"));
  auto stored = front.wait("stored", 60s);
  ASSERT_TRUE(stored) << front.all() << program.stderr_text();
  ASSERT_EQ((*stored)["ok"], true) << *stored;
  // Written by the web view's own processes, a moment after the page's calls returned.
  auto holds = [&](const std::string& part) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file() && it->path().string().find(part) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(testsupport::eventually([&] { return holds("localstorage") && holds("indexeddb"); }))
      << "the web view wrote its stores under the home";
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u);
  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();

  std::vector<std::string> open_to_others;
  std::size_t files = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const unsigned mode = st.st_mode & 07777;
    const unsigned wanted = S_ISDIR(st.st_mode) ? 0700 : 0600;
    if (!S_ISDIR(st.st_mode)) ++files;
    if (mode != wanted) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", mode);
      open_to_others.push_back(fs::relative(it->path(), home).string() + " " + octal);
    }
  }
  EXPECT_GT(files, 2u);
  EXPECT_TRUE(open_to_others.empty()) << ::testing::PrintToString(open_to_others);
}

// A query value with everything but letters and digits percent-encoded.
std::string query_value(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The window's page stays within the front end's origin: a link that would take it
// elsewhere (another port on loopback, the development origin of the released program,
// however written) opens with the system's handler instead, and neither a redirect nor a
// script takes the window to another origin. No page of another origin ever runs in the
// window, so none reaches the bridge.
TEST_F(WebKitWindow, NavigatingElsewhereNeverShowsAPageOfAnotherOrigin) {
  FrontEnd front(0), other(0), dev(3001);
  ASSERT_GT(front.port(), 0);
  ASSERT_GT(other.port(), 0);
  ASSERT_EQ(dev.port(), 3001) << "port 3001 stayed busy";
  const std::string calls = "?calls=plugin:app|version,email_list_accounts";
  struct Case {
    const char* what;
    std::string then;      // what the page does then: "go" (its script sends the window there) or "post"
    std::string refused;   // the page the window then refuses
    bool handed;           // whether that address opens with the system's handler
  };
  const Case cases[] = {
      {"a redirect to another port", "&go=" + query_value(front.origin() + "redirect?to=" + query_value(other.origin() + calls)),
       other.origin() + calls, false},
      {"a script to the development origin", "&go=" + query_value("http://0x7f.1:3001/" + calls),
       "http://127.0.0.1:3001/" + calls, true},
      {"a form sent to another port", "&post=" + query_value(other.origin() + "form"), other.origin() + "form", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page = front.origin() + "?calls=&away=" + query_value(other.origin() + calls) +
                             "&away=" + query_value("http://127.1:3001/" + calls) + c.then;
    ::unlink(opened_file().c_str());
    auto o = options(page);
    o.env["QUORVANE_LOG"] = "warn";
    testsupport::BridgeProcess program(o);
    ASSERT_TRUE(front.wait("ready", 60s, [&](const Json& r) { return r["value"]["href"] == page; }))
        << front.all() << program.stderr_text();
    ASSERT_TRUE(testsupport::eventually([&] {
      return program.stderr_text().find("refuses a page of another origin: " + c.refused) != std::string::npos;
    }, 60s)) << program.stderr_text();
    // The links went to the system's handler, as the web view writes them; so did the script's
    // address, where it was not a redirect.
    std::vector<std::string> expected = {other.origin() + calls, "http://127.0.0.1:3001/" + calls};
    if (c.handed) expected.push_back(c.refused);
    std::sort(expected.begin(), expected.end());
    auto handed = opened(expected.size(), 60s);
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, expected) << program.stderr_text();
    // The page is still there: a second launch's link reaches it.
    EXPECT_EQ(second_launch(page, {"quorvane://case/7"}), 0);
    ASSERT_TRUE(front.wait("event", 60s)) << front.all() << program.stderr_text();
    ::Window w = screen_->wait_find("Quorvane", 60s);
    ASSERT_NE(w, 0u);
    screen_->request_close(w);
    EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
    front.clear();
  }
  // Neither the other port nor the development origin ever ran a page in the window; the
  // window refused them on the request, so nothing at all was sent there (not a redirect's
  // target, not a form's body).
  EXPECT_EQ(other.all(), "");
  EXPECT_EQ(dev.all(), "");
  EXPECT_EQ(other.requests(), std::vector<std::string>{});
  EXPECT_EQ(dev.requests(), std::vector<std::string>{});
}

// A start while the front end cannot be reached shows the program's own page, which tries
// again by itself: once the front end answers, the window shows it.
TEST_F(WebKitWindow, AnUnreachableFrontEndIsTriedAgainUntilItAnswers) {
  // A free port, closed again: nothing answers there yet.
  int port = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
  }
  ASSERT_GT(port, 0);
  const std::string page = "http://127.0.0.1:" + std::to_string(port) + "/?calls=";
  auto o = options(page);
  o.env["QUORVANE_LOG"] = "warn";
  testsupport::BridgeProcess program(o);
  ASSERT_TRUE(testsupport::eventually([&] {
    return program.stderr_text().find("the front end cannot be reached: the window shows its own page and tries " +
                                      page) != std::string::npos;
  }, 60s)) << program.stderr_text();
  FrontEnd front(port);
  ASSERT_EQ(front.port(), port);
  auto ready = front.wait("ready", 90s);
  ASSERT_TRUE(ready) << program.stderr_text();
  EXPECT_EQ((*ready)["value"]["href"], page);
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u);
  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

TEST_F(WebKitWindow, BackgroundStartKeepsTheWindowHiddenUntilTheNextLaunch) {
  FrontEnd front(0);
  ASSERT_GT(front.port(), 0);
  const std::string page = front.origin() + "?calls=";
  // No bridge named: the display alone makes the program open its window.
  auto o = options(page, {"--background"});
  o.env["QUORVANE_BRIDGE"] = "";
  o.env["QUORVANE_LOG"] = "info";  // it says when it has handled a later launch
  testsupport::BridgeProcess program(o);
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u) << program.stderr_text();
  // The page runs on behind the hidden window.
  auto ready = front.wait("ready", 60s);
  ASSERT_TRUE(ready) << front.all() << program.stderr_text();
  EXPECT_TRUE(screen_->wait_map_state(w, IsUnmapped, 60s)) << front.all();

  // A background launch changes nothing; a plain one shows the window again.
  EXPECT_EQ(second_launch(page, {"--background"}), 0);
  ASSERT_TRUE(testsupport::eventually(
      [&] { return program.stderr_text().find("A later launch was handed over (in the background") != std::string::npos; },
      60s))
      << program.stderr_text();
  screen_->flush();
  EXPECT_EQ(screen_->attributes(w)->map_state, IsUnmapped) << front.all();
  EXPECT_EQ(second_launch(page, {}), 0);
  EXPECT_TRUE(screen_->wait_map_state(w, IsViewable, 60s)) << front.all() << program.stderr_text();
  EXPECT_TRUE(front.wait("visibility", 60s, [](const Json& r) { return r["value"] == "visible"; })) << front.all();

  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}


// A window manager on the test's X server, so that the window can be maximized at all.
class WindowManager {
 public:
  WindowManager(const std::string& program, const std::string& display, const fs::path& home)
      : child_({program, "--sm-disable"},
               {{"DISPLAY", display}, {"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()}},
               false) {}

 private:
  Child child_;
};

// The pointer as the user moves and clicks it (XTest, through the library GDK's X11 uses).
struct Pointer {
  int (*motion)(Display*, int, int, int, unsigned long) = nullptr;
  int (*button)(Display*, unsigned, Bool, unsigned long) = nullptr;
  int (*key_event)(Display*, unsigned, Bool, unsigned long) = nullptr;
  KeyCode (*keycode)(Display*, KeySym) = nullptr;
  void* lib = nullptr;
  Pointer() {
    // Kept loaded: XTest hooks itself into the display's closing.
    lib = dlopen("libXtst.so.6", RTLD_NOW | RTLD_NODELETE);
    if (!lib) return;
    motion = reinterpret_cast<decltype(motion)>(dlsym(lib, "XTestFakeMotionEvent"));
    button = reinterpret_cast<decltype(button)>(dlsym(lib, "XTestFakeButtonEvent"));
    key_event = reinterpret_cast<decltype(key_event)>(dlsym(lib, "XTestFakeKeyEvent"));
    keycode = reinterpret_cast<decltype(keycode)>(dlsym(RTLD_DEFAULT, "XKeysymToKeycode"));
  }
  bool ok() const { return motion && button && key_event && keycode; }
  // The user presses a key with the pointer over the window (no window manager: the
  // keyboard follows the pointer).
  void press(Screen& screen, ::Window w, KeySym sym) {
    if (auto at = screen.root_position(w)) motion(screen.xdisplay(), -1, at->first + 200, at->second + 200, 0);
    const unsigned code = keycode(screen.xdisplay(), sym);
    key_event(screen.xdisplay(), code, True, 0);
    key_event(screen.xdisplay(), code, False, 0);
    screen.flush();
  }
  void click(Screen& screen, int x, int y) {
    motion(screen.xdisplay(), -1, x, y, 0);
    screen.flush();
    std::this_thread::sleep_for(200ms);
    button(screen.xdisplay(), 1, True, 0);
    screen.flush();
    std::this_thread::sleep_for(100ms);
    button(screen.xdisplay(), 1, False, 0);
    screen.flush();
  }
};

TEST_F(WebKitWindow, WindowServicesAgreeWithTheRealWindowAndAMenuPopsUp) {
  auto openbox = find_program("openbox");
  if (!openbox) GTEST_SKIP() << "openbox (the test's window manager) is not installed";
  WindowManager wm(*openbox, x_->display(), dir_.path());
  ASSERT_TRUE(testsupport::eventually([&] { return screen_->managed(); }, 60s, 100ms)) << "openbox did not start";

  FrontEnd front(3001);
  ASSERT_EQ(front.port(), 3001) << "port 3001 stayed busy";
  testsupport::BridgeProcess program(options(front.origin() + "?calls=&desktop=1"));
  auto facts = front.wait("facts", 90s);
  ASSERT_TRUE(facts) << front.all() << program.stderr_text();
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u);

  // What the page reads agrees with what the X server says of the same window.
  auto agrees = [&](const Json& f, const char* when) {
    auto a = screen_->attributes(w);
    auto at = screen_->root_position(w);
    ASSERT_TRUE(a && at) << when;
    EXPECT_EQ(f["title"], "Quorvane") << when;
    EXPECT_EQ(f["inner_size"], (Json{{"width", a->width}, {"height", a->height}})) << when;
    EXPECT_EQ(f["inner_position"], (Json{{"x", at->first}, {"y", at->second}})) << when;
    EXPECT_EQ(f["webview_size"], f["inner_size"]) << when;
    EXPECT_GE(f["outer_size"]["width"].get<int>(), a->width) << when;
    EXPECT_GE(f["outer_size"]["height"].get<int>(), a->height) << when;
    EXPECT_LE(f["outer_position"]["y"].get<int>(), at->second) << when;
    EXPECT_EQ(f["scale_factor"], 1.0) << when;
    EXPECT_EQ(f["is_visible"], true) << when;
    EXPECT_EQ(f["is_decorated"], true) << when;
    EXPECT_EQ(f["current_monitor"]["size"], (Json{{"width", 1920}, {"height", 1080}})) << when;
    EXPECT_EQ(f["available_monitors"].size(), 1u) << when;
  };
  const Json& before = (*facts)["value"];
  EXPECT_EQ(before["inner_size"], (Json{{"width", 1440}, {"height", 900}}));
  EXPECT_EQ(before["is_maximized"], false);
  agrees(before, "at start");
  front.release("facts");

  auto maximized = front.wait("maximized", 30s);
  ASSERT_TRUE(maximized) << front.all();
  const Json& big = (*maximized)["value"];
  EXPECT_EQ(big["is_maximized"], true);
  EXPECT_GT(big["inner_size"]["width"].get<int>(), 1440);
  agrees(big, "maximized");
  front.release("maximized");
  auto restored = front.wait("unmaximized", 30s);
  ASSERT_TRUE(restored) << front.all();
  EXPECT_EQ((*restored)["value"]["is_maximized"], false);
  EXPECT_EQ((*restored)["value"]["inner_size"], (Json{{"width", 1440}, {"height", 900}}));
  agrees((*restored)["value"], "restored");

  // The menu pops up at (100, 100) in the window, as a pop-up window of its own.
  ASSERT_TRUE(front.wait("popup-open", 30s)) << front.all();
  std::vector<XWindowAttributes> menus;
  (void)testsupport::eventually([&] { return !(menus = screen_->popups()).empty(); }, 60s, 100ms);
  ASSERT_EQ(menus.size(), 1u) << front.all() << program.stderr_text();
  const XWindowAttributes menu = menus.front();
  auto origin = screen_->root_position(w);
  ASSERT_TRUE(origin);
  EXPECT_NEAR(menu.x, origin->first + 100, 8);
  EXPECT_NEAR(menu.y, origin->second + 100, 8);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(screen_->save_png_once_painted(artefact_dir() / "webkit-menu-popup.png", 60s));

  // The user picks the first item: the call answers with its id, and the event follows.
  Pointer pointer;
  if (!pointer.ok()) GTEST_SKIP() << "libXtst is not installed: the menu is not clicked";
  pointer.click(*screen_, menu.x + menu.width / 2, menu.y + 16);
  auto popup = front.wait("popup", 60s);
  ASSERT_TRUE(popup) << front.all();
  EXPECT_EQ((*popup)["value"], "open") << front.all();
  auto event = front.wait("menu-event", 60s);
  ASSERT_TRUE(event) << front.all();
  EXPECT_EQ((*event)["value"]["id"], "open");
  EXPECT_TRUE(screen_->popups().empty());

  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

// Whether the program's log holds `text`, waiting for it.
bool logs(testsupport::BridgeProcess& program, const std::string& text, std::chrono::milliseconds timeout = 90s) {
  return testsupport::eventually([&] { return program.stderr_text().find(text) != std::string::npos; }, timeout);
}

// The user closes the window and the program ends.
void close_window(Screen& screen, testsupport::BridgeProcess& program) {
  ::Window w = screen.wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u);
  screen.request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

// A front end whose address answers an error (down behind its gateway) or redirects to
// another origin is one the window cannot show: it shows its own page, which says what
// happened, and tries again, by itself and at F5, until the front end answers.
TEST_F(WebKitWindow, AFrontEndThatAnswersAnErrorOrRedirectsElsewhereIsTriedAgain) {
  Pointer keys;
  if (!keys.ok()) GTEST_SKIP() << "libXtst is not installed: no key is pressed";
  FrontEnd other(0);
  ASSERT_GT(other.port(), 0);
  struct Case {
    const char* what;
    int status;             // the page's address answers this, or
    bool redirect;          // redirects to the other origin
    bool f5;                // the user presses F5 on the program's page
    std::string reason;     // as the log gives it
  };
  const Case cases[] = {
      {"502, then the page with no input", 502, false, false, "the server answered 502 Bad Gateway"},
      {"503, then the page at F5", 503, false, true, "the server answered 503 Service Unavailable"},
      {"a redirect to another origin", 0, true, false,
       "it redirects to another origin: " + other.origin() + "signin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrontEnd front(0);
    ASSERT_GT(front.port(), 0);
    const std::string page = front.origin() + "?calls=";
    if (c.status) front.answer_page_with(c.status);
    if (c.redirect) front.redirect_page_to(other.origin() + "signin");
    auto o = options(page);
    o.env["QUORVANE_LOG"] = "info";
    testsupport::BridgeProcess program(o);
    ASSERT_TRUE(logs(program, "the front end cannot be reached: the window shows its own page and tries " + page +
                                  " again in 5 s (" + c.reason + ")"))
        << program.stderr_text();
    if (c.f5) {
      // Pressed until the page takes it (it may still be on its way to the screen); each
      // try meets the error again and brings the program's page back.
      ::Window w = screen_->wait_find("Quorvane", 60s);
      ASSERT_NE(w, 0u);
      ASSERT_TRUE(testsupport::eventually(
          [&] {
            keys.press(*screen_, w, XK_F5);
            return program.stderr_text().find("the window tries " + page + " again (asked by the user)") !=
                   std::string::npos;
          },
          90s, 1000ms))
          << program.stderr_text();
    }
    front.answer_page_with(0);
    front.redirect_page_to("");
    auto ready = front.wait("ready", 120s);
    ASSERT_TRUE(ready) << program.stderr_text();
    EXPECT_EQ((*ready)["value"]["href"], page);
    close_window(*screen_, program);
  }
  // The other origin got nothing: the redirect was refused on its request.
  EXPECT_EQ(other.requests(), std::vector<std::string>{});
}

// A certificate the web view does not trust (a firm's TLS-inspecting proxy, a captive
// portal: here a CA of the test's own) is named as such, with its issuer, not as a network
// to check.
TEST_F(WebKitWindow, AnUntrustedCertificateIsNamedWithItsIssuer) {
  testsupport::TestCa inspecting(dir_ / "inspecting-ca");
  auto cert = inspecting.issue("front", {"localhost"}, {"127.0.0.1"});
  httplib::SSLServer server(cert.cert.c_str(), cert.key.c_str());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("<h1>x</h1>", "text/html"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string page = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto o = options(page);
  o.env["QUORVANE_LOG"] = "warn";
  testsupport::BridgeProcess program(o);
  EXPECT_TRUE(logs(program, "the front end cannot be reached: the window shows its own page and tries " + page +
                                " again in 5 s (its certificate is not trusted (issued by CN=Quorvane Test CA))"))
      << program.stderr_text();
  close_window(*screen_, program);
  server.stop();
  serving.join();
}

// A page that asks for a new window (window.open, by script) gets the system's browser,
// for another origin's address and for the front end's own alike, and stays where it is.
TEST_F(WebKitWindow, ANewWindowOpensWithTheSystemsHandler) {
  FrontEnd front(0);
  ASSERT_GT(front.port(), 0);
  const std::string elsewhere = "https://example.invalid/acordao?id=7";
  const std::string own = front.origin() + "?print=1";
  const std::string page = front.origin() + "?calls=&open=" + query_value(elsewhere) + "&open=" + query_value(own);
  testsupport::BridgeProcess program(options(page));
  ASSERT_TRUE(front.wait("ready", 60s)) << front.all() << program.stderr_text();
  auto handed = opened(2, 60s);
  std::sort(handed.begin(), handed.end());
  std::vector<std::string> expected = {elsewhere, own};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(handed, expected) << program.stderr_text();
  // The page is still the one that asked: a second launch's link reaches it.
  EXPECT_EQ(second_launch(page, {"quorvane://case/9"}), 0);
  EXPECT_TRUE(front.wait("event", 60s)) << front.all() << program.stderr_text();
  close_window(*screen_, program);
}

// The web content processes the program started (WebKitWebProcess, its children).
std::vector<pid_t> web_processes(pid_t program) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid …: comm may hold blanks, so read after its closing parenthesis.
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == program && comm.starts_with("WebKitWebProces")) out.push_back(std::stoi(name));
  }
  return out;
}

// A web process that ends at every load is not loaded again and again: each reload waits
// longer, and after a few ends in a short time the program's page says so and waits for
// the user (F5 loads the front end again).
TEST_F(WebKitWindow, AWebProcessThatKeepsEndingIsNotReloadedForEver) {
  Pointer keys;
  if (!keys.ok()) GTEST_SKIP() << "libXtst is not installed: no key is pressed";
  FrontEnd front(0);
  ASSERT_GT(front.port(), 0);
  const std::string page = front.origin() + "?calls=";
  auto o = options(page);
  o.env["QUORVANE_LOG"] = "info";
  testsupport::BridgeProcess program(o);
  ASSERT_TRUE(front.wait("ready", 60s)) << program.stderr_text();
  const std::chrono::seconds pauses[] = {2s, 4s};
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    std::vector<pid_t> pids;
    ASSERT_TRUE(testsupport::eventually([&] { return !(pids = web_processes(program.pid())).empty(); }))
        << program.stderr_text();
    front.clear();
    const auto killed = std::chrono::steady_clock::now();
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    if (end == 3) break;
    ASSERT_TRUE(logs(program, "the window loads its page again in " + std::to_string(pauses[end - 1].count()) + " s"))
        << program.stderr_text();
    ASSERT_TRUE(front.wait("ready", 60s)) << program.stderr_text();
    EXPECT_GE(std::chrono::steady_clock::now() - killed, pauses[end - 1]) << "reloaded before its pause";
  }
  ASSERT_TRUE(logs(program, "the web content process ended 3 times: the window shows its own page and waits for the "
                            "user to try " + page + " again"))
      << program.stderr_text();
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        keys.press(*screen_, w, XK_F5);
        return front.wait("ready", 1000ms).has_value();
      },
      90s, 10ms))
      << program.stderr_text();
  close_window(*screen_, program);
}

// Behind a firm's proxy the window goes through it with the credentials of its address, as
// the rest of the program does; what the proxy refuses or fails, the program's page names.
TEST_F(WebKitWindow, BehindAProxyTheWindowGoesThroughItOrNamesIt) {
  FrontEnd front(0);
  ASSERT_GT(front.port(), 0);
  testsupport::WebProxy proxy;
  proxy.require("firm", "s3cret");
  const std::string name = "127.0.0.1:" + std::to_string(proxy.port());
  const std::string refusing = "127.0.0.1:" + std::to_string(testsupport::refusing_port());
  // Only the proxy knows the front end's name.
  const std::string page = "http://quorvane.test:" + std::to_string(front.port()) + "/?calls=";
  const std::string secure_page = "https://quorvane.test:" + std::to_string(front.port()) + "/";
  // An HTTPS peer only the proxy reaches, through a tunnel: the window does not trust the
  // tests' CA, so its certificate named is what shows the tunnel went through.
  testsupport::PeerBehindProxy peer;
  const std::string tunnelled = peer.origin() + "/";
  struct Case {
    const char* what;
    std::string variable, proxy_url, page;
    testsupport::WebProxy::Mode mode;
    std::string reason;  // "": the front end is shown
  };
  const Case cases[] = {
      {"its address's credentials", "http_proxy", proxy.url("firm:s3cret"), page, testsupport::WebProxy::Mode::Forward, ""},
      {"credentials it refuses", "http_proxy", proxy.url("firm:wrong"), page, testsupport::WebProxy::Mode::Forward,
       "the proxy " + name + " refused the credentials of its address"},
      {"none", "http_proxy", proxy.url(), page, testsupport::WebProxy::Mode::Forward,
       "the proxy " + name + " asks for credentials its address does not hold"},
      {"a proxy that is down", "http_proxy", "http://" + refusing, page, testsupport::WebProxy::Mode::Forward,
       "could not reach the proxy " + refusing + ": "},
      {"its error page for a tunnel", "https_proxy", proxy.url("firm:s3cret"), secure_page,
       testsupport::WebProxy::Mode::ErrorPage, "the proxy " + name + " answered 502 Bad Gateway"},
      {"its address's credentials for a tunnel", "https_proxy", proxy.url("firm:s3cret"), tunnelled,
       testsupport::WebProxy::Mode::Forward, "its certificate is not trusted (issued by CN=Quorvane Test CA)"},
      {"no credentials for a tunnel", "https_proxy", proxy.url(), tunnelled, testsupport::WebProxy::Mode::Forward,
       "the proxy " + name + " asks for credentials its address does not hold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy.set_mode(c.mode);
    front.clear();
    auto o = options(c.page);
    o.env["QUORVANE_LOG"] = "warn";
    o.env[c.variable] = c.proxy_url;
    testsupport::BridgeProcess program(o);
    if (c.reason.empty()) {
      auto ready = front.wait("ready", 60s);
      ASSERT_TRUE(ready) << program.stderr_text();
      EXPECT_EQ((*ready)["value"]["href"], c.page);
    } else {
      EXPECT_TRUE(logs(program, "the front end cannot be reached: the window shows its own page and tries " + c.page +
                                    " again in 5 s (" + c.reason))
          << program.stderr_text();
    }
    close_window(*screen_, program);
  }
  // The page and its calls went through the proxy, which the front end never saw bypassed.
  auto seen = proxy.seen();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [&](const auto& s) { return s.authorised && s.request_line == "GET " + page + " HTTP/1.1"; }));
  const std::string connect = "CONNECT " + tunnelled.substr(8, tunnelled.size() - 9) + " HTTP/1.1";
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [&](const auto& s) { return s.authorised && s.request_line == connect; }))
      << connect;
}

// A session bus of the test's own (dbus-daemon), its address read from a pipe.
class SessionBus {
 public:
  SessionBus(const std::string& daemon, const fs::path& socket)
      : child_({daemon, "--session", "--nofork", "--address=unix:path=" + socket.string(), "--print-address=@FD@"}, {},
               true) {}
  const std::string& address() const { return child_.line(); }

 private:
  Child child_;
};

// The tray's side of StatusNotifier: a watcher that reports a host and notes the items
// that register with it.
class TrayWatcher {
 public:
  // The bus's calls are served on a thread of the watcher's own, in a main context of its own.
  explicit TrayWatcher(const std::string& address) {
    thread_ = std::thread([this, address] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      serve(address);
      {
        std::lock_guard l(mu_);
        started_ = true;
      }
      cv_.notify_all();
      if (owned_) g_main_loop_run(loop_);
      if (conn_) {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
      }
      if (info_) g_dbus_node_info_unref(info_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock l(mu_);
    cv_.wait_for(l, 60s, [&] { return started_; });
  }
  ~TrayWatcher() {
    if (thread_.joinable()) {
      g_main_context_invoke(
          context_,
          [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
  }

  void serve(const std::string& address) {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!conn_) {
      g_clear_error(&error);
      return;
    }
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer self) {
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* arg = nullptr;
            g_variant_get(params, "(&s)", &arg);
            std::string a = arg ? arg : "";
            auto* w = static_cast<TrayWatcher*>(self);
            std::lock_guard l(w->mu_);
            w->items_.push_back(a.starts_with("/") ? std::pair{std::string(sender), a}
                                                   : std::pair{a, std::string("/StatusNotifierItem")});
            w->cv_.notify_all();
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          const std::string p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r) {
      owned_ = true;
      g_variant_unref(r);
    }
  }
  bool ok() const { return owned_; }

  // The entries of an item's exported menu (com.canonical.dbusmenu): each entry's id, which
  // stays while the entry does, and its label.
  std::vector<std::pair<int, std::string>> menu_entries(const std::pair<std::string, std::string>& item) {
    std::vector<std::pair<int, std::string>> out;
    const std::string path = property(item, "Menu");
    if (!path.starts_with("/")) return out;
    const char* names[] = {"label", nullptr};
    GVariant* r = g_dbus_connection_call_sync(conn_, item.first.c_str(), path.c_str(), "com.canonical.dbusmenu",
                                              "GetLayout", g_variant_new("(ii^as)", 0, -1, names),
                                              G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                              nullptr);
    if (!r) return out;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      GVariant* props = g_variant_get_child_value(child, 1);
      const gchar* label = nullptr;
      std::string text = g_variant_lookup(props, "label", "&s", &label) && label ? label : "";
      out.emplace_back(id, text);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
  }

  // The first item that registered: its bus name and object path.
  std::optional<std::pair<std::string, std::string>> wait_item(std::chrono::milliseconds timeout) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
  }
  // One property of an item, read over the bus.
  std::string property(const std::pair<std::string, std::string>& item, const char* name) {
    GVariant* r = g_dbus_connection_call_sync(conn_, item.first.c_str(), item.second.c_str(),
                                              "org.freedesktop.DBus.Properties", "Get",
                                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                              G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return "<no answer>";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = v && (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
                          ? g_variant_get_string(v, nullptr)
                          : "";
    if (v) g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  bool started_ = false;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  bool owned_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> items_;
};

TEST_F(WebKitWindow, TrayIconThroughStatusNotifierOrAClearError) {
  auto daemon = find_program("dbus-daemon");
  if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed";
  FrontEnd front(3001);
  ASSERT_EQ(front.port(), 3001) << "port 3001 stayed busy";
  const std::string page = front.origin() + "?calls=&tray=1";
  auto launch = [&](const std::string& bus) {
    auto o = options(page);
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
    return std::make_unique<testsupport::BridgeProcess>(o);
  };
  auto finish = [&](testsupport::BridgeProcess& program) {
    ::Window w = screen_->wait_find("Quorvane", 60s);
    ASSERT_NE(w, 0u);
    screen_->request_close(w);
    EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
  };

  // No session bus at all, then a bus without a tray: `new` says why there is no icon.
  {
    auto program = launch("unix:path=" + (dir_ / "no-bus").string());
    auto made = front.wait("tray-new", 60s);
    ASSERT_TRUE(made) << front.all() << program->stderr_text();
    EXPECT_EQ((*made)["ok"], false);
    EXPECT_TRUE((*made)["error"].get<std::string>().starts_with("no system tray: no session bus (")) << made->dump();
    finish(*program);
  }
  SessionBus bus(*daemon, dir_ / "bus");
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  {
    auto program = launch(bus.address());
    auto made = front.wait("tray-new", 60s, [](const Json& r) { return r["ok"] == false && !r["error"].get<std::string>().starts_with("no system tray: no session bus"); });
    ASSERT_TRUE(made) << front.all() << program->stderr_text();
    EXPECT_EQ((*made)["error"], "no system tray: no StatusNotifier host is running on the session bus");
    finish(*program);
  }

  // With a tray on the bus, the icon registers there with what the page set.
  TrayWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ok());
  auto program = launch(bus.address());
  auto made = front.wait("tray-new", 60s, [](const Json& r) { return r["ok"] == true; });
  ASSERT_TRUE(made) << front.all() << program->stderr_text();
  EXPECT_EQ((*made)["value"]["id"], "main");
  auto item = watcher.wait_item(60s);
  ASSERT_TRUE(item) << program->stderr_text();
  EXPECT_EQ(watcher.property(*item, "Id"), "tech.tessary.quorvane-1");
  EXPECT_EQ(watcher.property(*item, "Status"), "Active");
  EXPECT_EQ(watcher.property(*item, "XAyatanaLabel"), "2");
  // The icon is a PNG file the program wrote for the tray to read.
  const std::string icon = watcher.property(*item, "IconName");
  EXPECT_TRUE(icon.ends_with(".png")) << icon;
  EXPECT_TRUE(testsupport::read_text(icon).starts_with("\x89PNG")) << icon;
  // The menu, exported over the bus, keeps its entries while the icon changes, and an
  // entry's new text changes that entry: the menu is not built again.
  std::vector<std::pair<int, std::string>> entries;
  ASSERT_TRUE(testsupport::eventually([&] { return !(entries = watcher.menu_entries(*item)).empty(); }));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, "Mostrar");
  const int entry = entries[0].first;
  front.release("tray-new");
  ASSERT_TRUE(front.wait("tray-tooltip", 60s, [](const Json& r) { return r["ok"] == true; })) << front.all();
  EXPECT_EQ(watcher.property(*item, "Title"), "3 novas mensagens");
  EXPECT_EQ(watcher.menu_entries(*item), entries) << "a new tooltip built the menu again";
  front.release("tray-tooltip");
  ASSERT_TRUE(front.wait("tray-item", 60s, [](const Json& r) { return r["ok"] == true; })) << front.all();
  ASSERT_TRUE(testsupport::eventually([&] {
    entries = watcher.menu_entries(*item);
    return entries.size() == 1 && entries[0].second == "Ocultar";
  })) << (entries.empty() ? "no entries" : entries[0].second);
  EXPECT_EQ(entries[0].first, entry) << "a new text built the menu again";
  finish(*program);
  // The icon's file goes with the program, and so does its folder.
  EXPECT_FALSE(fs::exists(icon)) << icon;
  EXPECT_FALSE(fs::exists(fs::path(icon).parent_path())) << icon;
}

}  // namespace

TEST_F(WebKitWindow, SaveDialogIsAGtkDialogOnTheWindow) {
  FrontEnd front(3001);
  ASSERT_EQ(front.port(), 3001) << "port 3001 stayed busy";
  const std::string page = front.origin() + "?calls=plugin:dialog|save";
  testsupport::BridgeProcess program(options(page));
  // The page's save call shows a file chooser titled as asked; closing it is a cancel.
  ::Window dialog = screen_->wait_find("Exportar processo", 60s);
  ASSERT_NE(dialog, 0u) << front.all() << program.stderr_text();
  // The chooser is on the screen and the call has not answered: it waits for the user.
  EXPECT_FALSE(front.wait("plugin:dialog|save", 0ms)) << "the call answered before the user did";
  screen_->request_close(dialog);
  auto r = front.wait("plugin:dialog|save", 60s);
  ASSERT_TRUE(r) << front.all() << program.stderr_text();
  EXPECT_EQ(*r, (Json{{"step", "plugin:dialog|save"}, {"ok", true}, {"value", nullptr}}));
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u);
  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

// Whether /proc/mounts lists a mount under folder.
static bool mounted_under(const fs::path& folder) { return !testsupport::mounts_under(folder).empty(); }

TEST_F(WebKitWindow, ClosingHidesTheWindowWhileDesktopSyncIsActive) {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/fuse cannot be opened (" << std::strerror(errno) << "): no FUSE mount here";
  ::close(fd);
  // A session stored by an earlier run, which the first pass restores.
  testsupport::FakeFileService service;
  const fs::path creds = dir_ / "credentials";
  platform::FolderCredentialStore store(creds);
  const quorvane::desktop_sync::Session session{service.issue_credential(), *common::parse_uuid(service.tenant_id()),
                                               *common::parse_uuid(service.user_id()), service.base_url()};
  ASSERT_TRUE(store.open(quorvane::desktop_sync::kSessionService, quorvane::desktop_sync::kSessionUser)
                  ->write(quorvane::desktop_sync::serialize_session(session)));

  FrontEnd front(0);
  ASSERT_GT(front.port(), 0);
  auto o = options(front.origin() + "?calls=");
  for (auto& [k, v] : service.env()) o.env[k] = v;
  o.env["QUORVANE_TEST_CREDENTIALS"] = "dir:" + creds.string();
  o.env["QUORVANE_TEST_SESSION_INTERVAL_MS"] = "300";
  testsupport::BridgeProcess program(o);
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u) << program.stderr_text();
  ASSERT_TRUE(screen_->wait_map_state(w, IsViewable, 60s));
  ASSERT_TRUE(testsupport::eventually([&] { return mounted_under(dir_.path()); }, 30s, 50ms))
      << "the stored session was not restored\n" << program.stderr_text();

  // Active: the user's close hides the window and the program goes on.
  screen_->request_close(w);
  EXPECT_TRUE(screen_->wait_map_state(w, IsUnmapped, 60s)) << program.stderr_text();
  // Still running: a later launch is handed to it and shows the window again.
  EXPECT_EQ(second_launch(front.origin() + "?calls=", {}), 0) << "the program ended while desktop sync was active";
  ASSERT_TRUE(screen_->wait_map_state(w, IsViewable, 60s)) << program.stderr_text();

  // The service ends the session: signed out, the root unmounted; then a close ends the program.
  service.revoke_credentials();
  ASSERT_TRUE(testsupport::eventually([&] { return !mounted_under(dir_.path()); }, 30s, 50ms)) << program.stderr_text();
  EXPECT_EQ(second_launch(front.origin() + "?calls=", {}), 0);
  ASSERT_TRUE(screen_->wait_map_state(w, IsViewable, 60s)) << program.stderr_text();
  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
  service.release();
}

}  // namespace webkit_test
