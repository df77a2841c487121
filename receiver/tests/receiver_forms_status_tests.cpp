// The receiver's state snapshot as the receiver window receives it.
#include <gtest/gtest.h>

#include "receiver/types/desktop_state.hpp"

namespace pellacrest::receiver {
namespace {

// Only six strings are set, so the rest of the expected text pins the defaults of a new
// DesktopState together with the key order.
TEST(ReceiverStatus, UnpairedSnapshot) {
  DesktopState s;
  s.version = "0.1.0";
  s.deviceName = "Front PC";
  s.saveFolder = "/home/ada/Received";
  s.language = "en";
  s.languageSetting = "auto";
  s.keyStorage = "sealed";
  // Unset members follow two conventions. Some are written as null, such as mode, deviceId and
  // pendingLink; others lose their key, such as keys, canRetry, the onsite url and everything in
  // pairing but its stage.
  EXPECT_EQ(desktop_state_serialize(s).dump(),
            R"({"v":1,"version":"0.1.0","paired":false,"mode":null,"deviceName":"Front PC","deviceId":null,)"
            R"("receiverId":null,"org":null,"handle":null,"inboxReady":false,"saveFolder":"/home/ada/Received",)"
            R"("paused":false,"receiving":false,"pairing":{"stage":"idle"},)"
            R"("onsite":{"enabled":false,"running":false,"addresses":[]},"update":{"checking":false},)"
            R"("received":[],"pendingLink":null,"rooms":[],"storageWarning":null,"autostart":false,)"
            R"("print":{"enabled":false,"silent":false,"printer":null,"busy":false},"unsignedBuild":false,)"
            R"("language":"en","languageSetting":"auto","keyStorage":"sealed","secretsLocked":null})");
}

TEST(ReceiverStatus, EveryOptionalMemberSet) {
  DesktopState s;
  s.version = "0.1.0";
  s.paired = true;
  s.mode = "business";
  s.deviceName = "d";
  s.deviceId = "dv_1";
  s.receiverId = "rcv_1";
  s.org = "bz_1";
  s.handle = "bakery";
  s.inboxReady = true;
  s.saveFolder = "/r";
  s.receiving = true;
  // These values are assigned by position, so reordering the struct's fields would put them under
  // the wrong keys. The distinct values make such a swap show up in the pairing dump below.
  s.pairing = {"code", "rcv_1", "ABCD", "12", "https://l", "qr", "dv_2", "Phone", 99, "e"};
  s.onsite.enabled = true;
  s.onsite.running = true;
  s.onsite.url = "https://10.0.0.2:8443/";
  s.onsite.qrDataUrl = "data:";
  s.onsite.qrUrl = "https://q";
  s.onsite.addresses = {"10.0.0.2"};
  s.onsite.addressNames = std::vector<std::string>{"eth0"};
  s.onsite.selected = "10.0.0.2";
  // A default FirewallState is still written in full, as platform other, rule unknown and covered
  // true.
  s.onsite.firewall = FirewallState{};
  s.onsite.error = "x";
  s.update = {true, AvailableUpdate{"0.2.0", "https://u"}, "0.1.5", "update_failed"};
  s.received = {nlohmann::ordered_json{{"name", "a.pdf"}}};
  // The middle value is left unset on purpose: the expected text has only kind and
  // replacesBusiness, with no null between them.
  s.pendingLink = PendingLinkState{"room", std::nullopt, true};
  // The second room has no name, so it is written with its id alone.
  s.rooms = {{"rm_1", "Lobby"}, {"rm_2", std::nullopt}};
  s.storageWarning = "w";
  s.print = {true, true, "HP", true};
  s.language = "de";
  s.languageSetting = "de";
  s.keyStorage = "passphrase";
  s.secretsLocked = "unlock";
  s.keys = "retrying";
  s.canRetry = true;
  s.canStartOver = true;
  s.passphraseOptin = true;
  auto j = desktop_state_serialize(s);
  // Reading with [] on a mutable JSON object inserts a null for a missing key, so a lost member
  // shows up here as a failed comparison, not as an exception.
  EXPECT_EQ(j["pairing"].dump(),
            R"({"stage":"code","receiverId":"rcv_1","code":"ABCD","verify":"12","link":"https://l","qr":"qr",)"
            R"("guestDevice":"dv_2","guestName":"Phone","expiresAt":99,"error":"e"})");
  EXPECT_EQ(j["onsite"].dump(),
            R"({"enabled":true,"running":true,"url":"https://10.0.0.2:8443/","qrDataUrl":"data:","qrUrl":"https://q",)"
            R"("addresses":["10.0.0.2"],"addressNames":["eth0"],"selected":"10.0.0.2",)"
            R"("firewall":{"platform":"other","rule":"unknown","covered":true},"error":"x"})");
  EXPECT_EQ(update_state_serialize(s.update).dump(),
            R"({"checking":true,"available":{"version":"0.2.0","url":"https://u"},"dismissed":"0.1.5","error":"update_failed"})");
  EXPECT_EQ(j["pendingLink"].dump(), R"({"kind":"room","replacesBusiness":true})");
  EXPECT_EQ(j["rooms"].dump(), R"([{"id":"rm_1","name":"Lobby"},{"id":"rm_2"}])");
  EXPECT_EQ(j["print"].dump(), R"({"enabled":true,"silent":true,"printer":"HP","busy":true})");
  // Joins each member from keyStorage to the end of the object. The JSON type keeps insertion
  // order, so the comparison pins the order of these last members and also fails if another one
  // follows passphraseOptin.
  std::string tail;
  bool after = false;
  for (const auto& [k, v] : j.items()) {
    if (k == "keyStorage") after = true;
    if (after) tail += k + "=" + v.dump() + ";";
  }
  EXPECT_EQ(tail,
            R"(keyStorage="passphrase";secretsLocked="unlock";keys="retrying";canRetry=true;canStartOver=true;passphraseOptin=true;)");
}

}  // namespace
}  // namespace pellacrest::receiver
