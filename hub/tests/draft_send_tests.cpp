// Draft send over a real HubState on a store file in a temporary folder: the header rules, the
// threading headers of a thread with hostile ids, the checks that come before anything is
// stored, the resend confirmation, a lock of an earlier send, and the queued attempt written in
// one transaction. The SMTP side here is a closed port; the real server is in the peer tests.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hub/drafts/draft_send.hpp"
#include "hub/drafts/draft_threading.hpp"
#include "hub/drafts/drafts.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/email_text.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "connectors/channel_connector.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace pellacrest::hub {
namespace {

using mail_test::Json;
using mail_test::message;

// The lock becomes the left part of a Message-ID, hence the dot rules: no dot at either end, no
// two in a row, ASCII only, and 1 to 128 characters.
TEST(DraftThreading, HeaderValueRules) {
  const std::string long_local(128, 'a');
  struct LockCase {
    std::string lock;
    bool ok;
  } locks[] = {{"a", true},          {"send-1.x_y+z", true}, {long_local, true},   {long_local + "a", false},
               {"", false},          {"a b", false},         {"a@b", false},       {".a", false},
               {"a.", false},        {"a..b", false},        {"a<b", false},       {"a\r\nBcc: x", false},
               {"\xC3\xA9", false},  {"!#$%&'*+/=?^_`{|}~-", true}};
  for (const auto& c : locks) EXPECT_EQ(dispatch_lock_valid(c.lock), c.ok) << c.lock;

  // "@example.o" is 10 characters, so 240 before it makes 250, the longest id accepted, and 241
  // makes 251. An id here comes without angle brackets and has one "@" with text on both sides.
  struct IdCase {
    std::string id;
    bool ok;
  } ids[] = {{"m1@example.org", true},
             {std::string(240, 'x') + "@example.o", true},
             {std::string(241, 'x') + "@example.o", false},
             {"raw-sha256:0123abcd", false},
             {"a b@example.org", false},
             {"a@b@example.org", false},
             {"<a@example.org>", false},
             {"@example.org", false},
             {"a@", false},
             {"a\t@example.org", false},
             {"\xC3\xA9@example.org", false}};
  for (const auto& c : ids) EXPECT_EQ(plain_message_id(c.id), c.ok) << c.id;

  // CR and LF become one space each, which is why two spaces appear. "Bcc:" stays as subject text,
  // but can no longer begin a header line of its own.
  EXPECT_EQ(subject_one_line("Re: hi\r\nBcc: x@evil.test"), "Re: hi  Bcc: x@evil.test");
  // The two bytes C2 85 are one control character and become one space, while the letter C3 A9 is
  // kept. The literals are split because "\x7Fc" would be read as a single longer hex escape.
  EXPECT_EQ(subject_one_line("a\tb\x7F" "c\xC2\x85" "d \xC3\xA9"), "a b c d \xC3\xA9");

  // The domain is what follows the last "@" of the sender. When nothing follows it the SMTP host
  // is used, and a sender without "@" is taken whole, so "localhost" wins over "h".
  EXPECT_EQ(outgoing_message_id_header("me@example.org", "smtp.example.org", "L1"), "<L1@example.org>");
  EXPECT_EQ(outgoing_message_id_header("odd@x@mail.example.org", "h", "L1"), "<L1@mail.example.org>");
  EXPECT_EQ(outgoing_message_id_header("me@", "smtp.example.org", "L1"), "<L1@smtp.example.org>");
  EXPECT_EQ(outgoing_message_id_header("localhost", "h", "L1"), "<L1@localhost>");
}

// Each test gets its own store file and a hub with one connected account whose submissions fail at
// once. The tests call the draft commands through state and read the resulting rows through store,
// the same object the hub was built with.
class DraftSend : public ::testing::Test {
 protected:
  static constexpr const char* kAccount = "ch_A";
  static constexpr const char* kThread = "<root@example.org>";

