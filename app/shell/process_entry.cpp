#include "app/shell/process_entry.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "app/assets/embedded_assets.hpp"
#include "app/commands/command_dispatcher.hpp"
#include "app/commands/hub_mailbox.hpp"
#include "app/commands/command_registry.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/single_instance_callback.hpp"
#include "app/shell/startup_tasks.hpp"
#include "core/runtime.hpp"
#include "platform/desktop/deep_link.hpp"
#include "platform/folders/folders.hpp"
#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "receiver/runners.hpp"

namespace pellacrest::app {

namespace {

constexpr std::size_t kContextStack = 8388608;
// The quit is done within 1 s; the key-store thread gets half of it to leave a cancelled call.
constexpr std::chrono::milliseconds kKeyStoreEndLimit{500};

constexpr const char* kRefusedVariables[] = {
    "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS",
    "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
    "WEBVIEW2_USER_DATA_FOLDER",
};

// WebKit's remote inspector, which would let any local program drive the pages. A test build
// admits them only under --automation, where a WebDriver session sets them.
constexpr const char* kInspectorVariables[] = {
    "WEBKIT_INSPECTOR_SERVER",
    "WEBKIT_INSPECTOR_HTTP_SERVER",
};

struct ContextJob {
  std::optional<AppContext> context;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = generated_context(embedded_asset_table());
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// Self-pipe for SIGINT, SIGTERM and SIGHUP. A mask cannot be relied on: libraries start threads
// of their own while they load, before main, and those would take the signal with its default
// action.
int g_stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_stop_pipe[1], &b, 1);
  errno = saved;
}

bool install_stop_signals() {
  if (g_stop_pipe[1] >= 0) return true;
  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = &on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0 &&
         ::sigaction(SIGHUP, &sa, nullptr) == 0;
}

// As early as the program can: a stop signal during the loading before main would otherwise
// end the process with the signal's default action, not with the quit's 0. main tries again.
[[gnu::constructor(101)]] void install_stop_signals_early() { (void)install_stop_signals(); }

// A stop signal quits the way the tray's quit item does, on the main loop.
void quit_like_the_tray(platform::desktop::App& app) {
  auto shell = managed_app_shell(app);
  if (!shell) {
    app.exit(0);
    return;
  }
  tray_menu_action(app, app.state<receiver::ReceiverState>(kReceiverStateKey), *shell, receiver_tray_calls(), "quit");
}

// Reads the stop pipe from before the app is made to the end of the quit. The first signal
// closes the key store at once, so a start step waiting on it (a keyring prompt, a slow Secret
// Service) ends now instead of at its own limit, and quits the app once there is one; a second
// means the quit itself is stuck and ends the process.
class StopSignalReader {
 public:
  StopSignalReader() : thread_([this] { run(); }) {}
  ~StopSignalReader() {
    // A zero byte is the wake-up once the process winds down on its own, not a signal.
    const unsigned char wake = 0;
    [[maybe_unused]] ssize_t woke = ::write(g_stop_pipe[1], &wake, 1);
    thread_.join();
  }
  StopSignalReader(const StopSignalReader&) = delete;
  StopSignalReader& operator=(const StopSignalReader&) = delete;

  // From now on a stop quits `app`; false when a stop came first and the app must not run.
  bool attach(platform::desktop::App& app) {
    std::lock_guard lock(mutex_);
    app_ = &app;
    return !stopped_;
  }

 private:
  void run() {
    std::optional<platform::KeyStoreClosed> key_store_closed;
    for (;;) {
      unsigned char b = 0;
      ssize_t n;
      do {
        n = ::read(g_stop_pipe[0], &b, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1 || b == 0) return;
      if (key_store_closed) ::_exit(1);
      key_store_closed.emplace();
      std::lock_guard lock(mutex_);
      stopped_ = true;
      if (app_ != nullptr) app_->post([app = app_] { quit_like_the_tray(*app); });
    }
  }

  std::mutex mutex_;
  platform::desktop::App* app_ = nullptr;  // guarded by mutex_
  bool stopped_ = false;                   // guarded by mutex_
  std::thread thread_;
};

void warn(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

// Names this program as the handler of its link schemes, unless another program is the
// default; done at every first start so a moved executable is found again.
void register_link_schemes(const AppContext& context) {
  auto data_home = platform::folders::xdg_data_home();
  auto config_home = platform::folders::xdg_config_home();
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!data_home || !config_home || ec) return;
  auto failed = platform::desktop::register_link_schemes({
      .identifier = context.identifier,
      .name = context.product_name,
      .executable = exe,
      .schemes = context.deep_link_schemes,
      .data_home = *data_home,
      .config_home = *config_home,
  });
  if (failed) warn(fmt::format("[desktop] link scheme registration failed: {}", *failed));
}

int fatal(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  return kExitFatal;
}

}  // namespace

std::string format_webview2_env_refusal(std::string_view variable) {
  return fmt::format("Pellacrest Receiver: {} is not allowed in a release build.", variable);
}

std::optional<std::string> refused_environment_variable(
    const std::function<const char*(const char*)>& getenv) {
  for (const char* name : kRefusedVariables) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return std::string(name);
  }
  return std::nullopt;
}

