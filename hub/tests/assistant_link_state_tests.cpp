// The link's state at exact hub times: session life and eviction, call windows, the spacing
// of last-use writes, the pairing code and the pair tool's checks; then the status answer,
// stop, and a random source that fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/json_read.hpp"
#include "hub/assistant_link/random_label.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/tests/assistant_link_test_support.hpp"

namespace pellacrest::hub {
namespace {

using link_test::Json;
using link_test::LinkRig;

// An empty string means the check gave no refusal; "?" marks a refusal that has no error_code.
std::string code_of(const std::optional<Json>& answer) {
  return answer ? answer->value("error_code", std::string("?")) : std::string();
}

// The limit is 3600000 ms since the last use and is exclusive: created at 1000, a session touched
// at 3600999 has idled 3599999 ms and lives, while at 3601000 it is gone. The touch at 500 lies
// before the creation and must count as no idle time; a plain unsigned subtraction would wrap to a
// huge age and end the session.
TEST(AssistantLinkState, SessionLivesBelowAnHourOfIdleness) {
  struct Case {
    std::uint64_t touched_at;
    bool lives;
  };
  const Case cases[] = {{1000 + 3599999, true}, {1000 + 3600000, false}, {1000 + 7200000, false}, {500, true}};
  for (const auto& c : cases) {
    AssistantLinkState link;
    assistant_session_insert_at(link, "s", "2025-06-18", 1000);
    auto seen = assistant_session_touch_at(link, "s", c.touched_at);
    EXPECT_EQ(seen.has_value(), c.lives) << c.touched_at;
    EXPECT_EQ(link.sessions.count("s"), c.lives ? 1u : 0u) << "an idle session is removed by the touch";
    if (seen) {
      EXPECT_EQ(seen->protocol_version, "2025-06-18");
      // The touch stores its own time even when it is earlier: in the last case the stamp moves
      // back from 1000 to 500.
      EXPECT_EQ(link.sessions["s"].last_used_at_ms, c.touched_at);
    }
  }
  AssistantLinkState link;
  EXPECT_FALSE(assistant_session_touch_at(link, "never", 0));
}

// The table holds 64 sessions, and an insert into a full one makes room in a fixed order: idle
// sessions go first, then the unpaired one used longest ago, and a paired one only when no
// unpaired one is left. Each of the three tables below reaches one of these steps.
TEST(AssistantLinkState, FullTableEvictsTheLeastRecentlyUsedUnpairedSession) {
  AssistantLinkState link;
  // The oldest session is paired; among the unpaired ones "u5" is the least recent.
  link.sessions["paired-old"] = McpSession{"2025-11-25", "ac_1", 10};
  for (int i = 0; i < 63; ++i) {
    // The stamps are 100 for u5 and i + 101 for the others, so 101 to 163. With the paired session
    // at 10 the table is full, and at time 1000 none of them is idle.
    link.sessions["u" + std::to_string(i)] = McpSession{"2025-11-25", std::nullopt, static_cast<std::uint64_t>(100 + (i == 5 ? 0 : i + 1))};
  }
  assistant_session_insert_at(link, "new", "2025-11-25", 1000);
  EXPECT_EQ(link.sessions.size(), 64u);
  EXPECT_EQ(link.sessions.count("u5"), 0u);
  // Its stamp of 10 is the oldest of all, so by age alone it would have been the one to go.
  EXPECT_EQ(link.sessions.count("paired-old"), 1u);
  EXPECT_FALSE(link.sessions["new"].client_id);

  AssistantLinkState all_paired;
  for (int i = 0; i < 64; ++i) {
    // The stamps fall from 500 for p0 to 437 for p63, so the last one added is the least recently
    // used.
    all_paired.sessions["p" + std::to_string(i)] = McpSession{"2025-11-25", "ac_" + std::to_string(i), static_cast<std::uint64_t>(500 - i)};
  }
  assistant_session_insert_at(all_paired, "new", "2025-11-25", 1000);
  EXPECT_EQ(all_paired.sessions.size(), 64u);
  EXPECT_EQ(all_paired.sessions.count("p63"), 0u) << "the paired one used longest ago";

  // Idle sessions go first, so no live one is evicted.
  AssistantLinkState idle;
  // At 3600000 only i0 has idled the full hour. The others carry stamps from the future, which
  // count as just used. The size stays 64 because one session leaves and one enters.
  for (int i = 0; i < 64; ++i) idle.sessions["i" + std::to_string(i)] = McpSession{"v", std::nullopt, i == 0 ? 0u : 4000000u};
  assistant_session_insert_at(idle, "new", "v", 3600000);
  EXPECT_EQ(idle.sessions.size(), 64u);
  EXPECT_EQ(idle.sessions.count("i0"), 0u);
  EXPECT_EQ(idle.sessions.count("i1"), 1u);

  // Removes the sessions bound to one client and leaves those of other clients in place, so 64
  // become 63.
  assistant_prune_client(all_paired.sessions, "ac_3");
  EXPECT_EQ(all_paired.sessions.count("p3"), 0u);
  EXPECT_EQ(all_paired.sessions.size(), 63u);
}

TEST(AssistantLinkState, CallWindowCountsOnlyAllowedCalls) {
  AssistantLinkState link;
  // Fills the window with calls stamped 0, 1000 and so on up to 19000.
  for (std::uint64_t t = 0; t < 20; ++t) EXPECT_TRUE(assistant_rate_allow_at(link, "unpaired", 20, t * 1000)) << t;
  EXPECT_FALSE(assistant_rate_allow_at(link, "unpaired", 20, 30000)) << "the 21st inside a minute";
  // The call stamped 0 is 59999 ms old here and still takes its place in the window.
  EXPECT_FALSE(assistant_rate_allow_at(link, "unpaired", 20, 59999));
  EXPECT_EQ(link.rate_windows["unpaired"].size(), 20u) << "refused calls are not counted";
  EXPECT_TRUE(assistant_rate_allow_at(link, "unpaired", 20, 60000)) << "60000 ms after the oldest counted call";
  // The call at 0 has left, but 1000 to 19000 make 19 and the call just allowed is the 20th, so
  // the window is full again.
  EXPECT_FALSE(assistant_rate_allow_at(link, "unpaired", 20, 60000));
  EXPECT_TRUE(assistant_rate_allow_at(link, "client:ac_1", 60, 60000)) << "each key has its own window";
  // A stamp in the future counts as no time passed.
  AssistantLinkState future;
  EXPECT_TRUE(assistant_rate_allow_at(future, "k", 1, 90000));
  // 10 lies before the stamp 90000. Wrapped unsigned arithmetic would make that stamp look very
  // old and free the only place in the window.
  EXPECT_FALSE(assistant_rate_allow_at(future, "k", 1, 10));
}

// Decides whether a use is worth a write to the stored client. The first use is always due; after
// that the distance to the stored time must reach 60000 ms, so 59999 is too early. A stored time
// ahead of the clock counts as no distance and is not due.
TEST(AssistantLinkState, LastUseIsWrittenAtMostOnceAMinute) {
  StoredAssistantClient client;
  EXPECT_TRUE(assistant_client_touch_due(client, 5)) << "never used";
  client.last_used_at_ms = 1000;
  EXPECT_FALSE(assistant_client_touch_due(client, 1000 + 59999));
  EXPECT_TRUE(assistant_client_touch_due(client, 1000 + 60000));
  EXPECT_FALSE(assistant_client_touch_due(client, 10)) << "a last use in the future";
}

TEST(AssistantLinkState, PairingCodeTable) {
  // The results fit reading the first eight bytes as a little-endian number, taking it modulo
  // 100000000 and padding with zeros to 8 digits. In the last row eight 0xff bytes are
  // 18446744073709551615, whose last eight digits are 09551615; the ninth byte changes nothing.
  const std::pair<std::array<std::uint8_t, 32>, std::string> codes[] = {
      {{}, "00000000"},
      {{1}, "00000001"},
      {{0x00, 0xe1, 0xf5, 0x05}, "00000000"},  // 100000000 exactly
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x12}, "09551615"},
  };
  for (const auto& [bytes, want] : codes) EXPECT_EQ(pairing_code_from_bytes(bytes), want);

