// Checks of the receiver window's calls, the engine's requests and the pushes to the engine;
// the event tables, the log data, the locked-op lists and the tray status.
#include <gtest/gtest.h>

#include "core/json_read.hpp"
#include "receiver/types/messages.hpp"

namespace pellacrest::receiver {
namespace {

using nlohmann::ordered_json;

// Feeds JSON to the readers for window calls, engine requests and engine pushes, and checks which
// forms they accept. Most tests are tables: each row pairs an input with its expected verdict, and
// the input is printed when they disagree. A few tests go on to look at the parsed values, where
// absence and null must stay distinct. The remaining tests cover what follows from a message: how
// an engine event is routed and logged, which calls pass while secrets are locked or the keystore
// is lost, and which status the tray shows.
struct MessageCase {
  const char* json;
  bool valid;
};

// Joins n copies of s, which std::string's fill constructor cannot do for a character of several
// bytes. Zero or a negative n gives an empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Op names are matched by exact case, unknown extra members are ignored, and a missing required
// member refuses the call. Null is judged member by member: setOnsiteAddress accepts a null
// address but not a missing one, while setPrint refuses a null silent flag.
TEST(ReceiverUiCall, AcceptedAndRefusedCalls) {
  // The prefix rm_ and 22 characters, 25 in total. The rows derive near misses from it: substr(0,
  // 24) leaves 21 after the prefix and an added x makes 23, and both are refused.
  const std::string room22 = "rm_AbCdEfGhIjKlMnOpQrStUv";
  // 21 bytes but seven characters. With the x added in the table the passphrase has eight
  // characters and is accepted for setting, while the seven of "1234567" are refused there, though
  // still accepted for unlocking.
  const std::string euro7 = repeat("\xE2\x82\xAC", 7);  // seven 3-byte characters
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"op":"getState","ignored":[1]})", true},
      {R"({"op":"GetState"})", false},
      {R"({"op":"nothing"})", false},
      {R"({"op":1})", false},
      {R"({})", false},
      {R"({"op":"pairBusiness","name":"Front","handle":"bakery"})", true},
      {R"({"op":"pairBusiness","name":"Front"})", false},
      {R"({"op":"pairBusiness","name":"","handle":"b"})", false},
      {R"({"op":"pairBusiness","name":")" + std::string(65, 'n') + R"(","handle":"b"})", false},
      {R"({"op":"pairLink","link":")" + std::string(4096, 'l') + R"("})", true},
      {R"({"op":"pairLink","link":")" + std::string(4097, 'l') + R"("})", false},
      {R"({"op":"joinRoom","link":""})", false},
      {R"({"op":"answerCompare","matches":false})", true},
      {R"({"op":"answerCompare","matches":"true"})", false},
      {R"({"op":"leaveRoom","roomId":")" + room22 + R"("})", true},
      {R"({"op":"leaveRoom","roomId":")" + room22.substr(0, 24) + R"("})", false},
      {R"({"op":"leaveRoom","roomId":")" + room22 + R"(x"})", false},
      {R"({"op":"leaveRoom","roomId":"rm_AbCdEfGhIjKlMnOpQrSt+v"})", false},
      {R"({"op":"leaveRoom","roomId":"RM_AbCdEfGhIjKlMnOpQrStUv"})", false},
      {R"({"op":"openReceived","path":"/r/a.pdf"})", true},
      {R"({"op":"setPaused","paused":1})", false},
      {R"({"op":"setOnsite","enabled":true})", true},
      {R"({"op":"setAutostart"})", false},
      {R"({"op":"setPrint"})", true},
      {R"({"op":"setPrint","printer":""})", false},
      {R"({"op":"setPrint","printer":5})", false},
      {R"({"op":"setPrint","silent":null})", false},
      {R"({"op":"printTest"})", true},
      {R"({"op":"printTest","text":""})", false},
      {R"({"op":"setOnsiteAddress"})", false},
      {R"({"op":"setOnsiteAddress","address":""})", true},
      {R"({"op":"setOnsiteAddress","address":null})", true},
      {R"({"op":"setOnsiteAddress","address":")" + std::string(65, 'a') + R"("})", false},
      {R"({"op":"confirmLink","accept":true})", true},
      {R"({"op":"dismissUpdate","version":")" + std::string(33, '1') + R"("})", false},
      {R"({"op":"setLanguage","language":"auto"})", true},
      {R"({"op":"setLanguage","language":"pt-BR"})", true},
      {R"({"op":"setLanguage","language":"pt-br"})", false},
      {R"({"op":"setLanguage","language":"sv"})", false},
      {R"({"op":"secretsUnlock","passphrase":"1234567"})", true},
      {R"({"op":"secretsSetPassphrase","passphrase":"1234567","confirm":"1234567"})", false},
      {R"({"op":"secretsSetPassphrase","passphrase":")" + euro7 + R"(x","confirm":")" + euro7 + R"(x"})", true},
      {R"({"op":"secretsSetPassphrase","passphrase":"12345678"})", false},
  };
  // These ops need no further member, so an object holding just op must parse.
  for (const char* op : {"cancelPairing", "hostPhone", "unpair", "chooseFolder", "openFolder", "openHub",
                         "printers", "checkUpdate", "copyDiagnostics", "keysRetry", "keysStartOver",
                         "quit", "openAdminPage"})
    EXPECT_TRUE(parse_ui_action(ordered_json{{"op", op}})) << op;
  for (const auto& [json, valid] : cases)
    EXPECT_EQ(parse_ui_action(ordered_json::parse(json)).has_value(), valid) << json;
}

