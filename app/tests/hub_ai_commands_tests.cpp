// The AI commands through the real dispatcher: settings and keys forwarded to the AI side, the
// closed-vault answers, and the slot test against the loopback stand-in
// (tests/peers/ai_providers.py): its refusals, the time limit and the reduced outcome codes.
#include <gtest/gtest.h>

#include <string>

#include "hub/ai_state/ai_hub.hpp"
#include "app/tests/hub_command_rig.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using testing::OpenedHubRig;
using testing::Json;

// Imports the module instead of looking for the file, so an interpreter without a usable standard
// library counts as absent too.
bool python_present() {
  return connectors::testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0;
}

// A configuration with the decision slot off and the generative slot pointing at base_url, which
// needs no stored key to become active.
Json local_model_config(const std::string& base_url) {
  return Json{{"decision", {{"type", "disabled"}}},
              {"generative", {{"type", "local_open_ai_compat"}, {"base_url", base_url}, {"model", "m-1"}}},
              {"user_preferred_lang", "en"}};
}

// Walks one key through its limits, then takes the vault away. The length limit applies after
// trimming: 4097 characters are refused, while 4096 with a space on both sides, 4098 in total, are
// accepted.
TEST(AiCommands, KeysAreCheckedStoredAndForgottenOnlyWithAnOpenVault) {
  OpenedHubRig rig;
  const Json refused = rig.ok("vadu_ai_set_key", {{"slot", "generative"}, {"key", std::string(4097, 'k')}});
  EXPECT_EQ(refused.dump(),
            R"({"ok":false,"error_code":"invalid_request","message":"key must be 1..4096 printable characters"})");
  // The refused key must leave nothing behind, not even a pending mark.
  EXPECT_EQ(rig.ok("vadu_ai_get")["keys"]["generative"]["keyPending"], false);

  EXPECT_EQ(rig.ok("vadu_ai_set_key", {{"slot", "generative"}, {"key", " " + std::string(4096, 'k') + " "}}).dump(),
            R"({"ok":true,"slot":"generative","keyPending":true})");
  // Slot names are matched with their case, so "Generative" is refused although the key itself is
  // acceptable.
  EXPECT_EQ(rig.ok("vadu_ai_set_key", {{"slot", "Generative"}, {"key", "sk-1"}})["message"],
            R"(slot must be "decision" or "generative")");
  // The accepted key counts as pending and not yet as held, and the refused slot name after it did
  // not disturb that.
  EXPECT_EQ(rig.ok("vadu_ai_get")["keys"]["generative"].dump(), R"({"hasKey":false,"keyPending":true})");

  // Empties the vault in place. The lock guard is a temporary that ends with this statement, so
  // the commands below can take the lock themselves.
  rig.state->vault.lock_ignoring_poison()->reset();
  const std::string closed = R"({"ok":false,"error_code":"vault_unavailable","message":"the vault is not open"})";
  EXPECT_EQ(rig.ok("vadu_ai_forget_key", {{"slot", "generative"}}).dump(), closed);
  EXPECT_EQ(rig.ok("vadu_ai_set_key", {{"slot", "generative"}, {"key", "sk-1"}}).dump(), closed);
}

