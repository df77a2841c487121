// The hub command wrappers through the real dispatcher on the headless backend: the lease
// answer, the directory lookup, vadu_connect_channel, the argument cases of the seventeen
// wrapper rows (with test-only bodies that echo what they got) and hub events to the hub page.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/commands/command_table.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "dispatch_test_support.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::app {
namespace {

using testing::DispatchRig;

// A fixed time lets the lease answer be compared as literal text: at is this value and leaseUntil
// is 60000 ms later, 1718000060000.
constexpr std::int64_t kPinnedMs = 1718000000000;

// The store lives in memory and is moved into the state, so each call starts with an empty hub.
// The device id and profile given here come back in the lease answer as deviceId, leaderDeviceId
// and role.
hub::HubStateHandle make_state(core::Runtime& runtime) {
  auto store = hub::hub_store_open_in_memory();
  EXPECT_TRUE(store.has_value());
  return hub_runtime_build(runtime, "bz_local", "dv_desk", hub::DeviceProfile::desktop_ac, std::move(*store));
}

// Builds a connector from an account id alone. Both halves of the configuration get the same id,
// which is the one the lease answer lists for an installed connector.
std::shared_ptr<connectors::EmailConnector> email_connector(const std::string& id) {
  connectors::ConnectorConfig config;
  config.imap.channel_account_id = id;
  config.smtp.channel_account_id = id;
  return std::make_shared<connectors::EmailConnector>(std::move(config));
}

// The real bodies of this build, with the hub state of a desktop.
struct RealRig : DispatchRig {
  // The same handle is managed by the app under "hub", so what a test writes through it is what
  // the command bodies read.
  hub::HubStateHandle state;
  RealRig() {
    register_command_bodies(registry);
    state = make_state(runtime);
    // This must come before the first call, because the hub commands work on the state managed
    // under this key.
    app->manage("hub", state);
  }
};

// Pins the process-wide clock for the life of the object. The source and the value are both
// global, so two pins must not overlap: the second would overwrite the first one's time, and
// whichever ends first would remove the source for both.
class ClockPin {
 public:
  // The time is set before the source is installed, so no reader can see the initial 0 or the
  // value left by an earlier pin.
  explicit ClockPin(std::int64_t ms) {
    value() = ms;
    core::set_clock_source_for_testing([] { return value(); });
  }
  // Runs also when an ASSERT leaves the test early, so the pinned time does not leak into the
  // tests that follow.
  ~ClockPin() { core::set_clock_source_for_testing(nullptr); }
  // Returns a reference, so a test can move the time while the pin is in place. The static lets
  // the clock lambda reach the value without capturing anything.
  static std::int64_t& value() {
    static std::int64_t v = 0;
    return v;
  }
};

// The account list is the union of saved records and installed connectors: ch_A is in both and is
// listed once, ch_B is only saved and ch_C only connected.
TEST(HubWrappers, LeaseStateNamesThisDeviceOverEveryKnownAccount) {
  RealRig rig;
  ClockPin pin(kPinnedMs);
  // With no accounts there is still one candidate, this device, whose list is an empty array and
  // not null.
  auto empty = rig.call("hub", "vadu_lease_state", Json::object());
  ASSERT_TRUE(empty.resolved) << empty.value.dump();
  EXPECT_EQ(empty.value["candidates"][0]["channelAccountIds"], Json::array());
  EXPECT_EQ(empty.value["leaderDeviceId"], "dv_desk");

  {
    // The block ends the write access to the registry before connectors are installed and the
    // command reads it. ch_B goes in ahead of ch_A, so the order in the answer cannot come from
    // insertion.
    auto registry = hub::hub_channels_write(*rig.state);
    registry->emplace("ch_B", Json{{"channelAccountId", "ch_B"}});  // saved, no connector
    registry->emplace("ch_A", Json{{"channelAccountId", "ch_A"}});
  }
  hub::channel_connector_install(*rig.state, email_connector("ch_A"));
  hub::channel_connector_install(*rig.state, email_connector("ch_C"));  // connector, no record

  // The unknown key is accepted and has no effect on the answer.
  auto out = rig.call("hub", "vadu_lease_state", Json{{"ignored", 1}});
  ASSERT_TRUE(out.resolved);
  // Comparing the dumped text, and not the values, also fixes the order of the keys.
  EXPECT_EQ(out.value.dump(),
            R"({"mode":"single_node","leaderDeviceId":"dv_desk","otherDevices":0,"candidates":[{"t":"hub.lease",)"
            R"("deviceId":"dv_desk","role":"desktop_ac","priority":80,"channelAccountIds":["ch_A","ch_B","ch_C"],)"
            R"("leaseUntil":1718000060000,"at":1718000000000}]})");

  // Both times must follow the clock by the same second, which shows that the lease is worked out
  // anew for each call: leaseUntil becomes the pinned time plus 1000 plus 60000.
  ClockPin::value() += 1000;
  auto later = rig.call("hub", "vadu_lease_state", Json::object());
  EXPECT_EQ(later.value["candidates"][0]["at"], kPinnedMs + 1000);
  EXPECT_EQ(later.value["candidates"][0]["leaseUntil"], kPinnedMs + 61000);

  // The access table refuses the main window before the body is reached, so the value is a plain
  // string and not an error object.
  auto from_main = rig.call("main", "vadu_lease_state", Json::object());
  EXPECT_FALSE(from_main.resolved);
  EXPECT_EQ(from_main.value, "Command vadu_lease_state not allowed by ACL");
}

// A well-formed request ends in not_supported and a malformed one in invalid_request, so the code
// alone shows whether the checks let a request through.
TEST(HubWrappers, DirectoryLookupChecksThenAnswersNotSupported) {
  RealRig rig;
  // One text serves for a wrong kind, a blank or overlong identifier and a list entry that is no
  // object. It does not say which entry was at fault.
  const Json each = R"(each identifier is { kind: "email" | "phone", identifier })";
  const Json not_supported = "directory lookup in the desktop Hub is not supported by this desktop build";
  auto email = [](std::string identifier) { return Json{{"kind", "email"}, {"identifier", std::move(identifier)}}; };
  // The list is built at its upper limit and then copied with one more entry, so the two cases
  // differ by a single element.
  Json twenty_five = Json::array();
  for (int i = 0; i < 25; ++i) twenty_five.push_back(email("p" + std::to_string(i) + "@example.org"));
  Json twenty_six = twenty_five;
  twenty_six.push_back(email("last@example.org"));
  // Two good entries come first, so this case passes only if the check goes on to the third.
  Json third_a_string = Json::array({email("a@example.org"), email("b@example.org"), "c@example.org"});

  // Limits are tried on both sides: 320 and 321 bytes, 25 and 26 entries. The blank case uses a
  // no-break space and an ideographic space, so trimming has to cover more than ASCII. A null list
  // falls back to the single form, while a real list makes the outer kind irrelevant, which is why
  // "fax" passes there.
  struct Case {
    const char* name;
    Json args;
    const char* code;
    Json message;
  } cases[] = {
      {"no arguments", Json::object(), "invalid_request", each},
      {"one email", email("a@example.org"), "not_supported", not_supported},
      {"phone", Json{{"kind", "phone"}, {"identifier", "+41 79 123 45 67"}}, "not_supported", not_supported},
      {"Email", Json{{"kind", "Email"}, {"identifier", "a@example.org"}}, "invalid_request", each},
      {"320 bytes", email(std::string(320, 'a')), "not_supported", not_supported},
      {"321 bytes", email(std::string(321, 'a')), "invalid_request", each},
      {"blank", email(" \t\u00a0\u3000"), "invalid_request", each},
      {"empty hash", Json{{"kind", "email"}, {"identifier", "a@example.org"}, {"hash", ""}}, "invalid_request",
       "send the identifier itself; the server hashes it"},
      {"empty list", Json{{"identifiers", Json::array()}}, "invalid_request", "1 to 25 identifiers"},
      {"25 entries", Json{{"identifiers", twenty_five}}, "not_supported", not_supported},
      {"26 entries", Json{{"identifiers", twenty_six}}, "invalid_request", "1 to 25 identifiers"},
      {"list as string", Json{{"identifiers", "a@example.org"}}, "invalid_request", "identifiers must be a list"},
      {"list as number", Json{{"identifiers", 3}}, "invalid_request", "identifiers must be a list"},
      {"list as object", Json{{"identifiers", email("a@example.org")}}, "invalid_request", "identifiers must be a list"},
      {"identifiers null counts as absent", Json{{"identifiers", nullptr}, {"kind", "email"}, {"identifier", "a@b"}},
       "not_supported", not_supported},
      {"only the list counts", Json{{"identifiers", {email("a@b")}}, {"kind", "fax"}}, "not_supported", not_supported},
      {"third entry a string", Json{{"identifiers", third_a_string}}, "invalid_request", each},
  };
  // Invalid requests resolve as well. The refusal is in the value, so the page has to look at ok
  // and not at whether the call failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = rig.call("hub", "vadu_directory_lookup", c.args);
    ASSERT_TRUE(out.resolved) << out.value.dump();
    EXPECT_EQ(out.value, (Json{{"ok", false}, {"error_code", c.code}, {"message", c.message}}));
  }
  // An empty string as hash reaches the body and gets its own message, as in the table above. A
  // number fails the type check and leaves the call unresolved.
  auto typed = rig.call("hub", "vadu_directory_lookup", Json{{"hash", 5}});
  EXPECT_FALSE(typed.resolved) << "a hash that is no string is refused before the body";
}