int app_main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "mcp-stdio") == 0) return mcp_stdio_main();

  if (auto refused = refused_environment_variable([](const char* n) { return std::getenv(n); })) {
    std::fprintf(stderr, "%s\n", format_webview2_env_refusal(*refused).c_str());
    return kExitRefused;
  }
  bool automation = false;
#ifdef PELLACREST_AUTOMATION
  for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
#endif
  for (const char* name : kInspectorVariables) {
    const char* value = std::getenv(name);
    if (automation || value == nullptr || *value == '\0') continue;
    std::fprintf(stderr, "%s\n", format_webview2_env_refusal(name).c_str());
    return kExitRefused;
  }

  // SIGINT, SIGTERM and SIGHUP quit like the tray's quit item.
  if (!install_stop_signals()) return fatal("unable to install the stop signal handlers");

  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.context) {
    return fatal(fmt::format("the generated application context failed during its creation: {}", job.error));
  }
  AppContext context = std::move(*job.context);

  // A later copy hands its arguments to the running one before it opens a display or a store.
  std::vector<std::string> args(argv, argv + argc);
  namespace si = platform::single_instance;
  auto instance_paths = si::instance_paths(context.identifier);
  si::Start instance = si::start(instance_paths);
  // Without the lock another copy may be running on the same data folder: two receivers and two
  // hubs over one store must never run, so this copy does not start at all.
  if (instance.refused) {
    return fatal(fmt::format("{}; another copy may be running, so this one does not start", *instance.refused));
  }
  if (instance.warning) warn(*instance.warning);
  if (instance.later) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // A start that reached nobody must not look like one that did: its link went nowhere.
    if (auto failed = si::forward(instance_paths, ec ? std::string() : cwd.string(), args)) {
      warn(*failed);
      warn(kNotForwardedLine);
      return kExitNotForwarded;
    }
    return 0;
  }
  register_link_schemes(context);
  auto links = std::make_shared<platform::desktop::DeepLinks>(context.deep_link_schemes, args);

  // Declared before the app: on-site io runtimes that the app's state ends on threads of their
  // own are joined after it is gone, so no thread of ours outlives main.
  struct JoinRetired {
    ~JoinRetired() { core::join_retired_runtimes(); }
  } join_retired;
  std::unique_ptr<platform::desktop::App> app;
  // Reads the stop signals while the app is made (under a sanitizer that takes a good part of a
  // second); joined before the app goes.
  std::optional<StopSignalReader> stop_signals;
  stop_signals.emplace();
  try {
    app = platform::desktop::make_app(context.framework_config(), argc, argv);
  } catch (const std::exception& e) {
    return fatal(fmt::format("error while running Pellacrest Hub: {}", e.what()));
  }
  // Stopped before anything started: nothing to wind down.
  if (!stop_signals->attach(*app)) return 0;

  platform::desktop::install_deep_links(*app, links);

  core::Runtime runtime;
  CommandRegistry registry;
  register_command_bodies(registry);
  CommandDispatcher dispatcher(*app, runtime, registry);
  dispatcher.set_after_reset(reset_restart_hook(runtime));
  app->set_invoke_handler([&dispatcher](platform::desktop::Invocation inv) {
    return dispatcher.invoke_handler(std::move(inv));
  });

  std::optional<std::string> setup_failure;
  int code = app->run([&] {
    try {
      auto setup = app_setup(*app, runtime, args);
      if (!setup) setup_failure = setup.error();
    } catch (const std::exception& e) {
      setup_failure = e.what();
    }
    if (setup_failure) {
      app->exit(kExitFatal);
      return;
    }
    // Forwarded arguments wait in the socket's queue until the setup steps are done.
    if (instance.guard) {
      instance.guard->serve([&app](std::function<void()> fn) { app->post(std::move(fn)); },
                            [&app](std::vector<std::string> forwarded, std::string folder) {
                              single_instance_callback(*app, std::move(forwarded), std::move(folder));
                            });
    }
  });
  if (instance.guard) instance.guard->stop();
  // The watchdog and key-store retry threads and the runtime's tasks use the app: they end
  // before it goes, while its loop can still answer them.
  background_threads_wind_down(*app, code, [&runtime, &app] {
    hub_shutdown_managed(*app);
    runtime.stop();
    if (auto rx = app->state<receiver::ReceiverState>(kReceiverStateKey)) receiver::receiver_threads_end(*rx);
    // Its running call was cancelled with the quit; one that does not return is reported.
    if (!platform::key_store_thread_end(kKeyStoreEndLimit)) warn("the key store did not answer the quit in time");
  });

  stop_signals.reset();
  if (setup_failure) return fatal(fmt::format("Failed to setup app: {}", *setup_failure));
  if (app->restart_requests() > 0) {
    // The hub state goes with the app, so its store and data-folder lock are closed first.
    app.reset();
    warn("the restart failed: " + platform::desktop::restart_exec(args));
  }
  return code;
}

}  // namespace pellacrest::app
