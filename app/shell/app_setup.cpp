/*
 * Brings up the hub and the receiver. app_setup resolves the folders and ids, opens the hub, hands
 * over to app_setup_receiver and last spawns the hub's start task. When the Secret Service does
 * not answer in time, an in-memory hub stands in while HubOpening goes on opening the real one on
 * its own thread; its callback then retries the receiver's keys and posts the swap of hubs to the
 * app. Hub, receiver, opening and retry thread live in the app's managed state, where the hub and
 * the retry thread can be replaced later.
 */
#include "app/shell/app_setup.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "app/commands/command_registry.hpp"
#include "receiver/bridge/desktop_ops.hpp"
#include "receiver/bridge/ui_action.hpp"
#include "receiver/onsite/server/onsite_start.hpp"
#include "receiver/pairing/updater/update_loop.hpp"
#include "receiver/print/command_backend.hpp"
#include "receiver/print/print_text.hpp"
#include "app/shell/print_page_backend.hpp"
#include "receiver/receiver_state.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_open.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "app/shell/app_shell.hpp"
#include "app/shell/identities.hpp"
#include "app/shell/process_entry.hpp"
#include "core/runtime.hpp"
#include "hub/error.hpp"
#include "platform/desktop/deep_link.hpp"
#include "platform/desktop/gtk_backend.hpp"
#include "platform/folders/folders.hpp"
#include "platform/keystore/master_key.hpp"
#include "platform/keystore/secret_service_key_store.hpp"

