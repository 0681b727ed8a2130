// The real window end to end: the test build of the program under an X server of its own
// (Xvfb), window `main` on the stand-in front end served by the test, the page's calls,
// refusals and events read back from what the page posts to the test's server.
#include "support/bridge_process.hpp"
#include "support/temp_dir.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

// Xlib's macros (None, Status, Bool...) would clash with the headers above: last.
#include <X11/Xlib.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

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

// An X server of this test alone: Xvfb picks a free display number and tells it through a pipe.
class XServer {
 public:
  explicit XServer(const std::string& xvfb) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string fd = std::to_string(fds[1]);
      ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
              "-noreset", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      if (c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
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
  bool ok = false;
  Xlib() {
    query_tree = reinterpret_cast<decltype(query_tree)>(dlsym(RTLD_DEFAULT, "XQueryTree"));
    fetch_name = reinterpret_cast<decltype(fetch_name)>(dlsym(RTLD_DEFAULT, "XFetchName"));
    free = reinterpret_cast<decltype(free)>(dlsym(RTLD_DEFAULT, "XFree"));
    intern_atom = reinterpret_cast<decltype(intern_atom)>(dlsym(RTLD_DEFAULT, "XInternAtom"));
    send_event = reinterpret_cast<decltype(send_event)>(dlsym(RTLD_DEFAULT, "XSendEvent"));
    flush = reinterpret_cast<decltype(flush)>(dlsym(RTLD_DEFAULT, "XFlush"));
    get_attributes = reinterpret_cast<decltype(get_attributes)>(dlsym(RTLD_DEFAULT, "XGetWindowAttributes"));
    ok = query_tree && fetch_name && free && intern_atom && send_event && flush && get_attributes;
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

  // The top-level window titled `title`, or 0.
  ::Window find(const std::string& title) {
    ::Window root = DefaultRootWindow(xdisplay_), parent = 0, *children = nullptr;
    unsigned count = 0;
    ::Window found = 0;
    // A window may vanish between the listing and the name lookup: ignore that X error.
    gdk_x11_display_error_trap_push(display_);
    struct Pop {
      GdkDisplay* d;
      ~Pop() { gdk_x11_display_error_trap_pop_ignored(d); }
    } pop{display_};
    if (!x_.query_tree(xdisplay_, root, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      if (x_.fetch_name(xdisplay_, children[i], &name) && name) {
        if (title == name) found = children[i];
        x_.free(name);
      }
    }
    if (children) x_.free(children);
    return found;
  }
  ::Window wait_find(const std::string& title, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::Window w = find(title)) return w;
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }
  std::optional<XWindowAttributes> attributes(::Window w) {
    XWindowAttributes a{};
    gdk_x11_display_error_trap_push(display_);
    const bool got = x_.get_attributes(xdisplay_, w, &a);
    gdk_x11_display_error_trap_pop_ignored(display_);
    if (!got) return std::nullopt;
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
    server_.Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
      Json entry = Json::parse(req.body, nullptr, false);
      {
        std::lock_guard l(mu_);
        reports_.push_back(entry);
      }
      cv_.notify_all();
      res.status = 204;
    });
    if (port == 0) {
      port_ = server_.bind_to_any_port("127.0.0.1");
    } else {
      // Another run of this test (a second build folder) may hold the port for a while.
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
  testsupport::BridgeProcess program(options(page));

  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u) << program.stderr_text();
  auto attrs = screen_->attributes(w);
  ASSERT_TRUE(attrs);
  EXPECT_EQ(attrs->width, 1440);
  EXPECT_EQ(attrs->height, 900);
  EXPECT_TRUE(screen_->wait_map_state(w, IsViewable, 10s));

  auto ready = front.wait("ready", 60s);
  ASSERT_TRUE(ready) << front.all() << program.stderr_text();
  EXPECT_EQ((*ready)["value"]["href"], page);

  // An admitted command answers with its JSON result.
  auto enabled = front.wait("desktop_sync_enabled", 1s);
  ASSERT_TRUE(enabled) << front.all();
  EXPECT_EQ(*enabled, (Json{{"step", "desktop_sync_enabled"}, {"ok", true}, {"value", true}}));
  // A command granted to nobody is refused before it reaches the dispatcher.
  auto refused = front.wait("email_connect_graph", 1s);
  ASSERT_TRUE(refused) << front.all();
  EXPECT_EQ((*refused)["error"], "Command email_connect_graph not allowed by ACL");

  // The link rule: only a new-window link of an allowed scheme, with no Alt, is taken over.
  auto clicks = front.wait("click", 1s);
  ASSERT_TRUE(clicks) << front.all();
  EXPECT_EQ((*clicks)["value"], (Json{{"blankHttps", true},
                                      {"blankHttpsAlt", false},
                                      {"blankFtp", false},
                                      {"sameWindow", false},
                                      {"sameWindowCtrl", true}}));
  // The links taken over went through the opener's access check to the system's handler.
  // (Each handler starts on its own, so the order of the lines is not theirs.)
  auto handed = opened(2, 10s);
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{page + "#stay", "https://example.invalid/case-law"}));

  // A second launch with a link: the running window receives it as an event.
  EXPECT_EQ(second_launch(page, {"quorvane://case/42", "QUORVANE://case/42", "--x"}), 0);
  auto event = front.wait("event", 30s);
  ASSERT_TRUE(event) << front.all() << program.stderr_text();
  EXPECT_EQ((*event)["event"], "deep-link://new-url");
  EXPECT_EQ((*event)["payload"], Json::array({"quorvane://case/42"}));

  EXPECT_TRUE(screen_->save_png_once_painted(artefact_dir() / "webkit-main-window.png", 15s));

  // The user closes the window; with no desktop-sync session the program ends.
  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