// Separates two kinds of refusal. A missing config reaches the body, which answers with a list of
// issues; a value of the wrong type is rejected before the body and changes nothing.
TEST(AiCommands, SetForwardsTheConfigAndAnArgumentErrorRunsNoBody) {
  OpenedHubRig rig;
  EXPECT_EQ(rig.ok("vadu_ai_set").dump(),
            R"({"ok":false,"error_code":"ai_config_invalid","message":"the AI configuration is incomplete or not allowed",)"
            R"("issues":[{"field":"config","code":"required"}]})");
  Json saved = rig.ok("vadu_ai_set", {{"config", local_model_config("http://127.0.0.1:9/ok/v1")}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  EXPECT_EQ(saved["setByUser"], true);
  EXPECT_EQ(saved["active"]["generative"], true);

  // The element type is deduced from the first entry, so that one has to keep its std::pair
  // spelled out while the others can stay in plain braces.
  for (const auto& [command, payload] : {std::pair<const char*, Json>{"vadu_ai_set_key", {{"slot", "generative"}, {"key", 5}}},
                                         {"vadu_ai_forget_key", {{"slot", 1}}},
                                         {"vadu_ai_test", {{"slot", true}}}}) {
    // Uses call and not ok, because these are rejections and not answers with ok false.
    auto out = rig.call("hub", command, payload);
    EXPECT_FALSE(out.resolved) << command << " " << out.value.dump();
  }
  EXPECT_EQ(rig.ok("vadu_ai_get")["keys"]["generative"].dump(), R"({"hasKey":false,"keyPending":false})");
}

// The slot name is taken literally: null, a capital letter and a leading space get the same
// refusal. An unused slot is reported as off, whatever is wrong with the other one.
TEST(AiCommands, TestRefusesAnOffSlotAndAnIssueOfItsOwnSlotOnly) {
  OpenedHubRig rig;
  for (const Json& slot : {Json(nullptr), Json("Decision"), Json(" decision")}) {
    EXPECT_EQ(rig.ok("vadu_ai_test", {{"slot", slot}})["message"], R"(slot must be "decision" or "generative")");
  }
  EXPECT_EQ(rig.ok("vadu_ai_test", {{"slot", "decision"}}).dump(),
            R"({"ok":false,"error_code":"not_configured","message":"the decision slot is off"})");

  // A provider that needs a key, with none stored: only that slot's issue is answered.
  {
    // Writes the settings directly instead of through vadu_ai_set. The guard holds the write lock,
    // and the enclosing braces give it back before the next command needs the settings.
    auto settings = hub::hub_ai_state(*rig.state).settings.write_ignoring_poison();
    settings->generative.value = ai::Byok{ai::ByokKind::open_ai, "gpt-x", std::nullopt};
  }
  EXPECT_EQ(rig.ok("vadu_ai_test", {{"slot", "generative"}}).dump(),
            R"({"ok":false,"error_code":"ai_config_invalid","message":"the AI configuration is incomplete or not allowed",)"
            R"("issues":[{"field":"generative.api_key","code":"key_missing"}]})");
  // The generative slot still lacks its key here, and that issue must not leak into the answer for
  // the decision slot.
  EXPECT_EQ(rig.ok("vadu_ai_test", {{"slot", "decision"}})["error_code"], "not_configured");
}

// Runs the slot test against a local model server whose behaviour is picked by a path segment:
// mode "500" gives a base URL ending in "/500/v1". Success must report a latency, and failures
// must shrink to a short code that is repeated in the message.
TEST(AiCommands, TestAgainstTheStandInMeasuresLatencyBoundsByTheLimitAndReducesCodes) {
  REQUIRE_PEER(python_present(), "/usr/bin/python3 (package python3)");
  OpenedHubRig rig;
  connectors::testing::PeerProcess model({"/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/ai_providers.py",
                                          "--record", rig.home.file("requests.jsonl")});
  ASSERT_TRUE(model.ready());
  const std::string base = "http://127.0.0.1:" + std::to_string(model.port());
  // Replaces the slot and the time limit in the live settings, so a limit of 0 can be tried
  // without passing through vadu_ai_set. The write lock ends with the call, before the slot test
  // reads the settings.
  auto configure = [&](const std::string& mode, std::uint64_t timeout_ms) {
    auto settings = hub::hub_ai_state(*rig.state).settings.write_ignoring_poison();
    settings->generative.value = ai::LocalOpenAiCompat{base + "/" + mode + "/v1", "m-1"};
    settings->timeout_ms = timeout_ms;
  };

  configure("ok", 15000);
  Json ok = rig.ok("vadu_ai_test", {{"slot", "generative"}});
  ASSERT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_EQ(ok["slot"], "generative");
  EXPECT_TRUE(ok["latencyMs"].is_number_unsigned());
  // A successful test cannot have taken longer than the limit it ran under.
  EXPECT_LT(ok["latencyMs"].get<std::uint64_t>(), 15000u);

  struct Case {
    const char* mode;
    std::uint64_t timeout_ms;
    const char* code;
  } cases[] = {
      {"delay-3000", 0, "timeout"},     // 0 counts as 1 ms
      {"delay-3000", 1000, "timeout"},  // the limit passes first
      {"404model", 15000, "model_not_found"},
      {"500", 15000, "provider_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    configure(c.mode, c.timeout_ms);
    const auto started = std::chrono::steady_clock::now();
    Json failed = rig.ok("vadu_ai_test", {{"slot", "generative"}});
    // The message is built from the code alone, so text from the provider's own reply would break
    // this comparison.
    EXPECT_EQ(failed.dump(), Json({{"ok", false},
                                   {"error_code", c.code},
                                   {"message", std::string("the generative slot test failed: ") + c.code}})
                                 .dump());
    // Applies to the two short limits. 2500 ms lies between the longer of them, 1000 ms, and the
    // 3000 ms delay, so passing shows that the call was cut off and did not wait for the reply.
    if (c.timeout_ms != 15000) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    }
  }
}

}  // namespace
}  // namespace pellacrest::app
