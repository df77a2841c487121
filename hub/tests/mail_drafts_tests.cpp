// Reply drafts over a real in-memory store: targets and addresses, the reply address and subject,
// the newer-sender note, the part limits, the signature line, the last attempt and serialised changes.
#include <gtest/gtest.h>

#include <vector>

#include "hub/drafts/drafts.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/tests/mail_test_support.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {
namespace {

using mail_test::code_of;
using mail_test::Json;
using mail_test::message;

// The tests run the draft commands through run() and judge the outcome with ok() when success is
// expected and failure() when the exact error text matters.
class Drafts : public mail_test::HubFixture {
 protected:
  // Targets name ch_A; without it they would end in unknown_channel, as ch_Z does in the first
  // test.
  void SetUp() override { add_channel("ch_A"); }

  // A failed command is recorded as a test failure with its code and message, and a null Json
  // comes back so the test can go on to its next check.
  Json ok(CommandResult r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().code + std::string(": ") + r.error().message);
    return r ? *r : Json();
  }
  // The failure as "code: message".
  std::string failure(CommandResult r) {
    // Success maps to the plain word "ok", so one table column can hold both accepted and refused
    // cases.
    return r ? std::string("ok") : std::string(r.error().code) + ": " + r.error().message;
  }
};

TEST_F(Drafts, TargetArgumentsAndAddressCheck) {
  // "@x.org" takes 6 characters, so the local part is 248 and the address exactly 254, the longest
  // accepted. One more "a" makes 255 and is refused. The last row adds blanks around the 254,
  // which shows that trimming comes before the length check.
  const std::string local(254 - std::string("@x.org").size(), 'a');
  // The expected messages also pin the order of the checks: "acct:t" fails as a malformed key,
  // while "ch_Z:t" has the right shape and fails at the channel lookup. The bytes C2 85 are the
  // UTF-8 form of the control character U+0085, so control characters beyond ASCII are refused
  // too.
  struct Case {
    Json args;
    std::string expected;
  } cases[] = {
      {Json::object(), "invalid_request: threadKey, or channelAccountId and to, are required"},
      {{{"channelAccountId", "ch_A"}}, "invalid_request: to is required"},
      {{{"channelAccountId", "ch_A"}, {"to", "  "}}, "invalid_request: to is required"},
      {{{"threadKey", "acct:t"}}, "invalid_request: threadKey is not a thread of this hub"},
      {{{"threadKey", "ch_A:"}}, "invalid_request: threadKey is not a thread of this hub"},
      {{{"threadKey", "ch_Z:t"}}, "unknown_channel: no channel ch_Z"},
      {{{"channelAccountId", "ch_Z"}, {"to", "a@b"}}, "unknown_channel: no channel ch_Z"},
      {{{"channelAccountId", "ch_A"}, {"to", "a@b@c"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", "@b.c"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", "a@"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", "a b@c"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", "a,b@c"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", "<a@c>"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", "a\xC2\x85@c"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", "a" + local + "@x.org"}}, "invalid_request: to is not an e-mail address"},
      {{{"channelAccountId", "ch_A"}, {"to", " " + local + "@x.org "}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(run(draft_get(state, c.args))), c.expected) << c.args.dump();
  // A connector alone makes the account known.
  hub_connectors_write(*state)->insert_or_assign("ch_L", nullptr);
  // ch_L was never added as a channel and its connector is null, so the key in the connector map
  // is enough to pass.
  EXPECT_EQ(failure(run(draft_get(state, {{"channelAccountId", "ch_L"}, {"to", "a@b"}}))), "ok");
}

// The lookup ignores letter case in the whole address, local part included, while the draft keeps
// the spelling it was created with.
TEST_F(Drafts, AddressDraftsDifferingInCaseAreOneDraft) {
  Json first = ok(run(draft_add_part(state, {{"channelAccountId", "ch_A"}, {"to", "Bob@Example.org"}, {"text", "one"}})));
  Json second = ok(run(draft_add_part(state, {{"channelAccountId", "ch_A"}, {"to", "bob@example.ORG"}, {"text", "two"}})));
  EXPECT_EQ(first["draft"]["draftId"], second["draft"]["draftId"]);
  EXPECT_EQ(second["draft"]["parts"].size(), 2u);
  EXPECT_EQ(second["draft"]["to"], "Bob@Example.org");
  // An address draft has no thread to take a subject from, so it stays null until a caller gives
  // one.
  EXPECT_TRUE(second["draft"]["subject"].is_null());
  const std::string id = second["draft"]["draftId"];
  // 29 is the 3-character prefix plus 26 more; the part id below is 3 plus 16.
  EXPECT_TRUE(id.starts_with("df_") && id.size() == 29) << id;
  const std::string part = second["part"]["partId"];
  EXPECT_TRUE(part.starts_with("pt_") && part.size() == 19) << part;
  EXPECT_EQ(second["part"]["text"], "two");
  // The preview joins the parts in the order they were added, with a blank line between them.
  EXPECT_EQ(second["preview"], "one\n\ntwo");
  // No signature policy is stored yet: lineEnabled is null rather than false, and the line counts
  // as off.
  EXPECT_EQ(second["signature"].dump(), R"({"lineEnabled":null,"lineOn":false})");
  EXPECT_TRUE(second["signatureLine"].is_null());
}

TEST_F(Drafts, ThreadDraftFollowsReplyToAndNotesANewerSender) {
  // The thread key used below is the channel and thread id joined by a colon, here "ch_A:t".
  auto root = message("m1", "ch_A", "t", 100, "ann@example.org");
  root.subject = "  Question ";
  root.body.reply_to = "team@example.org";
  put(root);
  Json got = ok(run(draft_get(state, {{"threadKey", "ch_A:t"}})));
  EXPECT_TRUE(got["draft"].is_null());
  // While no draft exists, wouldSendTo tells where a reply would go. Reply-To wins over the
  // sender, and the sender is still reported so the difference can be shown. Comparing the dumped
  // text pins the member order as well.
  EXPECT_EQ(got["wouldSendTo"].dump(), R"({"to":"team@example.org","replyToDiffers":true,"fromAddress":"ann@example.org"})");

  // The thread's own subject wins over the one passed in: "  Question " is trimmed and becomes
  // "Re: Question".
  Json added = ok(run(draft_add_part(state, {{"threadKey", "ch_A:t"}, {"text", "Hello"}, {"subject", "ignored"}})));
  const Json& d = added["draft"];
  EXPECT_EQ(d["to"], "team@example.org");
  EXPECT_EQ(d["replyToDiffers"], true);
  EXPECT_EQ(d["fromAddress"], "ann@example.org");
  EXPECT_EQ(d["subject"], "Re: Question");
  EXPECT_EQ(d["threadKey"], "ch_A:t");
  EXPECT_FALSE(d.contains("recipientNote"));
  // Once the draft exists it carries its own recipient, so the forecast is no longer returned.
  EXPECT_FALSE(ok(run(draft_get(state, {{"threadKey", "ch_A:t"}}))).contains("wouldSendTo"));

  // Same address in other letter case: no note. Another sender: the note.
  put(message("m2", "ch_A", "t", 200, "TEAM@example.org"));
  // m2 is later than m1, but its sender equals the kept recipient apart from letter case.
  EXPECT_FALSE(ok(run(draft_get(state, {{"threadKey", "ch_A:t"}})))["draft"].contains("recipientNote"));
  auto newer = message("m3", "ch_A", "t", 300, "carl@example.org");
  newer.sender_name = "Carl";
  put(newer);
  // The note only informs: keptRecipient is still the address chosen when the draft was created,
  // and the draft is not redirected to carl.
  EXPECT_EQ(ok(run(draft_get(state, {{"threadKey", "ch_A:t"}})))["draft"]["recipientNote"].dump(),
            R"({"kind":"newer_sender","keptRecipient":"team@example.org","newerSender":"carl@example.org",)"
            R"("newerSenderName":"Carl","newerMessageId":"m3"})");
}

// With no incoming message to answer, the recipient comes from the hub's own sent message.
TEST_F(Drafts, OutgoingOnlyThreadAndSubjects) {
  auto sent = message("m1", "ch_A", "t", 100);
  sent.body.sent_by_hub = true;
  sent.recipient_handle = "dana@example.org";
  // The reply prefix is recognised in any of these letter cases, so "RE: already" does not become
  // "Re: RE: already".
  sent.subject = "RE: already";
  put(sent);
  Json d = ok(run(draft_add_part(state, {{"threadKey", "ch_A:t"}, {"text", "x"}})))["draft"];
  EXPECT_EQ(d["to"], "dana@example.org");
  EXPECT_EQ(d["replyToDiffers"], false);
  EXPECT_EQ(d["subject"], "RE: already");

  auto bare = message("m2", "ch_A", "u", 100);
  // A message without a subject leaves the draft's subject null instead of producing a bare "Re:
  // ".
  bare.subject.reset();
  put(bare);
  d = ok(run(draft_add_part(state, {{"threadKey", "ch_A:u"}, {"text", "x"}})))["draft"];
  EXPECT_TRUE(d["subject"].is_null());
  // A subject passed later fills the empty one, after trimming, unlike in the thread above that
  // had its own. The right-hand side is finished before d is replaced, so reading the id from d
  // here works.
  d = ok(run(draft_add_part(state, {{"draftId", d["draftId"]}, {"text", "y"}, {"subject", " Late "}})))["draft"];
  EXPECT_EQ(d["subject"], "Late");

  // Reading and adding agree on a missing thread, so an addition cannot open a draft for a thread
  // that has no messages.
  EXPECT_EQ(failure(run(draft_get(state, {{"threadKey", "ch_A:none"}}))),
            "unknown_thread: the thread has no messages on this hub");
  EXPECT_EQ(failure(run(draft_add_part(state, {{"threadKey", "ch_A:none"}, {"text", "x"}}))),
            "unknown_thread: the thread has no messages on this hub");
}

TEST_F(Drafts, PartLimitsAndPartCommands) {
  const Json target{{"channelAccountId", "ch_A"}, {"to", "a@b"}};
  // Works on a copy, so fields added for one call do not leak into the next.
  auto with = [&](Json extra) {
    Json args = target;
    args.update(extra);
    return args;
  };
  EXPECT_EQ(failure(run(draft_add_part(state, target))), "invalid_request: text is required");
  // A text of the wrong type is answered like a missing one; a text of blanks gets its own
  // message.
  EXPECT_EQ(failure(run(draft_add_part(state, with({{"text", 5}})))), "invalid_request: text is required");
  EXPECT_EQ(failure(run(draft_add_part(state, with({{"text", " \n "}})))), "invalid_request: text must not be blank");
  EXPECT_EQ(failure(run(draft_add_part(state, with({{"text", std::string(20001, 'x')}})))),
            "draft_too_large: a part holds at most 20000 characters");
  // 19999 letters plus one two-byte "é" are 20000 characters but 20001 bytes. It is accepted, so
  // the limit counts characters, not bytes.
  Json d = ok(run(draft_add_part(state, with({{"text", std::string(19999, 'x') + "\xC3\xA9"}}))))["draft"];
  const std::string id = d["draftId"];
  // The long part above is the first, so these 49 bring the draft to exactly 50 and the next one
  // is refused.
  for (int i = 1; i < 50; ++i) ok(run(draft_add_part(state, {{"draftId", id}, {"text", "  part  "}})));
  EXPECT_EQ(failure(run(draft_add_part(state, {{"draftId", id}, {"text", "51st"}}))),
            "draft_too_large: a draft holds at most 50 parts");

  EXPECT_EQ(failure(run(draft_edit_part(state, {{"partId", "p"}, {"text", "x"}}))), "invalid_request: draftId is required");
  EXPECT_EQ(failure(run(draft_edit_part(state, {{"draftId", id}, {"text", "x"}}))), "invalid_request: partId is required");
  // The draft is looked up before the part: both ids are unknown here and the draft is the one
  // reported.
  EXPECT_EQ(failure(run(draft_edit_part(state, {{"draftId", "df_none"}, {"partId", "p"}, {"text", "x"}}))),
            "unknown_draft: no such draft on this hub");
  EXPECT_EQ(failure(run(draft_edit_part(state, {{"draftId", id}, {"partId", "pt_none"}, {"text", "x"}}))),
            "unknown_part: no such part in this draft");
  EXPECT_EQ(failure(run(draft_remove_part(state, {{"draftId", id}, {"partId", "pt_none"}}))),
            "unknown_part: no such part in this draft");

  // A fresh one-part draft: edit keeps the part's time, removing the only part leaves it empty.
  Json one = ok(run(draft_add_part(state, {{"channelAccountId", "ch_A"}, {"to", "c@d"}, {"text", "first"}})));
  const std::string one_id = one["draft"]["draftId"];
  const Json part = one["part"];
  Json edited = ok(run(draft_edit_part(state, {{"draftId", one_id}, {"partId", part["partId"]}, {"text", " changed "}})));
  // The stored text keeps its surrounding blanks; the preview drops the trailing one but leaves
  // the leading one.
  EXPECT_EQ(edited["draft"]["parts"][0]["text"], " changed ");
  EXPECT_EQ(edited["draft"]["parts"][0]["atMs"], part["atMs"]);
  EXPECT_EQ(edited["preview"], " changed");
  Json removed = ok(run(draft_remove_part(state, {{"draftId", one_id}, {"partId", part["partId"]}})));
  // Removing the last part does not delete the draft, which still has to be discarded by its id.
  EXPECT_TRUE(removed["draft"]["parts"].empty());
  EXPECT_TRUE(removed["preview"].is_null());
  EXPECT_EQ(ok(run(draft_discard(state, {{"draftId", one_id}}))).dump(), R"({"ok":true})");
  // Discarding is not repeatable: the second call finds nothing and says so.
  EXPECT_EQ(failure(run(draft_discard(state, {{"draftId", one_id}}))), "unknown_draft: no such draft on this hub");
  EXPECT_EQ(failure(run(draft_discard(state, Json::object()))), "invalid_request: draftId is required");
}

// Covers the line switched off, switched on, and already present in the text.
TEST_F(Drafts, SignatureLineInThePreviewWhenSwitchedOn) {
  const Json target{{"channelAccountId", "ch_A"}, {"to", "a@b"}};
  Json args = target;
  args["text"] = "Thanks\n\n> quoted";
  args["signatureLine"] = "My line";
  Json off = ok(run(draft_add_part(state, args)));
  EXPECT_EQ(off["preview"], "Thanks\n\n> quoted");
  EXPECT_TRUE(off["signatureLine"].is_null());

  // The policy is written straight to the settings store, and the same draft is read again, so the
  // line is worked out on reading and is not stored in the part.
  ASSERT_TRUE(hub::hub_setting_put(*store, hub::setting_key_signature_policy, hub::SignaturePolicy{true}, 1));
  Json get_args = target;
  get_args["signatureLine"] = "My line";
  Json on = ok(run(draft_get(state, get_args)));
  const std::string line = default_signature_line();
  // The answer carries the default line, not the "My line" the caller sent.
  EXPECT_EQ(on["signatureLine"], line);
  // The signature goes after the writer's own text and before the trailing quote: "Thanks", the
  // delimiter "-- " and the line, then "> quoted".
  EXPECT_EQ(on["preview"], "Thanks\n\n-- \n" + line + "\n\n> quoted");
  EXPECT_EQ(on["signature"].dump(), R"({"lineEnabled":true,"lineOn":true})");
  // A part that already carries the line is not signed twice.
  args["text"] = "-- \n" + line;
  args.erase("signatureLine");
  Json twice = ok(run(draft_add_part(state, args)));
  // The new part brings the delimiter and line itself, so the preview shows them once, where that
  // part stands, and adds none before the quote.
  EXPECT_EQ(twice["preview"], "Thanks\n\n> quoted\n\n-- \n" + line);
}

TEST_F(Drafts, LastAttemptShowsAFailedSendWithItsLockKept) {
  Json d = ok(run(draft_add_part(state, {{"channelAccountId", "ch_A"}, {"to", "a@b"}, {"text", "x"}})))["draft"];
  // The attempt id is set directly on the stored draft, so the test needs no real send. The put
  // takes the lookup key computed from the draft, which keeps the draft findable by its address.
  auto stored = hub::store_draft_get(*store, std::string(d["draftId"])).value();
  ASSERT_TRUE(stored);
  stored->last_attempt_message_id = "om_try";
  ASSERT_TRUE(hub::store_draft_put(*store, *stored, draft_lookup_key(*stored)));
  const Json get{{"channelAccountId", "ch_A"}, {"to", "a@b"}};
  // The id alone is not enough: without stored metadata for om_try there is no attempt to show.
  EXPECT_TRUE(ok(run(draft_get(state, get)))["draft"]["lastAttempt"].is_null());
  hub::MessageMeta meta;
  meta.send_state = hub::SendState::failed;
  meta.error_code = "transport_error";
  meta.lock_kept = true;
  ASSERT_TRUE(hub::store_message_meta_put(*store, "om_try", "ch_A", meta));
  EXPECT_EQ(ok(run(draft_get(state, get)))["draft"]["lastAttempt"].dump(),
            R"({"messageId":"om_try","sendState":"failed","errorCode":"transport_error","lockKept":true})");
  meta.send_state = hub::SendState::sent;
  ASSERT_TRUE(hub::store_message_meta_put(*store, "om_try", "ch_A", meta));
  // A successful state hides the attempt again, although the metadata still holds the old error
  // code and lock flag.
  EXPECT_TRUE(ok(run(draft_get(state, get)))["draft"]["lastAttempt"].is_null());
}

// Each addition reads the draft, appends and writes it back. Two that overlapped could overwrite
// each other or create two drafts for the thread, so both counts are checked at the end.
TEST_F(Drafts, ConcurrentAdditionsNeverLoseAPart) {
  put(message("m1", "ch_A", "t", 100));
  const Json args{{"threadKey", "ch_A:t"}, {"text", "part"}};
  // Sized before any task starts and never resized, because the tasks keep pointers to its
  // elements.
  std::vector<CommandResult> results(24);
  auto all = [&]() -> core::Task<void> {
    std::vector<std::shared_ptr<std::atomic<bool>>> done;
    for (auto& slot : results) {
      auto flag = std::make_shared<std::atomic<bool>>(false);
      done.push_back(flag);
      // The lambda captures nothing and takes all it needs as parameters, which are copied into
      // the coroutine frame. Captures would die with the temporary lambda while the detached task
      // still ran.
      runtime.spawn_detached([](HubStateHandle s, Json a, CommandResult* out,
                                std::shared_ptr<std::atomic<bool>> f) -> core::Task<void> {
        *out = co_await draft_add_part(s, a);
        *f = true;
      }(state, args, &slot, flag));
    }
    // Waits for every flag, since detached tasks cannot be joined. A task sets its flag after
    // writing its result, so the results can be read once this loop ends. Sleeping with co_await
    // leaves the worker free for the additions.
    for (auto& flag : done)
      while (!*flag) co_await core::sleep_for(std::chrono::milliseconds(5));
  };
  runtime.block_on(all());
  for (const auto& r : results) ASSERT_TRUE(r) << r.error().message;
  auto drafts = hub::store_drafts_list_all(*store).value();
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_EQ(drafts[0].parts.size(), results.size());
}

TEST_F(Drafts, StoreFailureIsNotAnUnknownThread) {
  put(message("m1", "ch_A", "t", 100));
  {
    // The message rows stay but their payload no longer reads back, so the thread exists while
    // loading it fails. The inner block gives up the database handle before the commands run.
    auto db = store->exec();
    ASSERT_TRUE(db->execute_batch("UPDATE messages SET payload_ct = x'00112233'"));
  }
  for (auto r : {run(draft_add_part(state, {{"threadKey", "ch_A:t"}, {"text", "x"}})),
                 run(draft_get(state, {{"threadKey", "ch_A:t"}}))}) {
    ASSERT_FALSE(r);
    // Which error comes back is left open; it must just not claim that the thread is missing.
    EXPECT_NE(std::string(r.error().code), "unknown_thread");
    EXPECT_FALSE(r.error().message.empty());
  }
  // The failed addition must not leave a half-made draft behind.
  EXPECT_TRUE(hub::store_drafts_list_all(*store).value().empty());
}

}  // namespace
}  // namespace pellacrest::hub
