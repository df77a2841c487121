// The mail records over a store that the hub runtime's channel task filled from Dovecot: thread
// and message pages with their cursors while new mail arrives, folder counts, a status report
// with the placeholder body, reply drafts on real threads, and the unread mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "hub/drafts/drafts.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/mail_lists.hpp"
#include "hub/email/read_state.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/runtime/hub_tasks.hpp"
#include "connectors/channel_connector.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/settings_store.hpp"
#include "tests/support/dovecot_suite.hpp"
#include "tests/support/hub_test_pass.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::hub {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using pellacrest::testing::Dovecot;
using pellacrest::testing::rfc822_date;

constexpr const char* kAccount = "ch_MAILPEER";
// Must match the UIDs that `seeded_message` describes, 1 to 16; the wait for the first sync and
// the message total both use it.
constexpr std::uint32_t kSeeded = 16;

// UIDs 1..12: four topics of three (root, a reply, a reply whose Reply-To differs from its From
// in topics 1 and 3); 13 and 14: single-message topics; 15: a delivery status report whose
// report part cannot be decoded; 16: a newsletter.
std::string seeded_message(std::uint32_t uid, std::int64_t date_s) {
  const std::string date = rfc822_date(date_s);
  if (uid == 15) {
    // The body contains characters outside the base64 alphabet, so it has no readable text. The
    // test expects a null preview for the thread and the `unreadable` mark on the message.
    return fmt::format(
        "From: Mail Delivery System <MAILER-DAEMON@mx.example.com>\r\nTo: alice@example.com\r\n"
        "Subject: Undelivered Mail Returned to Sender\r\nDate: {}\r\nMessage-ID: <dsn-15@mx.example.com>\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "VGhpcyBpcyB0aGUgbWFpbCBzeXN0ZW0!!!*** broken ###\r\n",
        date);
  }
  if (uid == 16) {
    // The runs of spaces, the line break and the tab are there on purpose: the preview must show
    // them as single spaces.
    return fmt::format(
        "From: News <news@lists.example.com>\r\nTo: alice@example.com\r\nSubject: Weekly news\r\nDate: {}\r\n"
        "Message-ID: <news-16@lists.example.com>\r\nList-Id: <weekly.lists.example.com>\r\n"
        "List-Unsubscribe: <https://lists.example.com/u>\r\n\r\nThis week's   news,\r\n\tin short.\r\n",
        date);
  }
  // UID 6 gives topic (6 - 1) / 3 + 1 = 2 with root (2 - 1) * 3 + 1 = 4, so it is a reply to
  // message 4. UIDs 13 and 14 become topics 5 and 6 and are their own roots.
  const std::uint32_t topic = uid <= 12 ? (uid - 1) / 3 + 1 : uid - 8;
  const std::uint32_t root = uid <= 12 ? (topic - 1) * 3 + 1 : uid;
  const bool reply = uid != root;
  // True for UIDs 3 and 9, the last messages of topics 1 and 3. Topic 2 stays without a Reply-To,
  // which gives the draft checks one topic of each kind.
  const bool differs = reply && uid == root + 2 && (topic == 1 || topic == 3);
  // Each optional header brings its own line end, so leaving one out adds no blank line; a blank
  // line there would end the headers too early.
  return fmt::format(
      "From: Person {0} <person{0}@example.com>\r\nTo: alice@example.com\r\n{1}Subject: {2}topic {3}\r\n"
      "Date: {4}\r\nMessage-ID: <m-{0}@example.com>\r\n{5}Content-Type: text/plain; charset=utf-8\r\n\r\n"
      "Message {0} on topic {3}.\r\n",
      uid, differs ? fmt::format("Reply-To: Team {0} <team{0}@example.com>\r\n", topic) : "", reply ? "Re: " : "",
      topic, date, reply ? fmt::format("In-Reply-To: <m-{0}@example.com>\r\nReferences: <m-{0}@example.com>\r\n", root) : "");
}

// Mail delivered between two pages: a reply to topic 2 from someone new, and a new topic.
std::string arriving_message(std::uint32_t i, std::int64_t date_s) {
  // The first mail refers to `m-4`, the root of topic 2, and joins that thread; the second has no
  // reference and opens a new one.
  const bool reply = i == 1;
  return fmt::format(
      "From: {0} <{1}@example.com>\r\nTo: alice@example.com\r\nSubject: {2}\r\nDate: {3}\r\n"
      "Message-ID: <late-{4}@example.com>\r\n{5}\r\nArriving {4}.\r\n",
      reply ? "Newer Person" : "Fresh", reply ? "newer" : "fresh", reply ? "Re: topic 2" : "fresh topic",
      rfc822_date(date_s), i, reply ? "References: <m-4@example.com>\r\n" : "");
}