  // Builds a link with the code 01234567 that expires at 5000; the wrong tries so far and the used
  // mark can be set.
  auto waiting = [](std::uint32_t attempts = 0, bool used = false) {
    AssistantLinkState link;
    link.pairing_code = LinkPairingCode{"01234567", 5000, attempts, used};
    return link;
  };
  AssistantLinkState none;
  EXPECT_EQ(code_of(assistant_pair_code_check_at(none, "01234567", 0)), "pair_code_missing");
  auto used = waiting(0, true);
  EXPECT_EQ(code_of(assistant_pair_code_check_at(used, "01234567", 0)), "pair_code_used");
  auto expiring = waiting();
  EXPECT_EQ(code_of(assistant_pair_code_check_at(expiring, "01234567", 5000)), "pair_code_expired")
      << "the expiry millisecond counts as expired";
  EXPECT_FALSE(expiring.pairing_code) << "an expired code is dropped";
  auto right = waiting();
  // No answer means the code was accepted. 4999 is the last millisecond in which that can happen.
  EXPECT_FALSE(assistant_pair_code_check_at(right, "01234567", 4999));
  // An accepted code stays in the state, marked as used, so that a repeat is told "used" and not
  // "missing".
  EXPECT_TRUE(right.pairing_code->used);
  EXPECT_EQ(code_of(assistant_pair_code_check_at(right, "01234567", 4999)), "pair_code_used");