namespace pellacrest::app {

namespace fs = std::filesystem;
namespace desktop = platform::desktop;

namespace {

// generated_context repeats this version twice, so the three strings have to change together.
constexpr std::string_view kAppVersion = "0.1.0";
constexpr std::string_view kLinkPrefix = "pellacrest://";

// Tries downloads, then home: with a downloads folder of /home/u/Downloads the result is
// /home/u/Downloads/Pellacrest. With neither folder the path is relative and so depends on the
// working directory.
fs::path default_save_folder(const platform::folders::Folders& folders) {
  if (auto downloads = folders.downloads_folder()) return *downloads / "Pellacrest";
  if (auto home = folders.home_folder()) return *home / "Pellacrest";
  return "Pellacrest";
}

// Returns the folder, not index.html itself, and only when that file is there. The error_code
// overload turns a failed file check into "no bundle" instead of an exception during start-up.
std::optional<fs::path> web_bundle_folder(const platform::folders::Folders& folders) {
  auto resources = folders.resource_folder();
  if (!resources) return std::nullopt;
  fs::path web = *resources / "web";
  std::error_code ec;
  if (!fs::is_regular_file(web / "index.html", ec)) return std::nullopt;
  return web;
}

// The print page needs a real GtkApp, so the cast decides: with another backend it yields null and
// printing goes through the lp command.
std::shared_ptr<receiver::PrintBackend> default_print_host(desktop::App& app, const fs::path& data_folder) {
  if (auto* gtk = dynamic_cast<desktop::GtkApp*>(&app)) return std::make_shared<PagePrintBackend>(*gtk, data_folder);
  return std::make_shared<receiver::CommandPrintBackend>(receiver::PrintCommandForm::lp, data_folder);
}

// Wraps the plain call in a coroutine so that the runtime can spawn it. The handle is taken by
// value because the coroutine may run after the caller's copy is gone.
core::Task<void> run_receiver_start(receiver::ReceiverHandle rx) {
  receiver_start_task(std::move(rx));
  co_return;
}

core::AppError hub_error(const hub::HubError& error) {
  // code() names one of HubError's constant cases, so its data() is a literal.
  return hub::hub_start_failed(error.code().data(), error.display());
}

// Steps 5 to 8 of step one: the hub over its files, else in memory with the reason. A hub whose
// key lives in the Secret Service opens on a thread of its own; `opening` is then set and the
// answer is null when the key store has not answered by `until`.
hub::HubStateHandle start_hub(desktop::App& app, core::Runtime& runtime, const std::optional<fs::path>& data_folder,
                         platform::KeyStoreChoice key_store, const hub::HubStartParams& options,
                         std::chrono::steady_clock::time_point until, std::shared_ptr<HubOpening>& opening) {
  // The checks run from the most basic need upward, and each failure still yields a usable
  // in-memory hub that carries its reason, so these paths do not end start-up.
  if (!data_folder) {
    return hub_runtime_start_in_memory(runtime, options,
                                       hub::hub_start_failed("data_dir_unavailable", "the system gives this app no data folder"));
  }
  if (!workspace_id_valid(options.workspace_id)) {
    return hub_runtime_start_in_memory(
        runtime, options, hub_error(hub::HubError::invalid_config("workspace id must be non-empty without control characters")));
  }
  // setup_key_store gives null for the Secret Service, which leaves the choice of backend to the
  // master-key configuration.
  auto keys = platform::master_key_config_default(options.workspace_id, *data_folder / "master.key",
                                                  setup_key_store(key_store, *data_folder));
  if (!keys) return hub_runtime_start_in_memory(runtime, options, hub_error(hub::HubError::master_key(keys.error())));
  // With the file store the hub opens right here on the calling thread; only the Secret Service
  // can hold the call up with a prompt.
  if (key_store != platform::KeyStoreChoice::secret_service) return hub_open(runtime, *data_folder, **keys, options);

  std::shared_ptr<platform::MasterKeySource> source(std::move(*keys));
  // The opening can outlast this function, so folder and options are copied and the key source is
  // shared. The runtime is held by reference and must outlive the opening's thread.
  opening = std::make_shared<HubOpening>([&runtime, folder = *data_folder, source, options] {
    return hub_open(runtime, folder, *source, options);
  });
  // Managed before the wait, so that quit can find and stop an opening that is still waiting for
  // its key.
  app.manage<HubOpening>(std::string(kHubOpeningState), opening);
  return opening->wait_until(until);
}

// The key store answered after all (its prompt was answered): a receiver still locked for the
// key store tries again now, also when its own retries have run out.
void receiver_retry_after_key_store(desktop::App& app) {
  // Called from the when_open callback, so usually on the opening's thread. Without a data folder
  // no receiver is managed, and an unlocked receiver needs no retry.
  auto rx = app.state<receiver::ReceiverState>(kReceiverStateKey);
  if (!rx || !receiver::receiver_secrets_locked(*rx)) return;
  // The old retry thread is stopped and joined before its successor starts, so two of them never
  // work on the same receiver.
  if (auto previous = app.state<KeystoreRetryThread>(kKeystoreRetryState)) {
    previous->thread.request_stop();
    if (previous->thread.joinable()) previous->thread.join();
  }
  app.manage<KeystoreRetryThread>(std::string(kKeystoreRetryState),
                                  std::make_shared<KeystoreRetryThread>(receiver::receiver_keystore_retry_start(*rx)));
}

// The hub that opened after start-up went on: it takes the waiting hub's place.
void hub_opened_late(desktop::App& app, core::Runtime& runtime, const std::shared_ptr<HubOpening>& opening,
                     hub::HubStateHandle hub) {
  // Checked again here because stop() may have come between the post and this call; a hub must not
  // be installed once quit has begun.
  if (opening->stopped()) return;
  hub::hub_set_notifier(*hub, std::make_shared<AppEventNotifier>(app));
  // Goes under the same key as the in-memory hub, so later lookups find this one. The notifier is
  // set first, so the hub can already send events when it becomes visible.
  app.manage<hub::HubState>(std::string(kHubStateKey), hub);
  runtime.spawn_detached("hub start", hub::hub_start_task(hub));
}

}  // namespace

platform::KeyStoreChoice setup_key_store_choice(const char* setting) {
  // Unset and empty are handled before parsing, so only a real but unknown value reaches the
  // message below.
  if (setting == nullptr || *setting == '\0') return platform::KeyStoreChoice::secret_service;
  auto choice = platform::keystore_choice_from_setting(setting);
  if (!choice) {
    std::fprintf(stderr, "Pellacrest: %s=%s is not a key store; the Secret Service is used.\n", kKeyStoreVariable.data(),
                 setting);
    return platform::KeyStoreChoice::secret_service;
  }
  return *choice;
}

std::unique_ptr<platform::KeyStore> setup_key_store(platform::KeyStoreChoice choice, const fs::path& data_folder) {
  if (choice == platform::KeyStoreChoice::secret_service) return nullptr;
  return platform::keystore_open(choice, data_folder / kKeyStoreFolder);
}

// Catches everything so that a failed emit cannot unwind into the hub code that sent the event.
void AppEventNotifier::send(std::string_view event, nlohmann::ordered_json payload) {
  try {
    app_.emit(event, std::move(payload));
  } catch (...) {
    // An event the framework refuses is dropped, like any other failure to emit.
  }
}

hub::HubStartParams hub_start_options(std::string workspace_id, std::string device_id) {
  hub::HubStartParams options;
  options.workspace_id = std::move(workspace_id);
  options.device_id = std::move(device_id);
  options.device_profile = hub::DeviceProfile::desktop_ac;
  options.sync.base_delay = std::chrono::seconds(60);
  options.sync.max_delay = std::chrono::seconds(900);
  options.sync.skipped_retry_spacing = std::chrono::seconds(600);
  options.sync.cycle_limit = 40;
  options.sync.tasks_enabled = true;
  return options;
}

// Empty slots select the default on-site start and print host.
std::expected<void, std::string> app_setup(desktop::App& app, core::Runtime& runtime, const std::vector<std::string>& args) {
  return app_setup(app, runtime, args, SetupSlots{});
}

std::expected<void, std::string> app_setup(desktop::App& app, core::Runtime& runtime, const std::vector<std::string>& args,
                                           const SetupSlots& slots) {
  platform::folders::SystemFolders folders(app.config().identifier);
  const auto data_folder = folders.data_folder();
  std::string workspace_id = workspace_id_from(std::getenv("KESTO_WORKSPACE_ID"));
  std::string device_id = resolve_device_id(std::getenv("KESTO_DEVICE_ID"), data_folder);

  // Read once: both the hub and the receiver keep their keys there.
  const platform::KeyStoreChoice key_store = setup_key_store_choice(std::getenv(kKeyStoreVariable.data()));

  // The window's thread waits this long at most for the hub's key, then as long for the receiver's.
  const auto until = std::chrono::steady_clock::now() + kKeyStoreStartWait;
  hub::HubStartParams options = hub_start_options(std::move(workspace_id), std::move(device_id));
  std::shared_ptr<HubOpening> opening;
  // Null comes back when the Secret Service did not answer by `until`; opening is then set and
  // still at work. Other failures return an in-memory hub with its reason.
  hub::HubStateHandle hub = start_hub(app, runtime, data_folder, key_store, options, until, opening);
  if (!hub) {
    // The waiting code put in here is what the test further down looks for, so the two must keep
    // using the same constant.
    hub = hub::hub_runtime_start_in_memory(
        runtime, options,
        hub::hub_start_failed(kKeyStoreWaitingCode, "the hub waits for the key store: answer its prompt to open the hub"));
  }
  hub::hub_set_notifier(*hub, std::make_shared<AppEventNotifier>(app));
  app.manage<hub::HubState>(std::string(kHubStateKey), hub);

  // Declared outside the block so that the wait limit ends with the receiver's setup while the
  // result lives on.
  std::expected<void, std::string> receiver;
  {
    // The receiver's key gets a wait of its own: the hub's may have used up the first one.
    platform::KeyStoreWaitLimit limit(std::chrono::steady_clock::now() + kKeyStoreStartWait);
    receiver = app_setup_receiver(app, runtime, args, data_folder, key_store, slots);
  }
  // An error leaves here before the hub's start task is spawned.
  if (!receiver) return receiver;

  // Only a hub that is still waiting gets a callback. One that arrived in time, even with a
  // failure of its own, has already been taken by wait_until.
  if (opening && hub->start_failure && hub->start_failure->code == kKeyStoreWaitingCode) {
    // The receiver's retry runs directly in the callback because it may block on a join. The swap
    // of hubs is posted to the app instead. The callback holds a reference to its own opening
    // until it is run or dropped by stop().
    opening->when_open([&app, &runtime, opening](hub::HubStateHandle opened) {
      receiver_retry_after_key_store(app);
      app.post([&app, &runtime, opening, opened] { hub_opened_late(app, runtime, opening, opened); });
    });
  }
  // Starts whichever hub is in place now; a hub that arrives late gets its own start task in
  // hub_opened_late.
  runtime.spawn_detached("hub start", hub::hub_start_task(hub));
  return {};
}

// open() runs without the lock, so wait_until can time out meanwhile. The result is published
// under the lock, and the callback is called after it is released, since it may call back into
// stopped().
HubOpening::HubOpening(std::function<hub::HubStateHandle()> open) {
  thread_ = std::thread([this, open = std::move(open)] {
    hub::HubStateHandle hub = open();
    std::function<void(hub::HubStateHandle)> then;
    {
      std::lock_guard lock(mutex_);
      opened_ = hub;
      done_ = true;
      // The hub is handed over once at most. If the key comes after 5 s, wait_until has given up
      // at 600 ms and when_open has stored then_, which is moved out here. If it comes between
      // those two calls, then_ is still empty and when_open delivers the hub itself.
      if (!taken_ && !stopped_) then = std::move(then_);
    }
    done_cv_.notify_all();
    if (then) then(std::move(hub));
  });
}

HubOpening::~HubOpening() { stop(); }

hub::HubStateHandle HubOpening::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  // The predicate is tested first, so a hub that is already open is returned even when `until` has
  // passed. On a timeout taken_ stays false, which leaves the hub to when_open.
  if (!done_cv_.wait_until(lock, until, [this] { return done_; })) return nullptr;
  taken_ = true;
  return opened_;
}