// Asks once more after the time is up, so a condition that came true during the last sleep still
// counts. The steady clock keeps the limit unaffected by changes to the system time.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// Hub tasks send events from the runtime's threads while the test counts them, so both sides take
// the mutex.
class Recorder final : public HubNotifier {
 public:
  void send(std::string_view event, Json payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  std::size_t count(std::string_view event) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == event ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

class MailRecordsDovecot : public pellacrest::testing::DovecotSuite {
 protected:
  void SetUp() override {
    DovecotSuite::SetUp();
    // A fatal assertion in the base `SetUp` returns to here without ending this method, so the
    // failure has to be asked for.
    if (set_up_failed()) return;
    // The process id keeps test processes running side by side apart; a directory left by an
    // earlier process with the same id is removed first.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("pellacrest-mail-peer-{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The order matters: the tasks are aborted, then the runtime stops, and the directory with the
    // store is deleted last, when nothing runs on it any more. `state_` is empty if the test ended
    // before building it.
    if (state_) hub::runtime_abort_all_tasks(*state_);
    runtime_.stop();
    std::filesystem::remove_all(dir_);
  }

  static connectors::ConnectorConfig config_for(const std::string& folder) { return DovecotSuite::config_for(kAccount, folder); }

  CommandResult run(core::Task<CommandResult> task) { return runtime_.block_on(std::move(task)); }
  // Reports a failed command but does not stop the test: the caller goes on with an empty object.
  Json ok(core::Task<hub::CommandResult> task) {
    auto r = run(std::move(task));
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : Json::object();
  }

  // Every thread page of `limit` from a start, calling between() after the first page.
  std::vector<Json> all_threads(Json first, const std::function<void()>& between = {}) {
    std::vector<Json> out;
    Json args = std::move(first);
    // The limit of 50 pages ends the loop even if `hasMore` never turns false.
    for (int page = 0; page < 50; ++page) {
      Json r = ok(hub::list_threads(state_, args));
      for (const auto& t : r["threads"]) out.push_back(t);
      // Runs once, when the first page and its cursor are already taken, so whatever it delivers
      // arrives in the middle of the paging.
      if (page == 0 && between) between();
      if (!r["hasMore"].get<bool>()) break;
      // The start time applies to the first page alone; from the second page on the cursor sets
      // the position.
      args.erase("beforeMs");
      args["cursor"] = r["cursor"];
    }
    return out;
  }

  // Declared before `state_`, so it is destroyed after the state that was built on it.
  core::Runtime runtime_{core::Runtime::Options{2, 4}};
  std::filesystem::path dir_;
  HubStateHandle state_;
};

TEST_F(MailRecordsDovecot, ListsDraftsAndMarksOverASyncedStore) {
  pellacrest::testing::seed_folder(dovecot_, "Mail", kSeeded, 7100, seeded_message);
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto store = hub::hub_store_open((dir_ / "pellacrest-hub.sqlite").string(), key);
  ASSERT_TRUE(store);
  state_ = hub_runtime_build(runtime_, "bz_local", "dev-1", hub::DeviceProfile::desktop_ac, *store);
  // Short pauses between passes, so that mail delivered during the test is picked up soon.
  state_->sync.base_delay = 200ms;
  auto recorder = std::make_shared<Recorder>();
  hub::hub_set_notifier(*state_, recorder);
  hub::hub_runtime_write_lock(*state_)->insert_or_assign(kAccount,
                                                    std::make_shared<connectors::EmailConnector>(config_for("Mail")));
  auto counts = std::make_shared<pellacrest::testing::PassCounts>();
  // Replaces the pass that the channel task runs by one that counts what it stores. It is set
  // before the task starts, so that the first pass is counted too, and the counter is shared
  // because the hook lives on in the state.
  state_->hooks.lock_ignoring_poison()->sync_pass = [counts](HubStateHandle s, std::string id) {
    return pellacrest::testing::connector_store_pass(std::move(s), std::move(id), counts);
  };
  runtime_.block_on(hub::hub_start_task(state_));
  ASSERT_TRUE(wait_until([&] { return counts->stored >= kSeeded; }, 120s)) << counts->stored;

  // Every thread exactly once, from a beforeMs start and by cursor; the folder counts agree.
  const std::uint64_t later = static_cast<std::uint64_t>(pellacrest::testing::now_s() + 86400) * 1000;
  std::vector<Json> threads = all_threads({{"limit", 2}, {"beforeMs", later}});
  std::map<std::string, Json> by_id;
  std::uint64_t messages = 0, unread = 0;
  for (const auto& t : threads) {
    // `emplace` refuses an id that is already there, which is how a thread repeated on a later
    // page is found.
    EXPECT_TRUE(by_id.emplace(t["threadId"], t).second) << t["threadId"];
    messages += t["messageCount"].get<std::uint64_t>();
    unread += t["unreadCount"].get<std::uint64_t>();
  }
  // Four topics of three, two single topics, the report and the newsletter make 8 threads, and 12
  // + 2 + 1 + 1 gives the 16 messages.
  EXPECT_EQ(threads.size(), 8u);
  EXPECT_EQ(messages, kSeeded);
  Json folders = ok(folder_counts(state_, Json::object()))["folders"];
  std::uint64_t folder_threads = 0, folder_unread = 0;
  for (const auto& [place, c] : folders.items()) {
    folder_threads += c["threads"].get<std::uint64_t>();
    folder_unread += c["unread"].get<std::uint64_t>();
  }
  EXPECT_EQ(folder_threads, threads.size());
  EXPECT_EQ(folder_unread, unread);
  // The report and the newsletter are counted in this folder as well, since it holds as many
  // threads as the whole list.
  EXPECT_EQ(folders["human_inbox"]["threads"], threads.size());

  // A thread id is the account, a colon and the Message-ID of the thread's first message, here
  // UIDs 1 and 4.
  const std::string topic1 = fmt::format("{}:m-1@example.com", kAccount);
  const std::string topic2 = fmt::format("{}:m-4@example.com", kAccount);
  ASSERT_TRUE(by_id.contains(topic1) && by_id.contains(topic2));
  EXPECT_EQ(by_id[topic1]["messageCount"], 3);
  EXPECT_EQ(by_id[topic1]["subject"], "Re: topic 1");
  const Json& dsn = by_id[fmt::format("{}:dsn-15@mx.example.com", kAccount)];
  EXPECT_TRUE(dsn["preview"].is_null()) << dsn.dump();
  EXPECT_EQ(by_id[fmt::format("{}:news-16@lists.example.com", kAccount)]["preview"], "This week's news, in short.");
  Json dsn_page = ok(hub::list_messages(state_, {{"threadId", dsn["threadId"]}}));
  ASSERT_EQ(dsn_page["messages"].size(), 1u);
  EXPECT_EQ(dsn_page["messages"][0]["unreadable"], true);

  // A reply draft on topic 1 goes to the differing Reply-To; one on topic 2 to its last sender.
  Json d1 = ok(hub::draft_add_part(state_, {{"threadKey", topic1}, {"text", "On it."}}))["draft"];
  EXPECT_EQ(d1["to"], "team1@example.com");
  EXPECT_EQ(d1["replyToDiffers"], true);
  EXPECT_EQ(d1["fromAddress"], "person3@example.com");
  EXPECT_EQ(d1["subject"], "Re: topic 1");
  Json d2 = ok(draft_add_part(state_, {{"threadKey", topic2}, {"text", "Thanks"}}))["draft"];
  EXPECT_EQ(d2["to"], "person6@example.com");
  EXPECT_FALSE(d2.contains("recipientNote"));

  // Mail arriving between two pages never repeats a thread on the later pages.
  const std::uint64_t before_arrival = counts->stored;
  std::vector<Json> during = all_threads({{"limit", 2}}, [&] {
    pellacrest::testing::deliver(dovecot_, "Mail", 1, 2, arriving_message);
    // A failed assertion leaves only this lambda; the paging goes on and the test is still
    // reported as failed.
    ASSERT_TRUE(wait_until([&] { return counts->stored >= before_arrival + 2; }, 60s));
  });
  std::set<std::string> seen;
  for (const auto& t : during) EXPECT_TRUE(seen.insert(t["threadId"]).second) << t["threadId"];
  // Nine and not ten: the fresh topic is a new thread, while the reply was added to topic 2.
  EXPECT_EQ(all_threads({{"limit", 2}}).size(), 9u);

  // The newer sender on topic 2 is noted against the kept recipient.
  Json noted = ok(hub::draft_get(state_, {{"threadKey", topic2}}))["draft"];
  ASSERT_TRUE(noted.contains("recipientNote")) << noted.dump();
  EXPECT_EQ(noted["recipientNote"]["keptRecipient"], "person6@example.com");
  EXPECT_EQ(noted["recipientNote"]["newerSender"], "newer@example.com");
  EXPECT_EQ(noted["recipientNote"]["newerSenderName"], "Newer Person");

  // Signature line above a trailing quote, once; the 51st part refused.
  ASSERT_TRUE(ok(hub::signature_policy_set(state_, {{"lineEnabled", true}}))["lineOn"].get<bool>());
  Json quoted = ok(draft_add_part(state_, {{"draftId", d1["draftId"]}, {"text", "> Message 3 on topic 1."}}));
  const std::string line = hub::default_signature_line();
  EXPECT_EQ(quoted["preview"], "On it.\n\n-- \n" + line + "\n\n> Message 3 on topic 1.");
  // Adding the line to a text that already has it must change nothing, even when a quote follows
  // the signature.
  EXPECT_EQ(hub::append_signature_line(quoted["preview"].get<std::string>(), line), quoted["preview"]);
  // The draft already has two parts, "On it." and the quote. Counting from 2 to 49 adds 48 more
  // and reaches the limit of 50, so the next part is the first one refused.
  for (int i = 2; i < 50; ++i) ok(draft_add_part(state_, {{"draftId", d1["draftId"]}, {"text", "more"}}));
  auto refused = run(draft_add_part(state_, {{"draftId", d1["draftId"]}, {"text", "51st"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a draft holds at most 50 parts");

  // Message pages of topic 2 (four messages and one more) by cursor, with an id holding ":".
  auto newest = hub::store_message_by_external_id(**store, kAccount, "late-1@example.com");
  ASSERT_TRUE(newest && *newest);
  // A copy of the newest message with its own id, idempotency key and external id, so that it is
  // stored as a separate message. One millisecond earlier places it directly before the original
  // in the thread.
  hub::CanonicalMessage colon = **newest;
  colon.id = "om_colon:id:x";
  colon.idempotency_key += "-colon";
  colon.external_message_id = "colon@example.com";
  colon.received_at_ms -= 1;
  ASSERT_TRUE(hub::store_message_insert(**store, colon));
  std::vector<std::string> ids;
  Json args{{"threadId", topic2}, {"limit", 2}};
  for (int page = 0; page < 10; ++page) {
    Json r = ok(list_messages(state_, args));
    std::vector<std::string> page_ids;
    for (const auto& m : r["messages"]) page_ids.push_back(m["id"]);
    // Paging goes from the newest messages back, so each further page is put in front of those
    // already collected.
    ids.insert(ids.begin(), page_ids.begin(), page_ids.end());
    if (!r["hasMore"].get<bool>()) break;
    args["cursor"] = r["cursor"];
  }
  // Three seeded messages, the late reply and the inserted copy. Five with a limit of two also
  // means the cursor is used twice.
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "om_colon:id:x"), 1);

  // Unread from the second message of topic 1: it and the later one, one event.
  auto second = hub::store_message_by_external_id(**store, kAccount, "m-2@example.com");
  ASSERT_TRUE(second && *second);
  // Taken just before the mark, because the passes have already sent events of the same name.
  const std::size_t events = recorder->count("vadu://read-state");
  Json marked = ok(hub::mark_message_unread(state_, {{"channelAccountId", kAccount}, {"messageId", (*second)->id}}));
  EXPECT_EQ(marked["changed"], 2);
  EXPECT_EQ(marked["unreadCount"], 2);
  EXPECT_EQ(recorder->count("vadu://read-state"), events + 1);
  Json listed = ok(hub::list_threads(state_, {{"channelAccountId", kAccount}}));
  std::uint64_t listed_unread = 0;
  for (const auto& t : listed["threads"]) listed_unread += t["unreadCount"].get<std::uint64_t>();
  // Exactly the two messages just marked, UIDs 2 and 3, are unread in the whole account, and the
  // folder counts sent along with the list agree.
  EXPECT_EQ(listed_unread, 2u);
  EXPECT_EQ(listed["folders"]["human_inbox"]["unread"], 2);
}

}  // namespace
}  // namespace pellacrest::hub