  // Wrong tries are counted on the code itself. The fifth still answers pair_code_wrong but
  // removes the code, so even the right digits then find none.
  auto tries = waiting();
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(code_of(assistant_pair_code_check_at(tries, "76543210", 0)), "pair_code_wrong") << i;
    EXPECT_EQ(tries.pairing_code.has_value(), i < 5) << "the fifth wrong try ends the code";
  }
  EXPECT_EQ(code_of(assistant_pair_code_check_at(tries, "01234567", 0)), "pair_code_missing");
  auto short_stored = waiting();
  // A stored code that is not 8 digits long matches nothing, not even the identical text.
  short_stored.pairing_code->code = "0123456";
  EXPECT_EQ(code_of(assistant_pair_code_check_at(short_stored, "0123456", 0)), "pair_code_wrong");

  // The status shows a code only while it waits unused, unexpired, with the link listening.
  auto shown = waiting();
  EXPECT_EQ(assistant_pairing_status_at(shown, 0).dump(), R"({"active":false})") << "the link is off";
  // An empty listener is enough, since the status only asks whether there is one.
  shown.listener = LinkListener{};
  EXPECT_EQ(assistant_pairing_status_at(shown, 4999).dump(), R"({"active":true,"expiresAtMs":5000})");
  EXPECT_EQ(assistant_pairing_status_at(shown, 5000).dump(), R"({"active":false})");
  shown.pairing_code->used = true;
  EXPECT_EQ(assistant_pairing_status_at(shown, 0).dump(), R"({"active":false})");
}

