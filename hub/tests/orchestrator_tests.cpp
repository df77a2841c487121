// The orchestrator's pure pieces: leader election, the repeated-subject table, the ingest steps,
// the builder and the broadcast queue.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "connectors/channel_connector.hpp"
#include "connectors/smtp/smtp_outcome.hpp"
#include "hub/orchestrator/election.hpp"
#include "hub/orchestrator/hub.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/orchestrator/subject_table.hpp"
#include "hub/store/hub_store_port.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {
namespace {

using core::HubConfig;
using core::PresenceRecord;

// Every time in these tests is built from this fixed millisecond value, so no result depends on
// the real clock. It is far enough from zero that kNow - 10 cannot wrap.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The argument order differs from the record's: priority comes second here but is the last field
// there, and the lease comes before the sighting time. The default sighting is kNow, so only tests
// about sightings pass one.
PresenceRecord other(std::string id, std::uint8_t priority, std::uint64_t lease, std::uint64_t seen = kNow) {
  return PresenceRecord{"bz_local", std::move(id), lease, seen, 0, priority};
}

TEST(Election, ThisDeviceAloneLeadsWithItsLease) {
  HubConfig config = HubConfig::create("bz_local", "dev-m", 1);
  // The presence table is empty, so the answer must not depend on the clock, even at zero or close
  // to overflow.
  for (std::uint64_t now : {std::uint64_t{0}, kNow, std::numeric_limits<std::uint64_t>::max() - 5}) {
    EXPECT_TRUE(hub_is_sync_leader(config, now)) << now;
  }
  auto leader = hub_current_leader(config, kNow);
  ASSERT_TRUE(leader);
  // No record was put in the table, so this one is made from the config: the lease ends 30 seconds
  // after the time passed in, the sighting is that time itself, and 1 is the third argument of
  // create. Priority 80 equals the desktop_ac value in ProfilePriorities.
  EXPECT_EQ(*leader, (PresenceRecord{"bz_local", "dev-m", kNow + 30000, kNow, 1, 80}));
  // Near the top of the clock the lease saturates instead of wrapping into the past.
  auto late = hub_current_leader(config, std::numeric_limits<std::uint64_t>::max() - 5);
  ASSERT_TRUE(late);
  // A plain addition would wrap: max - 5 + 30000 comes out as 29994, a lease that ended long
  // before now.
  EXPECT_EQ(late->lease_expires_at_ms, std::numeric_limits<std::uint64_t>::max());
}

TEST(Election, PresenceTableCases) {
  struct Case {
    const char* name;
    std::vector<PresenceRecord> records;  // put in this order
    const char* leader;
  };
  // The local device is dev-m with priority 80, so each expected leader follows from a comparison
  // with that. A lease must end after now to count: kNow + 1 is alive, kNow is not. At equal
  // priority the smaller id wins, dev-b over both dev-c and dev-m. In the byte case 0xC3 is 195
  // unsigned and sorts after 'm'; as a signed char it would be negative and take the lead from
  // dev-m.
  const std::vector<Case> cases = {
      {"headless receiver outranks", {other("dev-z", 100, kNow + 1)}, "dev-z"},
      {"lease ending exactly now is dead", {other("dev-z", 100, kNow)}, "dev-m"},
      {"equal priority: smaller id", {other("dev-c", 80, kNow + 5), other("dev-b", 80, kNow + 5)}, "dev-b"},
      {"a prefix sorts first", {other("dev-a1", 80, kNow + 5), other("dev-a", 80, kNow + 5)}, "dev-a"},
      {"bytes compare unsigned", {other("dev-\xc3\xa9", 80, kNow + 5), other("dev-z", 80, kNow + 5)}, "dev-m"},
      {"lower priority never leads", {other("dev-a", 60, kNow + 5)}, "dev-m"},
  };
  for (const auto& c : cases) {
    HubConfig config = HubConfig::create("bz_local", "dev-m", 1);
    // The table keys are k0, k1 and so on, unrelated to the device ids, so the election has to
    // read the id from the record.
    for (std::size_t i = 0; i < c.records.size(); ++i) config.presence.put("k" + std::to_string(i), c.records[i]);
    auto leader = hub_current_leader(config, kNow);
    ASSERT_TRUE(leader) << c.name;
    EXPECT_EQ(leader->device_id, c.leader) << c.name;
    // The yes-or-no question must agree with the elected record, so both functions are checked on
    // the same table.
    EXPECT_EQ(hub_is_sync_leader(config, kNow), std::string(c.leader) == "dev-m") << c.name;
  }
}

TEST(Election, OneDeviceTwiceCountsByItsLaterLease) {
  // The later lease of dev-a carries priority 100, the earlier one 10: whichever order the table
  // holds them in, dev-a leads.
  for (int order = 0; order < 2; ++order) {
    HubConfig config = HubConfig::create("bz_local", "dev-m", 1);
    PresenceRecord later = other("dev-a", 100, kNow + 900);
    PresenceRecord earlier = other("dev-a", 10, kNow + 100);
    // The keys x and y trade places between the two rounds while the later lease is always put
    // first, so neither key order nor a last-write-wins rule can produce the right answer by luck.
    config.presence.put(order == 0 ? "x" : "y", later);
    config.presence.put(order == 0 ? "y" : "x", earlier);
    auto leader = hub_current_leader(config, kNow);
    ASSERT_TRUE(leader);
    // The whole record is compared, so the leader must carry the lease and priority of the later
    // entry and not a mix of the two.
    EXPECT_EQ(*leader, later) << order;
  }
  // With equal leases the later sighting counts.
  HubConfig config = HubConfig::create("bz_local", "dev-m", 1);
  config.presence.put("x", other("dev-a", 100, kNow + 900, kNow - 10));
  // Both leases end at kNow + 900, so the sightings decide: kNow - 5 is later than kNow - 10 and
  // dev-a counts with priority 10. That loses to dev-m with 80; had the other record counted, its
  // 100 would have won.
  config.presence.put("y", other("dev-a", 10, kNow + 900, kNow - 5));
  EXPECT_EQ(hub_current_leader(config, kNow)->device_id, "dev-m");
}

TEST(Election, ProfilePriorities) {
  // The election compares these numbers directly, so a changed value shifts who leads. The cases
  // above depend on 80 for the local device and on 100 ranking over it.
  const std::vector<std::pair<DeviceProfile, int>> table = {
      {DeviceProfile::headless_receiver, 100}, {DeviceProfile::desktop_ac, 80}, {DeviceProfile::desktop_battery, 60},
      {DeviceProfile::mobile_android, 40},     {DeviceProfile::mobile_ios, 20}, {DeviceProfile::web_tab, 10}};
  for (auto [profile, priority] : table) EXPECT_EQ(device_profile_priority(profile), priority);
}

TEST(SubjectTable, MarksUpToThreeDistinctValues) {
  SubjectTable table;
  EXPECT_FALSE(hub_distinct_mark_full(table, "k"));
  // A, B, A holds two distinct values; the repeated A must not fill the third place.
  for (const char* v : {"A", "B", "A"}) hub_distinct_mark(table, "k", v);
  EXPECT_FALSE(hub_distinct_mark_full(table, "k"));
  hub_distinct_mark(table, "k", "C");
  EXPECT_TRUE(hub_distinct_mark_full(table, "k"));
  // A fourth value leaves the mark full; it neither resets the key nor starts a new count.
  hub_distinct_mark(table, "k", "D");
  EXPECT_TRUE(hub_distinct_mark_full(table, "k"));
  EXPECT_FALSE(hub_distinct_mark_full(table, "other"));
  // Asking about "other" just before must not have created an entry, so only "k" is counted.
  EXPECT_EQ(table.size(), 1u);
}

TEST(SubjectTable, ANewKeyAtTheBoundEmptiesTheTable) {
  SubjectTable table;
  // key-0 is filled with three values so that its mark can later show whether the table was
  // emptied.
  for (const char* v : {"A", "B", "C"}) hub_distinct_mark(table, "key-0", v);
  // Counting starts at 1 because key-0 is already present, which brings the table to exactly
  // kMaxKeys.
  for (std::size_t i = 1; i < SubjectTable::kMaxKeys; ++i) hub_distinct_mark(table, "key-" + std::to_string(i), "v");
  ASSERT_EQ(table.size(), SubjectTable::kMaxKeys);
  hub_distinct_mark(table, "key-7", "w");  // an existing key keeps them all
  EXPECT_EQ(table.size(), SubjectTable::kMaxKeys);
  EXPECT_TRUE(hub_distinct_mark_full(table, "key-0"));
  hub_distinct_mark(table, "new", "v");
  // The whole table is dropped before the new key goes in, not just one old entry, so "new" is the
  // only key left and key-0 has lost its full mark.
  EXPECT_EQ(table.size(), 1u);
  EXPECT_FALSE(hub_distinct_mark_full(table, "key-0"));
}

TEST(IngestSteps, DigitShapeCases) {
  struct Case {
    std::optional<std::string_view> subject;
    std::optional<std::string> shape;  // after the second U+001F
  };
  // Each run of digits becomes a single #, so 2024-001 turns into #-# and 1234567 into one #. A
  // subject with no ASCII digit, a blank one or a missing one gives no key at all. In the last two
  // cases U+0663 stays as it is, both capital sigmas become the ordinary small sigma even at the
  // end of the word, and U+0130 grows into i plus a combining dot.
  const std::vector<Case> cases = {
      {"Invoice 2024-001 ready", "invoice #-# ready"},
      {"  Order 12 of 340  ", "order # of #"},
      {"1234567", "#"},
      {"no digits here", std::nullopt},
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      // Only ASCII digits count; other characters are lower-cased one at a time.
      {"Ticket \xd9\xa3 \xce\xa3\xce\xa3 7", "ticket \xd9\xa3 \xcf\x83\xcf\x83 #"},
      {"\xc4\xb0" "D 5", "i\xcc\x87" "d #"},
  };
  for (const auto& c : cases) {
    // The sender has outer blanks and capitals on purpose: the key must hold it trimmed and
    // lower-cased, while the channel id goes in unchanged.
    auto key = ingest_digit_shape("ch_1", "  Bob@Example.COM ", c.subject);
    if (!c.shape) {
      EXPECT_FALSE(key) << c.subject.value_or("(none)");
      continue;
    }
    ASSERT_TRUE(key) << *c.subject;
    // The literals are split after \x1f because the following b is a hex digit and would otherwise
    // be read as part of the escape.
    EXPECT_EQ(*key, "ch_1\x1f" "bob@example.com\x1f" + *c.shape);
  }
}

TEST(IngestSteps, AutoSenderRuleCases) {
  using ai::TriageVerdict;
  struct Case {
    TriageVerdict verdict;
    bool reply_expected;
    std::vector<std::string> codes;
    bool unreadable;
    bool repeated;
    bool expected;
  };
  // The rule can only take an expected reply away; a false stays false. Codes such as list_id, or
  // a repeated subject, clear it unless answers_user_message is also present. That code does not
  // help when the mail is unreadable, whether told by the flag or by unreadable_mime, nor when the
  // verdict is newsletter.
  const std::vector<Case> cases = {
      {TriageVerdict::human, true, {}, false, false, true},
      {TriageVerdict::human, true, {"list_id"}, false, false, false},
      {TriageVerdict::human, true, {"list_id", "answers_user_message"}, false, false, true},
      {TriageVerdict::human, true, {"precedence_bulk"}, false, false, false},
      {TriageVerdict::human, true, {"auto_submitted"}, false, false, false},
      {TriageVerdict::human, true, {}, false, true, false},
      {TriageVerdict::human, true, {"answers_user_message"}, false, true, true},
      {TriageVerdict::human, true, {"answers_user_message"}, true, false, false},
      {TriageVerdict::human, true, {"unreadable_mime", "answers_user_message"}, false, false, false},
      {TriageVerdict::newsletter, true, {"answers_user_message"}, false, false, false},
      {TriageVerdict::newsletter, false, {}, false, false, false},
      {TriageVerdict::human, false, {}, false, false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ai::TriageRecord t;
    t.verdict = c.verdict;
    t.confidence = 0.7;
    t.replyExpected = c.reply_expected;
    t.reasonCodes = c.codes;
    ai::TriageRecord before = t;
    triage_auto_sender_rule(t, c.unreadable, c.repeated);
    EXPECT_EQ(t.replyExpected, c.expected) << "case " << i;
    // Copying over the one field that may change lets a comparison of the whole record catch a
    // change in any other.
    before.replyExpected = t.replyExpected;
    EXPECT_EQ(t, before) << "case " << i << ": only replyExpected may change";
  }
}

TEST(IngestSteps, DsnTriageAndTraceEntries) {
  auto [triage, route] = triage_record_dsn();
  // Comparing the dumped text fixes the key order and the spelling of the names as well as the
  // values.
  EXPECT_EQ(ai::triage_record_to_json(triage).dump(),
            R"({"verdict":"transactional","confidence":0.9,"urgency":2,"replyExpected":false,"startsNewTopic":false,)"
            R"("engine":"heuristic","reasonCodes":["delivery_status_notification"]})");
  EXPECT_EQ(route, (ai::RouteDecision{ai::RouteDestination::folder_transactional, true}));

  const std::string long_id(70, 'd');
  DeliveryTraceEntry e = delivery_trace_entry_new(DeliveryTraceStep::fetched, 42, long_id);
  // The leading 2 is not an argument; the function supplies it. The device id is cut from 70
  // characters to 64.
  EXPECT_EQ(e, (DeliveryTraceEntry{2, DeliveryTraceStep::fetched, 42, std::string(64, 'd'), std::nullopt, std::nullopt}));
  // Characters, not bytes: 70 two-byte characters keep 64 of them.
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  // 64 characters of two bytes each make 128 bytes. Cutting at 64 bytes would keep just 32 of
  // them.
  EXPECT_EQ(delivery_trace_entry_new(DeliveryTraceStep::parsed, 1, wide).deviceId.size(), 128u);

  DeliveryTraceFacts facts;
  facts.folder = "INBOX";
  facts.uid = 7;
  DeliveryTraceEntry with = delivery_trace_entry_with_facts(e, facts);
  EXPECT_EQ(with.facts, facts);
  DeliveryTraceFacts replaced;
  replaced.engine = "heuristic";
  // New facts replace the old ones as a whole and are not merged: the folder and uid set before
  // are gone, leaving only the engine.
  EXPECT_EQ(delivery_trace_entry_with_facts(with, replaced).facts, replaced);
}

TEST(IngestSteps, HubIdKeyHashAndThreadId) {
  const std::string key = ingest_key_hash("ch_1", "abc@example.com");
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key, ingest_key_hash("ch_1", "abc@example.com"));
  // The channel is part of the hash, so the same message id arriving in two channels gets two
  // different keys.
  EXPECT_NE(key, ingest_key_hash("ch_2", "abc@example.com"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The id is om_ plus the first 26 characters of the key, 29 in all. A key shorter than that is
  // used whole, without padding or failure.
  EXPECT_EQ(vadu_message_id(key), "om_" + key.substr(0, 26));
  EXPECT_EQ(vadu_message_id(key).size(), 29u);
  EXPECT_EQ(vadu_message_id("short"), "om_short");

  email_parser::ParsedStage1 parsed;
  // This key is set so that the test would notice if it were picked; the subject key must win over
  // it.
  parsed.thread_key = "per-message-key";
  parsed.threading.subject_participants_key = "subject-key";
  IngestItem item;
  item.parsed = &parsed;
  EXPECT_EQ(ingest_thread_id(item), "subject-key");
  // The item holds only a pointer, so this change reaches it without setting it again, and parsed
  // has to outlive the item. Once there are ids, the first one wins over the subject key.
  parsed.threading.ids = {"root@example.com", "parent@example.com"};
  EXPECT_EQ(ingest_thread_id(item), "root@example.com");

  IngestItem bare;
  bare.locator_first = "INBOX";
  bare.locator_second = "42";
  EXPECT_EQ(ingest_thread_id(bare), "INBOX:42");
  // An empty thread id counts as missing, so the two locators joined by a colon are still used. A
  // non-empty one takes their place.
  bare.thread_id = "";
  EXPECT_EQ(ingest_thread_id(bare), "INBOX:42");
  bare.thread_id = "t-1";
  EXPECT_EQ(ingest_thread_id(bare), "t-1");
}

TEST(IngestSteps, EnvelopeFromParse) {
  // An item without a parse gives a default body instead of following a null pointer.
  EXPECT_EQ(ingest_envelope_from_parsed(IngestItem{}), ParsedBody{});

  email_parser::ParsedStage1 p;
  p.new_part.full_text = "new part\n\n> quoted";
  // "new part" is 8 bytes long, so the cut falls right before the blank line and the quote.
  p.new_part.new_part_end = 8;
  p.message.from = email_parser::MailAddress{"bob@example.com", "Bob"};
  p.message.reply_to = email_parser::MailAddress{"desk@example.com", "Help Desk"};
  // The reply address is held both as a single value and as a list, so a change to one must be
  // made to the other too, as further down.
  p.message.reply_to_list = {*p.message.reply_to};
  email_parser::MimeAttachment pdf{"application/pdf", "00", std::string("a.pdf"), std::nullopt, 10, false, false, false};
  email_parser::MimeAttachment invite{"text/calendar", "01", std::nullopt, std::nullopt, 5, true, false, true};
  email_parser::MimeAttachment logo{"image/png", "02", std::nullopt, std::string("logo"), 3, true, true, false};
  p.message.attachments = {pdf, invite, logo};
  IngestItem item;
  item.parsed = &p;
  item.received_at_ms = kNow;

  ParsedBody body = ingest_envelope_from_parsed(item);
  EXPECT_EQ(body.new_part_end, 8u);
  EXPECT_EQ(body.full_text, p.new_part.full_text);
  // The calendar part is left out while the inline image stays with its flag set. The image has no
  // file name, and its "logo" text is not used in place of one.
  EXPECT_EQ(body.attachments, (std::vector<AttachmentInfo>{{std::string("a.pdf"), "application/pdf", 10, false},
                                                           {std::nullopt, "image/png", 3, true}}));
  EXPECT_EQ(body.reply_to, "desk@example.com");
  EXPECT_EQ(body.reply_to_name, "Help Desk");
  EXPECT_FALSE(body.sent_by_hub);

  // A new part reaching the end of the text is no cut; a Reply-To equal to From is no reply address.
  p.new_part.new_part_end = p.new_part.full_text.size();
  p.message.reply_to = p.message.from;
  p.message.reply_to_list = {*p.message.from};
  body = ingest_envelope_from_parsed(item);
  EXPECT_FALSE(body.new_part_end);
  // The full text is given only along with a cut; when the new part is everything, both stay
  // empty.
  EXPECT_FALSE(body.full_text);
  EXPECT_FALSE(body.reply_to);
  EXPECT_FALSE(body.reply_to_name);

  struct DateCase {
    std::int64_t date;
    bool kept;
  };
  // Both limits are inclusive: a date is kept from the start of 1990 up to one day after the item
  // was received, here kNow. A date outside is dropped, not moved to the nearest limit.
  const std::vector<DateCase> dates = {
      {631151999999, false},                                    // 1989-12-31 23:59:59.999
      {631152000000, true},                                     // 1990-01-01 00:00:00.000
      {static_cast<std::int64_t>(kNow + 86400000), true},       // exactly one day ahead
      {static_cast<std::int64_t>(kNow + 86400001), false},      // more than a day ahead
      {-5, false},
  };
  for (const auto& d : dates) {
    p.message.date_ms = d.date;
    body = ingest_envelope_from_parsed(item);
    EXPECT_EQ(body.date_ms.has_value(), d.kept) << d.date;
    if (d.kept) {
      EXPECT_EQ(*body.date_ms, static_cast<std::uint64_t>(d.date));
    }
  }
  // The one-day allowance saturates instead of wrapping.
  item.received_at_ms = std::numeric_limits<std::uint64_t>::max() - 10;
  // Adding a day to max - 10 would wrap to 86399989, about one day after 1970, and this date would
  // be thrown out as too far ahead.
  p.message.date_ms = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(ingest_envelope_from_parsed(item).date_ms);
}

TEST(IngestSteps, SendMayHaveReachedServerCases) {
  using connectors::ConnectorError;
  using connectors::SmtpOutcome;
  using connectors::SmtpStage;
  struct Case {
    const char* name;
    ConnectorError error;
    bool expected;
  };
  // A plain transport error is judged by its text without regard to case: refused, resolve and TLS
  // mean the message did not get through, while a reset leaves it open and gives true. For HTTP
  // errors 404 gives false, but 503 and 399, the value just below the 4xx range, give true.
  const std::vector<Case> cases = {
      {"refused, any case", ConnectorError::transport("Connection REFUSED by 127.0.0.1"), false},
      {"reset by peer", ConnectorError::transport("connection reset by peer"), true},
      {"dns", ConnectorError::transport("could not RESOLVE host"), false},
      {"tls", ConnectorError::transport("TLS alert"), false},
      {"may have been sent", connectors::smtp_outcome_to_connector_error(SmtpOutcome::may_have_been_sent()), true},
      // The SMTP outcome decides before the text: these words never release a lock once sent.
      {"lost after the text", connectors::smtp_outcome_to_connector_error(SmtpOutcome::connection_lost(SmtpStage::message)),
       false},
      {"host unreachable", connectors::smtp_outcome_to_connector_error(SmtpOutcome::host_unreachable(false)), false},
      {"recipient refused",
       connectors::smtp_outcome_to_connector_error(SmtpOutcome::recipient_refused("a@b", 550, "5.1.1")), false},
      {"auth", ConnectorError::auth_failed("smtp"), false},
      {"http 503", ConnectorError::upstream_http("graph", 503), true},
      {"http 404", ConnectorError::upstream_http("graph", 404), false},
      {"http 399", ConnectorError::upstream_http("graph", 399), true},
      {"rate limited", ConnectorError::rate_limited("smtp", 30), false},
      {"protocol", ConnectorError::protocol("imap", "x"), false},
      {"invalid config", ConnectorError::invalid_config("x"), false},
      {"serialization", ConnectorError::serialization("x"), false},
      {"parse", ConnectorError::email_parse("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(send_may_have_reached_server(c.error), c.expected) << c.name;
}

// A connector that only has to say whose it is.
class NamedConnector final : public connectors::ChannelConnector {
 public:
  // The id given here is what the builder files the connector under, so two objects with the same
  // id compete for one place.
  explicit NamedConnector(std::string id) : id_(std::move(id)) {}
  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return id_; }
  // Like sync and send below, this finishes at once with an error and reaches no network, since
  // the builder test needs only the id.
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("test"));
  }
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(std::optional<std::string>) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("test"));
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("test"));
  }

