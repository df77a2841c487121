// The real command bodies behind the real dispatcher on the headless backend, over the hub that
// hub open makes of a temporary data folder (store, vault, a key in a file key store), its events
// delivered to the "hub" page. Calls go in as the hub window would make them.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/runtime/channel_registry.hpp"
#include "app/runtime/hub_open.hpp"
#include "app/runtime/hub_state.hpp"
#include "app/tests/dispatch_test_support.hpp"
#include "hub/store/hub_store.hpp"
#include "hub/store/message_store.hpp"
#include "platform/keystore/file_key_store.hpp"
#include "platform/keystore/master_key.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::app::testing {

using Json = nlohmann::ordered_json;

// Hands the hub's events to the application, as the desktop does.
struct AppNotifier final : HubNotifier {
  explicit AppNotifier(platform::desktop::App* a) : app(a) {}
  void send(std::string_view event, Json payload) override { app->emit(event, std::move(payload)); }
  platform::desktop::App* app;
};

struct HubCommandRig : DispatchRig {
  test::TempDir dir{"pellacrest-hubcmd"};
  std::unique_ptr<platform::MasterKeySource> keys;
  std::shared_ptr<hub::SqliteHubStore> store;
  HubStateHandle state;

  HubCommandRig() {
    register_command_bodies(registry);
    auto source = platform::master_key_config_default("bz_local", dir.path() / "data" / "hub.key",
                                                      std::make_unique<platform::FileKeyStore>(dir.path() / "keys"));
    if (!source) std::abort();
    keys = std::move(*source);
    state = hub_open(runtime, dir.path() / "data", *keys, HubStartParams{"bz_local", "dv_desk", {}});
    if (!state || state->start_failure) {
      ADD_FAILURE() << "hub open failed: " << (state && state->start_failure ? state->start_failure->message : "");
      std::abort();
    }
    store = state->store;
    hub_set_notifier(*state, std::make_shared<AppNotifier>(app.get()));
    app->manage("hub", state);
  }

  // The answer of a call that must resolve.
  Json ok(const std::string& command, Json payload = Json::object()) {
    auto out = call("hub", command, std::move(payload));
    EXPECT_TRUE(out.resolved) << command << ": " << out.value.dump();
    return out.value;
  }

  // Events of `name` the hub page has received so far.
  std::vector<Json> events_of(std::string_view name) {
    app->run_and_wait([] {});
    std::vector<Json> out;
    for (const auto& [event, payload] : app->events("hub"))
      if (event == name) out.push_back(payload);
    return out;
  }

  void listen(const std::string& event) {
    static int handler = 0;
    auto out = call("hub", "plugin:event|listen", Json{{"event", event}, {"handler", ++handler}});
    ASSERT_TRUE(out.resolved) << out.value.dump();
  }

  void add_channel(const std::string& id, const std::string& sender = "me@example.org") {
    (*hub_channels_write(*state))[id] =
        Json{{"channelAccountId", id}, {"kind", "email_imap"}, {"label", id}, {"senderAddress", sender}};
  }
};

}  // namespace pellacrest::app::testing