// The printer member is an optional inside an optional. An empty outer one means the call did not
// mention the printer, a set outer one with an empty inner one means null was sent, and both set
// means a name. Flattening it would make "leave as it is" and "clear it" look the same.
TEST(ReceiverUiCall, PrinterHasThreeStates) {
  auto keep = parse_ui_action(ordered_json::parse(R"({"op":"setPrint","enabled":true})"));
  ASSERT_TRUE(keep);
  EXPECT_FALSE(keep->printer);
  EXPECT_EQ(keep->printEnabled, true);
  EXPECT_FALSE(keep->printSilent);
  auto clear = parse_ui_action(ordered_json::parse(R"({"op":"setPrint","printer":null})"));
  // Tests the outer level first, because the next line dereferences it to reach the inner one.
  ASSERT_TRUE(clear && clear->printer);
  EXPECT_FALSE(*clear->printer);
  auto set = parse_ui_action(ordered_json::parse(R"({"op":"setPrint","printer":"HP"})"));
  ASSERT_TRUE(set && set->printer && *set->printer);
  EXPECT_EQ(**set->printer, "HP");
}

// The first half checks acceptance over a table, the second the values that one dirFor request
// yields. In ctx, members may be absent but the nulls tried here are refused. A room needs both id
// and name, though both may be empty strings.
TEST(ReceiverEngineCall, AcceptedAndRefusedRequests) {
  // A complete inbox that passes as it stands; the refused variants are made by replacing one
  // piece of this text.
  const std::string inbox =
      R"({"bz":"bz_AbCdEfGhIjKlMnOpQrStUv","gen":3,"keys":{"publicKey":"pk","s":1,"secret":{"s":1,"x25519":"x_1","mlkem":"m-2"}}})";
  // Swaps the first occurrence of from and wraps the result in a saveInbox call. The text in from
  // must occur in inbox, since replace throws when find returns npos. Because "s":1 occurs twice,
  // callers include a neighbour: "s":1,"secret" reaches the one directly in keys, and
  // "secret":{"s":1 the one inside secret.
  auto inbox_with = [&](const std::string& from, const std::string& to) {
    std::string s = inbox;
    s.replace(s.find(from), from.size(), to);
    return R"({"op":"saveInbox","inbox":)" + s + "}";
  };
  // Bounds show as the first refused length: 65 for an event name, 81 for a label, 513 for a
  // token, 257 for signText. The number in at must be an integer, so 5.5 and the text "5" fail,
  // but it is signed, as the -7 further down shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"op":"saveInbox","inbox":)" + inbox + "}", true},
      {inbox_with(R"("secret":{"s":1)", R"("secret":{"s":0)"), false},
      {inbox_with(R"("s":1,"secret")", R"("s":0,"secret")"), false},
      {inbox_with(R"("gen":3)", R"("gen":3.5)"), false},
      {inbox_with(R"("bz":"bz_)", R"("bz":"bx_)"), false},
      {inbox_with(R"("x25519":"x_1")", R"("x25519":"x+1")"), false},
      {inbox_with(R"("publicKey":"pk")", R"("publicKey":"")"), false},
      {R"({"op":"appendReceived","record":{"any":[1]}})", true},
      {R"({"op":"appendReceived","record":[]})", false},
      {R"({"op":"dirFor","ctx":{},"at":5})", true},
      {R"({"op":"dirFor","ctx":{}})", false},
      {R"({"op":"dirFor","ctx":{},"at":"5"})", false},
      {R"({"op":"dirFor","ctx":{},"at":5.5})", false},
      {R"({"op":"dirFor","ctx":{"room":{"id":"rm_1"}},"at":5})", false},
      {R"({"op":"dirFor","ctx":{"room":{"id":"","name":""}},"at":5})", true},
      {R"({"op":"dirFor","ctx":{"label":")" + std::string(81, 'l') + R"("},"at":5})", false},
      {R"({"op":"dirFor","ctx":{"sender":{"proven":"yes"}},"at":5})", false},
      {R"({"op":"dirFor","ctx":{"sender":null},"at":5})", false},
      {R"({"op":"dirFor","ctx":{"sessionId":null},"at":5})", false},
      {R"({"op":"freeSpace"})", true},
      {R"({"op":"event","event":"link.up"})", true},
      {R"({"op":"event","event":")" + std::string(65, 'e') + R"("})", false},
      {R"({"op":"event","event":"link.up","data":[1]})", false},
      {R"({"op":"saveReceiver","receiverId":"rcv_1","token":"t0k"})", true},
      {R"({"op":"saveReceiver","receiverId":"rcv_1","token":")" + std::string(513, 't') + R"("})", false},
      // Both go into HTTP headers: a line break would smuggle a header.
      {R"({"op":"saveReceiver","receiverId":"rcv_1\r\nX-Evil: 1","token":"t"})", false},
      {R"({"op":"saveReceiver","receiverId":"rcv_1","token":"t\n"})", false},
      {R"({"op":"saveReceiver","receiverId":"rcv_1","token":"t\u007f"})", false},
      {R"({"op":"onsiteSessionRoom","sessionId":"s"})", true},
      {R"({"op":"signText","text":")" + std::string(257, 's') + R"("})", false},
      {R"({"op":"signText","text":"hello"})", true},
      {R"({"op":"reboot"})", false},
  };
  for (const auto& [json, valid] : cases)
    EXPECT_EQ(engine_request_parse(ordered_json::parse(json)).has_value(), valid) << json;

  auto dir = engine_request_parse(ordered_json::parse(
      R"({"op":"dirFor","ctx":{"reqId":"r","sender":{"dv":"dv_1","proven":true}},"at":-7})"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->at, -7);
  EXPECT_EQ(dir->ctx.reqId, "r");
  EXPECT_EQ(dir->ctx.sender.proven, true);
}