// The argument checks run before the code is compared. The refused calls therefore leave the code
// unused and its tries at 0, and the same code can pair afterwards.
TEST(AssistantLinkState, PairToolChecksItsArguments) {
  LinkRig rig;
  Json code = assistant_link_pair_code_new(*rig.hub);
  ASSERT_EQ(code["ok"], true) << code.dump();
  const std::string digits = code["code"];
  EXPECT_TRUE(link_test::shaped(digits, "", 8, link_test::kDigits));
  // Calls the tool without a session, so the answers here come from a program that has none to
  // bind.
  auto pair = [&rig](Json args) { return rig.runtime.block_on(assistant_pair(rig.hub, std::move(args), std::nullopt)); };
  struct Case {
    Json args;
    std::string message;
  };
  // The digits as a person may type them, split by spaces and a hyphen. The tool ignores these,
  // and the successful call below uses this form.
  const std::string spaced = digits.substr(0, 4) + " - " + digits.substr(4);
  // A code sent as a number is refused because a number loses leading zeros. A name of spaces is
  // empty once trimmed, and the bytes c2 85 are the UTF-8 form of the control character U+0085, so
  // checking for ASCII controls alone would let it through.
  const Case refused[] = {
      {Json::array(), "the arguments must be an object"},
      {"x", "the arguments must be an object"},
      {Json{{"code", digits}, {"clientName", "a"}, {"extra", 1}}, "pair takes only code and clientName"},
      {Json{{"code", std::stoll(digits)}, {"clientName", "a"}}, "code must be the 8 digits the Hub shows"},
      {Json{{"code", digits + "0"}, {"clientName", "a"}}, "code must be the 8 digits the Hub shows"},
      {Json{{"code", digits.substr(0, 7) + "x"}, {"clientName", "a"}}, "code must be the 8 digits the Hub shows"},
      {Json{{"clientName", "a"}}, "code must be the 8 digits the Hub shows"},
      {Json{{"code", digits}, {"clientName", std::string(65, 'n')}}, "clientName must be 1 to 64 printable characters"},
      {Json{{"code", digits}, {"clientName", "   "}}, "clientName must be 1 to 64 printable characters"},
      {Json{{"code", digits}, {"clientName", "a\tb"}}, "clientName must be 1 to 64 printable characters"},
      {Json{{"code", digits}, {"clientName", "a\xc2\x85z"}}, "clientName must be 1 to 64 printable characters"},
      {Json{{"code", digits}}, "clientName must be 1 to 64 printable characters"},
  };
  for (const auto& c : refused) {
    Json answer = pair(c.args);
    EXPECT_EQ(answer["error_code"], "invalid_request") << c.args.dump();
    EXPECT_EQ(answer["message"], c.message) << c.args.dump();
  }
  // There are more than five refusals above, so counting them as wrong tries would have ended the
  // code before the pairing below.
  EXPECT_EQ(rig.hub->assistant_link.lock_ignoring_poison()->pairing_code->attempts, 0u)
      << "argument refusals are not wrong tries";

  // 64 characters (not bytes) pass; the name is stored trimmed.
  std::string long_name;
  // Each round adds one character of two bytes, so the name is 64 characters but 128 bytes long.
  for (int i = 0; i < 64; ++i) long_name += "\xc3\xa9";
  Json paired = pair(Json{{"code", spaced}, {"clientName", "  " + long_name + " "}});
  ASSERT_EQ(paired["ok"], true) << paired.dump();
  EXPECT_EQ(paired["clientName"], long_name);
  EXPECT_TRUE(link_test::shaped(paired["clientId"].get<std::string>(), "ac_", 64, link_test::kLowerHex));
  EXPECT_TRUE(link_test::shaped(paired["token"].get<std::string>(), "hlk_", 43, link_test::kBase64Url));
  EXPECT_EQ(paired["sessionPaired"], false);
  // Without a session the answer does not claim one is paired.
  EXPECT_EQ(paired["use"],
            "Keep the token in this program's settings as the header Authorization: Bearer <token> (or "
            "PELLACREST_HUB_TOKEN for " + assistant_stdio_command_text(*rig.hub) + ").");
  std::vector<std::string> keys;
  for (const auto& [k, v] : paired.items()) keys.push_back(k);
  // The JSON type keeps insertion order, so this fixes the order of the keys and also fails on an
  // extra one.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "clientId", "clientName", "token", "sessionPaired", "use"}));

  // The status lists it with its pairing time as last use; the code is used now.
  Json status = rig.runtime.block_on(assistant_link_status(rig.hub));
  ASSERT_EQ(status["clients"].size(), 1u);
  const Json& listed = status["clients"][0];
  EXPECT_EQ(listed["id"], paired["clientId"]);
  // A program that has just paired is already listed with a last use.
  EXPECT_EQ(listed["lastUsedAtMs"], listed["pairedAtMs"]);
  EXPECT_EQ(status["pairing"].dump(), R"({"active":false})");
  EXPECT_EQ(pair(Json{{"code", digits}, {"clientName", "b"}})["error_code"], "pair_code_used");

  // A code asked twice: only the second one pairs.
  Json first = assistant_link_pair_code_new(*rig.hub);
  Json second = assistant_link_pair_code_new(*rig.hub);
  // Two random codes can be equal, though rarely; the first one would then be valid and the
  // expectation wrong.
  if (first["code"] != second["code"]) {
    EXPECT_EQ(pair(Json{{"code", first["code"]}, {"clientName", "b"}})["error_code"], "pair_code_wrong");
  }
  // The try with the old digits cost the new code one of its five tries and did not end it.
  EXPECT_EQ(pair(Json{{"code", second["code"]}, {"clientName", "b"}})["ok"], true);
}

