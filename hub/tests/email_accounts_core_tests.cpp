// Connector failure answers and redaction, the channel status with its event and file copy, the
// reading of token endpoint answers and the pending Microsoft sign-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hub/email/channel_status.hpp"
#include "hub/email/connector_answers.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

using connectors::ConnectorError;
using connectors::SmtpOutcome;
using connectors::SmtpStage;
using Json = nlohmann::ordered_json;

std::string b64(std::string_view text) { return core::base64_encode(core::as_bytes(text)); }

// The rows pin matching rules that a plain search and replace would miss. The IMAP row has the
// secret p"w\x, which a quoted IMAP string carries with a backslash before the quote and before
// the backslash, so the escaped form must match too, while the surrounding quotes stay. Blanking
// abc before abc123xyz would leave 123xyz readable. A second pass over finished output would find
// "acted" inside the mark and give [red[redacted]].
TEST(RedactSecrets, EveryFormOfEverySecretIsBlanked) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"twice", "bad pw hunter2, again hunter2", {"hunter2"}, "bad pw [redacted], again [redacted]"},
      {"empty secret skipped", "nothing to hide", {"", "x y"}, "nothing to hide"},
      {"case-sensitive", "HUNTER2 hunter2", {"hunter2"}, "HUNTER2 [redacted]"},
      {"IMAP quoted form", R"(a1 BAD LOGIN "alice" "p\"w\\x" rejected)", {R"(p"w\x)"}, R"(a1 BAD LOGIN "alice" "[redacted]" rejected)"},
      {"base64 form", "334 " + b64("hunter2"), {"hunter2"}, "334 [redacted]"},
      // The shorter secret is part of the longer one: the longer goes whole.
      {"longest first", "key abc123xyz and abc", {"abc", "abc123xyz"}, "key [redacted] and [redacted]"},
      // A secret that occurs inside the mark itself is not matched again.
      {"mark never rematched", "pw=hunter2", {"hunter2", "acted"}, "pw=[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text, c.secrets), c.expected) << c.name;
}

// The order is fixed: the plain secrets come first, IMAP before SMTP, then the base64 string each
// side sends when it logs in. A server can echo the encoded login instead of the password, so the
// list needs both forms before it goes to redact_secrets.
TEST(CredentialSecretStrings, SecretsThenTheirSaslStrings) {
  connectors::ConnectorConfig config;
  config.imap.credentials = connectors::MailCredentials::password("alice", "secret");
  config.smtp.credentials = connectors::MailCredentials::xoauth2("a@b.org", "tok");
  const auto strings = credential_secret_strings(config);
  ASSERT_EQ(strings.size(), 4u);
  EXPECT_EQ(strings[0], "secret");
  EXPECT_EQ(strings[1], "tok");
  EXPECT_EQ(strings[2], "AGCosOOtRXHhM2JgsP==");  // AUTH PLAIN of alice/secret
  // The literal is split after the first \x01 because a hex escape takes in as many hex digits as
  // follow: joined with "auth", it would read \x01a as the single byte 0x1a.
  EXPECT_EQ(strings[3], b64("user=a@b.org\x01" "auth=Bearer tok\x01\x01"));
  // An echoed AUTH line loses its whole argument.
  EXPECT_EQ(redact_secrets("535 5.7.8 AUTH PLAIN AGCosOOtRXHhM2JgsP== refused", strings),
            "535 5.7.8 AUTH PLAIN [redacted] refused");

  // An empty SMTP password shortens the list from four strings to three, so callers cannot rely on
  // fixed positions or on two strings for each side.
  config.smtp.credentials = connectors::MailCredentials::password("alice", "");
  EXPECT_EQ(credential_secret_strings(config).size(), 3u);
}