// The push check answers with a plain bool, so this table tests shape alone. The set of names
// differs from the engine's requests: reboot is valid as a push here but refused as a request
// above.
TEST(ReceiverEnginePush, Shapes) {
  // The members without their braces, so that a row can append name or entry before closing the
  // object.
  const std::string room = R"("id":"rm_AbCdEfGhIjKlMnOpQrStUv","secret":"s3cr-t","generation":2)";
  // Optional members may be missing but not null where that is tried: hostAnswer passes without
  // device and fails with device set to null. A pairId of eight digits passes and one of seven
  // fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"type":"pause","paused":true})", true},
      {R"({"type":"pause"})", false},
      {R"({"type":"joinRoom","room":{)" + room + "}}", true},
      {R"({"type":"joinRoom","room":{)" + room + R"(,"name":"Lobby","entry":"front"}})", true},
      {R"({"type":"joinRoom","room":{)" + room + R"(,"name":")" + std::string(65, 'n') + R"("}})", false},
      {R"({"type":"joinRoom","room":{"id":"rm_1","secret":"s","generation":2}})", false},
      {R"({"type":"joinRoom","room":{"id":"rm_AbCdEfGhIjKlMnOpQrStUv","secret":"a b","generation":2}})", false},
      {R"({"type":"leaveRoom","roomId":"rm_AbCdEfGhIjKlMnOpQrStUv"})", true},
      {R"({"type":"onsite","leg":false})", true},
      {R"({"type":"reboot"})", true},
      {R"({"type":"hostStop"})", true},
      {R"({"type":"hostPair","pairId":"12345678","secret":"abc"})", true},
      {R"({"type":"hostPair","pairId":"1234567","secret":"abc"})", false},
      {R"({"type":"hostAnswer","accept":true})", true},
      {R"({"type":"hostAnswer","accept":true,"device":null})", false},
      {R"({"type":"legFrame","leg":"l","text":"t"})", false},
      {R"({"type":"legClose","leg":"l","code":1000,"reason":""})", false},
      {R"({"paused":true})", false},
  };
  for (const auto& [json, valid] : cases)
    EXPECT_EQ(engine_push_check(ordered_json::parse(json)), valid) << json;
}