void HubOpening::when_open(std::function<void(hub::HubStateHandle)> then) {
  hub::HubStateHandle ready;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || taken_) return;
    if (!done_) {
      then_ = std::move(then);
      return;
    }
    // Copied under the lock but handed over after it, on the caller's thread, so the callback is
    // free to use this object.
    ready = opened_;
  }
  then(std::move(ready));
}

// Setting stopped_ and clearing then_ under one lock means a thread that finishes afterwards finds
// nothing to call. A callback already moved out still runs, which is why hub_opened_late checks
// stopped().
void HubOpening::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    then_ = nullptr;
  }
  // A thread cannot join itself, so a call from the opening's own thread skips the join. After a
  // join the thread is no longer joinable, which makes a second call, such as the destructor's,
  // harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

bool HubOpening::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

// The order matters: the receiver is started and wired before it is managed, and managed before
// its tasks, links and windows use it. Only a watchdog that cannot start is reported as an error.
std::expected<void, std::string> app_setup_receiver(desktop::App& app, core::Runtime& runtime,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<fs::path>& data_folder,
                                                    platform::KeyStoreChoice key_store, const SetupSlots& slots) {
  platform::folders::SystemFolders folders(app.config().identifier);
  auto shell = install_app_shell(app);
  // The receiver window's folder choice runs the framework's own picker (none when headless).
  if (app.backend() == desktop::BackendKind::gtk)
    receiver::receiver_desktop_use_picker(std::make_shared<platform::folder_picker::GtkFolderPicker>(app));
  if (!data_folder) {
    std::fputs("Pellacrest Receiver: no application data folder; the receiver is not started.\n", stderr);
    (void)build_main_window(app);
    // Shown even under --hidden, as the arguments are not looked at on this path. Returning
    // success keeps the application running without a receiver.
    show_main_window(app);
    return {};
  }

  receiver::ReceiverStartParams params;
  params.data_dir = *data_folder;
  params.default_save_folder = default_save_folder(folders).string();
  params.web_bundle_index = web_bundle_folder(folders);
  params.app_version = std::string(kAppVersion);
  params.runtime = &runtime;
  params.spawn_background = [&runtime](receiver::ReceiverHandle rx) {
    runtime.spawn_detached("org refresh", receiver::org_refresh_loop(std::move(rx)));
  };
  // The receiver's retry holds the receiver's lock while it asks the key store, so a prompt the
  // person has not answered must not keep it there.
  params.key_store = key_store == platform::KeyStoreChoice::secret_service
                         ? platform::secret_service_with_wait_bound(kReceiverKeyStoreWait)
                         : setup_key_store(key_store, *data_folder);
  params.key_store_place = key_store == platform::KeyStoreChoice::file_store ? "file" : "secret-service";
#ifdef PELLACREST_AUTOMATION
  // Test builds under --automation may point the receiver at a loopback stand-in of the service.
  if (std::ranges::find(args, std::string("--automation")) != args.end()) {
    // Both variables count only together with --automation, and the CA file only when a service
    // address is set too.
    const char* api = std::getenv("PELLACREST_TEST_SERVICE");
    const char* ca = std::getenv("PELLACREST_TEST_SERVICE_CA");
    if (api != nullptr && *api != '\0') {
      params.service.api_base = api;
      params.service.web_origin.reset();
      if (ca != nullptr && *ca != '\0') params.service.ca_file = fs::path(ca);
    }
  }
#endif
  auto rx = receiver::receiver_start(std::move(params));
  receiver::receiver_set_shell(*rx, shell);
  // The print page may read only the folder the print backends write their files to, which is
  // under the runtime folder when there is one.
  if (auto print_folder = receiver::make_print_temp_folder(receiver::print_temp_base(*data_folder))) {
    // If the folder cannot be made, no print folder is allowed and start-up goes on.
    shell->allow_print_folder(*print_folder);
  }
  receiver::receiver_allow_save_folder(*rx);
  receiver::receiver_wire_callbacks(*rx, slots.print_host ? slots.print_host(app, *data_folder)
                                                          : default_print_host(app, *data_folder));
  app.manage<receiver::ReceiverState>(std::string(kReceiverStateKey), rx);

  if (auto logs = folders.log_folder()) receiver::receiver_log_flush(*rx, *logs);
  // Kept under a fixed key so that receiver_retry_after_key_store can find this thread, stop it
  // and put a new one in its place.
  app.manage<KeystoreRetryThread>(std::string(kKeystoreRetryState),
                                  std::make_shared<KeystoreRetryThread>(receiver::receiver_keystore_retry_start(*rx)));

  runtime.spawn_detached("onsite restore", onsite_restore_task(rx, slots.onsite_start ? slots.onsite_start : OnsiteStartFn(receiver::onsite_start)));
  runtime.spawn_detached("receiver start", run_receiver_start(rx));

  // Index 0 is the program's own name. Links given at launch are handled here and just below;
  // those that arrive later come through the listener.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].starts_with(kLinkPrefix)) receiver::receiver_handle_link(*rx, args[i]);
  if (auto links = desktop::deep_links(app)) {
    for (const auto& link : links->start_links())
      if (link.starts_with(kLinkPrefix)) receiver::receiver_handle_link(*rx, link);
  }

  (void)build_main_window(app);
  app.listen(std::string(desktop::kDeepLinkNewUrlEvent),
             [&app, rx](const nlohmann::ordered_json& payload) { deep_link_handler(app, *rx, payload); });

  const bool hidden = std::ranges::any_of(args, [](const std::string& a) { return a == "--hidden" || a == "--minimized"; });
  // A locked receiver overrides the request to stay hidden: --minimized keeps the window away only
  // while the secrets are readable. The window is looked up because the result of building it was
  // discarded.
  if ((!hidden || receiver::receiver_secrets_locked(*rx)) && app.has_window(kMainWindow)) {
    app.show_window(kMainWindow);
    app.focus_window(kMainWindow);
  }

  (void)create_receiver_engine_window(app);
  try {
    app.manage<EngineWatchdog>(std::string(kEngineWatchdogState), std::make_shared<EngineWatchdog>(app, rx));
  } catch (const std::exception& e) {
    // app_setup passes this error on, and its caller treats it as fatal.
    return std::unexpected(fmt::format("cannot start the engine watchdog: {}", e.what()));
  }

  install_receiver_tray(app, rx, shell);
  // Named, so that stopping the runtime ends its hour-long sleep instead of waiting it out.
  runtime.spawn_named(std::string(kUpdateCheckTask), receiver::update_check_loop(rx));
  return {};
}

}  // namespace pellacrest::app