// The second argument picks the side: false for IMAP, true for SMTP. That side decides the answer,
// not the provider named in the error: auth_failed("imap") asked on the SMTP side still gives
// smtp_auth_failed. Transport errors are sorted by words in their text whatever the letter case,
// so "bad Certificate" becomes tls_failed and "operation Timed Out" becomes timeout.
TEST(ConnectorFailureCode, BySideAndCase) {
  struct Case {
    ConnectorError error;
    const char* imap;
    const char* smtp;
  };
  const std::vector<Case> cases = {
      {ConnectorError::invalid_config("x"), "connector_config", "connector_config"},
      {ConnectorError::auth_failed("imap"), "auth_failed", "smtp_auth_failed"},
      {ConnectorError::rate_limited("imap", 5), "rate_limited", "rate_limited"},
      {ConnectorError::window_expired("imap", "r"), "window_expired", "window_expired"},
      {ConnectorError::upstream_http("graph", 502), "upstream_http", "upstream_http"},
      {connectors::folder_not_found_error(), "folder_not_found", "folder_not_found"},
      {ConnectorError::protocol("imap", "unexpected reply"), "protocol_error", "protocol_error"},
      {ConnectorError::transport("TLS handshake failed"), "tls_failed", "tls_failed"},
      {ConnectorError::transport("bad Certificate"), "tls_failed", "tls_failed"},
      {ConnectorError::transport("operation Timed Out"), "timeout", "timeout"},
      {ConnectorError::transport("deadline passed"), "timeout", "timeout"},
      {ConnectorError::transport("Connection refused"), "host_unreachable", "host_unreachable"},
      {ConnectorError::serialization("x"), "connector_error", "connector_error"},
      {ConnectorError::email_parse("x"), "connector_error", "connector_error"},
      // Errors that carry an SMTP outcome answer it on the SMTP side only.
      {connectors::smtp_outcome_to_connector_error(SmtpOutcome::host_unreachable(true)), "timeout", "timeout"},
      {connectors::smtp_outcome_to_connector_error(SmtpOutcome::host_unreachable(false)), "host_unreachable",
       "host_unreachable"},
      {connectors::smtp_outcome_to_connector_error(SmtpOutcome::smtp_auth_disabled_by_admin()), "protocol_error",
       "smtp_auth_disabled_by_admin"},
      {connectors::smtp_outcome_to_connector_error(SmtpOutcome::message_refused(554, "5.6.0")), "protocol_error",
       "message_refused"},
      {connectors::smtp_outcome_to_connector_error(SmtpOutcome::connection_lost(SmtpStage::data)), "protocol_error",
       "connection_lost"},
      {connectors::smtp_outcome_to_connector_error(SmtpOutcome::may_have_been_sent()), "host_unreachable",
       "may_have_been_sent"},
  };
  // Each error is asked on both sides, so a code meant for one side cannot leak into the other
  // unnoticed. The error's debug text names the failing row.
  for (const auto& c : cases) {
    EXPECT_STREQ(connector_failure_code(c.error, false), c.imap) << c.error.debug();
    EXPECT_STREQ(connector_failure_code(c.error, true), c.smtp) << c.error.debug();
  }
}

TEST(ConnectorFailureReply, SidePrefixRedactionAndSmtpDetails) {
  const std::vector<std::string> secrets = {"hunter2"};
  // The message is built from the side prefix and the error's display text, with the secret
  // blanked at both of its places. The code comes from the kind of error and is not touched by
  // redaction.
  auto imap = connector_failure_reply(ConnectorError::protocol("imap", "server said hunter2 twice: hunter2"),
                                      ConnectorSide::imap, secrets);
  EXPECT_STREQ(imap.code, "protocol_error");
  EXPECT_EQ(imap.message, "imap: protocol error (imap): server said [redacted] twice: [redacted]");
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // An ordered_json also compares its members in sequence, so their order is part of the check.
  EXPECT_EQ(imap.extra, (Json{{"side", "imap"}}));

  // The SMTP outcome travels inside the ConnectorError, and the reply reads it back out: status
  // 550, enhanced status 5.1.1 and the refused address become members after "side".
  auto refused = connector_failure_reply(
      connectors::smtp_outcome_to_connector_error(SmtpOutcome::recipient_refused("bob@example.org", 550, "5.1.1")),
      ConnectorSide::smtp, secrets);
  EXPECT_STREQ(refused.code, "recipient_refused");
  EXPECT_TRUE(refused.message.starts_with("smtp: ")) << refused.message;
  EXPECT_EQ(refused.extra,
            (Json{{"side", "smtp"}, {"smtpStatus", 550}, {"enhancedStatus", "5.1.1"}, {"recipient", "bob@example.org"}}));

  // Only what the outcome knows is added.
  auto lost = connector_failure_reply(
      connectors::smtp_outcome_to_connector_error(SmtpOutcome::connection_lost(SmtpStage::rcpt)), ConnectorSide::smtp,
      secrets);
  EXPECT_EQ(lost.extra, (Json{{"side", "smtp"}}));
  // An error without an SMTP outcome still gets the code of the SMTP side and the same prefix.
  auto plain = connector_failure_reply(ConnectorError::auth_failed("smtp"), ConnectorSide::smtp, secrets);
  EXPECT_STREQ(plain.code, "smtp_auth_failed");
  EXPECT_EQ(plain.message, "smtp: authentication failed for smtp");
}

