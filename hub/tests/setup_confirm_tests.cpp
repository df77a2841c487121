// Confirming setup proposals: the refusals before anything is stored, the apply through the
// forms' operations (Dovecot and aiosmtpd for accounts), the recorded outcome and its events,
// a cut-off apply, a failing final save, and passwords that never leave the call.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "hub/drafts/reply_text.hpp"
#include "hub/email/connect_account.hpp"
#include "hub/setup_tools/setup_confirm.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/tests/setup_test_support.hpp"
#include "tests/support/dovecot_smtp_suite.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::hub {
namespace {

using setup_test::code_of;
using Json = nlohmann::ordered_json;
using std::chrono::milliseconds;

// Reads the row back from the store, so a test sees what was saved and not just what was answered.
// A read error or a missing row records a failure and gives a default StoredProposal, which lets
// the caller's comparisons run on without touching an empty result.
StoredProposal stored(HubState& state, const std::string& id) {
  auto got = store_setup_proposal_get(*state.store, id);
  EXPECT_TRUE(got && got->has_value()) << id;
  return got && got->has_value() ? **got : StoredProposal{};
}

// Keeps the order in which the events were recorded and drops those of other proposals. An event
// without a state comes out as "", so it shows up as a mismatch instead of vanishing.
std::vector<std::string> states_of(const std::vector<Json>& events, const std::string& id) {
  std::vector<std::string> out;
  for (const Json& e : events)
    if (e.value("id", "") == id) out.push_back(e.value("state", ""));
  return out;
}

// Confirms proposals without a real mail server. A test stores a proposal with propose, usually
// clears the recorded events, confirms, and then compares three views of the outcome: the answer,
// the stored row and the events.
class SetupConfirm : public setup_test::SetupHubTest {
 protected:
  // Blocks until the confirmation has answered. The passwords stay optional all the way, because a
  // missing one and an empty one are different inputs.
  Json confirm(std::optional<std::string> id, std::optional<std::string> password = std::nullopt,
               std::optional<std::string> smtp = std::nullopt) {
    return runtime.block_on(setup_proposal_confirm(hub.state, std::move(id), std::move(password), std::move(smtp)));
  }
  // Creates the proposal directly, past the checks of the proposing tools, so a test can store
  // arguments or a kind that a tool would refuse. The error message is evaluated only when the
  // check fails, so error() is not read on a good result.
  std::string propose(const std::string& kind, Json args, std::optional<std::string> channel = std::nullopt) {
    SetupResult made = create(SetupCaller::chat(), std::move(args), kind, std::move(channel));
    EXPECT_TRUE(made) << made.error().message;
    return made ? made->value("proposalId", "") : "";
  }
  // Settings in the stored shape, with folder and username inside the imap member and no password
  // anywhere. Both servers share one port: 1 where the apply is never reached, the silent
  // listener's port where it has to hang.
  static Json account_args(std::uint16_t port) {
    return Json{{"label", "Stalled"},
                {"senderAddress", "s@example.org"},
                {"imap", {{"host", "127.0.0.1"}, {"port", port}, {"security", "tls"}, {"folder", "INBOX"},
                          {"username", "s"}}},
                {"smtp", {{"host", "127.0.0.1"}, {"port", port}, {"security", "tls"}, {"username", "s"}}}};
  }
};

TEST_F(SetupConfirm, RefusalsBeforeTheApply) {
  const std::string line = propose("line_policy", Json{{"enabled", true}});
  const std::string account = propose("email_account", account_args(1));
  // Creating a proposal records events of its own. Without this clear the later check for no
  // events would fail on them.
  hub.notifier->clear();
  struct Case {
    const char* name;
    std::optional<std::string> id, password, smtp;
    const char* code;
    // Set only where the id names a stored proposal. Those refusals repeat the id and the state;
    // the others have nothing to report.
    std::optional<std::string> state;
  };
  // One byte over the limit: LongestPasswordIsTried sends 4096 bytes and gets past the length
  // check.
  const std::string long_pw(4097, 'p');
  const Case cases[] = {
      {"no id", std::nullopt, std::nullopt, std::nullopt, "invalid_request", std::nullopt},
      {"blank id", "  ", std::nullopt, std::nullopt, "invalid_request", std::nullopt},
      {"unknown id", "sp_nothing", std::nullopt, std::nullopt, "unknown_proposal", std::nullopt},
      {"account without password", account, std::nullopt, std::nullopt, "password_required", "pending"},
      {"account with empty password", account, "", std::nullopt, "password_required", "pending"},
      {"password of 4097 bytes", account, long_pw, std::nullopt, "invalid_request", "pending"},
      {"smtp password of 4097 bytes", account, "pw", long_pw, "invalid_request", "pending"},
  };
  // The last four rows use the same account proposal, which works only because each refusal leaves
  // it pending.
  for (const Case& c : cases) {
    const Json answer = confirm(c.id, c.password, c.smtp);
    EXPECT_EQ(code_of(answer), c.code) << c.name;
    if (c.state) {
      EXPECT_EQ(answer.value("id", ""), *c.id) << c.name;
      EXPECT_EQ(answer.value("state", ""), *c.state) << c.name;
    } else {
      // The member has to be absent; a null state would still count as contained.
      EXPECT_FALSE(answer.contains("state")) << c.name;
    }
  }
  // A missing id gives the same code, so only the message shows that the length was the reason.
  EXPECT_EQ(confirm(account, long_pw).value("message", ""), "the password is too long");
  EXPECT_TRUE(hub.notifier->proposal_events().empty()) << "nothing was stored";
  EXPECT_EQ(stored(state(), account).state, "pending");

  // Passwords mean nothing to other kinds.
  EXPECT_EQ(code_of(confirm(line, long_pw)), "ok");
  // The confirmation just before applied this proposal, so a second one is refused and reports the
  // state already reached.
  const Json again = confirm(line);
  EXPECT_EQ(code_of(again), "proposal_not_pending");
  EXPECT_EQ(again.value("state", ""), "applied");
}

TEST_F(SetupConfirm, LinePolicyAppliedWithItsEvents) {
  const std::string id = propose("line_policy", Json{{"enabled", true}});
  hub.notifier->clear();
  // Blanks and tabs around the id are trimmed, and the answer carries the trimmed id.
  const Json answer = confirm("  " + id + "\t");
  // The ordered JSON type keeps members as inserted, so comparing the dumps also fixes their order
  // and rules out extra ones.
  Json want = Json::object();
  want["ok"] = true;
  want["id"] = id;
  want["state"] = "applied";
  want["result"] = Json{{"lineOn", true}, {"lineEnabled", true}};
  EXPECT_EQ(answer.dump(), want.dump());
  // The row goes to confirmed before the change is made and to applied after it, with one event
  // for each step.
  EXPECT_EQ(states_of(hub.notifier->proposal_events(), id), (std::vector<std::string>{"confirmed", "applied"}));
  EXPECT_EQ(signature_policy_load(*state().store), std::optional<bool>(true));
  // The id has been taken out of the set of running applies by the time the answer is there.
  EXPECT_TRUE(state().applying_proposals.lock_ignoring_poison()->empty());
}

// Four proposals end in three ways: a missing key goes back to pending, a nonsense type and an
// unknown kind fail for good, and two disabled slots apply. The first two share one error code, so
// the state is what tells them apart.
TEST_F(SetupConfirm, AiSettingsMissingKeyStaysPending) {
  const std::string needs_key = propose(
      "ai_settings", Json::parse(R"({"decision":{"type":"disabled"},)"
                                 R"("generative":{"type":"byok","kind":"open_ai","model":"gpt-x"},"user_preferred_lang":"de"})"));
  const Json missing = confirm(needs_key);
  EXPECT_EQ(code_of(missing), "ai_config_invalid") << missing.dump();
  EXPECT_EQ(missing.value("state", ""), "pending") << missing.dump();
  // A proposal that is pending again still keeps the error code of its last attempt.
  EXPECT_EQ(stored(state(), needs_key).error_code, std::optional<std::string>("ai_config_invalid"));

  const std::string broken = propose("ai_settings", Json{{"decision", {{"type", "nonsense"}}}});
  const Json failed = confirm(broken);
  EXPECT_EQ(code_of(failed), "ai_config_invalid");
  EXPECT_EQ(failed.value("state", ""), "failed");

  const std::string off = propose("ai_settings",
                                  Json::parse(R"({"decision":{"type":"disabled"},"generative":{"type":"disabled"},)"
                                              R"("user_preferred_lang":"de"})"));
  const Json applied = confirm(off);
  EXPECT_EQ(applied.value("state", ""), "applied") << applied.dump();
  EXPECT_TRUE(applied["result"].contains("active"));

  // Creation accepts this kind, and confirming refuses it. The code equals the one for an unknown
  // id, but here a row exists, so the answer has a state and the row ends as failed.
  const std::string odd = propose("unknown_kind", Json::object());
  const Json unknown = confirm(odd);
  EXPECT_EQ(code_of(unknown), "unknown_proposal");
  EXPECT_EQ(unknown.value("message", ""), "this proposal kind is unknown");
  EXPECT_EQ(unknown.value("state", ""), "failed");
}

TEST_F(SetupConfirm, RetryableTable) {
  struct Case {
    Json failure;
    bool retryable;
  };
  // For ai_config_invalid, retrying makes sense only when a missing key is the sole trouble. Two
  // key_missing issues give true, while one key_missing beside a missing model gives false, since
  // entering a key would not cure the second.
  const Json key_missing{{"field", "generative.key"}, {"code", "key_missing"}};
  const Json other{{"field", "generative.model"}, {"code", "missing"}};
  // The edge rows matter most. An empty issue list must give false, although "all issues are
  // key_missing" holds for an empty list, so emptiness needs its own check. The number 7 as
  // error_code must give false too; reading it as a string with a default would throw in this JSON
  // library.
  const Case cases[] = {
      {Json{{"error_code", "auth_failed"}}, true},
      {Json{{"error_code", "smtp_auth_failed"}}, true},
      {Json{{"error_code", "ai_config_invalid"}, {"issues", Json::array({key_missing, key_missing})}}, true},
      {Json{{"error_code", "ai_config_invalid"}, {"issues", Json::array({key_missing, other})}}, false},
      {Json{{"error_code", "ai_config_invalid"}, {"issues", Json::array()}}, false},
      {Json{{"error_code", "ai_config_invalid"}}, false},
      {Json{{"error_code", 7}}, false},
      {Json{{"message", "x"}}, false},
      {Json{{"error_code", "host_unreachable"}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(setup_apply_error_retryable(c.failure), c.retryable) << c.failure.dump();
}

TEST_F(SetupConfirm, TwoConfirmationsAtOnce) {
  const std::string id = propose("line_policy", Json{{"enabled", false}});
  // Both slots exist before the threads start, and each thread writes only its own, so no lock is
  // needed. They are read after both joins.
  std::vector<Json> answers(2);
  std::thread a([&] { answers[0] = confirm(id); });
  std::thread b([&] { answers[1] = confirm(id); });
  a.join();
  b.join();
  // Either thread may win, so the test counts outcomes instead of naming a winner. Each comparison
  // adds 0 or 1, and exactly one ok and one proposal_not_pending must come out.
  const int applied = (code_of(answers[0]) == "ok") + (code_of(answers[1]) == "ok");
  const int refused =
      (code_of(answers[0]) == "proposal_not_pending") + (code_of(answers[1]) == "proposal_not_pending");
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(refused, 1);
}

TEST_F(SetupConfirm, CutOffApplyBecomesInterrupted) {
  // The server accepts and never speaks, so the account check hangs until the task is cancelled.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. No accept call is made: the system completes the
  // connection from the listen backlog, and the client then waits for a TLS reply that does not
  // come.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string id = propose("email_account", account_args(silent.local_endpoint().port()));
  hub.notifier->clear();
  // Shared between test and task, so the flag stays valid for the task even if a failed ASSERT
  // ends the test early.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The lambda captures nothing and takes its values as parameters, because parameters are kept in
  // the coroutine frame while captures would live in the lambda object.
  auto task = [](HubStateHandle h, std::string i, std::shared_ptr<std::atomic<bool>> done) -> core::Task<void> {
    (void)co_await setup_proposal_confirm(h, i, std::string("pw"), std::nullopt);
    done->store(true);
  };
  runtime.spawn_named("confirm-under-test", task(hub.state, id, answered));
  // The first event after the clear is the one for confirmed. Waiting for it makes the abort hit
  // the running apply and not the steps before it.
  ASSERT_TRUE(testing::wait_until([&] { return !states_of(hub.notifier->proposal_events(), id).empty(); },
                               milliseconds(10000)));
  EXPECT_EQ(stored(state(), id).state, "confirmed");
  ASSERT_TRUE(runtime.abort("confirm-under-test"));
  // The cut-off confirmation gives no answer to wait for, so the id leaving this set is the sign
  // that its clean-up has run.
  ASSERT_TRUE(testing::wait_until([&] { return state().applying_proposals.lock_ignoring_poison()->empty(); },
                               milliseconds(10000)));
  // Still false: the task ended inside the co_await and did not reach the store after it.
  EXPECT_FALSE(answered->load());
  const Json listed = runtime.block_on(setup_proposals_list_all(hub.state)).value();
  ASSERT_EQ(listed["proposals"].size(), 1u);
  EXPECT_EQ(listed["proposals"][0].value("state", ""), "failed");
  EXPECT_EQ(listed["proposals"][0].value("errorCode", ""), "interrupted");
  EXPECT_EQ(states_of(hub.notifier->proposal_events(), id), (std::vector<std::string>{"confirmed", "failed"}));
}

TEST_F(SetupConfirm, FailedFinalSaveIsNotReportedApplied) {
  const std::string id = propose("line_policy", Json{{"enabled", true}});
  {
    // The trigger lets the update to confirmed through and aborts an update to another state, so
    // only the saving of the outcome fails. A TEMP trigger acts on its own connection alone, so
    // the hub must write through this same one. The braces let go of db before the confirmation
    // runs.
    auto db = state().store->exec();
    ASSERT_TRUE(db->execute_batch(
        "CREATE TEMP TRIGGER block_outcome BEFORE UPDATE ON setup_proposals WHEN NEW.state <> 'confirmed' "
        "BEGIN SELECT RAISE(ABORT, 'outcome blocked'); END;"));
  }
  hub.notifier->clear();
  const Json answer = confirm(id);
  // The fallback is the opposite of the expected value, so a missing member fails the check as
  // well. The same holds for applied below.
  EXPECT_FALSE(answer.value("ok", true));
  EXPECT_EQ(answer.value("id", ""), id);
  // The answer gives the state the row really has. The extra applied member tells the caller that
  // the change was made although its outcome could not be saved.
  EXPECT_EQ(answer.value("state", ""), "confirmed");
  EXPECT_EQ(answer.value("applied", false), true) << answer.dump();
  // No applied event goes out for a state that was not stored.
  EXPECT_EQ(states_of(hub.notifier->proposal_events(), id), std::vector<std::string>{"confirmed"});
  EXPECT_EQ(stored(state(), id).state, "confirmed");
  EXPECT_EQ(signature_policy_load(*state().store), std::optional<bool>(true)) << "the change itself was made";
}

// ---- accounts against Dovecot and aiosmtpd ----

class SetupConfirmPeers : public testing::DovecotSmtpSuite {
 protected:
  // The constructor runs before SetUp, so the hub already opens on the pinned clock.
  SetupConfirmPeers() : runtime(core::Runtime::Options{4, 8}) {
    core::set_clock_source_for_testing(setup_test::pinned_wall);
  }
  // The hub may be null when SetUp stopped early. Tasks are aborted and the runtime is stopped
  // before the clock source is reset, so that no hub task runs across the change.
  ~SetupConfirmPeers() override {
    if (hub && hub->state) runtime_abort_all_tasks(*hub->state);
    runtime.stop();
    core::set_clock_source_for_testing(nullptr);
  }
  void SetUp() override {
    DovecotSmtpSuite::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so the failure has to be
    // asked for here before its servers are used.
    if (set_up_failed()) return;
    hub = std::make_unique<setup_test::OpenHub>(runtime);
    ASSERT_NE(hub->state, nullptr);
    smtpd = start_smtpd(record.file("smtp"));
    ASSERT_TRUE(smtpd->ready());
  }

  Json call(const std::string& tool, Json args) {
    return runtime.block_on(setup_tool_call(hub->state, SetupCaller::chat(), tool, std::move(args)));
  }
  Json confirm(std::string id, std::optional<std::string> password, std::optional<std::string> smtp = std::nullopt) {
    return runtime.block_on(setup_proposal_confirm(hub->state, std::move(id), std::move(password), std::move(smtp)));
  }
  // Goes through the real tool, so the settings pass its checks. The CA of the test server is
  // handed along because no system trust store knows it, and the SMTP port is a parameter so that
  // a test can bring its own server.
  std::string propose_account(std::uint16_t smtp_port) {
    const Json made = call("email_propose_account",
                           Json{{"address", "alice@example.org"},
                                {"imap", {{"host", "127.0.0.1"}, {"port", dovecot_.imaps_port}, {"security", "tls"}}},
                                {"smtp", {{"host", "127.0.0.1"}, {"port", smtp_port}, {"security", "starttls"}}},
                                {"username", "alice"},
                                {"extraCaPem", dovecot_.ca_pem}});
    EXPECT_EQ(code_of(made), "ok") << made.dump();
    return made.value("proposalId", "");
  }
  HubState& state() { return *hub->state; }

  // Declared first and therefore destroyed last, after the hub that was built on it.
  core::Runtime runtime;
  connectors::testing::TempDir record;
  std::unique_ptr<setup_test::OpenHub> hub;
  std::unique_ptr<connectors::testing::PeerProcess> smtpd;
};

TEST_F(SetupConfirmPeers, WrongThenRightPassword) {
  // A distinctive text, so a hit in the search at the end can only come from this password.
  const std::string sentinel = "Sentinel-pw-9c41e7";
  const std::string id = propose_account(smtpd->port());
  const StoredProposal before = stored(state(), id);
  ::testing::internal::CaptureStderr();
  const Json wrong = confirm(id, sentinel, "smtp-secret");
  const Json right = confirm("  " + id + " ", "secret", "smtp-secret");
  // The capture ends before the first ASSERT, which could otherwise leave the test with stderr
  // still redirected.
  const std::string log = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(code_of(wrong), "auth_failed") << wrong.dump();
  EXPECT_EQ(wrong.value("id", ""), id);
  // A refused login can be retried while the proposal is alive, so it returns to pending and the
  // next call can confirm the same id.
  EXPECT_EQ(wrong.value("state", ""), "pending");
  ASSERT_EQ(code_of(right), "ok") << right.dump();
  const Json result = right["result"];
  const std::string channel = result.value("channelAccountId", "");
  EXPECT_TRUE(channel.starts_with("ch_")) << right.dump();
  EXPECT_EQ(result.dump(), Json({{"channelAccountId", channel}, {"imap", "ok"}, {"smtp", "ok"}}).dump());

  const StoredProposal after = stored(state(), id);
  EXPECT_EQ(after.state, "applied");
  // Going back to pending does not prolong the proposal: the expiry is still the one set at
  // creation.
  EXPECT_EQ(after.expires_at_ms, before.expires_at_ms);
  EXPECT_EQ(after.channel_account_id, std::optional<std::string>(channel));
  // The first pending comes from creation, the next pair from the wrong password and the last pair
  // from the right one.
  EXPECT_EQ(states_of(hub->notifier->proposal_events(), id),
            (std::vector<std::string>{"pending", "confirmed", "pending", "confirmed", "applied"}));

  // The typed password is nowhere: events, rows, answers, log.
  std::string everything = wrong.dump() + right.dump() + log;
  for (const Json& e : hub->notifier->proposal_events()) everything += e.dump();
  const Json listed = runtime.block_on(setup_proposals_list_all(hub->state)).value();
  everything += listed.dump();
  {
    auto db = state().store->exec();
    auto rows = db->prepare("SELECT quote(payload_ct) || state FROM setup_proposals");
    while (rows && rows->step().value_or(false)) everything += rows->column_text(0);
  }
  EXPECT_EQ(everything.find(sentinel), std::string::npos);
}

TEST_F(SetupConfirmPeers, WrongPasswordPastTheExpiryFails) {
  const std::string id = propose_account(smtpd->port());
  Json answer;
  // The confirmation blocks, so it runs on its own thread while the test moves the clock. The wait
  // below uses EXPECT and not ASSERT, since returning with an unjoined thread would end the whole
  // program.
  std::thread confirming([&] { answer = confirm(id, "wrong", "smtp-secret"); });
  // Dovecot delays a refused login, so the apply is still running when the clock moves on.
  EXPECT_TRUE(testing::wait_until(
      [&] { return states_of(hub->notifier->proposal_events(), id).size() >= 2; }, milliseconds(10000)));
  // Two events, pending and confirmed, have been seen by now. Adding the full proposal life makes
  // the proposal run out before the refusal arrives, so the same auth_failed that would otherwise
  // lead back to pending ends as failed.
  state().clock_offset_ms.fetch_add(kProposalLifeMs);
  confirming.join();
  EXPECT_EQ(code_of(answer), "auth_failed");
  EXPECT_EQ(answer.value("state", ""), "failed");
  EXPECT_EQ(stored(state(), id).error_code, std::optional<std::string>("auth_failed"));
}

TEST_F(SetupConfirmPeers, EmptySmtpPasswordUsesTheImapOne) {
  // This SMTP server takes alice's IMAP password.
  auto same = std::make_unique<connectors::testing::PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/smtpd.py", "--record",
      record.file("same"), "--tls", "starttls", "--cert", (dovecot_.dir / "server.pem").string(), "--key",
      (dovecot_.dir / "server.key").string(), "--user", "alice", "--password", "secret"});
  ASSERT_TRUE(same->ready());
  const std::string id = propose_account(same->port());
  // The empty SMTP password counts as not given, and "secret" is used for both servers. Passing it
  // on as an empty password would be refused by this SMTP server.
  const Json answer = confirm(id, "secret", "");
  EXPECT_EQ(answer.value("state", ""), "applied") << answer.dump();
}

TEST_F(SetupConfirmPeers, LongestPasswordIsTried) {
  const std::string id = propose_account(smtpd->port());
  // Past the length check the server decides: Dovecot drops a login line this long.
  const Json answer = confirm(id, std::string(4096, 'p'), std::string(4096, 'q'));
  // The code the servers lead to is left open. It only must not be the length refusal, and such a
  // password cannot succeed.
  EXPECT_NE(code_of(answer), "invalid_request") << answer.dump();
  EXPECT_NE(code_of(answer), "ok") << answer.dump();
  // Index 0 is the pending of creation; confirmed at index 1 shows that the apply was begun.
  EXPECT_EQ(states_of(hub->notifier->proposal_events(), id)[1], "confirmed");
}

TEST_F(SetupConfirmPeers, DisconnectKeepsOnlyTheIdAndRemovesTheRest) {
  // Connected directly and not by a proposal, so the only proposals in the store are the two made
  // below.
  auto connected =
      runtime.block_on(connect_email_account(hub->state, account_settings(smtpd->port()), account_secret()));
  ASSERT_TRUE(connected) << connected.error().message;
  const std::string channel = (*connected)["channel"].value("channelAccountId", "");
  // Differs from the disconnect proposal in caller and kind and shares only the channel, which is
  // enough for it to be removed with the account.
  SetupResult other = runtime.block_on(setup_proposal_create(hub->state, SetupCaller::paired("c1", "Prog"), "line_policy",
                                                             Json{{"enabled", true}}, Json::object(), channel));
  ASSERT_TRUE(other);
  const std::string other_id = other->value("proposalId", "");
  const Json made = call("email_propose_disconnect", Json{{"channelAccountId", channel}});
  ASSERT_EQ(code_of(made), "ok") << made.dump();
  const std::string id = made.value("proposalId", "");

  const Json answer = confirm(id, std::nullopt);
  ASSERT_EQ(code_of(answer), "ok") << answer.dump();
  EXPECT_EQ(answer["result"].dump(), Json({{"channelAccountId", channel}, {"disconnected", true}}).dump());
  const StoredProposal after = stored(state(), id);
  // The arguments and the summary are cut down to the channel id, so no address or label of the
  // removed account stays in the row. The row's own channel link is cleared as well.
  EXPECT_EQ(after.args.dump(), Json({{"channelAccountId", channel}}).dump());
  EXPECT_EQ(after.summary.dump(), Json({{"channelAccountId", channel}}).dump());
  EXPECT_EQ(after.channel_account_id, std::nullopt);
  // Read without stored(), which would record a failure for a missing row. The outer check says
  // the read worked, the inner one that the row is gone.
  auto gone = store_setup_proposal_get(*state().store, other_id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(states_of(hub->notifier->proposal_events(), other_id), (std::vector<std::string>{"pending", "removed"}));
}

}  // namespace
}  // namespace pellacrest::hub