  DraftSend() : runtime(core::Runtime::Options{2, 4}) {
    std::array<std::uint8_t, 32> key{};
    key.fill(3);
    auto opened = hub::hub_store_open(dir.file("pellacrest-hub.sqlite"), key);
    // ASSERT macros cannot be used in a constructor, and no test could run without a store.
    if (!opened) std::abort();
    store = *opened;
    state = hub_runtime_build(runtime, "bz_test", "dev-test", hub::DeviceProfile::desktop_ac, store);
    state->data_dir = dir.path();
    hub_set_notifier(*state, notifier);
    (*hub_channels_write(*state))[kAccount] =
        Json{{"channelAccountId", kAccount}, {"kind", "email_imap"}, {"senderAddress", "me@example.org"}};
    // Nothing listens on port 1: every submission fails before a byte is sent.
    connectors::ConnectorConfig config;
    config.imap = connectors::imap_session_config(kAccount, "127.0.0.1", 1, connectors::MailCredentials::password("me", "pw"),
                                                  connectors::ImapSecurity::implicit_tls);
    config.smtp = connectors::smtp_session_config(kAccount, "127.0.0.1", 1, "me@example.org",
                                                  connectors::MailCredentials::password("me", "pw"), true);
    channel_connector_install(*state, std::make_shared<connectors::EmailConnector>(config));
  }
  // Stops the runtime before the members go, so no task is left running on the state or the store.
  ~DraftSend() override { runtime.stop(); }

  CommandResult run(core::Task<CommandResult> task) { return runtime.block_on(std::move(task)); }
  std::string thread_key() const { return std::string(kAccount) + ":" + kThread; }

  // m1 .. m<n>, oldest first, each a reply in the thread of a root that is not stored.
  void store_thread(int n) {
    // Message i is dated 1000 * i, so m12 is at 12000 and a test can place its own rows between or
    // after these by their time.
    for (int i = 1; i <= n; ++i) {
      auto m = message("m" + std::to_string(i), kAccount, kThread, 1000u * i, "ann@example.net");
      m.external_message_id = "<m" + std::to_string(i) + "@example.net>";
      m.subject = "Plans";
      ASSERT_TRUE(hub::store_message_insert(*store, m));
    }
  }

  // The default text is what the translation test later expects as the original. A failed call
  // returns an empty id after recording the failure.
  std::string draft_on_thread(const std::string& text = "Sounds good.") {
    auto r = run(draft_add_part(state, {{"threadKey", thread_key()}, {"text", text}}));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? (*r)["draft"]["draftId"].get<std::string>() : std::string();
  }

  // -1 stands for a query that could not be run, so it cannot be mistaken for a count of zero.
  std::int64_t count(const std::string& sql) {
    auto db = store->exec();
    auto st = db->prepare(sql);
    if (!st || !st->step() ) return -1;
    return st->column_int64(0);
  }
  // Counts stored attempts by their id prefix, the one from earlier_attempt included, so 1 after
  // such a call means no new attempt.
  std::int64_t outgoing_rows() { return count("SELECT COUNT(*) FROM messages WHERE id LIKE 'om_%'"); }
  std::int64_t lock_rows() { return count("SELECT COUNT(*) FROM dispatch_locks"); }

  // Success becomes an object without error_code, so a check for an expected code fails instead of
  // reading an error that is not there.
  Json failure(const CommandResult& r) { return r ? Json{{"ok", true}} : core::command_failure_json(r.error()); }

  std::optional<hub::MessageMeta> meta_of(const std::string& id) {
    auto meta = hub::store_message_meta_get(*store, id);
    return meta ? *meta : std::nullopt;
  }

  // An earlier attempt of the draft, stored with the given state.
  std::string earlier_attempt(const std::string& draft_id, hub::SendState s, bool lock_kept,
                              std::optional<std::string> code) {
    // The id is fixed, so a second call on the same draft reuses the row: the metadata is put
    // again with the new state, and the count of outgoing rows stays at 1.
    auto m = message("om_earlier", kAccount, kThread, 50000, "me@example.org");
    m.body.sent_by_hub = true;
    EXPECT_TRUE(hub::store_message_insert(*store, m));
    hub::MessageMeta meta;
    meta.send_state = s;
    meta.lock_kept = lock_kept;
    meta.error_code = std::move(code);
    EXPECT_TRUE(hub::store_message_meta_put(*store, m.id, kAccount, meta));
    auto draft = hub::store_draft_get(*store, draft_id);
    EXPECT_TRUE(draft && *draft);
    (*draft)->last_attempt_message_id = m.id;
    // The draft's link to the attempt is what draft_send goes by later; the stored row alone would
    // not make it this draft's last attempt.
    EXPECT_TRUE(draft_save(*store, **draft));
    return m.id;
  }