// The kind is compared exactly, so "Email_IMAP" is just another kind. Null counts as absent, but
// an empty string is a kind that was given, and it gets the third subject instead of the first.
TEST(HubWrappers, ConnectChannelAnswersItsThreeSubjects) {
  RealRig rig;
  const std::string tail = " is not supported by this desktop build";
  struct Case {
    Json args;
    std::string subject;
  } cases[] = {
      {Json::object(), "connecting a channel without a kind"},
      {Json{{"kind", nullptr}, {"label", "x"}}, "connecting a channel without a kind"},
      {Json{{"kind", "email_imap"}, {"settings", {{"a", 1}}}, {"credentialsRef", "r"}},
       "vadu_connect_channel for e-mail (use vadu_connect_email)"},
      {Json{{"kind", "Email_IMAP"}}, "connecting a channel of this kind"},
      {Json{{"kind", "whatsapp_cloud"}}, "connecting a channel of this kind"},
      {Json{{"kind", ""}}, "connecting a channel of this kind"},
  };
  // The settings and credentialsRef given with the e-mail kind do not change the answer, which
  // depends on the kind alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto out = rig.call("hub", "vadu_connect_channel", c.args);
    ASSERT_TRUE(out.resolved);
    EXPECT_EQ(out.value, (Json{{"ok", false}, {"error_code", "not_supported"}, {"message", c.subject + tail}}));
  }
  // The label is checked before the body looks at the kind, so even a request that would be
  // answered with not_supported is refused for its type first.
  auto label = rig.call("hub", "vadu_connect_channel", Json{{"kind", "email_imap"}, {"label", 7}});
  EXPECT_FALSE(label.resolved);
  EXPECT_EQ(label.value,
            "invalid args `label` for command `vadu_connect_channel`: invalid type: integer `7`, expected a string");
  // Checked after the last call, so it covers each request above, the refused one included.
  EXPECT_TRUE(hub::hub_channels_read(*rig.state)->empty()) << "nothing is stored";
}

