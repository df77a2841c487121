/*
 * Pins the command table and the permissions and grants that go with it, then sends single calls
 * through a DispatchRig and checks how each is answered or refused. A rig test registers its own
 * bodies after the dispatcher exists, puts a placeholder under "hub" or "receiver" where the
 * command needs one, and calls under a chosen webview label. Bodies run on other threads while the
 * test thread waits in rig.call, so the flags and counters they share with the test are atomic.
 */
#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "app/commands/command_table.hpp"
#include "app/commands/permission_tables.hpp"
#include "dispatch_test_support.hpp"

namespace pellacrest::app {
namespace {

using platform::desktop::RawBody;
using testing::DispatchRig;

// The two splits cover the same 60 commands: 46 + 2 + 12 by caller and 42 + 4 + 2 + 12 by family.
// A new command changes the total, one caller count and one family count.
TEST(DispatchTable, SixtyCommandsSplitByCallerAndFamily) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 60u);
  std::set<std::string_view> names;
  std::map<std::string_view, int> by_caller;
  std::map<CommandFamily, int> by_family;
  for (const auto& c : table) {
    names.insert(c.name);
    ++by_caller[c.caller];
    ++by_family[c.family];
    bool hub_name = c.name == "hub_status" || c.name == "desktop_oauth_roundtrip" || c.name.starts_with("vadu_");
    EXPECT_EQ(c.caller == "hub", hub_name) << c.name;
  }
  // The set drops duplicates, so 60 names for 60 entries means that no name occurs twice.
  EXPECT_EQ(names.size(), 60u);
  EXPECT_EQ(by_caller["hub"], 46);
  EXPECT_EQ(by_caller["main"], 2);
  EXPECT_EQ(by_caller["receiver-engine"], 12);
  EXPECT_EQ(by_family[CommandFamily::hub_task], 42);
  EXPECT_EQ(by_family[CommandFamily::hub_direct], 4);
  EXPECT_EQ(by_family[CommandFamily::receiver_window], 2);
  EXPECT_EQ(by_family[CommandFamily::receiver_engine], 12);
  EXPECT_EQ(find_command("vadu_connect_channel")->family, CommandFamily::hub_direct);
  // Lookup is by exact case, and a miss is a null pointer.
  EXPECT_EQ(find_command("Hub_Status"), nullptr);
}

// 120 is two permissions for each of the 60 commands, one allow and one deny. Identifiers spell
// the command with hyphens for underscores: vadu_draft_send becomes allow-vadu-draft-send.
TEST(DispatchPermissions, AllowAndDenyPairPerCommandAndOneGrantEach) {
  auto permissions = application_permissions();
  ASSERT_EQ(permissions.size(), 120u);
  EXPECT_TRUE(std::is_sorted(permissions.begin(), permissions.end(),
                             [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; }));
  auto has = [&](std::string_view id, std::string_view command, bool allow) {
    return std::any_of(permissions.begin(), permissions.end(), [&](const Permission& p) {
      return p.identifier == id && p.command == command && p.allow == allow;
    });
  };
  EXPECT_TRUE(has("allow-vadu-draft-send", "vadu_draft_send", true));
  EXPECT_TRUE(has("deny-receiver-sink-write", "receiver_sink_write", false));
  EXPECT_TRUE(has("allow-onsite-leg-send-binary", "onsite_leg_send_binary", true));

  auto grants = resolved_grants().grants;
  // 62 is the 60 commands plus the two event plugin grants, listen and unlisten. Pages may not
  // emit, as the last check states.
  EXPECT_EQ(grants.size(), 62u);
  EXPECT_EQ(grants.at("plugin:event|listen"), "hub");
  EXPECT_EQ(grants.at("plugin:event|unlisten"), "hub");
  EXPECT_EQ(grants.at("vadu_cred_apply"), "hub");
  EXPECT_EQ(grants.at("receiver_sink_write"), "receiver-engine");
  EXPECT_EQ(grants.at("receiver_ui_subscribe"), "main");
  EXPECT_FALSE(grants.contains("plugin:event|emit"));
}

// Returns the arguments as they arrived, so a test can see what the dispatcher handed over.
core::Task<Json> echo_body(HubCall call) { co_return Json{{"ok", true}, {"args", call.args.values}}; }