TEST_F(WebKitWindow, PageOfAnotherOriginCannotCallAnyCommand) {
  FrontEnd front(0);
  ASSERT_GT(front.port(), 0);
  ASSERT_NE(front.port(), 3001);
  const std::string page = front.origin() + "?calls=desktop_sync_enabled,email_list_accounts,plugin:app|version";
  testsupport::BridgeProcess program(options(page));
  auto ready = front.wait("ready", 60s);
  ASSERT_TRUE(ready) << front.all() << program.stderr_text();
  for (std::string cmd : {"desktop_sync_enabled", "email_list_accounts", "plugin:app|version"}) {
    auto r = front.wait(cmd, 1s);
    ASSERT_TRUE(r) << cmd << "\n" << front.all();
    EXPECT_EQ(*r, (Json{{"step", cmd}, {"ok", false}, {"error", "Command " + cmd + " not allowed by ACL"}}));
  }
  // Nor does it receive events.
  EXPECT_EQ(second_launch(page, {"quorvane://case/1"}), 0);
  EXPECT_FALSE(front.wait("event", 3s));
  ::Window w = screen_->wait_find("Quorvane", 5s);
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
  testsupport::BridgeProcess program(o);
  ::Window w = screen_->wait_find("Quorvane", 60s);
  ASSERT_NE(w, 0u) << program.stderr_text();
  // The page runs on behind the hidden window.
  auto ready = front.wait("ready", 60s);
  ASSERT_TRUE(ready) << front.all() << program.stderr_text();
  EXPECT_TRUE(screen_->wait_map_state(w, IsUnmapped, 5s)) << front.all();

  // A background launch changes nothing; a plain one shows the window again.
  EXPECT_EQ(second_launch(page, {"--background"}), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(screen_->attributes(w)->map_state, IsUnmapped) << front.all();
  EXPECT_EQ(second_launch(page, {}), 0);
  EXPECT_TRUE(screen_->wait_map_state(w, IsViewable, 10s)) << front.all() << program.stderr_text();
  EXPECT_TRUE(front.wait("visibility", 10s, [](const Json& r) { return r["value"] == "visible"; })) << front.all();

  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

TEST_F(WebKitWindow, SaveDialogIsAGtkDialogOnTheWindow) {
  FrontEnd front(3001);
  ASSERT_EQ(front.port(), 3001) << "port 3001 stayed busy";
  const std::string page = front.origin() + "?calls=plugin:dialog|save";
  testsupport::BridgeProcess program(options(page));
  // The page's save call shows a file chooser titled as asked; closing it is a cancel.
  ::Window dialog = screen_->wait_find("Exportar processo", 60s);
  ASSERT_NE(dialog, 0u) << front.all() << program.stderr_text();
  EXPECT_FALSE(front.wait("plugin:dialog|save", 500ms)) << "the call waits for the user";
  screen_->request_close(dialog);
  auto r = front.wait("plugin:dialog|save", 10s);
  ASSERT_TRUE(r) << front.all() << program.stderr_text();
  EXPECT_EQ(*r, (Json{{"step", "plugin:dialog|save"}, {"ok", true}, {"value", nullptr}}));
  ::Window w = screen_->wait_find("Quorvane", 5s);
  ASSERT_NE(w, 0u);
  screen_->request_close(w);
  EXPECT_EQ(program.wait_exit(30s), std::optional<int>(0)) << program.stderr_text();
}

}  // namespace