// The fourteen task rows and the three answered in the command's own task, with bodies that
// echo the arguments they were given.
TEST(HubWrappers, ArgumentCasesOfTheSeventeenRows) {
  // The plain rig has no bodies registered, which leaves the seventeen names free for the echo
  // bodies.
  DispatchRig rig;
  // The echo bodies do not touch the hub state, so an arbitrary value managed under "hub" is
  // enough for them.
  rig.app->manage("hub", std::make_shared<int>(1));
  // Two lambdas with the same content are needed because the two families take different result
  // types: Json for a task row, Answer for a direct one.
  auto echo = [](HubCall call) -> core::Task<Json> { co_return Json{{"body", call.command}, {"args", call.args.values}}; };
  auto echo_direct = [](HubCall call) -> core::Task<Answer> {
    co_return Json{{"body", call.command}, {"args", call.args.values}};
  };
  const char* rows[] = {"hub_status",        "vadu_connect_channel",   "vadu_test_email",
                        "vadu_connect_email", "vadu_microsoft_sign_in", "vadu_microsoft_reauth",
                        "vadu_disconnect_channel", "vadu_health_check", "vadu_sync_now",
                        "vadu_list_threads", "vadu_list_messages",     "vadu_assistant_link_get",
                        "vadu_assistant_link_set", "vadu_assistant_link_pair", "vadu_assistant_link_revoke",
                        "vadu_setup_chat_get", "vadu_setup_chat_reset"};
  for (const char* name : rows) {
    const CommandDef* row = find_command(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->caller, "hub");
    // Three names come out as direct, vadu_connect_channel and the two that start with
    // vadu_microsoft_, which leaves fourteen task rows.
    const bool direct = std::string_view(name) == "vadu_connect_channel" || std::string_view(name).starts_with("vadu_microsoft_");
    EXPECT_EQ(row->family, direct ? CommandFamily::hub_direct : CommandFamily::hub_task) << name;
    // The registration has to match the row's family. Its result is asserted so that a refused
    // registration stops here and not later as a puzzling dispatch failure.
    ASSERT_TRUE(direct ? rig.registry.hub_direct(name, echo_direct) : rig.registry.hub_task(name, echo)) << name;
  }

  const Json none = Json::object();
  // Null is dropped for an optional argument, as with settings in vadu_connect_channel, but kept
  // for the settings and secret of vadu_test_email, which are required yet may hold any JSON.
  // Required strings refuse null. Unknown keys do not reach the body. The number cases sit at the
  // edges: 18446744073709551615 is the largest u64 and is kept, 4294967296 is one more than the
  // largest u32 and is refused.
  struct Case {
    const char* command;
    Json payload;
    Json seen;  // the arguments the body got; a string is the refusal's reason
  } cases[] = {
      {"hub_status", none, none},
      {"hub_status", Json{{"payload", nullptr}}, none},
      {"hub_status", Json{{"payload", 5}}, Json{{"payload", 5}}},
      {"vadu_connect_channel", Json{{"kind", "k"}, {"settings", nullptr}}, Json{{"kind", "k"}}},
      {"vadu_connect_channel", Json{{"credentialsRef", 1}}, "invalid type: integer `1`, expected a string"},
      {"vadu_test_email", Json{{"settings", nullptr}, {"secret", nullptr}}, Json{{"settings", nullptr}, {"secret", nullptr}}},
      {"vadu_test_email", Json{{"settings", 1}}, "command vadu_test_email missing required key secret"},
      {"vadu_connect_email", Json{{"secret", "s"}}, "command vadu_connect_email missing required key settings"},
      {"vadu_microsoft_sign_in", Json{{"address", "a@b"}}, Json{{"address", "a@b"}}},
      {"vadu_microsoft_sign_in", Json{{"address", nullptr}}, "invalid type: null, expected a string"},
      {"vadu_microsoft_reauth", none, "command vadu_microsoft_reauth missing required key channelAccountId"},
      {"vadu_disconnect_channel", Json{{"channelAccountId", "ch_1"}}, Json{{"channelAccountId", "ch_1"}}},
      {"vadu_health_check", Json{{"channelAccountId", false}}, "invalid type: boolean `false`, expected a string"},
      {"vadu_sync_now", none, "command vadu_sync_now missing required key channelAccountId"},
      {"vadu_sync_now", Json{{"channelAccountId", nullptr}}, "invalid type: null, expected a string"},
      {"vadu_sync_now", Json{{"channelAccountId", 42}}, "invalid type: integer `42`, expected a string"},
      {"vadu_list_threads", none, none},
      {"vadu_list_threads", Json{{"limit", 0}, {"beforeMs", 18446744073709551615ULL}}, Json{{"limit", 0}, {"beforeMs", 18446744073709551615ULL}}},
      {"vadu_list_threads", Json{{"limit", 500}}, Json{{"limit", 500}}},
      {"vadu_list_threads", Json{{"limit", -1}}, "invalid value: integer `-1`, expected u32"},
      {"vadu_list_threads", Json{{"limit", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {"vadu_list_threads", Json{{"limit", 4294967296ULL}}, "invalid value: integer `4294967296`, expected u32"},
      {"vadu_list_messages", Json{{"threadId", "t"}, {"cursor", nullptr}}, Json{{"threadId", "t"}}},
      {"vadu_list_messages", Json{{"threadId", "t"}, {"beforeMs", -5}}, "invalid value: integer `-5`, expected u64"},
      {"vadu_assistant_link_get", Json{{"extra", 1}}, none},
      {"vadu_assistant_link_set", none, none},
      {"vadu_assistant_link_set", Json{{"enabled", "yes"}}, "invalid type: string \"yes\", expected a boolean"},
      {"vadu_assistant_link_pair", none, none},
      {"vadu_assistant_link_revoke", none, none},
      {"vadu_assistant_link_revoke", Json{{"clientId", "c1"}}, Json{{"clientId", "c1"}}},
      {"vadu_setup_chat_get", none, none},
      {"vadu_setup_chat_reset", none, none},
  };
  // Collects names and not cases, so several cases for one command count once. The final
  // comparison fails when a row is added without a case.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    covered.insert(c.command);
    auto out = rig.call("hub", c.command, c.payload);
    // No expected argument set is a string, so a string can mark a refusal. The start and the end
    // of the text are compared, which leaves the name of the argument between them unchecked.
    if (c.seen.is_string()) {
      EXPECT_FALSE(out.resolved) << out.value.dump();
      ASSERT_TRUE(out.value.is_string());
      EXPECT_TRUE(out.value.get<std::string>().ends_with(c.seen.get<std::string>())) << out.value.dump();
      EXPECT_TRUE(out.value.get<std::string>().starts_with("invalid args `")) << out.value.dump();
    } else {
      EXPECT_TRUE(out.resolved);
      EXPECT_EQ(out.value, (Json{{"body", c.command}, {"args", c.seen}}));
    }
  }
  EXPECT_EQ(covered.size(), std::size(rows));
}

// An event sent while no notifier is set is dropped and not queued, so the payload with n 2 must
// be the one event the page gets.
TEST(HubWrappers, HubEventsReachTheListeningHubPageOnceANotifierIsSet) {
  // Passes hub events on to the app, which delivers them to the pages that listen for that name.
  // The pointer is not owning, so the app must outlive any use of the notifier.
  struct AppNotifier final : hub::HubNotifier {
    platform::desktop::App* app;
    explicit AppNotifier(platform::desktop::App* a) : app(a) {}
    void send(std::string_view event, Json payload) override { app->emit(event, std::move(payload)); }
  };
  RealRig rig;
  // The page subscribes before either event is sent, so the missing first event cannot be blamed
  // on a late listener.
  auto listen = rig.call("hub", "plugin:event|listen", Json{{"event", "vadu://channel-state"}, {"handler", 7}});
  ASSERT_TRUE(listen.resolved) << listen.value.dump();

  hub::hub_emit(*rig.state, "vadu://channel-state", Json{{"n", 1}});
  hub::hub_set_notifier(*rig.state, std::make_shared<AppNotifier>(rig.app.get()));
  hub::hub_emit(*rig.state, "vadu://channel-state", Json{{"n", 2}});
  // An empty job on the app's loop lets work queued before it run first. The polling below then
  // allows for slower delivery, up to 200 waits of 5 ms, about one second.
  rig.app->run_and_wait([] {});
  std::vector<std::pair<std::string, Json>> events;
  for (int i = 0; i < 200; ++i) {
    events = rig.app->events("hub");
    if (!events.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asserted, not expected, because the lines below index the first event.
  ASSERT_EQ(events.size(), 1u) << "the event before the notifier was discarded";
  EXPECT_EQ(events[0].first, "vadu://channel-state");
  EXPECT_EQ(events[0].second, (Json{{"n", 2}}));
}

// The account is saved without a connector, and the list reports that as the health
// "not_connected" instead of leaving the account out.
TEST(HubWrappers, ChannelAccountCommandsAnswerTheirBodies) {
  RealRig rig;
  (*hub::hub_channels_write(*rig.state))["ch_A"] = Json{{"channelAccountId", "ch_A"}, {"label", "Work"}};
  auto list = rig.call("hub", "vadu_list_channels", Json::object());
  ASSERT_TRUE(list.resolved) << list.value.dump();
  ASSERT_EQ(list.value["channels"].size(), 1u);
  EXPECT_EQ(list.value["channels"][0]["health"], "not_connected");

  // Connecting and testing must give the same answer, byte for byte, when the settings are
  // unusable.
  for (const char* command : {"vadu_connect_email", "vadu_test_email"}) {
    SCOPED_TRACE(command);
    // A null under settings still counts as a present key, so the request gets past the argument
    // check and the body reports it as malformed. The empty oauthSignIn adds no issue of its own.
    auto out = rig.call("hub", command, Json{{"settings", nullptr}, {"secret", Json{{"oauthSignIn", ""}}}});
    ASSERT_TRUE(out.resolved) << out.value.dump();
    EXPECT_EQ(out.value.dump(),
              R"({"ok":false,"error_code":"settings_invalid","message":"invalid e-mail account settings: malformed",)"
              R"("issues":[{"field":null,"code":"malformed"}]})");
  }
}

}  // namespace
}  // namespace pellacrest::app