// Three separate lookups per event name, checked side by side because none follows from another.
// hostpair.bound changes the state without being logged, and engine.crashed is logged without
// changing the state or going to the window.
TEST(ReceiverEngineEvents, TablesAndLogLevels) {
  struct Row {
    const char* name;
    bool changes_state;
    bool for_ui;
    const char* level;  // nullptr: not logged
  };
  // Names are matched whole and by case. transfer.failed is logged as an error, but
  // something.failed has no level, so the ending does not decide it, and Link.up is unknown
  // although link.up is listed.
  const Row rows[] = {
      {"link.up", true, false, "info"},
      {"link.down", true, false, "info"},
      {"hostpair.bound", true, false, nullptr},
      {"knock.received", false, true, nullptr},
      {"engine.fatal", false, true, "error"},
      {"engine.crashed", false, false, "error"},
      {"sink.refused", false, false, "error"},
      {"transfer.failed", false, true, "error"},
      {"session.error", false, false, "error"},
      {"relay.error", false, true, "error"},
      {"transfer.completed", false, true, "info"},
      {"receiving.paused", true, false, "info"},
      {"engine.booted", false, false, "info"},
      {"Link.up", false, false, nullptr},
      {"something.failed", false, false, nullptr},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(engine_event_changes_state(r.name), r.changes_state) << r.name;
    EXPECT_EQ(engine_event_for_ui(r.name), r.for_ui) << r.name;
    auto level = engine_event_log_level(r.name);
    // A null level stands for an event without a log entry, so it is checked as an empty result; a
    // null pointer is not text that could be compared.
    if (r.level == nullptr)
      EXPECT_FALSE(level) << r.name;
    else
      EXPECT_EQ(level, r.level) << r.name;
  }
}

// At the top level a text id is replaced by kind, the part before the colon, added at the end:
// abc:123 becomes abc. An id that is not text goes without a replacement, while the id inside room
// stays. Members such as hostKey or Passphrase are removed in any case and also inside nested
// objects and lists. Input that is not an object gives {}.
TEST(ReceiverEngineEvents, LogDataKeepsNoIdAndNoSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"abc:123","size":5})", R"({"size":5,"kind":"abc"})"},
      {R"({"size":5,"id":"plain"})", R"({"size":5,"kind":"plain"})"},
      {R"({"id":7,"a":1})", R"({"a":1})"},
      {R"([1,2])", R"({})"},
      {R"({"token":"t","secret":"s","hostKey":"k","Passphrase":"p","deviceToken":"d","n":1})", R"({"n":1})"},
      {R"({"room":{"id":"rm_1","secret":"s"},"list":[{"apiKey":"k","x":2}]})",
       R"({"room":{"id":"rm_1"},"list":[{"x":2}]})"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(event_log_data(ordered_json::parse(in)).dump(), out) << in;
}

