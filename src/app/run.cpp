#include "app/run.hpp"

#include "app/config/context.hpp"
#include "app/dispatch.hpp"
#include "app/hooks.hpp"
#include "citius/client.hpp"
#include "citius/state.hpp"
#include "common/process_setup.hpp"
#include "desktop_sync/mod.hpp"
#include "email/state.hpp"
#include "platform/sync_root/fuse_sync_root.hpp"
#include "shell/bridge/jsonl.hpp"
#include "shell/bridge/webkit.hpp"
#include "shell/loop/exit_hooks.hpp"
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
#include "shell/updater/service.hpp"
#include "shell/services/upload.hpp"
#include "shell/services/window.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

namespace quorvane {
namespace {
constexpr std::size_t kContextStack = 8u * 1024 * 1024;

struct ContextThreadResult {
  std::optional<shell::AppContext> context;
};

void* context_thread_body(void* out) {
  auto* result = static_cast<ContextThreadResult*>(out);
  try {
    result->context = config::build_generated_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "context thread failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "context thread failed\n");
  }
  return nullptr;
}

// The real window when there is a display (QUORVANE_BRIDGE=webkit insists on it), the
// JSON-lines bridge without one or when QUORVANE_BRIDGE=jsonl asks for it.
std::unique_ptr<shell::Backend> choose_backend() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  const std::string wanted = env("QUORVANE_BRIDGE");
  if (wanted == "jsonl") return std::make_unique<shell::JsonLinesBackend>();
  const bool forced = wanted == "webkit";
  if (!forced && env("DISPLAY").empty() && env("WAYLAND_DISPLAY").empty())
    return std::make_unique<shell::JsonLinesBackend>();
  auto webkit = shell::WebKitBackend::create();
  if (webkit) return std::move(*webkit);
  if (forced) shell::fatal("failed to open the window", webkit.error());
  std::fprintf(stderr, "no window (%s): using the JSON-lines bridge\n", webkit.error().c_str());
  return std::make_unique<shell::JsonLinesBackend>();
}
}  // namespace

void run(std::vector<std::string> args) {
  // The process ends with _exit: a sync root it still serves is unmounted on the way out.
  shell::add_exit_hook(platform::release_sync_root_mounts);
  // A peer that closes its end (a TLS server mid-handshake, a reader of standard output)
  // is an error of that one write, not the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  common::prepare_process();

  // 1-2. The court-portal client, behind its one-permit lock.
  auto client = citius::new_citius_client();
  if (!client) shell::fatal("failed to initialize CITIUS client", client.error().debug());
  auto citius_state = std::make_shared<citius::commands::CitiusState>(std::move(*client));

  // 3-4. The builder and its services, in this order.
  shell::AppBuilder builder;
  builder.args(args);
  // The core services (app, resources, path, event, window, webview, image, menu, tray) come
  // with the shell; the ten added services follow.
  builder.service(std::make_unique<shell::AppInfoService>())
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
      .service(std::make_unique<shell::SingleInstanceService>(
          [](shell::App& app, std::vector<std::string> a, std::string cwd) { single_instance_callback(app, a, cwd); }))
      .service(std::make_unique<shell::UpdaterService>())
      .service(std::make_unique<shell::OpenerService>())
      .service(std::make_unique<shell::DialogService>())
      .service(std::make_unique<shell::OsService>())
      .service(std::make_unique<shell::FsService>())
      .service(std::make_unique<shell::UploadService>())
      .service(std::make_unique<shell::StoreService>());

  // 5. The shared states.
  builder.manage(citius_state);
  builder.manage(email::commands::new_email_state());
  builder.manage(std::make_shared<desktop_sync::DesktopSync>());

  // 6. The handlers.
  auto table = build_command_table();
  builder.invoke_handler([table](shell::CommandCall&& call) { return invoke_handler(table, std::move(call)); });
  builder.on_window_event(on_window_event);
  builder.setup([](shell::App& app) { return setup_hook(app); });
  builder.backend(choose_backend());

  // 7. The application context, on its own thread with an 8 MiB stack.
  ContextThreadResult result;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, context_thread_body, &result); rc != 0) {
    shell::fatal("unable to create thread with 8MiB stack", std::strerror(rc));
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!result.context) {
    std::fputs("the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    ::_exit(101);
  }

  // 8. Build: services initialise in order; a second launch ends here with exit code 0.
  auto app = builder.build(std::move(*result.context));
  if (!app) shell::fatal("error while building the application", app.error());

  // 9. The event loop, for good.
  (*app)->run();
}

}  // namespace quorvane