// The status is weighed before the body. A 400 with invalid_grant or interaction_required asks for
// a new sign-in, but a 500 with the same invalid_grant body counts as an outage, so a failing
// server does not send the user back to the sign-in page. A 200 whose body cannot be read is a
// refusal, not an answer.
TEST(MsTokenOutcome, StatusAndBodyGiveTheRefusalClass) {
  using Outcome = std::expected<core::HttpResponse, core::HttpError>;
  auto answer = [](int status, std::string body) { return Outcome(core::HttpResponse{status, {}, std::move(body)}); };
  struct Case {
    const char* name;
    Outcome outcome;
    std::optional<MsRefusal> refusal;  // none: an answer
  };
  const std::vector<Case> cases = {
      {"no answer", std::unexpected(core::HttpError{core::HttpErrorKind::connect, "refused"}), MsRefusal::host_unreachable},
      {"200", answer(200, R"({"access_token":"AT","expires_in":60})"), std::nullopt},
      {"200 unreadable", answer(200, "<html>"), MsRefusal::oauth_refused},
      {"400 invalid_grant", answer(400, R"({"error":"invalid_grant"})"), MsRefusal::reauth_required},
      {"400 interaction_required", answer(400, R"({"error":"interaction_required"})"), MsRefusal::reauth_required},
      {"400 other", answer(400, R"({"error":"invalid_client"})"), MsRefusal::oauth_refused},
      {"401 no body", answer(401, ""), MsRefusal::oauth_refused},
      {"500", answer(500, R"({"error":"invalid_grant"})"), MsRefusal::host_unreachable},
      {"503", answer(503, ""), MsRefusal::host_unreachable},
  };
  for (const auto& c : cases) {
    // The second argument is the current time in milliseconds, while expires_in counts seconds:
    // 1000 + 60 * 1000 gives the 61000 expected below.
    auto read = ms_token_outcome_read(c.outcome, 1000);
    if (c.refusal) {
      // The check has to stop the test here, since std::get on the other alternative would throw.
      ASSERT_TRUE(std::holds_alternative<MsRefusal>(read)) << c.name;
      EXPECT_EQ(std::get<MsRefusal>(read), *c.refusal) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<connectors::TokenAnswerRead>(read)) << c.name;
      EXPECT_EQ(std::get<connectors::TokenAnswerRead>(read).expires_at_ms, 61000u) << c.name;
    }
  }
  const std::pair<MsRefusal, const char*> texts[] = {
      {MsRefusal::reauth_required, "sign in with Microsoft again"},
      {MsRefusal::host_unreachable, "Microsoft sign-in is temporarily unavailable"},
      {MsRefusal::oauth_refused, "Microsoft refused the token refresh"},
      {MsRefusal::not_configured, "Microsoft sign-in is not available in this build"},
  };
  for (const auto& [refusal, message] : texts) EXPECT_EQ(ms_refusal_error(refusal).message, message);
}

// The clock source is a plain function that cannot capture anything, so the pinned time lives at
// namespace scope. Being atomic, it can be read from another thread while a test moves it.
std::atomic<std::int64_t> g_now{0};
std::int64_t pinned_now() { return g_now.load(); }

class PendingSignIn : public mail_test::HubFixture {
 protected:
  void SetUp() override { core::set_clock_source_for_testing(&pinned_now); }
  // Without this, later tests in the same process would go on reading g_now instead of the real
  // time.
  void TearDown() override { core::set_clock_source_for_testing(nullptr); }
};