  // Declared before the runtime, store and state, so it is destroyed after them and the folder
  // outlives the open database.
  test::TempDir dir{"pellacrest-draft-send"};
  core::Runtime runtime;
  std::shared_ptr<hub::SqliteHubStore> store;
  HubStateHandle state;
  std::shared_ptr<mail_test::RecordingNotifier> notifier = std::make_shared<mail_test::RecordingNotifier>();
};

TEST_F(DraftSend, ThreadingHeadersSkipUnusableIdsAndKeepOldestAndNineNewest) {
  store_thread(12);
  // Ids that must never reach a header, the newest of all among them; a repeat is taken once.
  auto raw = message("raw", kAccount, kThread, 20000);
  raw.external_message_id = "raw-sha256:0f0f";
  auto spaced = message("spaced", kAccount, kThread, 500);
  spaced.external_message_id = "<a b@example.net>";
  auto again = message("again", kAccount, kThread, 5500);
  // Same id as m5 without the brackets; both forms must count as one reference.
  again.external_message_id = "m5@example.net";
  again.idempotency_key = "idem-again";
  // A local attempt that did not go out is not part of the thread for drafting.
  auto attempt = message("om_attempt", kAccount, kThread, 30000);
  attempt.external_message_id = "<attempt@example.org>";
  for (const auto* m : {&raw, &spaced, &again, &attempt}) ASSERT_TRUE(hub::store_message_insert(*store, *m));
  hub::MessageMeta failed;
  failed.send_state = hub::SendState::failed;
  ASSERT_TRUE(hub::store_message_meta_put(*store, attempt.id, kAccount, failed));

  const ThreadingHeaders h = reply_threading_headers(*store, thread_key());
  // The raw and the failed rows are both newer than m12 (20000 and 30000 against 12000) and are
  // passed over.
  EXPECT_EQ(h.in_reply_to, "m12@example.net");
  std::vector<std::string> expected{"m1@example.net"};
  // The cut keeps ten: m1 as the oldest and m4 to m12 as the nine newest, leaving out m2 and m3.
  for (int i = 4; i <= 12; ++i) expected.push_back("m" + std::to_string(i) + "@example.net");
  EXPECT_EQ(h.references, expected);

  // A key without ":" names no thread and yields empty headers; the next line has a well-formed
  // key whose thread has no messages.
  EXPECT_EQ(reply_threading_headers(*store, "nokey").references.size(), 0u);
  EXPECT_FALSE(reply_threading_headers(*store, std::string(kAccount) + ":<none@x>").in_reply_to);

  // The root goes in front once; never when it is the In-Reply-To, already there, or unusable.
  connectors::OutgoingEmail mail;
  mail.channel_account_id = kAccount;
  mail.in_reply_to = h.in_reply_to;
  mail.references = h.references;
  auto rooted = thread_root_reference_add(*store, mail);
  ASSERT_TRUE(rooted);
  EXPECT_EQ(rooted->references.front(), "<root@example.org>");
  EXPECT_EQ(rooted->references.size(), 11u);
  // A second call returns nothing because the root is already in the list: a value means the mail
  // was changed.
  EXPECT_FALSE(thread_root_reference_add(*store, *rooted));

  struct RootCase {
    std::string thread;
    std::string in_reply_to;
  } unchanged[] = {{"<p@example.net>", "<p@example.net>"}, {"dsn:abc@mx", "q1@example.net"},
                   {"a b@example.net", "q2@example.net"}, {"raw-sha256:ff", "q3@example.net"}};
  int n = 0;
  for (const auto& c : unchanged) {
    // The mail carries only an account and an In-Reply-To, so the root has to be found through the
    // stored message with that id; each case therefore stores one.
    auto m = message("root" + std::to_string(++n), kAccount, c.thread, 100);
    m.external_message_id = c.in_reply_to;
    ASSERT_TRUE(hub::store_message_insert(*store, m));
    connectors::OutgoingEmail reply;
    reply.channel_account_id = kAccount;
    reply.in_reply_to = trim_then_check(c.in_reply_to);
    EXPECT_FALSE(thread_root_reference_add(*store, reply)) << c.thread;
  }
}

TEST_F(DraftSend, ChecksBeforeAnythingIsStored) {
  store_thread(2);
  const std::string id = draft_on_thread();
  // draft_add_part is given real text and the stored part is blanked afterwards, so the empty-text
  // check in the send itself is what answers.
  const std::string blank_id = [&] {
    auto r = run(draft_add_part(state, {{"channelAccountId", kAccount}, {"to", "bob@example.net"}, {"text", "x"}}));
    std::string d = (*r)["draft"]["draftId"];
    auto stored = hub::store_draft_get(*store, d);
    (*stored)->parts[0].text = " \n ";
    EXPECT_TRUE(draft_save(*store, **stored));
    return d;
  }();
  // A Reply-To that names more than one address, kept from a received mail.
  const std::string hostile_id = [&] {
    auto r = run(draft_add_part(state, {{"channelAccountId", kAccount}, {"to", "carl@example.net"}, {"text", "x"}}));
    std::string d = (*r)["draft"]["draftId"];
    auto stored = hub::store_draft_get(*store, d);
    (*stored)->to = "carl@example.net, x@evil.test";
    EXPECT_TRUE(draft_save(*store, **stored));
    return d;
  }();
  // ch_B is in the registry but has no connector installed, so it is known yet not connected.
  const std::string other_id = [&] {
    (*hub_channels_write(*state))["ch_B"] = Json{{"channelAccountId", "ch_B"}, {"kind", "email_imap"}};
    auto r = run(draft_add_part(state, {{"channelAccountId", "ch_B"}, {"to", "dan@example.net"}, {"text", "x"}}));
    return (*r)["draft"]["draftId"].get<std::string>();
  }();

  const std::string lock_error = "dispatchLock is not a valid Message-ID part";
  // The lock member is the value expected back in the answer: trimmed, so " a b " returns as "a
  // b", and otherwise as sent even when refused. An empty message means the text is not compared.
  struct Case {
    Json args;
    std::string code;
    std::string message;
    std::string lock;
  } cases[] = {
      {{{"draftId", id}}, "invalid_request", "dispatchLock is required", ""},
      {{{"draftId", id}, {"dispatchLock", "  "}}, "invalid_request", "dispatchLock is required", ""},
      {{{"draftId", id}, {"dispatchLock", " a b "}}, "invalid_request", lock_error, "a b"},
      {{{"draftId", id}, {"dispatchLock", "x>\r\nBcc: y"}}, "invalid_request", lock_error, "x>\r\nBcc: y"},
      {{{"draftId", id}, {"dispatchLock", std::string(129, 'k')}}, "invalid_request", lock_error, std::string(129, 'k')},
      {{{"dispatchLock", "L1"}}, "invalid_request", "draftId is required", "L1"},
      {{{"draftId", "df_nope"}, {"dispatchLock", "L1"}}, "unknown_draft", "no such draft on this hub", "L1"},
      {{{"draftId", blank_id}, {"dispatchLock", "L1"}}, "draft_empty", "the draft has no text", "L1"},
      {{{"draftId", id}, {"dispatchLock", "L1"}, {"useTranslation", {{"targetLang", "english"}, {"text", "Hi"}}}},
       "invalid_request", R"(targetLang must be a language tag such as "en" or "pt-BR")", "L1"},
      {{{"draftId", id}, {"dispatchLock", "L1"}, {"useTranslation", {{"targetLang", "de"}, {"text", std::string(200001, 'a')}}}},
       "invalid_request", "useTranslation.text must be 1..200000 characters, not blank", "L1"},
      {{{"draftId", hostile_id}, {"dispatchLock", "L1"}}, "invalid_request", "to is not an e-mail address", "L1"},
      {{{"draftId", other_id}, {"dispatchLock", "L1"}}, "not_connected", "", "L1"},
  };
  for (const auto& c : cases) {
    Json answer = failure(run(draft_send(state, c.args)));
    EXPECT_EQ(answer["error_code"], c.code) << c.args.dump();
    if (!c.message.empty()) {
      EXPECT_EQ(answer["message"], c.message) << c.args.dump();
    }
    EXPECT_EQ(answer["dispatch_lock"], c.lock) << c.args.dump();
    EXPECT_EQ(answer["lockKept"], false) << c.args.dump();
    EXPECT_FALSE(answer.contains("messageId")) << answer.dump();
  }
  EXPECT_EQ(outgoing_rows(), 0);
  EXPECT_EQ(lock_rows(), 0);
  EXPECT_TRUE(notifier->events().empty());
}

TEST_F(DraftSend, AttemptThatMayHaveGoneOutNeedsConfirmation) {
  store_thread(2);
  const std::string id = draft_on_thread();
  // Two ways the outcome can be unknown: a failure that kept its lock, and an attempt still queued
  // with no result recorded.
  struct Case {
    hub::SendState state;
    bool lock_kept;
    std::optional<std::string> code;
  } cases[] = {{hub::SendState::failed, true, "smtp_may_have_been_sent"}, {hub::SendState::queued, false, std::nullopt}};
  for (const auto& c : cases) {
    const std::string earlier = earlier_attempt(id, c.state, c.lock_kept, c.code);
    // L2 is a new lock, so the refusal comes from the draft's last attempt and not from a lock
    // already in use.
    Json answer = failure(run(draft_send(state, {{"draftId", id}, {"dispatchLock", "L2"}})));
    EXPECT_EQ(answer["error_code"], "resend_needs_confirmation");
    EXPECT_EQ(answer["message"], "the last attempt may have reached the recipient; confirm before sending again");
    EXPECT_EQ(answer["messageId"], earlier);
    EXPECT_EQ(answer.contains("lastErrorCode"), c.code.has_value()) << answer.dump();
    if (c.code) {
      EXPECT_EQ(answer["lastErrorCode"], *c.code);
    }
    // This speaks of L2, which was not kept, even where the earlier attempt's own lock is.
    EXPECT_EQ(answer["lockKept"], false);
    // "confirmResend" must be the JSON value true.
    answer = failure(run(draft_send(state, {{"draftId", id}, {"dispatchLock", "L2"}, {"confirmResend", "true"}})));
    EXPECT_EQ(answer["error_code"], "resend_needs_confirmation");
  }
  EXPECT_EQ(outgoing_rows(), 1);  // only the earlier attempt
}

TEST_F(DraftSend, ReleasedAttemptIsReplacedAndTheNewOneFailsWithItsOwnRecord) {
  store_thread(12);
  const std::string id = draft_on_thread();
  ASSERT_TRUE(run(signature_policy_set(state, {{"lineEnabled", true}})));
  // Failed with its lock released means nothing went out, so this attempt may be replaced without
  // confirmResend.
  const std::string earlier = earlier_attempt(id, hub::SendState::failed, false, "smtp_refused");

  Json answer = failure(run(draft_send(
      state, {{"draftId", id}, {"dispatchLock", "L3"}, {"useTranslation", {{"targetLang", "de"}, {"text", "Klingt gut."}}}})));
  // A refused connection cannot have reached the server: the lock is released.
  EXPECT_NE(answer["error_code"], "ok");
  EXPECT_EQ(answer["dispatch_lock"], "L3");
  EXPECT_EQ(answer["lockKept"], false);
  EXPECT_EQ(answer["sendState"], "failed");
  const std::string attempt = answer["messageId"];
  EXPECT_TRUE(attempt.starts_with("om_") && attempt != earlier) << attempt;
  EXPECT_FALSE(*hub::store_message_get(*store, earlier));
  EXPECT_FALSE(meta_of(earlier));
  EXPECT_EQ(lock_rows(), 0);

  auto row = hub::store_message_get(*store, attempt);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->external_message_id, "<L3@example.org>");
  EXPECT_EQ((*row)->thread_id, kThread);
  EXPECT_EQ((*row)->subject, "Re: Plans");
  // The translation takes the place of the draft's text, and the signature follows it after the
  // "-- " separator line.
  EXPECT_EQ((*row)->original_text, "Klingt gut.\n\n-- \n" + default_signature_line());
  auto meta = meta_of(attempt);
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->send_state, hub::SendState::failed);
  EXPECT_FALSE(meta->lock_kept);
  ASSERT_TRUE(meta->translation);
  EXPECT_EQ(meta->translation->state, "sent");
  EXPECT_EQ(meta->translation->lang, "de");
  // The draft's own wording is kept here, since the message row holds only the translated text.
  EXPECT_EQ(meta->translation->original_text, "Sounds good.");
  EXPECT_EQ(meta->translation->text, (*row)->original_text);
  std::vector<std::string> steps;
  for (const auto& e : meta->delivery_trace) steps.push_back(hub::delivery_trace_entry_to_json(e)["step"]);
  EXPECT_EQ(steps, (std::vector<std::string>{"composed", "translated", "signature_added", "threading_headers_set",
                                             "smtp_failed"}));
  // Entry 3 is threading_headers_set. Its 11 references are the oldest, the nine newest and the
  // thread's root; the In-Reply-To is traced as a flag, not as an id.
  const Json threading = hub::delivery_trace_entry_to_json(meta->delivery_trace[3]);
  EXPECT_EQ(threading["facts"].dump(), R"({"inReplyTo":true,"references":11})");
  EXPECT_EQ(hub::delivery_trace_entry_to_json(meta->delivery_trace[1])["facts"]["targetLang"], "de");

  // The queued event follows the commit, then the failure.
  std::vector<std::string> states;
  for (const auto& [event, payload] : notifier->events())
    if (event == "vadu://send-state") states.push_back(payload["sendState"]);
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "failed"}));

  Json view = *run(draft_get(state, {{"threadKey", thread_key()}}));
  EXPECT_EQ(view["draft"]["lastAttempt"]["messageId"], attempt);
  EXPECT_EQ(view["draft"]["lastAttempt"]["sendState"], "failed");
}

