/*
 * Drives the on-site hub in memory, with no sockets and no real clock. A test admits a connection
 * with a recording sink, feeds it JSON text and reads what the hub sent or how it closed the
 * connection. The request target chooses the credential, the tests move the time by hand, and
 * expiry happens when they call the sweep. Several checks read the hub's own maps of connections,
 * rooms, address counts and strikes. A final test covers the id shapes and the limits by mode and
 * role.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "receiver/onsite/hub/ids.hpp"
#include "receiver/onsite/hub/onsite_hub.hpp"

namespace pellacrest::receiver {
namespace {

using Json = nlohmann::ordered_json;

// Stands in for a client's socket and keeps what the hub hands over, in order. `closed` has no
// value while the hub has not closed the connection, which is how tests tell a warning from a
// fatal error.
struct Recorder final : HubSink {
  std::vector<Json> got;
  std::vector<HubText> texts;  // as handed over, to see what recipients share
  std::optional<std::pair<std::uint16_t, std::string>> closed;
  void send_text(HubText text) override {
    // Parsing must come first, because the next line moves the text away. Text that is not JSON
    // throws here and fails the test.
    got.push_back(Json::parse(*text));
    texts.push_back(std::move(text));
  }
  void close(std::uint16_t code, std::string reason) override { closed = {code, std::move(reason)}; }
  // Needs at least one recorded message; on an empty list the reference is invalid. Mind this
  // after a test has cleared `got`.
  const Json& last() const { return got.back(); }
  // Gives the errors since `got` was last cleared, as "code/message", so that one comparison
  // checks their number, order and wording.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const Json& m : got)
      if (m["op"] == "error") out.push_back(m["code"].get<std::string>() + "/" + m["message"].get<std::string>());
    return out;
  }
};

std::string id22(char c) { return std::string(22, c); }
std::string dev(char c) { return "dv_" + id22(c); }
const std::string kOwnDevice = dev('D');

// Targets name the credential the test's check gives: "?anon", "?rx", "?s=<room>,<room>".
std::optional<WsCredential> credential_of(std::string_view target) {
  // An untouched credential is the anonymous one, so these tests rely on the default kind.
  WsCredential cred;
  if (target == "/rv?anon") return cred;
  if (target == "/rv?rx") {
    cred.kind = WsCredential::Kind::receiver;
    cred.device = kOwnDevice;
    cred.org = "bz_1";
    return cred;
  }
  if (target.starts_with("/rv?s=")) {
    cred.kind = WsCredential::Kind::session;
    cred.session_id = "ss_1";
    std::string rest(target.substr(6));
    // Splits at commas. The `<=` lets the last piece through: for "a,b", `at` goes 0, 2, 4, giving
    // "a" and "b", and stops past the size of 3. An empty list gives one empty room name.
    for (std::size_t at = 0; at <= rest.size();) {
      std::size_t comma = rest.find(',', at);
      if (comma == std::string::npos) comma = rest.size();
      cred.rooms.push_back(rest.substr(at, comma - at));
      at = comma + 1;
    }
    return cred;
  }
  // Any other target, such as plain "/rv", has no credential at all, which differs from the
  // anonymous one.
  return std::nullopt;
}

// Owns the hub, its clock and the sinks. The hub's callbacks capture `this`, so `now` and `paused`
// take effect at the next call into the hub.
struct HubRig : ::testing::Test {
  std::int64_t now = 1'000'000;
  bool paused = false;
  OnsiteHub hub;
  std::map<std::string, std::shared_ptr<Recorder>> sinks;

  HubRig() {
    OnsiteHubConfig config;
    config.clock = [this] { return now; };
    config.credential_check = credential_of;
    config.pause_test = [this](std::string_view, const std::optional<WsCredential>& c, std::string_view) {
      // A pause applies to connections without a credential as well; the receiver itself is
      // exempt.
      return paused && (!c || c->kind != WsCredential::Kind::receiver);
    };
    hub = hub_state_new(std::move(config));
  }
  int next_address = 0;
  std::string admit(std::string target = "/rv?anon", std::string address = "") {
    // Gives each connection its own address by default, so that tests with many connections do not
    // run into the limit per address by accident.
    if (address.empty()) address = "192.168.1." + std::to_string(++next_address);
    auto sink = std::make_shared<Recorder>();
    std::string id = onsite_hub_admit(hub, sink, std::move(address), std::move(target));
    // The sink is kept even when the hub refuses the connection, so its error and close code can
    // still be read by id.
    sinks[id] = sink;
    return id;
  }
  Recorder& sink(const std::string& id) { return *sinks.at(id); }
  void text(const std::string& id, const Json& message) { onsite_hub_on_text(hub, id, message.dump()); }
  Json join_message(const std::string& room, const std::string& device, const std::string& role, const std::string& mode) {
    return Json{{"op", "join"}, {"v", 1}, {"room", room}, {"device", device}, {"role", role}, {"mode", mode}};
  }
  // Admits and joins; gives the connection id.
  std::string joined(const std::string& room, const std::string& device, const std::string& role, const std::string& mode,
                     std::string target = "/rv?anon") {
    // The join itself counts as one message in the rate window, which the rate test has to allow
    // for.
    std::string id = admit(std::move(target));
    text(id, join_message(room, device, role, mode));
    EXPECT_EQ(sink(id).last()["op"], "joined") << sink(id).last().dump();
    return id;
  }
  // False both for a connection the hub has removed and for one that was admitted but has not
  // joined.
  bool member(const std::string& id) {
    auto it = hub.connections.find(id);
    return it != hub.connections.end() && it->second.membership.has_value();
  }
};

// The letter before the colon has to agree with the mode in the join: "n" for anon, "d" for
// doorbell, "b" for inbox.
const std::string kAnonRoom = "n:" + id22('a');
const std::string kDoorbell = "d:" + id22('b');
const std::string kInbox = "b:" + id22('c');

TEST_F(HubRig, AnonJoinGetsTheJoinedMessageAndPresenceReachesTheOther) {
  std::string a = joined(kAnonRoom, dev('1'), "guest", "anon");
  // Comparing the whole text fixes the key order too. The expiry is the join time 1000000 plus
  // 600000 ms, and `peers` lists the others, never the newcomer.
  EXPECT_EQ(sink(a).last().dump(),
            R"({"op":"joined","room":")" + kAnonRoom + R"(","self":")" + dev('1') +
                R"(","mode":"anon","peers":[],"iceServers":[],"expiresAt":1600000,"limits":{"maxPeers":2,"maxBlobBytes":24576,"msgsPer10s":80}})");
  now += 5;
  std::string b = joined(kAnonRoom, dev('2'), "host", "anon");
  // `since` is the join time by the hub's clock, so it still reads 1000000 although the clock has
  // moved on by 5.
  EXPECT_EQ(sink(b).last()["peers"].dump(), R"([{"device":")" + dev('1') + R"(","role":"guest","since":1000000}])");
  EXPECT_EQ(sink(a).last().dump(),
            R"({"op":"presence","event":"join","peer":{"device":")" + dev('2') + R"(","role":"host","since":1000005}})");

  text(a, {{"op", "relay"}, {"to", "*"}, {"blob", "hello"}});
  EXPECT_EQ(sink(b).last().dump(), R"({"op":"relay","from":")" + dev('1') + R"(","blob":"hello"})");
  text(a, {{"op", "ping"}, {"t", 12}});
  // The pong carries the hub's time, not the 12 the client sent.
  EXPECT_EQ(sink(a).last().dump(), R"({"op":"pong","t":1000005})");
  text(b, {{"op", "leave"}});
  // Leaving closes with the normal code 1000, tells the remaining member and removes the
  // connection at once.
  EXPECT_EQ(sink(b).closed, (std::pair<std::uint16_t, std::string>{1000, "leave"}));
  EXPECT_EQ(sink(a).last()["event"], "leave");
  EXPECT_FALSE(hub.connections.contains(b));
}

// A relay's fan-out copies no text: every recipient holds the one the hub built.
TEST_F(HubRig, RelayToAllHandsEveryRecipientTheSameText) {
  const std::string room = "g:" + id22('g');
  std::string a = joined(room, dev('1'), "guest", "group");
  std::string b = joined(room, dev('2'), "guest", "group");
  std::string c = joined(room, dev('3'), "guest", "group");
  text(a, {{"op", "relay"}, {"to", "*"}, {"blob", std::string(1024, 'x')}});
  ASSERT_EQ(sink(b).last()["op"], "relay");
  ASSERT_EQ(sink(c).last()["op"], "relay");
  EXPECT_EQ(sink(b).texts.back(), sink(c).texts.back());
  EXPECT_EQ(sink(b).last()["blob"], std::string(1024, 'x'));
}

TEST_F(HubRig, JoinRefusalsTable) {
  // `error` is the one error expected, as "code/message". `fatal` says whether the hub also closes
  // the connection, with code 1008.
  struct Case {
    const char* name;
    Json message;
    std::string target;
    std::string error;
    bool fatal;
  };
  const std::string anon_room = kAnonRoom;
  // Malformed joins are warnings, so the client may try again, while a wrong protocol version or a
  // credential that does not fit ends the connection. An absent `v` therefore counts as malformed,
  // but a `v` of 2 is fatal. In the presence case the room's 22 characters differ from those of
  // the device id.
  std::vector<Case> cases = {
      {"mode disagrees", join_message(anon_room, dev('1'), "guest", "lan"), "/rv?anon", "bad_request/mode disagrees with room prefix", false},
      {"v missing", {{"op", "join"}, {"room", anon_room}, {"device", dev('1')}, {"role", "guest"}, {"mode", "anon"}}, "/rv?anon", "bad_request/invalid join", false},
      {"v 2", [&] { Json m = join_message(anon_room, dev('1'), "guest", "anon"); m["v"] = 2; return m; }(), "/rv?anon", "unsupported_version/protocol version 1 only", true},
      {"proto 256", [&] { Json m = join_message(anon_room, dev('1'), "guest", "anon"); m["proto"] = 256; return m; }(), "/rv?anon", "bad_request/invalid join", false},
      {"short device", join_message(anon_room, "dv_x", "guest", "anon"), "/rv?anon", "bad_request/invalid join", false},
      {"no credential", join_message(anon_room, dev('1'), "guest", "anon"), "/rv", "unauthorized/no credential", true},
      {"anon in doorbell", join_message(kDoorbell, dev('1'), "guest", "doorbell"), "/rv?anon", "unauthorized/credential does not admit this room", true},
      {"anon host in lan", join_message("l:" + id22('z'), dev('1'), "host", "lan"), "/rv?anon", "unauthorized/credential does not admit this room", true},
      {"receiver guest in doorbell", join_message(kDoorbell, kOwnDevice, "guest", "doorbell"), "/rv?rx", "unauthorized/credential does not admit this room", true},
      {"receiver other device", join_message(kDoorbell, dev('1'), "host", "doorbell"), "/rv?rx", "unauthorized/credential belongs to another device", true},
      {"session lacks room", join_message(kInbox, dev('1'), "guest", "inbox"), "/rv?s=" + kDoorbell, "unauthorized/credential does not admit this room", true},
      {"session as host", join_message(kInbox, dev('1'), "host", "inbox"), "/rv?s=" + kInbox, "unauthorized/credential does not admit this room", true},
      {"presence of another device", join_message("v:" + id22('2'), dev('1'), "guest", "presence"), "/rv?s=x", "unauthorized/credential does not admit this room", true},
  };
  for (const Case& c : cases) {
    std::string id = admit(c.target);
    text(id, c.message);
    ASSERT_EQ(sink(id).errors(), std::vector<std::string>{c.error}) << c.name;
    EXPECT_EQ(sink(id).last()["fatal"], c.fatal) << c.name;
    EXPECT_EQ(sink(id).closed.has_value(), c.fatal) << c.name;
    if (c.fatal) {
      EXPECT_EQ(sink(id).closed->first, 1008) << c.name;
    } else if (c.target == "/rv?anon") {
      // A warned connection can still join correctly.
      text(id, join_message("n:" + id22('q'), dev('9'), "guest", "anon"));
      EXPECT_EQ(sink(id).last()["op"], "joined") << c.name;
      // Leaves so that the next warned connection finds the shared room empty rather than
      // replacing this one.
      text(id, {{"op", "leave"}});
    }
  }
  // Accepted shapes: v 1.0, a session in its inbox, a presence room of its own device,
  // the receiver as doorbell host.
  std::string one = admit();
  Json m = join_message(kAnonRoom, dev('5'), "guest", "anon");
  // A version written as 1.0 equals 1 and is accepted, so clients whose JSON writer emits decimals
  // can join.
  m["v"] = 1.0;
  text(one, m);
  EXPECT_EQ(sink(one).last()["op"], "joined");
  // The inbox is second in the list, which shows that the whole list of rooms is searched.
  joined(kInbox, dev('6'), "guest", "inbox", "/rv?s=" + kDoorbell + "," + kInbox);
  // The presence room has the same 22 characters as the device id, and that admits the session
  // even though its room list names something else.
  joined("v:" + id22('7'), dev('7'), "guest", "presence", "/rv?s=x");
  joined(kDoorbell, kOwnDevice, "host", "doorbell", "/rv?rx");
}

TEST_F(HubRig, PausedRefusesPhonesButNotTheReceiver) {
  paused = true;
  std::string phone = admit();
  text(phone, join_message(kAnonRoom, dev('1'), "guest", "anon"));
  EXPECT_EQ(sink(phone).errors(), std::vector<std::string>{"paused/paused"});
  // Under the same pause the receiver still gets into its doorbell room.
  joined(kDoorbell, kOwnDevice, "host", "doorbell", "/rv?rx");
}

TEST_F(HubRig, PerAddressLimitAdmits32AndAgainAfterAClose) {
  std::vector<std::string> ids;
  // 32 connections from one address are admitted; the next one gets an error and is closed without
  // being kept.
  for (int i = 0; i < 32; ++i) ids.push_back(admit("/rv?anon", "10.0.0.9"));
  for (const auto& id : ids) EXPECT_FALSE(sink(id).closed);
  std::string refused = admit("/rv?anon", "10.0.0.9");
  EXPECT_EQ(sink(refused).errors(), std::vector<std::string>{"rate_limited/too many connections from this address"});
  EXPECT_EQ(sink(refused).closed, (std::pair<std::uint16_t, std::string>{1008, "rate_limited"}));
  EXPECT_FALSE(hub.connections.contains(refused));
  EXPECT_FALSE(sink(admit("/rv?anon", "10.0.0.8")).closed);
  onsite_hub_disconnect(hub, ids[0]);
  EXPECT_FALSE(sink(admit("/rv?anon", "10.0.0.9")).closed);
  // The refused connection was not counted: 32, less the one disconnected, plus the new one, is 32
  // again.
  EXPECT_EQ(hub.per_address.at("10.0.0.9"), 32u);
}

TEST_F(HubRig, FullAnonRoomEvictsOnlyAMemberSilentForOverAMinute) {
  std::string a = joined(kAnonRoom, dev('1'), "guest", "anon");
  std::string b = joined(kAnonRoom, dev('2'), "guest", "anon");
  // After exactly 60000 ms of silence nobody may be evicted yet, so the third join meets a full
  // room.
  now += 60000;
  std::string c = admit();
  text(c, join_message(kAnonRoom, dev('3'), "guest", "anon"));
  EXPECT_EQ(sink(c).errors(), std::vector<std::string>{"room_full/room is full"});
  text(b, {{"op", "ping"}});  // b is active, a has been silent 60001 ms
  // One more millisecond puts `a` at 60001 ms of silence and `b` at 1 ms after its ping, so `a`
  // has to make room and `b` stays.
  now += 1;
  std::string d = admit();
  text(d, join_message(kAnonRoom, dev('4'), "guest", "anon"));
  EXPECT_EQ(sink(d).last()["op"], "joined");
  EXPECT_EQ(sink(a).errors(), std::vector<std::string>{"expired/silent"});
  EXPECT_EQ(sink(a).closed->second, "expired");
  EXPECT_TRUE(member(b));
}

TEST_F(HubRig, SameDeviceReplacesAndAGuestCannotTakeAHostsId) {
  std::string host = joined(kDoorbell, kOwnDevice, "host", "doorbell", "/rv?rx");
  std::string first = joined(kInbox, dev('1'), "guest", "inbox", "/rv?s=" + kInbox);
  std::string other = joined(kInbox, kOwnDevice, "host", "inbox", "/rv?rx");
  // Cleared so that the two messages counted below come from the replacement alone.
  sink(other).got.clear();
  std::string second = joined(kInbox, dev('1'), "guest", "inbox", "/rv?s=" + kInbox);
  EXPECT_EQ(sink(first).errors(), std::vector<std::string>{"replaced/joined from another connection"});
  EXPECT_EQ(sink(first).closed->second, "replaced");
  // The others hear the old connection leave before the new one joins, so a client that tracks
  // peers by device id ends up with the device present.
  ASSERT_EQ(sink(other).got.size(), 2u);
  EXPECT_EQ(sink(other).got[0]["event"], "leave");
  EXPECT_EQ(sink(other).got[1]["event"], "join");
  EXPECT_TRUE(member(second));

  // A guest with a host's device id is refused; a host with a guest's id replaces the guest.
  const std::string account = "a:" + id22('x');
  std::string account_host = joined(account, kOwnDevice, "host", "account", "/rv?rx");
  std::string thief = admit();
  text(thief, join_message(account, kOwnDevice, "guest", "account"));
  EXPECT_EQ(sink(thief).errors(), std::vector<std::string>{"unauthorized/device id is in use by a host"});
  EXPECT_TRUE(member(account_host));
  const std::string group = "g:" + id22('y');
  std::string guest = joined(group, kOwnDevice, "guest", "group");
  // In the other direction the host wins: its join with a guest's device id closes the guest, so a
  // guest cannot keep a host out by claiming its id first.
  std::string host_over = joined(group, kOwnDevice, "host", "group", "/rv?rx");
  EXPECT_EQ(sink(guest).errors(), std::vector<std::string>{"replaced/joined from another connection"});
  EXPECT_TRUE(member(host_over));
  (void)host;
}

TEST_F(HubRig, DoorbellGuestsSeeHostsOnlyAndPeersAreCutAtSixteen) {
  std::string host = joined(kDoorbell, kOwnDevice, "host", "doorbell", "/rv?rx");
  const std::string ss = "/rv?s=" + kDoorbell;
  std::vector<std::string> guests;
  for (int i = 0; i < 20; ++i) {
    now += 1;
    // The last two characters number the guests: 0 gives "A0" and 13 gives "B3". With the 20
    // letters before them they make the 22 characters an id needs.
    std::string device = "dv_" + std::string(20, 'g') + static_cast<char>('A' + i / 10) + static_cast<char>('0' + i % 10);
    std::string id = joined(kDoorbell, device, "guest", "doorbell", ss);
    // Each guest sees the host alone.
    EXPECT_EQ(sink(id).last()["peers"].size(), 1u);
    EXPECT_EQ(sink(id).last()["peers"][0]["device"], kOwnDevice);
    guests.push_back(id);
  }
  // The first guest was there for the other 19 joins and hears none of them, so guests at a
  // doorbell do not learn of each other.
  for (const Json& m : sink(guests[0]).got) EXPECT_NE(m["op"], "presence") << "guests hear no other guest";
  EXPECT_EQ(sink(host).got.size(), 21u);  // joined + 20 presence notices

  // A full peer list of 15 carries no count.
  now += 1;
  std::string late_host_room = "g:" + id22('m');
  for (int i = 0; i < 15; ++i) joined(late_host_room, "dv_" + std::string(20, 'm') + static_cast<char>('A' + i) + "0", "guest", "group");
  // It meets 15 earlier members, which still fit in the list, so the reply has no separate count.
  std::string sixteenth = joined(late_host_room, "dv_" + std::string(22, 'n'), "guest", "group");
  EXPECT_FALSE(sink(sixteenth).last().contains("peerCount"));

  // Peek: a phone learns the hosts of a doorbell room only; the room's host learns everyone.
  std::string stranger = joined("n:" + id22('s'), dev('s'), "guest", "anon");
  text(stranger, {{"op", "peek"}, {"room", kDoorbell}});
  // An outsider sees the host alone, and so does a guest inside the room on the next line.
  EXPECT_EQ(sink(stranger).last()["peers"].size(), 1u);
  text(guests[3], {{"op", "peek"}, {"room", kDoorbell}});
  EXPECT_EQ(sink(guests[3]).last()["peers"].size(), 1u);
  text(host, {{"op", "peek"}, {"room", kDoorbell}});
  // The host gets all 21 members, itself included, beyond the 16 that a join reply lists.
  EXPECT_EQ(sink(host).last()["peers"].size(), 21u);
  text(stranger, {{"op", "peek"}, {"room", "g:" + id22('q')}});
  // Peeking at a room nobody is in gives an empty list and no error, so it looks like a room
  // without members.
  EXPECT_EQ(sink(stranger).last().dump(), R"({"op":"members","room":"g:)" + id22('q') + R"(","peers":[]})");
  text(stranger, {{"op", "peek"}, {"room", "x"}});
  EXPECT_EQ(sink(stranger).errors().back(), "bad_request/invalid peek");
}

TEST_F(HubRig, TwentyEarlierMembersGiveSixteenPeersOldestFirstAndTheirCount) {
  const std::string room = "d:" + id22('e');
  const std::string ss = "/rv?s=" + room;
  // The guests join 10 ms apart, at 1000010 up to 1000200, so `since` tells which of them were
  // listed.
  for (int i = 0; i < 20; ++i) {
    now += 10;
    joined(room, "dv_" + std::string(20, 'p') + static_cast<char>('A' + i) + "0", "guest", "doorbell", ss);
  }
  now += 10;
  std::string host = joined(room, kOwnDevice, "host", "doorbell", "/rv?rx");
  const Json& reply = sink(host).got.front();
  ASSERT_EQ(reply["peers"].size(), 16u);
  // The list stops at 16 but the count gives all 20. The oldest come first: the sixteenth joined
  // at 1000160, and the four newest are left out.
  EXPECT_EQ(reply["peerCount"], 20);
  EXPECT_EQ(reply["peers"][0]["since"], 1'000'010);
  EXPECT_EQ(reply["peers"][15]["since"], 1'000'160);
}

TEST_F(HubRig, RateWindowStrikesAndTheirCarryOverToANewConnection) {
  std::string a = joined(kAnonRoom, dev('1'), "guest", "anon");
  // The join and 79 pings fill the window of 80 without an error; the next message is the first
  // strike.
  for (int i = 0; i < 79; ++i) text(a, {{"op", "ping"}});  // the join counted as one
  EXPECT_TRUE(sink(a).errors().empty());
  text(a, {{"op", "ping"}});
  EXPECT_EQ(sink(a).errors(), std::vector<std::string>{"rate_limited/too many messages"});
  EXPECT_EQ(sink(a).last()["fatal"], false);
  // The second strike again leaves the member in the room.
  text(a, {{"op", "ping"}});
  EXPECT_TRUE(member(a));
  // Reconnect as the same device: the two strikes carry over and the next one closes.
  onsite_hub_disconnect(hub, a);
  // Just past the 10 s window, so the new connection may send 80 messages again before it can earn
  // a strike.
  now += 10001;
  std::string b = joined(kAnonRoom, dev('1'), "guest", "anon");
  for (int i = 0; i < 79; ++i) text(b, {{"op", "ping"}});
  text(b, {{"op", "ping"}});
  EXPECT_EQ(sink(b).errors(), std::vector<std::string>{"rate_limited/too many messages"});
  // The same excess that was a warning before is fatal now, because it is the third strike of this
  // device.
  EXPECT_EQ(sink(b).last()["fatal"], true);
  EXPECT_EQ(sink(b).closed->second, "rate_limited");
  // A sweep a minute later forgets the strikes.
  now += 60000;
  onsite_hub_sweep(hub);
  EXPECT_TRUE(hub.strikes.empty());
}

TEST_F(HubRig, MessageChecksTable) {
  std::string a = joined(kAnonRoom, dev('1'), "guest", "anon");
  std::string b = joined(kAnonRoom, dev('2'), "guest", "anon");
  // Clears the record first, so the errors seen belong to this one message. An empty `error` means
  // the message must pass; the others must be warnings. All calls use one connection inside one
  // rate window, so together they have to stay below 80 messages.
  auto expect = [&](const std::string& raw, const std::string& error) {
    sink(a).got.clear();
    onsite_hub_on_text(hub, a, raw);
    if (error.empty()) {
      EXPECT_TRUE(sink(a).errors().empty()) << raw.substr(0, 80);
    } else {
      ASSERT_EQ(sink(a).errors(), std::vector<std::string>{error}) << raw.substr(0, 80);
      EXPECT_EQ(sink(a).last()["fatal"], false);
    }
  };
  auto relay = [](const std::string& blob, Json extra = Json::object()) {
    Json m{{"op", "relay"}, {"to", "*"}, {"blob", blob}};
    // An extra field with a name already set overwrites it; this is how cases change `to`.
    for (auto& [k, v] : extra.items()) m[k] = v;
    return m.dump();
  };
  const std::string rt40(40, 'r');
  expect("[]", "bad_request/not an object");
  expect("{", "bad_request/not JSON");
  expect(R"({"op":5})", "bad_request/unknown op");
  expect("{}", "bad_request/unknown op");
  // The ping time must be a whole number. A fraction or a string is refused, while a negative
  // number passes.
  expect(R"({"op":"ping","t":1.5})", "bad_request/invalid ping");
  expect(R"({"op":"ping","t":"x"})", "bad_request/invalid ping");
  expect(R"({"op":"ping","t":-3})", "");
  // 24576 is the blob limit sent in the joined message: a blob of that size passes and one unit
  // more does not.
  expect(relay(std::string(24576, 'x')), "");
  expect(relay(std::string(24577, 'x')), "too_large/blob too large");
  expect(relay(""), "bad_request/invalid relay");
  // Astral characters count two units each, and the whole message must still fit in 25600 bytes.
  std::string astral;
  // 6400 characters of four bytes are 25600 bytes but 12800 units, well below the blob limit. With
  // the JSON around it the text is over 25600 bytes, so the message limit is the one that refuses
  // it.
  for (int i = 0; i < 6400; ++i) astral += "\xF0\x9F\x98\x80";
  expect(relay(astral), "too_large/message too large");
  // Repeated `rt` entries are allowed. The list may hold up to 16, and an entry of 39 characters
  // is refused where 40 pass.
  expect(relay("x", {{"rt", Json::array({rt40, rt40})}}), "");
  expect(relay("x", {{"rt", std::vector<std::string>(16, rt40)}}), "");
  expect(relay("x", {{"rt", std::vector<std::string>(17, rt40)}}), "bad_request/invalid relay");
  expect(relay("x", {{"rt", Json::array({std::string(39, 'r')})}}), "bad_request/invalid relay");
  expect(relay("x", {{"self", std::string(39, 's')}}), "bad_request/invalid relay");
  // A message addressed to its own sender is as undeliverable as one to a device that is not in
  // the room.
  expect(relay("x", {{"to", dev('1')}}), "undeliverable/no live peer");
  expect(relay("x", {{"to", dev('7')}}), "undeliverable/no live peer");
  // The hub in these tests has no slot store. The shape is checked before that: a malformed
  // request gets bad_request, and a well-formed one learns that slots are unavailable.
  expect(R"({"op":"slot.list"})", "slot_unavailable/no slot store");
  expect(R"({"op":"slot.ack"})", "bad_request/invalid slot.ack");
  expect(R"({"op":"slot.ack","pair":")" + id22('p') + R"("})", "slot_unavailable/no slot store");
  expect(R"({"op":"slot.block","pair":")" + id22('p') + R"(","dv":7})", "bad_request/invalid slot.block");
  expect(R"({"op":"slot.put","to":"pf_)" + id22('t') + R"(","pair":")" + id22('p') + R"(","blob":")" + std::string(32, 'b') + R"("})",
         "slot_unavailable/no slot store");
  expect(R"({"op":"slot.put","to":"pf_)" + id22('t') + R"(","pair":")" + id22('p') + R"(","blob":"short"})",
         "bad_request/invalid slot.put");
  // Relayed blobs arrive alone: "to", "rt" and "self" stay behind.
  sink(b).got.clear();
  onsite_hub_on_text(hub, a, relay("payload", {{"to", dev('2')}, {"self", std::string(40, 's')}}));
  ASSERT_EQ(sink(b).got.size(), 1u);
  EXPECT_EQ(sink(b).last().dump(), R"({"op":"relay","from":")" + dev('1') + R"(","blob":"payload"})");

  // Before a join, known ops are refused; binary frames always are, and refresh activity.
  std::string fresh = admit();
  text(fresh, {{"op", "relay"}, {"to", "*"}, {"blob", "x"}});
  EXPECT_EQ(sink(fresh).errors(), std::vector<std::string>{"not_joined/join first"});
  // Moves the clock so that the activity time checked below can come only from the binary frame,
  // not from an earlier message.
  now += 7;
  onsite_hub_on_binary(hub, a);
  EXPECT_EQ(sink(a).errors().back(), "bad_request/binary frames are not supported");
  EXPECT_EQ(hub.connections.at(a).last_activity, now);
  // A text of exactly 25600 bytes is parsed; 25601 is too large.
  std::string pad = R"({"op":"ping","x":")";
  // The 2 is for the closing quote and brace, which makes the text exactly 25600 bytes long.
  std::string exact = pad + std::string(25600 - pad.size() - 2, 'y') + "\"}";
  ASSERT_EQ(exact.size(), 25600u);
  expect(exact, "");
  // A trailing space is still valid JSON, so size alone decides this case.
  expect(exact + " ", "too_large/message too large");
}

TEST_F(HubRig, DoorbellGuestRelaysReachHostsThreeTimes) {
  std::string host = joined(kDoorbell, kOwnDevice, "host", "doorbell", "/rv?rx");
  const std::string ss = "/rv?s=" + kDoorbell;
  std::string g1 = joined(kDoorbell, dev('1'), "guest", "doorbell", ss);
  std::string g2 = joined(kDoorbell, dev('2'), "guest", "doorbell", ss);
  // Drops the joined reply and the presence notices, leaving just the knocks to count.
  sink(host).got.clear();
  // A guest may relay three times to the hosts while none has answered. The fourth is refused and
  // does not reach the host, whose count stays at 3.
  for (int i = 0; i < 3; ++i) text(g1, {{"op", "relay"}, {"to", "*"}, {"blob", "knock"}});
  EXPECT_EQ(sink(host).got.size(), 3u);
  EXPECT_TRUE(sink(g2).errors().empty());
  text(g1, {{"op", "relay"}, {"to", "*"}, {"blob", "knock"}});
  EXPECT_EQ(sink(g1).errors(), std::vector<std::string>{"rate_limited/one request before accept"});
  EXPECT_EQ(sink(host).got.size(), 3u);
  // Naming another guest is refused outright, even though that guest is in the room.
  text(g2, {{"op", "relay"}, {"to", dev('1')}, {"blob", "psst"}});
  EXPECT_EQ(sink(g2).errors(), std::vector<std::string>{"forbidden_op/guests address hosts only"});
  // Hosts answer any member.
  text(host, {{"op", "relay"}, {"to", dev('2')}, {"blob", "come in"}});
  EXPECT_EQ(sink(g2).last()["blob"], "come in");
}

TEST_F(HubRig, SweepClosesSilentAndUnjoinedConnectionsButNotAcrossAGap) {
  onsite_hub_sweep(hub);
  std::string idle = joined(kAnonRoom, dev('1'), "guest", "anon");
  std::string unjoined = admit();
  // A connection has 15000 ms to join: at 14999 it is still open, and one millisecond later the
  // sweep closes it.
  now += 14999;
  onsite_hub_sweep(hub);
  EXPECT_FALSE(sink(unjoined).closed);
  now += 1;
  onsite_hub_sweep(hub);
  EXPECT_EQ(sink(unjoined).errors(), std::vector<std::string>{"not_joined/no join received"});
  // Set as an absolute time, since `idle` joined at 1000000. It survives 599999 ms of silence and
  // expires at 600000.
  now = 1'000'000 + 600000 - 1;
  onsite_hub_sweep(hub);
  EXPECT_TRUE(member(idle));
  now += 1;
  onsite_hub_sweep(hub);
  EXPECT_EQ(sink(idle).errors(), std::vector<std::string>{"expired/idle"});

  // Two sweeps 600001 ms apart expire nobody by the gap.
  std::string sleeper = joined(kAnonRoom, dev('2'), "guest", "anon");
  onsite_hub_sweep(hub);
  // The silence is longer than the idle limit, but no sweep ran in between, as after the machine
  // has slept. The member is kept, so waking up does not throw everyone out.
  now += 600001;
  onsite_hub_sweep(hub);
  EXPECT_TRUE(member(sleeper));
}

TEST_F(HubRig, CloseAllRemovesEveryConnectionThenClosesIt) {
  std::string a = joined(kAnonRoom, dev('1'), "guest", "anon");
  std::string b = admit();
  // Joined and unjoined connections get the same code and reason. Rooms and address counts must
  // end up empty as well, or leftover counts would hold back clients that come again later.
  onsite_hub_close_all(hub, 1001, "going_away");
  for (const auto& id : {a, b}) EXPECT_EQ(sink(id).closed, (std::pair<std::uint16_t, std::string>{1001, "going_away"}));
  EXPECT_TRUE(hub.connections.empty());
  EXPECT_TRUE(hub.rooms.empty());
  EXPECT_TRUE(hub.per_address.empty());
}

TEST(OnsiteIds, ShapesAndLimits) {
  // Exactly 22 characters from an alphabet that includes "-" and "_" but not "!", after a known
  // room letter or "dv_".
  EXPECT_TRUE(is_room_id("n:" + std::string(22, '-')));
  EXPECT_FALSE(is_room_id("x:" + std::string(22, 'a')));
  EXPECT_FALSE(is_room_id("n:" + std::string(21, 'a') + "!"));
  EXPECT_TRUE(is_device_id("dv_" + std::string(22, '_')));
  EXPECT_FALSE(is_device_id("dv_" + std::string(23, 'a')));
  // The doorbell host may send five times as many messages as a guest in an inbox, 400 against 80
  // in ten seconds.
  EXPECT_EQ(onsite_hub_limits("doorbell", "host").msgsPer10s, 400u);
  EXPECT_EQ(onsite_hub_limits("inbox", "guest").msgsPer10s, 80u);
  EXPECT_EQ(onsite_hub_limits("inbox", "guest").maxPeers, 2u);
  EXPECT_EQ(onsite_hub_limits("presence", "host").maxPeers, 1u);
  std::string room = doorbell_room_id("bz_AbCdEfGhIjKlMnOpQrStUv");
  EXPECT_TRUE(is_room_id(room));
  EXPECT_EQ(room[0], 'd');
  // The room id depends on the input alone: the same input gives the same room again, and another
  // one gives a different room.
  EXPECT_EQ(room, doorbell_room_id("bz_AbCdEfGhIjKlMnOpQrStUv"));
  EXPECT_NE(room, doorbell_room_id("bz_other"));
}

}  // namespace
}  // namespace pellacrest::receiver
