// Whole sync passes against a real Dovecot whose folders the test writes straight into the
// Maildir (tests/support/dovecot_maildir.hpp), so a folder of 1,200 messages costs no APPENDs.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "connectors/channel_connector.hpp"
#include "core/runtime.hpp"
#include "tests/support/dovecot_suite.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::connectors {
namespace {

using testing::bulk_message;
using testing::deliver;
using testing::Dovecot;
using testing::now_s;
using testing::rfc822_date;
using testing::run_as_server_user;
using testing::seed_folder;

// A fixture for sync passes against the suite's Dovecot; each test seeds its own folder and gives
// it its own UIDVALIDITY, which comes back at the head of the cursors.
class DovecotSyncTest : public testing::DovecotSuite {
 protected:
  // Fixes the account id, so that a test names just its folder. It hides the base's two-argument
  // function of the same name, hence the qualified call: an unqualified one would find this
  // overload and not compile.
  static ConnectorConfig config_for(const std::string& folder) { return DovecotSuite::config_for("acct-sync", folder); }
};

// Keeps the order of the batch, so comparing the result checks the order of delivery as well as
// the set of UIDs.
std::vector<std::uint32_t> uids_of(const SyncBatch& batch) {
  std::vector<std::uint32_t> out;
  for (const auto& m : batch.messages) out.push_back(m.uid);
  return out;
}

// Both ends are included: descending(1200, 1151) gives 50 UIDs. The lower end must be at least 1,
// because an unsigned counter is always >= 0 and the loop would wrap round instead of ending.
std::vector<std::uint32_t> descending(std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t u = from; u >= to; --u) out.push_back(u);
  return out;
}

