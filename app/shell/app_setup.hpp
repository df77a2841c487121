// The two setup steps run once the window loop is ready: step one settles the data folder, the
// workspace and device ids, the master-key source and the hub (opened from its files, else in
// memory with its start error); step two brings up the receiver side, its windows, tasks,
// watchdog, links and tray. Also the notifier that turns hub events into application events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "receiver/print/print_queue.hpp"
#include "hub/runtime/hub_state.hpp"
#include "app/shell/startup_tasks.hpp"
#include "platform/desktop/desktop_app.hpp"
#include "platform/keystore/key_store.hpp"

namespace pellacrest::core {
class Runtime;
}  // namespace pellacrest::core

namespace pellacrest::app {

// Names the OS key store backend: "secret-service" (also when unset or empty) or "file", the
// private file store in "<data folder>/keystore". Never a silent fallback.
inline constexpr std::string_view kKeyStoreVariable = "PELLACREST_KEY_STORE";
inline constexpr std::string_view kKeyStoreFolder = "keystore";

// The key store the setting names: the file store only for "file". Unset or empty means the
// Secret Service; an unknown value keeps it and says so on standard error.
platform::KeyStoreChoice setup_key_store_choice(const char* setting);
// The backend of that choice for keys under `data_folder`; null means the Secret Service.
std::unique_ptr<platform::KeyStore> setup_key_store(platform::KeyStoreChoice choice,
                                                    const std::filesystem::path& data_folder);

// What modules built elsewhere plug into the setup. Empty members take the defaults.
struct SetupSlots {
  // Starts on-site mode for the restore task; default: receiver::onsite_start.
  OnsiteStartFn onsite_start;
  // The receiver's print host; default: the print page on the gtk backend, else the print
  // command.
  std::function<std::shared_ptr<receiver::PrintBackend>(platform::desktop::App&, const std::filesystem::path& data_folder)>
      print_host;
};

// Hub events go to every page as application events; failures to emit are ignored.
class AppEventNotifier final : public hub::HubNotifier {
 public:
  explicit AppEventNotifier(platform::desktop::App& app) : app_(app) {}
  void send(std::string_view event, nlohmann::ordered_json payload) override;

 private:
  platform::desktop::App& app_;  // lives for the whole run
};

// The hub's opening over the Secret Service, on a thread of its own: its key may wait for the
// person to answer a key-store prompt. Managed under kHubOpeningState so quit can end it.
class HubOpening {
 public:
  explicit HubOpening(std::function<hub::HubStateHandle()> open);
  ~HubOpening();
  HubOpening(const HubOpening&) = delete;
  HubOpening& operator=(const HubOpening&) = delete;

  // The opened hub when it is there by `until`, else null; then `later` gets it instead.
  hub::HubStateHandle wait_until(std::chrono::steady_clock::time_point until);
  // Runs `then` with the hub once it is open (on the opening's thread, or here when it already
  // is). Not called after stop().
  void when_open(std::function<void(hub::HubStateHandle)> then);
  // For quit: no hub is handed over any more; waits for the thread (the key store's calls have
  // been cancelled by then).
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  // Guarded by mutex_.
  hub::HubStateHandle opened_;
  bool done_ = false;
  bool taken_ = false;
  bool stopped_ = false;
  std::function<void(hub::HubStateHandle)> then_;
  std::thread thread_;
};
inline constexpr std::string_view kHubOpeningState = "hub_opening";

// How long start-up waits on the window's thread for the hub's key, and again for the
// receiver's, before it goes on without: the hub then answers kKeyStoreWaitingCode until its key
// comes, the receiver stays locked until its retry finds its key.
inline constexpr std::chrono::milliseconds kKeyStoreStartWait{600};
inline constexpr const char* kKeyStoreWaitingCode = "keystore_waiting";
// The longest a receiver key-store call waits (it holds the receiver's lock meanwhile).
inline constexpr std::chrono::milliseconds kReceiverKeyStoreWait{1000};

// The runtime's name of the receiver's hourly update check.
inline constexpr std::string_view kUpdateCheckTask = "receiver-update-check";

// The hub's start options: the ids, the desktop role and the sync pacing.
hub::HubStartParams hub_start_options(std::string workspace_id, std::string device_id);

// Step one (then step two, then the hub's start task). An error is fatal for the process.
std::expected<void, std::string> app_setup(platform::desktop::App& app, core::Runtime& runtime,
                                           const std::vector<std::string>& args, const SetupSlots& slots);

// Step two, with the key store step one chose. Without a data folder only the receiver window
// is shown.
std::expected<void, std::string> app_setup_receiver(platform::desktop::App& app, core::Runtime& runtime,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<std::filesystem::path>& data_folder,
                                                    platform::KeyStoreChoice key_store, const SetupSlots& slots);

}  // namespace pellacrest::app