TEST(AssistantLinkState, TwentyProgramsAtMost) {
  LinkRig rig;
  // Each call draws a new code, because a code pairs one program only.
  for (int i = 0; i < 20; ++i) rig.pair("program " + std::to_string(i));
  Json code = assistant_link_pair_code_new(*rig.hub);
  Json args = {{"code", code["code"]}, {"clientName", "one more"}};
  Json answer = rig.runtime.block_on(assistant_pair(rig.hub, args, std::nullopt));
  EXPECT_EQ(answer["error_code"], "too_many_clients");
  EXPECT_EQ(answer["message"], "20 programs are paired: the person removes one in the Hub first");
  // The limit is checked after the code is accepted, so the refusal above has used it up. Once a
  // program is removed, pairing needs a new code.
  EXPECT_EQ(rig.runtime.block_on(assistant_pair(rig.hub, args, std::nullopt))["error_code"], "pair_code_used");
}

TEST(AssistantLinkState, PairBindsTheCallingSession) {
  LinkRig rig;
  auto session = assistant_session_new(*rig.hub, "2025-11-25");
  ASSERT_TRUE(session);
  Json code = assistant_link_pair_code_new(*rig.hub);
  // Passing the session id binds that session to the new client, so its next calls count as paired
  // without the token being sent.
  Json paired = rig.runtime.block_on(
      assistant_pair(rig.hub, Json{{"code", code["code"]}, {"clientName", "x"}}, *session));
  ASSERT_EQ(paired["ok"], true);
  EXPECT_EQ(paired["sessionPaired"], true);
  EXPECT_TRUE(paired["use"].get<std::string>().ends_with(" mcp-stdio). This session is paired already."))
      << paired["use"];
  auto seen = assistant_session_touch(*rig.hub, *session);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->client_id, paired["clientId"].get<std::string>());

  // A session that ended meanwhile is left alone.
  Json again = assistant_link_pair_code_new(*rig.hub);
  EXPECT_TRUE(assistant_session_end(*rig.hub, *session));
  // The pairing does not depend on the session: the program still gets its client and token, and
  // only the binding is left out.
  Json late = rig.runtime.block_on(assistant_pair(rig.hub, Json{{"code", again["code"]}, {"clientName", "y"}}, *session));
  EXPECT_EQ(late["ok"], true);
  // Nothing was paired, and the answer says nothing of a paired session.
  EXPECT_EQ(late["sessionPaired"], false);
  EXPECT_FALSE(late["use"].get<std::string>().ends_with("This session is paired already.")) << late["use"];
  // Binding must not bring an ended session back into the table.
  EXPECT_FALSE(assistant_session_touch(*rig.hub, *session));

  // The texts name the program as a shell takes it, quoted when its path needs it.
  assistant_link_lock(*rig.hub)->stdio_program = "/opt/Pellacrest Hub/it's/pellacrest";
  // The space and the apostrophe both force quoting. The text stands in single quotes, and the
  // apostrophe inside closes them, adds an escaped one and opens them again.
  EXPECT_EQ(assistant_stdio_command_text(*rig.hub), "'/opt/Pellacrest Hub/it'\\''s/pellacrest' mcp-stdio");
  // The list form carries the raw path, because separate arguments need no shell quoting.
  EXPECT_EQ(assistant_stdio_command(*rig.hub),
            (std::vector<std::string>{"/opt/Pellacrest Hub/it's/pellacrest", "mcp-stdio"}));
  assistant_link_lock(*rig.hub)->stdio_program = "/usr/bin/pellacrest";
  EXPECT_EQ(assistant_stdio_command_text(*rig.hub), "/usr/bin/pellacrest mcp-stdio");
}