TEST_F(DovecotSyncTest, BackfillNewMailAndUidValidityChange) {
  // The folder gets 1,200 messages and UIDVALIDITY 1000, the number the cursors below begin with.
  seed_folder(dovecot_, "Bulk", 1200, 1000, bulk_message);
  core::Runtime runtime(core::Runtime::Options{1, 1});  // one io thread: a stream wants one strand
  EmailConnector connector(config_for("Bulk"));
  // Logins are compared as a difference from here, so any that came earlier do not count against
  // the passes.
  const int logins_before = dovecot_.logins();

  // First sync: the 500 newest are the candidates, 50 of them now, the rest by backfill.
  auto first = runtime.block_on(connector.sync(std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(uids_of(*first), descending(1200, 1151));
  // The floor is included, the upper bound is not: 500 candidates from 1200 down end at 1200 - 500
  // + 1 = 701, and the 50 fetched ended at 1151, so 1150 is the next one due.
  EXPECT_EQ(first->cursor, "uidvalidity=1000;last_uid=1200;backfill_floor=701;backfill_below=1151");
  EXPECT_TRUE(first->more);
  EXPECT_TRUE(first->skipped.empty());

  // Every message comes with its stage-1 result.
  for (const auto& m : first->messages) {
    EXPECT_EQ(m.parsed.message.subject, fmt::format("bulk message {}", m.uid));
    EXPECT_EQ(m.message_id, fmt::format("bulk-{}@example.com", m.uid));
    EXPECT_EQ(m.thread_key.size(), 64u);
    EXPECT_EQ(m.thread_key, m.parsed.thread_key);
    // In this batch of 1200 down to 1151 the branch is taken once, for UID 1200, which checks the
    // list header and the masked link; the other 49 messages check the plain body.
    if (m.uid % 100 == 0) {
      EXPECT_TRUE(m.parsed.header_signals.has_list_unsubscribe) << m.uid;
      EXPECT_EQ(m.parsed.placeholders.links, (std::vector<std::string>{fmt::format("https://example.com/n/{}", m.uid)}));
      EXPECT_NE(m.parsed.placeholders.masked.find("[[LINK_1]]"), std::string::npos) << m.parsed.placeholders.masked;
    } else {
      EXPECT_FALSE(m.parsed.header_signals.has_list_unsubscribe) << m.uid;
      EXPECT_EQ(m.new_text, fmt::format("Body of message {}.", m.uid));
    }
    // The milliseconds carry the UID's last three digits, so messages of the same second still
    // differ: UID 1200 ends in 200, UID 1151 in 151.
    EXPECT_EQ(m.received_at_ms % 1000, m.uid % 1000);
    EXPECT_EQ(m.folder, "Bulk");
  }

  std::string cursor = first->cursor;
  std::uint32_t below = 1151;
  int passes = 1;
  // Each round expects the 50 UIDs just under "below" and then lowers it. From 1151 to 701 are 450
  // messages, so 9 rounds, and with the first sync 10 passes.
  while (true) {
    auto batch = runtime.block_on(connector.sync(cursor));
    ASSERT_TRUE(batch.has_value()) << batch.error().display();
    ++passes;
    // An assertion that stops the test, since the expected UIDs of each later round are reckoned
    // from this one.
    ASSERT_EQ(uids_of(*batch), descending(below - 1, below - 50)) << "pass " << passes;
    below -= 50;
    cursor = batch->cursor;
    // Leaves before the cursor check: the pass that empties the range also drops the backfill pair
    // from the cursor, so the text expected below would no longer fit.
    if (!batch->more) break;
    EXPECT_EQ(cursor, fmt::format("uidvalidity=1000;last_uid=1200;backfill_floor=701;backfill_below={}", below));
    ASSERT_LT(passes, 12) << "the backfill does not end";
  }
  EXPECT_EQ(passes, 10);
  EXPECT_EQ(below, 701u);
  EXPECT_EQ(cursor, "uidvalidity=1000;last_uid=1200");
  // The passes that left work pending kept their connection for the next one.
  EXPECT_EQ(dovecot_.logins() - logins_before, 1);

  // Mail delivered between passes is the next pass's work.
  deliver(dovecot_, "Bulk", 1, 3);
  auto fresh = runtime.block_on(connector.sync(cursor));
  ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
  EXPECT_EQ(fresh->messages.size(), 3u);
  std::vector<std::uint32_t> new_uids = uids_of(*fresh);
  // Sorted first, so the check does not depend on the order in which the three deliveries were
  // numbered or handed over.
  std::sort(new_uids.begin(), new_uids.end());
  EXPECT_EQ(new_uids, (std::vector<std::uint32_t>{1201, 1202, 1203}));
  EXPECT_EQ(fresh->cursor, "uidvalidity=1000;last_uid=1203");
  EXPECT_FALSE(fresh->more);

  // Nothing new: the cursor stays.
  auto quiet = runtime.block_on(connector.sync(fresh->cursor));
  ASSERT_TRUE(quiet.has_value()) << quiet.error().display();
  EXPECT_TRUE(quiet->messages.empty());
  EXPECT_EQ(quiet->cursor, "uidvalidity=1000;last_uid=1203");

  // The server renumbers the folder: the old cursor is worth nothing and a first sync runs.
  std::string doveadm = "/usr/bin/doveadm -c " + (dovecot_.dir / "dovecot.conf").string() +
                        " mailbox update -u alice --uid-validity 2000 Bulk";
  // Stops here if the command failed: the folder would keep UIDVALIDITY 1000 and the next pass
  // would rightly find nothing new.
  ASSERT_EQ(run_as_server_user(doveadm), 0) << doveadm;
  auto renumbered = runtime.block_on(connector.sync(quiet->cursor));
  ASSERT_TRUE(renumbered.has_value()) << renumbered.error().display();
  // The messages keep their UIDs and just the UIDVALIDITY changes, so the same arithmetic applies
  // from 1203: floor 1203 - 500 + 1 = 704, and 50 messages down to 1154.
  EXPECT_EQ(uids_of(*renumbered), descending(1203, 1154));
  EXPECT_EQ(renumbered->cursor, "uidvalidity=2000;last_uid=1203;backfill_floor=704;backfill_below=1154");
  EXPECT_TRUE(renumbered->more);
}

TEST_F(DovecotSyncTest, OversizeMessageIsSkippedWithItsEnvelope) {
  // Only UID 2 is built by hand; its neighbours are ordinary messages, one fetched before it and
  // one left behind it.
  auto make = [](std::uint32_t uid, std::int64_t date) {
    if (uid != 2) return bulk_message(uid, date);
    std::string big = fmt::format(
        "From: Archive Robot <robot@example.com>\r\nTo: alice@example.com\r\nSubject: the whole archive\r\n"
        "Date: {}\r\nMessage-ID: <archive-2@example.com>\r\n\r\n",
        rfc822_date(date));
    // With its line end each line is 80 bytes, and the loop below adds whole lines until the
    // message has at least 65 MiB.
    const std::string line(78, 'x');
    while (big.size() < 65u * 1024 * 1024) big += line + "\r\n";
    return big;
  };
  seed_folder(dovecot_, "Big", 3, 3000, make);
  core::Runtime runtime(core::Runtime::Options{1, 1});  // one io thread: a stream wants one strand
  EmailConnector connector(config_for("Big"));
  // In milliseconds, like the envelope's date; the comparison below allows two minutes either way.
  const std::int64_t date_2 = (now_s() - 60 - 60) * 1000;  // give or take the seconds the seeding took

  auto first = runtime.block_on(connector.sync(std::nullopt));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  // A first sync goes from the newest down: 3 arrives, 2 breaks the connection, and 1 is not
  // reached.
  EXPECT_EQ(uids_of(*first), (std::vector<std::uint32_t>{3}));
  ASSERT_EQ(first->skipped.size(), 1u);
  const SkippedMessage& skipped = first->skipped[0];
  EXPECT_EQ(skipped.id, "2");
  EXPECT_EQ(skipped.reason, "too_large");
  ASSERT_TRUE(skipped.envelope.has_value());
  EXPECT_EQ(skipped.envelope->from, "robot@example.com");
  EXPECT_EQ(skipped.envelope->from_name, "Archive Robot");
  EXPECT_EQ(skipped.envelope->subject, "the whole archive");
  EXPECT_EQ(skipped.envelope->message_id, "archive-2@example.com");
  ASSERT_TRUE(skipped.envelope->date_ms.has_value());
  EXPECT_NEAR(static_cast<double>(*skipped.envelope->date_ms), static_cast<double>(date_2), 120000.0);
  // The broken connection ended the fetch; the rest waits in the backfill.
  EXPECT_EQ(first->cursor, "uidvalidity=3000;last_uid=3;backfill_floor=1;backfill_below=2");
  EXPECT_TRUE(first->more);

  auto second = runtime.block_on(connector.sync(first->cursor));
  ASSERT_TRUE(second.has_value()) << second.error().display();
  // The range 1 to below 2 holds UID 1 alone. The oversize message lies outside it, so it is
  // neither fetched nor reported a second time.
  EXPECT_EQ(uids_of(*second), (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(second->skipped.empty());
  EXPECT_EQ(second->cursor, "uidvalidity=3000;last_uid=3");
  EXPECT_FALSE(second->more);
}

}  // namespace
}  // namespace pellacrest::connectors