TEST(DispatchInvoke, RefusalsNotFoundAndARegisteredBody) {
  DispatchRig rig;
  rig.app->manage("hub", std::make_shared<int>(1));
  ASSERT_TRUE(rig.registry.hub_task("hub_status", &echo_body));
  // A refused registration returns false and leaves the first body in place.
  EXPECT_FALSE(rig.registry.hub_task("hub_status", &echo_body)) << "one body per command";
  EXPECT_FALSE(rig.registry.hub_task("vadu_connect_channel", &echo_body)) << "family must match";
  EXPECT_FALSE(rig.registry.hub_task("no_such", &echo_body));

  struct Case {
    std::string label;
    std::string command;
    bool resolved;
    Json answer;
  } cases[] = {
      {"hub", "hub_status", true, Json{{"ok", true}, {"args", Json{{"payload", 3}}}}},
      {"main", "hub_status", false, "Command hub_status not allowed by ACL"},
      {"hub", "receiver_sink_open", false, "Command receiver_sink_open not allowed by ACL"},
      {"hub", "vadu_nothing", false, "Command vadu_nothing not allowed by ACL"},
      // In the table but without a body in this build: refused like an unknown command.
      {"hub", "vadu_list_channels", false, "Command vadu_list_channels not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.command);
    // The payload is the same for each case. Only the first case reaches echo_body, whose answer
    // must contain {"payload": 3} unchanged.
    auto out = rig.call(c.label, c.command, Json{{"payload", 3}});
    EXPECT_EQ(out.resolved, c.resolved);
    EXPECT_EQ(out.value, c.answer);
  }
}

TEST(DispatchInvoke, ReceiverFamiliesCheckTheCallerAgain) {
  // A table that wrongly grants engine and window commands to "hub": the family still refuses.
  auto access = resolved_grants();
  // The rig takes its own copy of the table, so the grants have to be altered before it is built.
  access.grants["receiver_sink_open"] = "hub";
  access.grants["receiver_ui_call"] = "hub";
  DispatchRig rig(access);
  rig.app->manage("receiver", std::make_shared<int>(1));
  std::atomic<int> ran{0};
  rig.registry.receiver_engine("receiver_sink_open", [&](ReceiverCall) -> Answer { ++ran; return Json(1); });
  rig.registry.receiver_window("receiver_ui_call", [&](ReceiverCall) -> core::Task<Answer> { ++ran; co_return Json(1); });
  // The answer is "forbidden" and not the ACL message, which shows that the call got past the
  // access table and was stopped by the family. The zero count below shows that neither body ran.
  EXPECT_EQ(rig.call("hub", "receiver_sink_open", Json{{"payload", 1}}).value, "forbidden");
  EXPECT_EQ(rig.call("hub", "receiver_ui_call", Json{{"req", 1}}).value, "forbidden");
  EXPECT_EQ(ran.load(), 0);
}

TEST(DispatchInvoke, EngineBodyRunsOnTheBlockingPoolWithRawBodyIntact) {
  DispatchRig rig;
  // Starts as true, so the final check for false also fails if the body never ran to set it.
  std::atomic<bool> on_io{true};
  rig.registry.receiver_engine("receiver_sink_write", [&](ReceiverCall call) -> Answer {
    on_io = rig.runtime.running_in_this_thread();
    if (!call.args.raw) return std::unexpected(Json("expected raw binary body"));
    Json headers = Json::object();
    for (const auto& [k, v] : call.args.raw->headers) headers[k] = v;
    return Json{{"bytes", call.args.raw->bytes}, {"headers", headers}, {"caller", call.caller}};
  });
  rig.registry.receiver_engine("receiver_engine_call", [](ReceiverCall) -> Answer {
    throw std::runtime_error("disk on fire");
  });

  // The zero in the middle would cut the body short if it were handled as a C string, and "+42"
  // has to come back with its sign, as text and not as a parsed number.
  RawBody body{{0, 1, 2, 255, 0, 10}, {{"x-sink-id", "7"}, {"x-file", "0"}, {"x-offset", "+42"}}};
  EXPECT_EQ(rig.call("receiver-engine", "receiver_sink_write", body).value, "unavailable")
      << "no receiver state, no body";

  rig.app->manage("receiver", std::make_shared<int>(1));
  auto out = rig.call("receiver-engine", "receiver_sink_write", body);
  ASSERT_TRUE(out.resolved) << out.value;
  EXPECT_EQ(out.value["bytes"], (Json::array({0, 1, 2, 255, 0, 10})));
  EXPECT_EQ(out.value["headers"], (Json{{"x-file", "0"}, {"x-offset", "+42"}, {"x-sink-id", "7"}}));
  EXPECT_EQ(out.value["caller"], "receiver-engine");
  EXPECT_FALSE(on_io.load());

  // A JSON payload leaves args.raw empty, so the body takes its std::unexpected branch and that
  // value becomes the answer.
  auto json_write = rig.call("receiver-engine", "receiver_sink_write", Json::object());
  EXPECT_EQ(json_write.value, "expected raw binary body");

  // The answer is a fixed prefix followed by the exception's what() text.
  auto thrown = rig.call("receiver-engine", "receiver_engine_call", Json{{"req", nullptr}});
  EXPECT_FALSE(thrown.resolved);
  EXPECT_EQ(thrown.value, "blocking worker failed: disk on fire");
}

TEST(DispatchInvoke, ChannelArgumentsBecomeSendersToTheCallingPage) {
  DispatchRig rig;
  rig.registry.receiver_window("receiver_ui_subscribe", [](ReceiverCall call) -> core::Task<Answer> {
    auto events = call.args.channel("events");
    events.send(Json{{"kind", "state"}});
    events.send(Json{{"kind", "later"}});
    co_return Json(nullptr);
  });
  auto bad = rig.call("main", "receiver_ui_subscribe", Json{{"events", "not a channel"}});
  EXPECT_EQ(bad.value,
            "invalid args `events` for command `receiver_ui_subscribe`: invalid type: string \"not a channel\", "
            "expected a channel");
  // The number after the colon is the channel id, the same 4 under which the messages are read
  // back below.
  auto out = rig.call("main", "receiver_ui_subscribe", Json{{"events", "__CHANNEL__:4"}});
  ASSERT_TRUE(out.resolved) << out.value;
  // An empty function run on the main loop acts as a barrier: deliveries queued there before it
  // are finished when the messages are read.
  rig.app->run_and_wait([] {});
  auto messages = rig.app->channel_messages("main", 4);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1]["kind"], "later");
}

}  // namespace
}  // namespace pellacrest::app