TEST_F(PendingSignIn, LivesTenMinutesAndIsTakenOnce) {
  g_now = 1'000'000;
  // The entry's own limit is the put time plus 600'000 ms, here 1'600'000. It is separate from the
  // access token's expiry of 5'000'000, which is only stored.
  auto id = ms_sign_in_pending_put(*state, "  a@b.org \n", connectors::MicrosoftTokens{"AT", "RT", 5'000'000});
  ASSERT_TRUE(id.has_value());
  // The id is the three characters of "ms_" and 22 of unpadded base64url, which is the length that
  // 16 bytes encode to.
  ASSERT_EQ(id->size(), 25u);
  EXPECT_TRUE(id->starts_with("ms_"));
  EXPECT_TRUE(core::base64url_decode_strict(id->substr(3)).has_value());

  // This is the last millisecond in which the entry can be found; the limit itself, tried further
  // down, already counts as expired.
  g_now = 1'599'999;
  auto looked = ms_sign_in_pending_take(*state, *id, false);
  ASSERT_TRUE(looked.has_value());
  // The address comes back without the spaces and line break it was put with, and the last number
  // is the entry's limit.
  EXPECT_EQ(*looked, (PendingMsSignIn{"a@b.org", "AT", "RT", 5'000'000, 1'600'000}));
  // The second look succeeds because passing false leaves a live entry in place.
  EXPECT_TRUE(ms_sign_in_pending_take(*state, *id, false).has_value());

  g_now = 1'600'000;
  EXPECT_FALSE(ms_sign_in_pending_take(*state, *id, false).has_value());
  // Looking up an expired entry also erases it, even though the call did not ask for removal.
  EXPECT_TRUE(state->pending_ms_sign_ins.lock_ignoring_poison()->empty());

  // Taken with removal, it is gone at once.
  auto second = ms_sign_in_pending_put(*state, "c@d.org", connectors::MicrosoftTokens{"AT2", "RT2", 1});
  // These tokens expire at 1, long before the pinned time, yet the entry can still be taken: only
  // the time since the put counts.
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *id);
  EXPECT_TRUE(ms_sign_in_pending_take(*state, *second, true).has_value());
  EXPECT_FALSE(ms_sign_in_pending_take(*state, *second, false).has_value());
}

TEST_F(PendingSignIn, ExpiredEntriesAreDroppedAtPut) {
  g_now = 0;
  ASSERT_TRUE(ms_sign_in_pending_put(*state, "a@b.org", {}).has_value());
  g_now = 600'000;
  // The first entry reached its limit at 600'000, so this put clears it before the count. With no
  // such sweep the map would hold two entries, because nobody looks up the abandoned one.
  ASSERT_TRUE(ms_sign_in_pending_put(*state, "c@d.org", {}).has_value());
  EXPECT_EQ(state->pending_ms_sign_ins.lock_ignoring_poison()->size(), 1u);
  // The second entry was put at 600'000 and ends exactly now. This time the sweep is called
  // directly, without a put or a lookup.
  g_now = 1'200'000;
  ms_sign_in_pending_drop_expired(*state);
  EXPECT_TRUE(state->pending_ms_sign_ins.lock_ignoring_poison()->empty());
}

std::string read_text(const std::filesystem::path& p) {
  // Binary mode keeps the bytes as they are on disk, with no line ending translation.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class ChannelStatus : public mail_test::HubFixture {
 protected:
  void SetUp() override {
    // Adding the channel changes the registry in memory only. The test with an unregistered
    // account relies on this when it expects no file on disk.
    state->channels_path = dir.path() / "channels.json";
    add_channel("ch_A");
  }
  // The file is read again on each call, so a check sees what the last save wrote. A missing id
  // makes at() throw, which fails the test.
  Json file_record(const std::string& id) { return Json::parse(read_text(*state->channels_path)).at(id); }
  std::vector<Json> state_events() {
    std::vector<Json> out;
    for (auto& [name, payload] : notifier->events()) {
      if (name == kChannelStateEvent) out.push_back(payload);
    }
    return out;
  }
  test::TempDir dir{"pellacrest-status"};
};

