// Engine requests on real files with a recording shell: each op's answer and effect, the
// answers under a poisoned receiver lock, signatures checked by the openssl command, and the
// events that drive receiving, online and the hand-off stages.
#include <sys/statvfs.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "receiver/keys/identity.hpp"
#include "receiver/pathfit/pathfit.hpp"
#include "core/clock.hpp"
#include "receiver/store/received_log.hpp"
#include "receiver/tests/receiver_rig.hpp"
#include "core/encoding.hpp"
#include "core/json_write.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::receiver::testing {
namespace {

using EngineOps = ReceiverRig;

Json error_code(std::string_view code) { return Json{{"error", Json{{"code", code}}}}; }

// The cases run in table order against one engine and their effects add up: the checks after the
// loop read what the whole table left in memory and on disk.
TEST_F(EngineOps, WritesAnswerAndChangeTheFiles) {
  auto rx = start();
  const Json sealing = engine_boot_to_json(**receiver_engine_boot_data(*rx))["sealing"];
  {
    // The guard lives in its own block because the requests below take the same lock; it has to be
    // released before the first of them.
    auto inner = rx->inner.lock();
    (*inner)->pairing.stage = "handoff";
    DesktopConfig config = (*inner)->store.config;
    config.paired = PairedConfig{"business", std::nullopt, "bz_" + std::string(22, 'o'), "acme", std::nullopt};
    ASSERT_TRUE(receiver_config_write((*inner)->store, config));
  }
  // The cache has to be in place before the dirFor case: ctx names the link "orders" and carries
  // no label, so "Orders é" can come only from here.
  spit(data_dir() / "receiver-org-cache.json", slurp(fs::path(PELLACREST_TEST_DATA) / "receiver/org_cache_full.json"));
  const std::string before = slurp(data_dir() / "receiver-secrets.bin");

  struct Case {
    const char* name;
    Json request;
    Json answer;
  };
  const Json inbox = {{"bz", "bz_" + std::string(22, 'b')}, {"gen", 3}, {"keys", sealing}};
  const Json ctx = {{"link", "orders"}, {"sender", {{"name", "Ana"}}}};
  const std::int64_t at = 1714550400000;  // 2024-05-01
  // The expected folder comes from receiver_dir_for with the label filled in by hand, so the case
  // tests that the engine finds the label, not how the folder is named.
  const fs::path dir = receiver_dir_for(save_dir(), [&] {
    ReceivedContextDto c = *received_context_from_json(ctx);
    c.label = "Orders é";
    return c;
  }(), at);
  // Each refused save follows an accepted one of the same op, so the gen of 3 and the token
  // "tok.en" checked afterwards also show that a refusal leaves the stored values alone.
  const Case cases[] = {
      {"saveInbox", {{"op", "saveInbox"}, {"inbox", inbox}}, {{"ok", true}}},
      {"saveInbox not an inbox", {{"op", "saveInbox"}, {"inbox", {{"bz", 1}}}}, error_code("bad_request")},
      {"saveReceiver", {{"op", "saveReceiver"}, {"receiverId", "rc_1"}, {"token", "tok.en"}}, {{"ok", true}}},
      {"saveReceiver empty", {{"op", "saveReceiver"}, {"receiverId", ""}, {"token", "t"}}, error_code("bad_request")},
      {"appendReceived", {{"op", "appendReceived"}, {"record", {{"event", "file.received"}, {"name", "a.pdf"}}}}, {{"ok", true}}},
      {"dirFor cached label", {{"op", "dirFor"}, {"ctx", ctx}, {"at", at}}, {{"dir", dir.string()}, {"label", "Orders é"}}},
      {"dirFor own label", {{"op", "dirFor"}, {"ctx", {{"label", "Desk"}}}, {"at", at}},
       {{"dir", receiver_dir_for(save_dir(), *received_context_from_json(Json{{"label", "Desk"}}), at).string()}, {"label", "Desk"}}},
      {"signText too long", {{"op", "signText"}, {"text", std::string(257, 'a')}}, error_code("bad_request")},
      {"signText registration label", {{"op", "signText"}, {"text", std::string(registration_sign_label) + "x"}}, error_code("bad_request")},
      {"unknown op", {{"op", "launch"}}, error_code("bad_request")},
      {"no op", {{"event", "x"}}, error_code("bad_request")},
      {"unknown event", {{"op", "event"}, {"event", "nothing.here"}}, {{"ok", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.answer) << c.name;

  auto inner = rx->inner.lock();
  const auto& store = (*inner)->store;
  EXPECT_EQ(store.secrets->inbox->gen, 3u);
  EXPECT_EQ(store.secrets->device_token->str(), "tok.en");
  EXPECT_EQ((*inner)->pairing.stage, "done");  // the inbox ended the hand-off
  EXPECT_NE(slurp(data_dir() / "receiver-secrets.bin"), before);
  EXPECT_NE(slurp(data_dir() / "receiver-config.json").find("\"receiverId\": \"rc_1\""), std::string::npos);
  auto records = received_log_records(save_dir(), 1, core::now_unix_ms());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "a.pdf");
}

TEST_F(EngineOps, FreeSpaceIsTheSaveFolderVolume) {
  auto rx = start();
  const Json answer = request(Json{{"op", "freeSpace"}});
  struct statvfs v {};
  ASSERT_EQ(::statvfs(save_dir().c_str(), &v), 0);
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. Casting before the
  // product keeps it from overflowing a narrow integer type.
  const double expected = static_cast<double>(v.f_bavail) * static_cast<double>(v.f_frsize);
  ASSERT_TRUE(answer["free"].is_number()) << answer;
  // The two readings are taken at different moments and other processes may write in between,
  // hence a tolerance of 256 MiB.
  EXPECT_NEAR(answer["free"].get<double>(), expected, 256.0 * 1024 * 1024);
}

// The P-256 public point as a PEM SubjectPublicKeyInfo, and r||s as a DER ECDSA signature.
std::string spki_pem(core::ByteView point) {
  // DER states lengths ahead of the content, so this constant header fits one point size only,
  // that of an uncompressed P-256 point.
  static const std::uint8_t prefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                        0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
  core::Bytes der(prefix, prefix + sizeof prefix);
  der.insert(der.end(), point.begin(), point.end());
  return "-----BEGIN PUBLIC KEY-----\n" + core::base64_encode(der) + "\n-----END PUBLIC KEY-----\n";
}

// Needs at least 64 bytes, r in the first 32 and s in the next; subspan does not check this, so
// the caller asserts the size first.
core::Bytes der_signature(core::ByteView rs) {
  auto integer = [](core::ByteView v) {
    // Drops leading zeros, since DER wants the shortest form, but keeps the last byte and a zero
    // that shields a set top bit: 00 00 7f becomes 7f, while 00 80 stays as it is.
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0 && v[i + 1] < 0x80) ++i;
    core::Bytes out(v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    // DER integers are signed, so a value starting at 0x80 or above gets a zero in front and can
    // grow to 33 bytes.
    if (out[0] & 0x80) out.insert(out.begin(), 0);
    out.insert(out.begin(), static_cast<std::uint8_t>(out.size()));
    out.insert(out.begin(), 0x02);
    return out;
  };
  core::Bytes r = integer(rs.subspan(0, 32)), s = integer(rs.subspan(32, 32));
  // One length byte is enough: two integers of at most 2 + 33 bytes make 70, below the 128 where
  // DER switches to a longer length form.
  core::Bytes der = {0x30, static_cast<std::uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  return der;
}

TEST_F(EngineOps, SignTextOf256BytesVerifiesWithOpenssl) {
  REQUIRE_PEER(std::system("openssl version >/dev/null 2>&1") == 0, "the openssl command (package openssl)");
  auto rx = start();
  std::string text;
  for (int i = 0; i < 256; ++i) text += static_cast<char>('a' + i % 26);
  const Json answer = request(Json{{"op", "signText"}, {"text", text}});
  ASSERT_TRUE(answer.is_string()) << answer;
  std::string pk;
  {
    auto inner = rx->inner.lock();
    pk = (*inner)->store.secrets->identity.sig_pk_b64u;
  }
  auto point = core::base64url_decode_strict(pk);
  auto rs = core::base64url_decode_strict(answer.get<std::string>());
  ASSERT_TRUE(point && rs && rs->size() == 64);
  spit(root_ / "pub.pem", spki_pem(*point));
  const core::Bytes der = der_signature(*rs);
  spit(root_ / "sig.der", std::string(der.begin(), der.end()));
  // The file holds the text itself with no newline added, since openssl does the hashing; one
  // extra byte would fail the check.
  spit(root_ / "msg.bin", text);
  const std::string cmd = "openssl dgst -sha256 -verify " + pellacrest::testing::shell_quote((root_ / "pub.pem").string()) +
                          " -signature " + pellacrest::testing::shell_quote((root_ / "sig.der").string()) + " " +
                          pellacrest::testing::shell_quote((root_ / "msg.bin").string());
  EXPECT_EQ(pellacrest::testing::capture_stdout(cmd), "Verified OK\n");
}

TEST_F(EngineOps, PoisonedReceiverLockAnswers) {
  auto rx = start();
  poison(rx->inner);
  struct Case {
    const char* name;
    Json request;
    Json answer;
  };
  // The answer depends on the op: failed for the writes, internal for dirFor and signText, null
  // values for freeSpace and onsiteSessionRoom, and a plain ok for an event. The saveInbox here is
  // refused for its keys, before the lock counts; the next test uses real keys and gets failed.
  const Case cases[] = {
      {"saveInbox", {{"op", "saveInbox"}, {"inbox", {{"bz", "bz_" + std::string(22, 'b')}, {"gen", 1}, {"keys", {{"s", 1}}}}}}, error_code("bad_request")},
      {"saveReceiver", {{"op", "saveReceiver"}, {"receiverId", "r"}, {"token", "t"}}, error_code("failed")},
      {"appendReceived", {{"op", "appendReceived"}, {"record", Json::object()}}, error_code("failed")},
      {"dirFor", {{"op", "dirFor"}, {"ctx", Json::object()}, {"at", 0}}, error_code("internal")},
      {"freeSpace", {{"op", "freeSpace"}}, {{"free", nullptr}}},
      {"signText", {{"op", "signText"}, {"text", "hello"}}, error_code("internal")},
      {"onsiteSessionRoom", {{"op", "onsiteSessionRoom"}, {"sessionId", "s1"}}, nullptr},
      {"event", {{"op", "event"}, {"event", "link.up"}, {"data", {{"id", "doorbell:cloud"}}}}, {{"ok", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.answer) << c.name;
  EXPECT_EQ(receiver_engine_boot_data(*rx).error(), "receiver lock poisoned");
  EXPECT_TRUE(shell_->calls_matching("ui state").empty());
}

TEST_F(EngineOps, SaveInboxUnderAPoisonedLockIsAFailedWrite) {
  auto rx = start();
  // Has to be read before the poisoning, because the boot data needs the same lock and would
  // return an error instead.
  const Json sealing = engine_boot_to_json(**receiver_engine_boot_data(*rx))["sealing"];
  poison(rx->inner);
  EXPECT_EQ(request(Json{{"op", "saveInbox"}, {"inbox", {{"bz", "bz_" + std::string(22, 'b')}, {"gen", 1}, {"keys", sealing}}}}),
            error_code("failed"));
}

TEST_F(EngineOps, EventsDriveReceivingOnlineAndHandoffStages) {
  auto rx = start();
  auto state = [&] { return *receiver_desktop_state(*rx); };
  EXPECT_FALSE(state().receiving);

  // A relay link is enough for receiving, while online follows doorbell:cloud. That is why the
  // drop of the doorbell link below clears online but leaves receiving true: relay:1 is still up.
  event("link.up", {{"id", "relay:1"}});
  EXPECT_TRUE(state().receiving);
  EXPECT_FALSE(rx->online.load());
  event("link.up", {{"id", "doorbell:cloud"}});
  EXPECT_TRUE(rx->online.load());
  EXPECT_TRUE(rx->link_seen.load());
  event("link.down", {{"id", "doorbell:cloud"}});
  EXPECT_FALSE(rx->online.load());
  EXPECT_TRUE(state().receiving);
  rx->paused.store(true);
  EXPECT_FALSE(state().receiving);
  rx->paused.store(false);
  event("link.down", {{"id", "relay:1"}});
  EXPECT_FALSE(state().receiving);

  {
    auto inner = rx->inner.lock();
    (*inner)->pairing.stage = "polling";
  }
  // handoff.received counts only once the stage is handoff: here, at polling, it changes nothing,
  // and after handoff.waiting the same event leads to done.
  event("handoff.received");
  EXPECT_EQ(state().pairing.stage, "polling");
  event("handoff.waiting", {{"verify", "1234"}});
  EXPECT_EQ(state().pairing.stage, "handoff");
  EXPECT_EQ(state().pairing.verify, "1234");
  event("handoff.received");
  EXPECT_EQ(state().pairing.stage, "done");
  // The timeout is sent with the stage already at done and is still expected to move it to
  // expired.
  event("handoff.timeout");
  EXPECT_EQ(state().pairing.stage, "expired");
  EXPECT_EQ(state().pairing.error, "handoff_timeout");

  // Window events carry the event name first, then the data's members.
  shell_->calls.clear();
  shell_->data.clear();
  event("transfer.offer", {{"xfer", "xf_1"}, {"files", 2}});
  auto ui = shell_->data_of("ui engine");
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_EQ(core::json_write_compact(ui[0]), R"({"event":"transfer.offer","xfer":"xf_1","files":2})");
  EXPECT_EQ(shell_->calls_matching("ui state").size(), 1u);

  event("knock.received");
  EXPECT_EQ(shell_->calls_matching("notify").back(),
            "notify Incoming request|A visitor is knocking — a transfer will begin shortly.");

  receiver_log_flush(*rx, log_dir());
  receiver_engine_gone(*rx, 3);
  auto lines = log_lines();
  ASSERT_FALSE(lines.empty());
  // The first 28 characters, everything ahead of level, are cut off, which works only while that
  // lead keeps a fixed width.
  EXPECT_EQ(core::json_write_compact(lines.back()).substr(28), R"("level":"warn","event":"engine.gone","count":3})");
  EXPECT_TRUE(rx->engine_alive.load());
  // Taking the flag returns it and clears it, so the second take is false.
  EXPECT_TRUE(receiver_engine_alive_take(*rx));
  EXPECT_FALSE(receiver_engine_alive_take(*rx));
}

}  // namespace
}  // namespace pellacrest::receiver::testing