TEST(AssistantLinkState, StatusStopAndTheFailingRandomSource) {
  LinkRig rig;
  Json on = rig.runtime.block_on(assistant_link_status(rig.hub));
  const std::string port = std::to_string(rig.port);
  EXPECT_EQ(on["ok"], true);
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["listening"], true);
  EXPECT_EQ(on["url"], "http://127.0.0.1:" + port + "/mcp");
  EXPECT_EQ(on["port"], rig.port);
  // Only the IPv4 address is certain, as a machine's loopback may lack ::1; IPv4 is listed first.
  ASSERT_GE(on["addresses"].size(), 1u);
  EXPECT_EQ(on["addresses"][0], "127.0.0.1:" + port);
  EXPECT_FALSE(on.contains("errorCode"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : on.items()) keys.push_back(k);
  // errorCode is left out altogether when there is no error, so readers test for the key and not
  // for an empty value.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "enabled", "listening", "url", "port", "addresses", "pairing",
                                            "clients", "stdioCommand"}));
  ASSERT_EQ(on["stdioCommand"].size(), 2u);
  EXPECT_EQ(on["stdioCommand"][1], "mcp-stdio");

  // A second start answers at once on the same port.
  EXPECT_TRUE(rig.runtime.block_on(assistant_link_start(rig.hub)));
  // The port was chosen by the system, so a second bind would almost surely have given another
  // number.
  EXPECT_EQ(assistant_link_port(*rig.hub), rig.port);

  // This and the next lines fill the parts of the state that the stop must empty: a session, a
  // pairing code and a call window.
  ASSERT_TRUE(assistant_session_new(*rig.hub, "2025-11-25"));
  ASSERT_EQ(assistant_link_pair_code_new(*rig.hub)["ok"], true);
  assistant_rate_allow(*rig.hub, "unpaired", 20);
  assistant_link_lock(*rig.hub)->error_code = "port_in_use";  // as left by an earlier failed start
  assistant_link_stop(*rig.hub);
  {
    auto link = assistant_link_lock(*rig.hub);
    EXPECT_FALSE(link->listener);
    EXPECT_FALSE(link->pairing_code);
    EXPECT_TRUE(link->sessions.empty());
    EXPECT_TRUE(link->rate_windows.empty());
    EXPECT_STREQ(link->error_code, "port_in_use") << "stopping keeps the last start failure";
  }
  Json off = rig.runtime.block_on(assistant_link_status(rig.hub));
  EXPECT_EQ(off["enabled"], false);
  // The rig configured port 0; the number the system picked belongs to the listener and goes with
  // it.
  EXPECT_EQ(off["port"], 0) << "the configured port while off";
  EXPECT_EQ(off["addresses"], Json::array());
  EXPECT_EQ(off["errorCode"], "port_in_use");
  Json code = assistant_link_pair_code_new(*rig.hub);
  // A code is only made while the link is on, since no program could reach the link to use it.
  EXPECT_EQ(code["error_code"], "link_off");
  EXPECT_EQ(code["message"], "switch the assistant connection on before pairing");

  ASSERT_TRUE(rig.runtime.block_on(assistant_link_start(rig.hub)));
  EXPECT_FALSE(rig.runtime.block_on(assistant_link_status(rig.hub)).contains("errorCode"))
      << "a successful start clears the code";

  // Replaces the random source until it is set back below, so every label drawn in between fails.
  random_label_source_set([](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("getrandom failed: no entropy"));
  });
  EXPECT_FALSE(random_label_32(link_label::session_id));
  EXPECT_FALSE(assistant_session_new(*rig.hub, "2025-11-25"));
  Json no_code = assistant_link_pair_code_new(*rig.hub);
  EXPECT_EQ(no_code["error_code"], "internal_error");
  EXPECT_EQ(no_code["message"], "no random source");
  // Setup proposals draw from the same source, so they fail with the same error as the pairing
  // code.
  auto no_proposal = rig.runtime.block_on(setup_proposal_create(rig.hub, SetupCaller::chat(), "line_policy",
                                                                Json{{"enabled", true}}, Json::object(), std::nullopt));
  ASSERT_FALSE(no_proposal);
  EXPECT_STREQ(no_proposal.error().code, "internal_error");
  EXPECT_EQ(no_proposal.error().message, "no random source");
  // Null brings the default source back. Without this the later tests in this process would draw
  // from the failing one.
  random_label_source_set(nullptr);
  EXPECT_TRUE(random_label_32(link_label::session_id));

  // The status answers the gate's failure, then a store failure.
  rig.hub->reset_pending = true;
  // While a reset is pending the status answers with the refusal in place of the link's fields.
  // The flag stays set, so this check comes last.
  EXPECT_EQ(rig.runtime.block_on(assistant_link_status(rig.hub))["error_code"], "restart_required");
}

