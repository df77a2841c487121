// The hub window's commands end to end: the real bodies behind the real dispatcher on the
// headless backend, a HubState from hub_open on a temporary data folder (real store and vault,
// the file key store), its events delivered to the listening "hub" page and, in the order they
// were emitted, kept by an in-program listener too.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/hub_mailbox.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_open.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "hub/store/hub_store.hpp"
#include "app/tests/dispatch_test_support.hpp"
#include "platform/keystore/file_key_store.hpp"
#include "platform/keystore/master_key.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::app::testing {

using Json = nlohmann::ordered_json;

inline constexpr const char* kHubEvents[] = {"vadu://read-state", "vadu://channel-state", "vadu://setup-proposal",
                                             "vadu://messages"};

struct AppNotifier final : hub::HubNotifier {
  platform::desktop::App* app;
  explicit AppNotifier(platform::desktop::App* a) : app(a) {}
  void send(std::string_view event, Json payload) override { app->emit(event, std::move(payload)); }
};

// The file key store in its own folder, so no test touches a real Secret Service.
inline std::unique_ptr<platform::MasterKeySource> file_keys(const std::filesystem::path& folder) {
  auto keys = platform::master_key_config_default("bz_local", folder / "hub.key",
                                                  std::make_unique<platform::FileKeyStore>(folder / "keys"));
  if (!keys) return nullptr;
  return std::move(*keys);
}

struct HubCommandRig : DispatchRig {
  pellacrest::test::TempDir home{"pellacrest-hubcmd"};
  std::filesystem::path data_dir = home.path() / "hub";
  std::unique_ptr<platform::MasterKeySource> keys = file_keys(home.path());
  hub::HubStateHandle state;
  std::shared_ptr<hub::SqliteHubStore> store;
  std::chrono::steady_clock::time_point answered_at;

  HubCommandRig() {
    register_command_bodies(registry);
    dispatcher->set_after_reset(reset_restart_hook(runtime));
    for (const char* event : kHubEvents) {
      app->listen(event, [this, event](const Json& payload) {
        std::lock_guard lock(mutex_);
        emitted_.emplace_back(event, payload);
      });
      EXPECT_TRUE(call("hub", "plugin:event|listen", Json{{"event", event}, {"handler", 1}}).resolved);
    }
  }
  ~HubCommandRig() {
    if (state) hub::runtime_abort_all_tasks(*state);
    // Before the data folder goes: no body or timer of this runtime runs on after the test.
    runtime.stop();
  }

  // Opens the hub of the data folder and manages it as the app's "hub" state.
  void open() {
    ASSERT_NE(keys, nullptr);
    hub::HubStartParams params;
    params.workspace_id = "bz_local";
    params.device_id = "dv_desk";
    state = hub::hub_open(runtime, data_dir, *keys, params);
    ASSERT_NE(state, nullptr);
    store = state->store;
    hub::hub_set_notifier(*state, std::make_shared<AppNotifier>(app.get()));
    app->manage("hub", state);
  }

  // A hub command as the hub page calls it; an argument error comes back unresolved.
  HeadlessApp::Outcome hub(const std::string& command, Json payload = Json::object()) {
    auto out = call("hub", command, std::move(payload));
    answered_at = std::chrono::steady_clock::now();
    return out;
  }

  // The answer of a call that must resolve.
  Json ok(const std::string& command, Json payload = Json::object()) {
    auto out = hub(command, std::move(payload));
    EXPECT_TRUE(out.resolved) << command << ": " << out.value.dump();
    return out.value;
  }

  // Subscribes the hub page to one more event.
  void listen(const std::string& event) {
    static int handler = 1;
    auto out = call("hub", "plugin:event|listen", Json{{"event", event}, {"handler", ++handler}});
    ASSERT_TRUE(out.resolved) << out.value.dump();
  }

  // An account record in the registry, without a connector.
  void add_channel(const std::string& id, const std::string& sender = "me@example.org") {
    (*hub::hub_channels_write(*state))[id] =
        Json{{"channelAccountId", id}, {"kind", "email_imap"}, {"label", id}, {"senderAddress", sender}};
  }

  // The events emitted so far of that name, oldest first.
  std::vector<Json> emitted(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [event, payload] : emitted_)
      if (event == name) out.push_back(payload);
    return out;
  }
  // The events the hub page received of that name, once the loop delivered what is queued.
  std::vector<Json> delivered(std::string_view name) {
    app->run_and_wait([] {});
    std::vector<Json> out;
    for (const auto& [event, payload] : app->events("hub"))
      if (event == name) out.push_back(payload);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> emitted_;
};

// The rig with its hub already open; aborts the test program when the hub does not open.
struct OpenedHubRig : HubCommandRig {
  OpenedHubRig() {
    open();
    if (!state || state->start_failure) {
      ADD_FAILURE() << "hub open failed: " << (state && state->start_failure ? state->start_failure->message : "");
      std::abort();
    }
  }
};

// {"ok": false, "error_code": code, "message": message} with nothing more.
inline Json failure_json(const char* code, const std::string& message) {
  return Json{{"ok", false}, {"error_code", code}, {"message", message}};
}

}  // namespace pellacrest::app::testing
