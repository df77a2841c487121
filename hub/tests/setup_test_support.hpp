// Fixtures of the setup tool tests: a hub opened on a temporary data folder (real store, vault
// and file key store), its events kept in order, the wall clock pinned so that the hub clock
// moves only by its offset, and one-line runners for tool calls and proposal operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_open.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "hub/setup_tools/setup_tool_call.hpp"
#include "platform/keystore/file_key_store.hpp"
#include "platform/keystore/master_key.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub::setup_test {

using Json = nlohmann::ordered_json;

// The pinned wall clock: 2024-01-01T00:00:00Z.
inline constexpr std::int64_t kWallMs = 1704067200000;
inline std::int64_t pinned_wall() { return kWallMs; }

class RecordingNotifier final : public HubNotifier {
 public:
  void send(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
  }
  // The {"id", "state"} payloads of "vadu://setup-proposal", oldest first.
  std::vector<Json> proposal_events() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& [event, payload] : events_)
      if (event == kSetupProposalEvent) out.push_back(payload);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// One hub on its own data folder.
struct OpenHub {
  pellacrest::test::TempDir home{"pellacrest-setup"};
  std::unique_ptr<platform::MasterKeySource> keys;
  HubStateHandle state;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();

  explicit OpenHub(core::Runtime& runtime) {
    auto source = platform::master_key_source_config(
        "bz_setup", home.path() / "hub" / "master.key",
        std::make_unique<platform::FileKeyStore>(home.path() / "keys"), false);
    if (!source) return;
    keys = std::move(*source);
    HubStartParams params{"bz_setup", "dev-setup", {}};
    params.sync.tasks_enabled = false;
    state = hub_open(runtime, home.path() / "hub", *keys, params);
    if (state) hub_set_notifier(*state, notifier);
  }
};

class SetupHubTest : public ::testing::Test {
 protected:
  SetupHubTest() : runtime(core::Runtime::Options{4, 8}) { core::set_clock_source_for_testing(pinned_wall); }
  ~SetupHubTest() override {
    if (hub.state) runtime_abort_all_tasks(*hub.state);
    runtime.stop();
    core::set_clock_source_for_testing(nullptr);
  }

  void SetUp() override {
    ASSERT_NE(hub.state, nullptr);
    ASSERT_FALSE(hub.state->start_failure) << hub.state->start_failure->message;
  }

  HubState& state() { return *hub.state; }
  std::uint64_t now() { return hub_now_ms(state()); }
  void advance(std::uint64_t ms) { state().clock_offset_ms.fetch_add(ms); }

  Json call(const std::string& tool, Json args = Json::object(), SetupCaller caller = SetupCaller::chat()) {
    return runtime.block_on(setup_tool_call(hub.state, std::move(caller), tool, std::move(args)));
  }

  SetupResult create(const SetupCaller& caller, Json args, std::string kind = "line_policy",
                     std::optional<std::string> channel = std::nullopt) {
    return runtime.block_on(
        setup_proposal_create(hub.state, caller, std::move(kind), std::move(args), Json{{"shown", true}}, std::move(channel)));
  }

  // The id of a new pending proposal; fails the test otherwise.
  std::string create_id(const SetupCaller& caller, Json args) {
    SetupResult made = create(caller, std::move(args));
    EXPECT_TRUE(made) << made.error().code << ": " << made.error().message;
    return made ? made->value("proposalId", std::string()) : std::string();
  }

  core::Runtime runtime;
  OpenHub hub{runtime};
};

// The failure code of an answer, or "ok".
inline std::string code_of(const Json& answer) {
  if (answer.value("ok", false)) return "ok";
  return answer.value("error_code", std::string("?"));
}
inline std::string code_of(const SetupResult& r) { return r ? "ok" : std::string(r.error().code); }

}  // namespace pellacrest::hub::setup_test