// The operations read the hub clock: moving it ages sessions and codes.
TEST(AssistantLinkState, MovedHubClock) {
  LinkRig rig;
  auto session = assistant_session_new(*rig.hub, "2025-11-25");
  ASSERT_TRUE(session);
  Json code = assistant_link_pair_code_new(*rig.hub);
  // Moves the clock by the code's whole lifetime, which lands on or after its expiry millisecond,
  // and that already counts as expired.
  rig.hub->clock_offset_ms += kPairCodeLifetimeMs;
  Json late = rig.runtime.block_on(assistant_pair(rig.hub, Json{{"code", code["code"]}, {"clientName", "x"}}, session));
  EXPECT_EQ(late["error_code"], "pair_code_expired");
  // The session outlives the code, as its idle limit is longer. This touch also renews its last
  // use, so the next move of the clock is measured from here.
  EXPECT_TRUE(assistant_session_touch(*rig.hub, *session));
  rig.hub->clock_offset_ms += kSessionIdleMs;
  EXPECT_FALSE(assistant_session_touch(*rig.hub, *session)) << "an hour without use";
}

TEST(AssistantLinkState, LabelsKeepPurposesApart) {
  // One draw under two labels gives two unrelated values.
  random_label_source_set([](std::span<std::uint8_t> out) -> std::expected<void, std::string> {
    // Fills each draw with the same bytes, so a difference between two results can come only from
    // the label.
    std::fill(out.begin(), out.end(), std::uint8_t{7});
    return {};
  });
  auto a = random_label_32(link_label::client_id);
  auto b = random_label_32(link_label::client_token);
  auto c = random_label_32(link_label::client_id);
  // Set back before the assertion, which leaves the test when it fails and would otherwise leave
  // the fixed source in place.
  random_label_source_set(nullptr);
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  // The same bytes under the same label give the same value, so the difference above is not
  // chance.
  EXPECT_EQ(*a, *c);
}

}  // namespace
}  // namespace pellacrest::hub