 private:
  std::string id_;
};

TEST(HubBuilder, BuildsWithSharedTableAndConnectorsByTheirId) {
  auto store = hub_store_open_in_memory();
  ASSERT_TRUE(store);
  auto port = std::make_shared<SqliteHubStorePort>(*store);
  auto table = std::make_shared<SubjectTable>();
  auto first = std::make_shared<NamedConnector>("ch_a");
  auto replacement = std::make_shared<NamedConnector>("ch_a");
  auto b = std::make_shared<NamedConnector>("ch_b");

  // The calls nest, so they run from the inside out: table, first, b, then replacement. The last
  // connector added under ch_a is the one kept.
  std::shared_ptr<Hub> hub = hub_builder_build(hub_builder_add_connector(
      hub_builder_add_connector(
          hub_builder_add_connector(
              hub_builder_with_subject_table(hub_builder_new(HubConfig::create("bz_local", "dev-1", 1), port), table),
              first),
          b),
      replacement));

  EXPECT_EQ(hub->store(), port);
  EXPECT_EQ(hub->subject_table(), table);
  // Three connectors were added but two share an id, so two remain.
  EXPECT_EQ(hub->connectors().size(), 2u);
  EXPECT_EQ(hub->connectors().at("ch_a"), replacement);
  // The builder's temporaries are gone once the build statement ends, so a count of 1 means that
  // only the local variable still holds the object.
  EXPECT_EQ(first.use_count(), 1) << "the replaced connector is released";
  EXPECT_FALSE(hub->ai_engines());
  EXPECT_FALSE(hub->search_engine());
  EXPECT_EQ(hub->config().device_id, "dev-1");
  EXPECT_TRUE(hub_is_sync_leader(*hub, kNow));

  // Without a table of its own the builder gives a fresh one.
  std::shared_ptr<Hub> plain = hub_builder_build(hub_builder_new(HubConfig::create("w", "d", 1), port));
  ASSERT_TRUE(plain->subject_table());
  // The fresh table must not be the one given to the other hub, or the two would mix their subject
  // counts.
  EXPECT_NE(plain->subject_table(), table);
}

TEST(HubBroadcast, KeepsTheNewestThousand) {
  auto store = hub_store_open_in_memory();
  ASSERT_TRUE(store);
  auto hub = hub_builder_build(hub_builder_new(HubConfig::create("w", "d", 1), std::make_shared<SqliteHubStorePort>(*store)));
  EXPECT_EQ(hub_broadcast_len(*hub), 0u);
  // Five more than the queue holds, so m0 to m4 have to drop out and m5 becomes the oldest.
  for (int i = 0; i < 1005; ++i) {
    CanonicalMessage m;
    m.id = "m" + std::to_string(i);
    hub_broadcast_push(*hub, std::move(m));
  }
  EXPECT_EQ(hub_broadcast_len(*hub), BroadcastQueue::kCapacity);
  auto copy = hub_broadcast_snapshot(*hub);
  // The literal 1000 pins the capacity itself, which the comparison with kCapacity above cannot
  // do. It is an ASSERT because front and back on an empty copy would be undefined.
  ASSERT_EQ(copy.size(), 1000u);
  EXPECT_EQ(copy.front().id, "m5");
  EXPECT_EQ(copy.back().id, "m1004");
}

}  // namespace
}  // namespace pellacrest::hub
