// Round trips and refusals of the hub's stored records.
#include <gtest/gtest.h>

#include <string>

#include "hub/records/mail_forms.hpp"
#include "hub/records/message_records.hpp"
#include "hub/records/stored_records.hpp"

namespace pellacrest::hub {
namespace {

using nlohmann::ordered_json;

// Decode, encode, decode again: the second text must equal the first encoding.
template <class Decode, class Encode>
void expect_stable(std::string_view text, Decode decode, Encode encode, std::string_view expected) {
  // The ASSERT macros return from this helper alone, so a text that fails to decode ends the
  // comparison here while the calling test goes on with its next case.
  auto first = decode(text);
  ASSERT_TRUE(first) << first.error().text();
  std::string once = encode(*first);
  // The encoding is compared with `expected`, not with `text`, so a caller can pass input in a
  // loose form and name the normal form it must turn into.
  EXPECT_EQ(once, expected);
  auto second = decode(once);
  ASSERT_TRUE(second) << second.error().text();
  // Encoding the second value catches a record whose written form loses or changes something when
  // it is read back, which a single decode and encode would not show.
  EXPECT_EQ(encode(*second), once);
}

// This text serves as input and as expected output, so its members must stay in the encoder's
// order, without spaces and with the nulls written out. The tests below also cut and replace exact
// pieces of it, such as `"received_at_ms":0`. If a piece no longer occurs, `find` gives `npos` and
// `replace` throws `std::out_of_range`.
constexpr const char* kMinimalMessage =
    R"({"id":"m1","channel":"email_imap","channel_account_id":"ch_1","external_message_id":"<a@b>",)"
    R"("idempotency_key":"k","thread_id":"t","sender_handle":"a@b","sender_name":null,)"
    R"("recipient_handle":"c@d","subject":null,"original_text":"hi","translated_text":null,)"
    R"("detected_lang":null,"triage":null,"route":null,"received_at_ms":0})";

// Two kinds of optional member meet here. `sender_name`, `subject`, `triage`, `route` and their
// like are written as null when unset. `full_text`, `new_part_end`, `attachments`, `reply_to`,
// `reply_to_name`, `sent_by_hub` and `date_ms` are left out, which is why the minimal text lacks
// them.
TEST(CanonicalMessageCodec, RoundTripsByteForByte) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The values are picked at the edges. 18446744073709551615 is 2^64 - 1, the largest u64, and
  // would be lost by a signed or floating point reader. The `é` must come back as raw UTF-8 and
  // not as an escape. In these raw literals `\n` is a backslash and an n, so it is a JSON escape
  // in the text.
  const std::string full =
      R"({"id":"m2","channel":"email_imap","channel_account_id":"ch_1","external_message_id":"<x@y>",)"
      R"("idempotency_key":"k2","thread_id":"t2","sender_handle":"s@x","sender_name":"Sé",)"
      R"("recipient_handle":"r@y","subject":"Hello","original_text":"body","translated_text":"corps",)"
      R"("detected_lang":"fr","triage":{"verdict":"human","confidence":0.75,"urgency":2,"replyExpected":true,)"
      R"("startsNewTopic":false,"teamQueue":"sales","engine":"heuristic","reasonCodes":["a","b"]},)"
      R"("route":{"destination":"needs_review","skipGenerativeLlm":false},"received_at_ms":18446744073709551615,)"
      R"("full_text":"body\n> old","new_part_end":4,"attachments":[{"filename":null,"mime_type":"image/png",)"
      R"("size_bytes":12,"is_inline_image":true}],"reply_to":"r@x","reply_to_name":"R","sent_by_hub":true,)"
      R"("date_ms":5})";
  // The sparse case gives an empty `attachments` and a false `sent_by_hub`, and the expected text
  // has neither, so the defaults are dropped on writing, as is the unknown member `newer`. The
  // expected text swaps the 18 characters of `"received_at_ms":0` (16 for the quoted name, one
  // colon, one digit) for the same member with 7.
  const Case cases[] = {
      {"minimal", kMinimalMessage, kMinimalMessage},
      {"full", full, full},
      // Members left out instead of null, spaces, reordering and extra members all normalise.
      {"sparse",
       R"( {"received_at_ms":7,"id":"m1","channel":"email_imap","channel_account_id":"ch_1",)"
       R"("external_message_id":"<a@b>","idempotency_key":"k","thread_id":"t","sender_handle":"a@b",)"
       R"("recipient_handle":"c@d","original_text":"hi","newer":{"x":[1,{"y":2}]},"attachments":[],)"
       R"("sent_by_hub":false} )",
       std::string(kMinimalMessage).replace(std::string(kMinimalMessage).find("\"received_at_ms\":0"),
                                            18, "\"received_at_ms\":7")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_stable(c.input, canonical_message_decode, canonical_message_encode, c.expected);
  }
}

TEST(CanonicalMessageCodec, Refusals) {
  const std::string base = kMinimalMessage;
  // Replaces the first occurrence of `from` in a copy of the valid message, so a refusal can come
  // from that one change. `from` must occur in the base text, or `replace` throws.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string input;
    const char* sentence;
  };
  // The whole sentence is compared, including the order in which the allowed variants are listed,
  // so adding or moving an enum value means changing it here too. Variant names are
  // case-sensitive, as `Email_imap` shows. A number with an exponent counts as floating point even
  // when it is whole: `1e3` is reported as `1000.0`, whereas `-1` is an integer of the wrong
  // range.
  const Case cases[] = {
      {with(R"("id":"m1",)", ""), "missing field `id`"},
      {with(R"("id":"m1",)", R"("id":"m1","id":"m1",)"), "duplicate field `id`"},
      {with(R"("received_at_ms":0)", R"("received_at_ms":0,"full_text":"a","full_text":"a")"),
       "duplicate field `full_text`"},
      {with(R"("email_imap")", R"("Email_imap")"),
       "unknown variant `Email_imap`, expected one of `email_imap`, `email_gmail`, `email_graph`, `email_jmap`, "
       "`email_ses`, `whatsapp_cloud`, `instagram_dm`, `messenger`, `telegram_bot`, `sms`, `rcs`, `voice_call`"},
      {with(R"("route":null)", R"("route":{"destination":"inbox","skipGenerativeLlm":true})"),
       "unknown variant `inbox`, expected one of `quarantine_spam`, `folder_newsletter`, `folder_transactional`, "
       "`human_inbox`, `needs_review`"},
      {with(R"("received_at_ms":0)", R"("received_at_ms":-1)"), "invalid value: integer `-1`, expected u64"},
      {with(R"("received_at_ms":0)", R"("received_at_ms":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {with(R"("received_at_ms":0)", R"("received_at_ms":1e3)"),
       "invalid type: floating point `1000.0`, expected u64"},
      {base + "x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = canonical_message_decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.sentence) << c.input;
  }
}

// A message without a route that the hub did not send has no place. The route stays set when
// `sent_by_hub` turns true in the last step, so the final check proves that `sent` wins over the
// route's folder.
TEST(CanonicalMessageCodec, FolderPlace) {
  auto m = canonical_message_decode(kMinimalMessage).value();
  EXPECT_EQ(message_place_for(m), std::nullopt);
  m.route = ai::RouteDecision{ai::RouteDestination::needs_review, false};
  EXPECT_EQ(message_place_for(m), "needs_review");
  m.body.sent_by_hub = true;
  EXPECT_EQ(message_place_for(m), "sent");
}

TEST(MessageMetaCodec, RoundTripsAndDefaults) {
  // An empty object is valid input, so no top-level member of the meta record is required. Seven
  // members are written even at their defaults, while `bounce_reported_by`, `lock_kept`,
  // `translation` and `delivery_trace` show up once they are set, as the full text below does.
  const std::string empty_written =
      R"({"send_state":null,"error_code":null,"bounce_reason":null,"bounced_recipient":null,"bounce_of":null,)"
      R"("unread":false,"updated_at_ms":0})";
  expect_stable("{}", message_meta_decode, message_meta_encode, empty_written);

  // The nested objects have their own rules for unset members. `bounce_of` and `translation` write
  // theirs as null, while a trace entry leaves out `providerCode` and `facts`: the first entry has
  // neither. The second entry holds an empty `facts` object, which must survive as `{}` and not
  // vanish.
  const std::string full =
      R"({"send_state":"failed","error_code":"smtp_refused","bounce_reason":"no such user","bounced_recipient":"x@y",)"
      R"("bounce_of":{"message_id":null,"reason":"r","recipient":"x@y","reported_by":"mx"},"bounce_reported_by":"mx",)"
      R"("lock_kept":true,"translation":{"state":"done","lang":"en","source_lang":null,"text":"t","error_code":null,)"
      R"("original_text":null},"unread":true,"delivery_trace":[{"version":2,"step":"composed","at":1,"deviceId":"d"},)"
      R"({"version":2,"step":"smtp_refused","at":2,"deviceId":"d","providerCode":"550","facts":{}},)"
      R"({"version":2,"step":"fetched","at":3,"deviceId":"d","facts":{"folder":"INBOX","uid":7,"inReplyTo":true}}],)"
      R"("updated_at_ms":9})";
  expect_stable(full, message_meta_decode, message_meta_encode, full);

  struct Case {
    const char* input;
    const char* sentence;
  };
  // Nested objects do have required members, although the record itself has none. `unread` may be
  // missing, which reads as false, but a null in its place is refused: absent and null are not the
  // same for a plain boolean.
  const Case refusals[] = {
      {R"({"translation":{"lang":"en"}})", "missing field `state`"},
      {R"({"bounce_of":{"recipient":"x"}})", "missing field `reason`"},
      {R"({"send_state":"lost"})", "unknown variant `lost`, expected one of `queued`, `sent`, `failed`, `bounced`"},
      {R"({"unread":null})", "invalid type: null, expected a boolean"},
      {R"({"delivery_trace":[{"version":2,"step":"composed","at":1}]})", "missing field `deviceId`"},
  };
  for (const auto& c : refusals) {
    auto r = message_meta_decode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message, c.sentence) << c.input;
  }
}

TEST(DeliveryTraceRecord, EntryMembers) {
  // `version` is not set here, yet the output must show 2, so a fresh entry has to yield that
  // version without help from its caller.
  DeliveryTraceEntry e;
  e.step = DeliveryTraceStep::sent_copy_stored;
  e.at = 42;
  e.deviceId = "dev";
  EXPECT_EQ(delivery_trace_entry_to_json(e).dump(), R"({"version":2,"step":"sent_copy_stored","at":42,"deviceId":"dev"})");
  // Setting `facts` to an empty value is enough for the member to be written. The dump above,
  // taken before this line, shows that it is left out while unset.
  e.facts = DeliveryTraceFacts{};
  EXPECT_EQ(delivery_trace_entry_to_json(e)["facts"].dump(), "{}");
}

TEST(StoredRecords, RoundTrips) {
  struct Case {
    const char* name;
    // `std::function` hides the record type, so one table can hold codecs whose decoded types have
    // nothing in common.
    std::function<std::optional<std::string>(std::string_view)> cycle;
    std::string input;
    std::string expected;
  };
  // Builds a decode and encode cycle out of any pair of codec functions. The inner lambda captures
  // by value because it lives on in the case table after this call has returned.
  auto via = [](auto decode, auto encode) {
    return [=](std::string_view t) -> std::optional<std::string> {
      auto r = decode(t);
      if (!r) return std::nullopt;
      std::string once = encode(*r);
      auto again = decode(once);
      // A failed second decode and a second encoding that differs from the first both come out as
      // no value, so the loop below reports that the cycle broke but not at which step.
      if (!again || encode(*again) != once) return std::nullopt;
      return once;
    };
  };
  // Where input and expected text differ, the codec filled in or dropped something. The minimal
  // draft gains nulls for `thread_key`, `subject` and `last_attempt_message_id`, but not for the
  // two reply members of the full draft. The proposal gains `channel_account_id` and `error_code`
  // at fixed places, and its `summary` keeps `b` before `a`, so free JSON is stored in the order
  // given. The link setting drops the unknown `other`.
  const Case cases[] = {
      {"draft minimal", via(stored_draft_decode, stored_draft_encode),
       R"({"draft_id":"df_1","channel_account_id":"ch","to":"a@b","parts":[],"created_at_ms":1,"updated_at_ms":2})",
       R"({"draft_id":"df_1","channel_account_id":"ch","thread_key":null,"to":"a@b","subject":null,"parts":[],)"
       R"("created_at_ms":1,"updated_at_ms":2,"last_attempt_message_id":null})"},
      {"draft full", via(stored_draft_decode, stored_draft_encode),
       R"({"draft_id":"df_1","channel_account_id":"ch","thread_key":"t","to":"a@b","subject":"Re: x",)"
       R"("parts":[{"part_id":"pt_1","text":"hello","at_ms":3}],"created_at_ms":1,"updated_at_ms":2,)"
       R"("last_attempt_message_id":"m","reply_to_differs_from":"s@x","recipient_from_message_id":"m0"})",
       R"({"draft_id":"df_1","channel_account_id":"ch","thread_key":"t","to":"a@b","subject":"Re: x",)"
       R"("parts":[{"part_id":"pt_1","text":"hello","at_ms":3}],"created_at_ms":1,"updated_at_ms":2,)"
       R"("last_attempt_message_id":"m","reply_to_differs_from":"s@x","recipient_from_message_id":"m0"})"},
      {"envelope empty", via(skip_envelope_decode, skip_envelope_encode), "{}", "{}"},
      {"envelope date", via(skip_envelope_decode, skip_envelope_encode), R"({"date_ms":5})", R"({"date_ms":5})"},
      {"proposal", via(stored_proposal_decode, stored_proposal_encode),
       R"({"proposal_id":"sp_1","kind":"ai_settings","source":"assistant","source_name":"assistant",)"
       R"("created_at_ms":1,"expires_at_ms":900001,"updated_at_ms":1,"state":"pending","args":null,)"
       R"("summary":{"b":1,"a":[2]},"result":null})",
       R"({"proposal_id":"sp_1","kind":"ai_settings","source":"assistant","source_name":"assistant",)"
       R"("created_at_ms":1,"expires_at_ms":900001,"updated_at_ms":1,"state":"pending","args":null,)"
       R"("summary":{"b":1,"a":[2]},"channel_account_id":null,"result":null,"error_code":null})"},
      {"client", via(stored_assistant_client_decode, stored_assistant_client_encode),
       R"({"client_id":"c","name":"Tool","paired_at_ms":4})",
       R"({"client_id":"c","name":"Tool","paired_at_ms":4,"last_used_at_ms":null})"},
      {"chat", via(stored_chat_message_decode, stored_chat_message_encode), R"({"role":"user","text":"hi","at_ms":1})",
       R"({"role":"user","text":"hi","at_ms":1,"details":null})"},
      {"grant", via(peer_grant_decode, peer_grant_encode),
       R"({"device_id":"d","mode":"delegated_hub_proxy","allowed_channel_account_ids":[],"can_send":true,)"
       R"("can_search":false,"can_translate":false,"revoked":false})",
       R"({"device_id":"d","mode":"delegated_hub_proxy","allowed_channel_account_ids":[],"can_send":true,)"
       R"("can_search":false,"can_translate":false,"revoked":false})"},
      {"link setting", via(stored_link_setting_from_bytes, stored_link_setting_serialize),
       R"({"other":1,"enabled":true})", R"({"enabled":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.cycle(c.input);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.expected);
  }
}

TEST(StoredRecords, Refusals) {
  struct Case {
    std::function<std::optional<std::string>(std::string_view)> read;
    const char* input;
    const char* sentence;
  };
  // The reverse of `via` above: a text that decodes gives no value, and a refused one gives its
  // message. An input that is wrongly accepted therefore fails at the `has_value` check.
  auto err = [](auto decode) {
    return [=](std::string_view t) -> std::optional<std::string> {
      auto r = decode(t);
      if (r) return std::nullopt;
      return r.error().message;
    };
  };
  // The first draft has a good part followed by one without `at_ms`, so parts after the first are
  // checked too. `parts` may be an empty list but not absent. In the proposal `args` is null and
  // passes, so the complaint is about the missing `summary`. A null `mode` gives a different
  // sentence from an unknown one, and an enum of two variants is listed with "or" instead of "one
  // of".
  const Case cases[] = {
      {err(stored_draft_decode),
       R"({"draft_id":"d","channel_account_id":"c","to":"a","parts":[{"part_id":"p","text":"t","at_ms":1},)"
       R"({"part_id":"q","text":"u"}],"created_at_ms":1,"updated_at_ms":1})",
       "missing field `at_ms`"},
      {err(stored_draft_decode), R"({"draft_id":"d","channel_account_id":"c","to":"a","created_at_ms":1,"updated_at_ms":1})",
       "missing field `parts`"},
      {err(stored_proposal_decode),
       R"({"proposal_id":"p","kind":"k","source":"s","source_name":"n","created_at_ms":1,"expires_at_ms":1,)"
       R"("updated_at_ms":1,"state":"pending","args":null})",
       "missing field `summary`"},
      {err(peer_grant_decode),
       R"({"device_id":"d","mode":"mirror","allowed_channel_account_ids":[],"can_send":true,"can_search":false,)"
       R"("can_translate":false,"revoked":false})",
       "unknown variant `mirror`, expected `direct_key_sync` or `delegated_hub_proxy`"},
      {err(peer_grant_decode),
       R"({"device_id":"d","mode":null,"allowed_channel_account_ids":[],"can_send":true,"can_search":false,)"
       R"("can_translate":false,"revoked":false})",
       "expected value"},
      {err(peer_grant_decode),
       R"({"device_id":"d","mode":"direct_key_sync","allowed_channel_account_ids":[],"can_send":true,)"
       R"("can_search":false,"can_translate":false})",
       "missing field `revoked`"},
      {err(stored_chat_message_decode), R"({"role":"user","role":"user","text":"t","at_ms":1})",
       "duplicate field `role`"},
      {err(stored_assistant_client_decode), R"({"client_id":"c","name":"n","paired_at_ms":-5})",
       "invalid value: integer `-5`, expected u64"},
      {err(stored_draft_decode), R"("x")", "invalid type: string \"x\", expected struct StoredDraft"},
  };
  for (const auto& c : cases) {
    auto m = c.read(c.input);
    ASSERT_TRUE(m.has_value()) << c.input;
    EXPECT_EQ(*m, c.sentence) << c.input;
  }
}

// The number is 2^64, one above the largest u64. The JSON library reads an integer that fits no
// 64-bit type as a double, so the refusal speaks of a floating point value and not of a range.
TEST(StoredRecords, NumberAboveU64IsRefused) {
  auto r = stored_assistant_client_decode(R"({"client_id":"c","name":"n","paired_at_ms":18446744073709551616})");
  ASSERT_FALSE(r);
  // `rfind` with position 0 can match at the start alone, so this is a starts-with test. How the
  // double is printed after that is left open.
  EXPECT_EQ(r.error().message.rfind("invalid type: floating point", 0), 0u) << r.error().message;
}

// A plain cast of 18446744073709551615 to a signed 64-bit value would give -1, so large times have
// to stop at `INT64_MAX`. 9223372036854775807 is that limit itself and must pass through
// unchanged.
TEST(TimeClamp, NeverWrapsNegative) {
  EXPECT_EQ(clamp_ms_to_i64(0), 0);
  EXPECT_EQ(clamp_ms_to_i64(18446744073709551615ull), INT64_MAX);
  EXPECT_EQ(clamp_ms_to_i64(9223372036854775807ull), INT64_MAX);
}

}  // namespace
}  // namespace pellacrest::hub