TEST_F(ChannelStatus, ErrorThenSuccessInEventTableAndFile) {
  channel_sync_started_notice(*state, "ch_A");
  channel_status_set_error(*state, "ch_A", "auth_failed");
  EXPECT_EQ(file_record("ch_A").value("lastErrorCode", ""), "auth_failed");
  EXPECT_FALSE(file_record("ch_A").contains("lastSyncAtMs"));

  // A success with a time stores that time and clears the error code, both in the table and in the
  // file.
  channel_state_emit(*state, "ch_A", true, 1234);
  EXPECT_EQ(file_record("ch_A").value("lastSyncAtMs", 0), 1234);
  EXPECT_FALSE(file_record("ch_A").contains("lastErrorCode"));

  // A failure keeps the time; a later success without a time keeps it too.
  channel_status_set_error(*state, "ch_A", "timeout");
  // The zero stands for no new time: 1234 stays and only the timeout is cleared.
  channel_state_emit(*state, "ch_A", false, 0);
  EXPECT_EQ(channel_status_current(*state, "ch_A"), (ChannelSyncStatus{1234, std::nullopt, "ok"}));

  const auto events = state_events();
  // Each of the five calls above announces exactly one event, in call order, the start notice
  // included.
  ASSERT_EQ(events.size(), 5u);
  // Comparing the dumped text pins the member order as well. A value that is not set leaves its
  // member out instead of appearing as null.
  EXPECT_EQ(events[0].dump(), R"({"channelAccountId":"ch_A","health":"ok","syncing":true})");
  EXPECT_EQ(events[1].dump(),
            R"({"channelAccountId":"ch_A","health":"error","syncing":false,"lastErrorCode":"auth_failed"})");
  EXPECT_EQ(events[2].dump(), R"({"channelAccountId":"ch_A","health":"ok","syncing":false,"lastSyncAtMs":1234})");
  EXPECT_EQ(events[3].dump(),
            R"({"channelAccountId":"ch_A","health":"error","syncing":false,"lastSyncAtMs":1234,"lastErrorCode":"timeout"})");
  EXPECT_EQ(events[4].dump(), R"({"channelAccountId":"ch_A","health":"ok","syncing":false,"lastSyncAtMs":1234})");
  // The record keeps its own members in their places.
  EXPECT_EQ(file_record("ch_A").dump(),
            R"({"channelAccountId":"ch_A","kind":"email_imap","label":"ch_A","lastSyncAtMs":1234})");
}

TEST_F(ChannelStatus, AccountOutsideTheRegistryGetsTableAndEventOnly) {
  // This id was never added to the registry, so there is no record to update and nothing is saved.
  channel_status_set_error(*state, "ch_GONE", "reauth_required");
  EXPECT_FALSE(std::filesystem::exists(*state->channels_path));
  EXPECT_EQ(channel_status_current(*state, "ch_GONE").health, "error");
  ASSERT_EQ(state_events().size(), 1u);
  EXPECT_EQ(state_events()[0].value("lastErrorCode", ""), "reauth_required");
}

// Status saves racing with accounts coming and going never put a stale registry on disk.
TEST_F(ChannelStatus, ConcurrentEventsAndRegistryChangesEndInTheRegistry) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        // Adding the thread number shifts the pattern, so at the same step some threads report
        // errors while others report successes.
        if ((i + t) % 2 == 0) {
          channel_status_set_error(*state, "ch_A", "timeout");
        } else {
          channel_state_emit(*state, "ch_N" + std::to_string(t), true, i);
        }
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < 20; ++i) {
      const std::string id = "ch_N" + std::to_string(i % 4);
      if (i < 8) {
        add_channel(id + "_" + std::to_string(i));
      } else {
        // Steps 8 to 15 erase what steps 0 to 7 added: step 13 gives ch_N1 and erases ch_N1_5, the
        // id made at step 5. Steps 16 to 19 name ids that were never added, so their erase changes
        // nothing and only the save counts.
        hub_channels_write(*state)->erase(id + "_" + std::to_string(i - 8));
      }
      // A failed assertion returns from this lambda only. The thread ends early and the checks
      // after the join still run.
      ASSERT_TRUE(channels_file_save(*state).has_value());
    }
  });
  // All writers must be done before the file and the registry are compared, or the two could be
  // read at different moments.
  for (auto& t : threads) t.join();
  const Json file = Json::parse(read_text(*state->channels_path));
  // The last save to reach the disk has to carry the newest registry. An older snapshot written
  // late would bring back an erased id or miss a change to ch_A.
  EXPECT_EQ(file, *hub_channels_read(*state));
  ASSERT_EQ(file.size(), 1u);
  EXPECT_TRUE(file.contains("ch_A"));
}

TEST_F(ChannelStatus, FailedSaveStillAnnounces) {
  std::filesystem::create_directories(*state->channels_path);  // a folder where the file goes
  channel_status_set_error(*state, "ch_A", "timeout");
  EXPECT_EQ(state_events().size(), 1u);
  // The record in memory takes the error code too, although the copy on disk could not be written.
  EXPECT_EQ((*hub_channels_read(*state))["ch_A"].value("lastErrorCode", ""), "timeout");
}

}  // namespace
}  // namespace pellacrest::hub