TEST_F(DraftSend, LockOfAnEarlierSendLeavesItsAttemptUntouched) {
  store_thread(2);
  const std::string id = draft_on_thread();
  const std::string earlier = earlier_attempt(id, hub::SendState::failed, true, "smtp_may_have_been_sent");
  // Taking L4 beforehand plays an earlier send that used it. confirmResend below gets past the
  // confirmation, so the lock is what stops this one.
  ASSERT_TRUE(hub::store_dispatch_lock_acquire(*store, "L4", kAccount, 1));
  const auto before = meta_of(earlier);

  Json answer = failure(run(draft_send(state, {{"draftId", id}, {"dispatchLock", "L4"}, {"confirmResend", true}})));
  EXPECT_EQ(answer["error_code"], "duplicate_dispatch");
  EXPECT_EQ(answer["dispatch_lock"], "L4");
  // The lock was there before this call, so the refusal does not release it.
  EXPECT_EQ(answer["lockKept"], true);
  EXPECT_EQ(meta_of(earlier), before);
  EXPECT_EQ(outgoing_rows(), 1);
  EXPECT_EQ((*hub::store_draft_get(*store, id))->last_attempt_message_id, earlier);
  EXPECT_TRUE(notifier->events().empty());
}

TEST_F(DraftSend, FailedDraftWriteLeavesNoOutgoingRow) {
  store_thread(2);
  const std::string id = draft_on_thread();
  // Created after the draft exists. It blocks updates of drafts only, so the inserts of the
  // attempt can succeed and must then be rolled back with the failed draft write.
  ASSERT_TRUE(store->exec()->execute_batch(
      "CREATE TRIGGER refuse_draft BEFORE UPDATE ON drafts BEGIN SELECT RAISE(ABORT, 'drafts are read-only'); END"));

  Json answer = failure(run(draft_send(state, {{"draftId", id}, {"dispatchLock", "L5"}})));
  EXPECT_EQ(answer["error_code"], "storage_error");
  EXPECT_EQ(answer["lockKept"], false);
  EXPECT_EQ(outgoing_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_meta"), 0);
  EXPECT_EQ(lock_rows(), 0);
  // Events follow the commit, so a rolled-back send announces nothing.
  EXPECT_TRUE(notifier->events().empty());
  EXPECT_FALSE((*hub::store_draft_get(*store, id))->last_attempt_message_id);
}

}  // namespace
}  // namespace pellacrest::hub