TEST(ReceiverEngineEvents, LogDataOfADeepMemberAnswers) {
  // Members as deep as the reading rules allow are copied whole.
  const std::string allowed = R"({"a":)" + std::string(126, '[') + std::string(126, ']') + "}";
  // The 126 arrays sit inside one object, which makes 127 nested containers in all.
  EXPECT_EQ(event_log_data(*core::parse_json_text(allowed)).dump(), allowed);
  // A deeper value built in memory: containers past that depth become a marker.
  ordered_json deep = ordered_json::array();
  // Follows the innermost array, so no recursion is needed to build the value. The pointer stays
  // valid because an array gets no second element once inner has moved into it.
  ordered_json* inner = &deep;
  // Starts at 1 because deep is itself the first level: 199999 appends give 200000 nested arrays.
  for (int i = 1; i < 200000; ++i) {
    inner->push_back(ordered_json::array());
    inner = &inner->back();
  }
  // The null reserves the first place for deep, so the expected text can list it before n.
  ordered_json data = {{"deep", nullptr}, {"n", 1}};
  // Moving hands the nested arrays over in one step. Copying them would recurse once for each
  // level and could exhaust the stack.
  data["deep"] = std::move(deep);
  // 126 arrays are kept and the marker takes the place of the 127th. The sibling n is still
  // written, so the cut affects just the deep branch.
  EXPECT_EQ(event_log_data(data).dump(),
            R"({"deep":)" + std::string(126, '[') + R"("[too deep]")" + std::string(126, ']') + R"(,"n":1})");
}

// Two separate lists apply. The modes set and unlock give the same answers here, and even quit is
// refused in them, while quit is allowed when the keystore is lost.
TEST(ReceiverLockedOps, Lists) {
  for (const char* mode : {"set", "unlock"}) {
    for (const char* op : {"getState", "setLanguage", "secretsUnlock", "secretsSetPassphrase"})
      EXPECT_TRUE(ui_op_allowed_while_locked(op, std::string_view(mode))) << op;
    for (const char* op : {"unpair", "keysRetry", "quit", "pairLink"})
      EXPECT_FALSE(ui_op_allowed_while_locked(op, std::string_view(mode))) << op;
  }
  EXPECT_TRUE(ui_op_allowed_while_locked("unpair", std::nullopt));
  // This function does not restrict unpair in the keystore_lost mode; the other one refuses it. A
  // caller has to ask the function that fits the state.
  EXPECT_TRUE(ui_op_allowed_while_locked("unpair", std::string_view("keystore_lost")));
  for (const char* op : {"getState", "setLanguage", "keysRetry", "keysStartOver", "quit", "copyDiagnostics"})
    EXPECT_TRUE(ui_op_allowed_while_keystore_lost(op)) << op;
  for (const char* op : {"secretsUnlock", "unpair", "setPaused"})
    EXPECT_FALSE(ui_op_allowed_while_keystore_lost(op)) << op;
}

// Checks which state wins when several flags are set, then how the chosen key reaches the
// formatter.
TEST(ReceiverTray, StatusKeyAndLine) {
  struct Row {
    TraySummary s;
    const char* key;
  };
  const std::optional<std::string> business = "business", personal = "personal";
  // Neighbouring rows isolate one flag. From the receivingBusiness row, setting the third flag
  // gives paused, clearing the second gives waitingHandoff, and clearing the fourth gives offline.
  // With personal the second flag can be false and the answer is still receivingPersonal. The
  // pairingPhone row has the third and fourth flags set as well, so pairing is not hidden by a
  // pause.
  const Row rows[] = {
      {{false, false, false, false, std::nullopt, false}, "unpaired"},
      {{false, false, true, true, business, true}, "pairingPhone"},
      {{true, true, true, true, business, false}, "paused"},
      {{true, false, false, true, business, false}, "waitingHandoff"},
      {{true, false, false, true, personal, false}, "receivingPersonal"},
      {{true, true, false, true, business, false}, "receivingBusiness"},
      {{true, true, false, false, business, false}, "offline"},
      {{true, false, false, false, std::nullopt, false}, "offline"},
  };
  for (const auto& r : rows) EXPECT_EQ(tray_status_key(r.s), r.key) << r.key;

  std::string seen;
  LocalisedFormat format = [&](std::string_view lang, std::string_view key, std::string_view handle) {
    seen = std::string(lang) + "|" + std::string(key) + "|" + std::string(handle);
    return std::string("text");
  };
  // Row 5 is receivingBusiness. The key gains the prefix statusline. before it is looked up, and
  // the formatter's text is returned unchanged.
  EXPECT_EQ(tray_status_line("de", rows[5].s, std::string("bakery"), format), "text");
  EXPECT_EQ(seen, "de|statusline.receivingBusiness|bakery");
  // A missing handle reaches the formatter as an empty string.
  tray_status_line("en", rows[0].s, std::nullopt, format);
  EXPECT_EQ(seen, "en|statusline.unpaired|");
}

}  // namespace
}  // namespace pellacrest::receiver
