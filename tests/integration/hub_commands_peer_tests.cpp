// The hub window's account commands end to end against Dovecot (IMAP) and aiosmtpd (SMTP):
// the real dispatcher and bodies over a hub opened on a temporary data folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/tests/hub_command_rig.hpp"
#include "hub/store/settings_store.hpp"
#include "tests/support/dovecot_smtp_suite.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::app {
namespace {

using testing::HubCommandRig;
using testing::Json;

// Drives the hub's account commands by name with JSON payloads against live IMAP and SMTP servers,
// then checks the answers, the stored rows and the emitted events. The fixture takes Dovecot from
// its suite, starts an SMTP process for the test and opens a hub; connect() then gives the account
// id that the later commands need. State passes from one command to the next only through the hub,
// so their order within a test matters. Dovecot also serves the tests that follow, so a test that
// halts it has to bring it back.
class HubCommandsPeers : public pellacrest::testing::DovecotSmtpSuite {
 protected:
  void SetUp() override {
    DovecotSmtpSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so its result is asked
    // for before anything is started on top of it.
    if (set_up_failed()) return;
    smtpd_ = start_smtpd(rig_.home.file("smtp-rec"));
    ASSERT_TRUE(smtpd_->ready());
    ASSERT_NO_FATAL_FAILURE(rig_.open());
  }

  // The port is read from the running process, so smtpd_ must have been started before this is
  // called.
  Json account(const std::string& folder = "INBOX") const {
    return Json{{"settings", account_settings(smtpd_->port(), folder)}, {"secret", account_secret()}};
  }

  // Connects the account and answers its id.
  std::string connect(const std::string& folder = "INBOX") {
    // This function returns a value, so it can only use EXPECT. After a failed connect the lookup
    // falls back to an empty string, and callers stop by asserting that the id is not empty.
    auto out = rig_.hub("vadu_connect_email", account(folder));
    EXPECT_TRUE(out.resolved && out.value["ok"] == true) << out.value.dump();
    return out.value.value("/channel/channelAccountId"_json_pointer, std::string());
  }

  // Members are destroyed in reverse order: the SMTP process object goes first, then the rig with
  // the hub.
  HubCommandRig rig_;
  std::unique_ptr<connectors::testing::PeerProcess> smtpd_;
};

TEST_F(HubCommandsPeers, TestThenConnectListsTheAccount) {
  auto tested = rig_.hub("vadu_test_email", account());
  ASSERT_TRUE(tested.resolved);
  // Comparing the dumped text fixes the order of the keys too, and fails on any extra key.
  EXPECT_EQ(tested.value.dump(), R"({"ok":true,"imap":"ok","smtp":"ok"})");
  EXPECT_TRUE(hub::hub_channels_read(*rig_.state)->empty()) << "a test keeps nothing";

  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  auto list = rig_.hub("vadu_list_channels");
  ASSERT_TRUE(list.resolved);
  ASSERT_EQ(list.value["channels"].size(), 1u);
  EXPECT_EQ(list.value["channels"][0]["channelAccountId"], id);
  EXPECT_EQ(list.value["channels"][0]["label"], "Alice at Dovecot");
  EXPECT_EQ(list.value["channels"][0]["health"], "ok");
}

TEST_F(HubCommandsPeers, HealthPassesThenFailsWithTheServerStopped) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  auto healthy = rig_.hub("vadu_health_check", Json{{"channelAccountId", id}});
  ASSERT_TRUE(healthy.resolved);
  EXPECT_EQ(healthy.value["ok"], true) << healthy.value.dump();
  EXPECT_TRUE(healthy.value["checkedAtMs"].is_number());
  // Only the newest event is compared, so events from earlier steps do not disturb the check.
  auto states = rig_.emitted("vadu://channel-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["health"], "ok");

  dovecot_.halt();
  auto sick = rig_.hub("vadu_health_check", Json{{"channelAccountId", id}});
  // Restarted before the first assertion on the result: a failing ASSERT leaves the test at once
  // and would leave Dovecot down. The restart's own result is asserted last.
  const bool restarted = dovecot_.restart();
  ASSERT_TRUE(sick.resolved);
  EXPECT_EQ(sick.value["ok"], false);
  // The test does not fix which code comes back, only that the answer, the emitted event and the
  // channel list agree on it.
  const std::string code = sick.value.value("error_code", "");
  EXPECT_FALSE(code.empty()) << sick.value.dump();
  EXPECT_TRUE(sick.value["message"].get<std::string>().starts_with("imap: ")) << sick.value.dump();
  states = rig_.emitted("vadu://channel-state");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["channelAccountId"], id);
  EXPECT_EQ(states.back()["health"], "error");
  EXPECT_EQ(states.back()["lastErrorCode"], code);
  auto list = rig_.hub("vadu_list_channels");
  EXPECT_EQ(list.value["channels"][0]["lastErrorCode"], code);
  ASSERT_TRUE(restarted) << "Dovecot did not come back for the next tests";
}

TEST_F(HubCommandsPeers, SyncNowAnswersTheNewMailThatTheListsThenPageAndCount) {
  const std::string folder = "CmdSyncNow";
  // Seeded with 0 messages, so the folder exists at connect time and the three delivered
  // afterwards are the only new mail.
  pellacrest::testing::seed_folder(dovecot_, folder, 0, 6100, pellacrest::testing::bulk_message);
  const std::string id = connect(folder);
  ASSERT_FALSE(id.empty());
  pellacrest::testing::deliver(dovecot_, folder, 1, 3);

  auto synced = rig_.hub("vadu_sync_now", Json{{"channelAccountId", id}});
  ASSERT_TRUE(synced.resolved);
  ASSERT_EQ(synced.value["ok"], true) << synced.value.dump();
  EXPECT_EQ(synced.value["newCount"], 3);
  EXPECT_EQ(synced.value["hasMore"], false);
  EXPECT_EQ(synced.value["skipped"], Json::array());
  EXPECT_TRUE(synced.value["syncedAtMs"].is_number());
  ASSERT_EQ(synced.value["messages"].size(), 3u);
  std::vector<std::string> subjects;
  for (const auto& view : synced.value["messages"]) {
    EXPECT_EQ(view["direction"], "in") << view.dump();
    EXPECT_EQ(view["read"], false) << view.dump();
    // The message listing further down is called with such a key alone, without an account id.
    EXPECT_TRUE(view["threadKey"].get<std::string>().starts_with(id + ":")) << view.dump();
    subjects.push_back(view["subject"]);
  }
  // Sorted because the order of messages within one sync answer is not part of this check.
  std::sort(subjects.begin(), subjects.end());
  EXPECT_EQ(subjects, (std::vector<std::string>{"bulk message 1", "bulk message 2", "bulk message 3"}));
  // Nothing was delivered in between, so a second sync must not report the same three again.
  auto again = rig_.hub("vadu_sync_now", Json{{"channelAccountId", id}});
  EXPECT_EQ(again.value["newCount"], 0) << again.value.dump();
  EXPECT_EQ(again.value["messages"], Json::array());

  // Two pages of threads, then the last one's messages.
  auto first = rig_.hub("vadu_list_threads", Json{{"channelAccountId", id}, {"limit", 2}});
  ASSERT_TRUE(first.resolved);
  ASSERT_EQ(first.value["threads"].size(), 2u) << first.value.dump();
  EXPECT_EQ(first.value["hasMore"], true);
  ASSERT_TRUE(first.value["cursor"].is_string());
  auto second = rig_.hub("vadu_list_threads", Json{{"channelAccountId", id}, {"limit", 2}, {"cursor", first.value["cursor"]}});
  ASSERT_EQ(second.value["threads"].size(), 1u) << second.value.dump();
  EXPECT_EQ(second.value["hasMore"], false);
  EXPECT_TRUE(second.value["cursor"].is_null());
  auto thread = second.value["threads"][0]["threadId"];
  // One message with a limit of 1 fills the page exactly, and hasMore must still be false: a full
  // page alone does not mean that more follows.
  auto messages = rig_.hub("vadu_list_messages", Json{{"threadId", thread}, {"limit", 1}});
  ASSERT_TRUE(messages.resolved);
  ASSERT_EQ(messages.value["messages"].size(), 1u) << messages.value.dump();
  EXPECT_EQ(messages.value["hasMore"], false);
  EXPECT_EQ(messages.value["messages"][0]["threadKey"], thread);

  // Each limit is tried just outside both ends: 0 and 101 for 1..100, 0 and 201 for 1..200.
  struct Case {
    const char* command;
    Json payload;
    const char* message;
  } limits[] = {
      {"vadu_list_threads", Json{{"channelAccountId", id}, {"limit", 0}}, "limit must be 1..100"},
      {"vadu_list_threads", Json{{"channelAccountId", id}, {"limit", 101}}, "limit must be 1..100"},
      {"vadu_list_messages", Json{{"threadId", thread}, {"limit", 0}}, "limit must be 1..200"},
      {"vadu_list_messages", Json{{"threadId", thread}, {"limit", 201}}, "limit must be 1..200"},
  };
  for (const auto& c : limits)
    EXPECT_EQ(rig_.hub(c.command, c.payload).value, testing::failure_json("invalid_request", c.message)) << c.payload.dump();

  auto counts = rig_.hub("vadu_folder_counts", Json{{"channelAccountId", id}});
  ASSERT_EQ(counts.value["ok"], true) << counts.value.dump();
  int threads = 0;
  int unread = 0;
  // Summed over the folders, so the test does not depend on which folder name the threads are
  // counted under. Three unread messages in threads of their own give 3 and 3.
  for (const auto& [name, count] : counts.value["folders"].items()) {
    threads += count["threads"].get<int>();
    unread += count["unread"].get<int>();
  }
  EXPECT_EQ(threads, 3) << counts.value.dump();
  EXPECT_EQ(unread, 3) << counts.value.dump();
}

TEST_F(HubCommandsPeers, DisconnectRemovesTheAccountAndAnnouncesItsProposalsRemoved) {
  const std::string id = connect();
  ASSERT_FALSE(id.empty());
  auto proposal = [](std::string proposal_id, std::string account) {
    hub::StoredProposal p;
    p.proposal_id = std::move(proposal_id);
    p.kind = "email_disconnect";
    p.source = p.source_name = "assistant";
    p.state = "pending";
    p.channel_account_id = std::move(account);
    return p;
  };
  auto& store = *rig_.state->store;
  ASSERT_TRUE(hub::store_setup_proposal_put(store, proposal("sp_a", id)));
  ASSERT_TRUE(hub::store_setup_proposal_put(store, proposal("sp_b", id)));
  // The control: a proposal of another account, which must outlive the disconnect and cause no
  // event.
  ASSERT_TRUE(hub::store_setup_proposal_put(store, proposal("sp_other", "ch_other")));

  auto gone = rig_.hub("vadu_disconnect_channel", Json{{"channelAccountId", id}});
  ASSERT_TRUE(gone.resolved);
  EXPECT_EQ(gone.value, (Json{{"ok", true}}));
  EXPECT_EQ(rig_.hub("vadu_list_channels").value["channels"], Json::array());
  EXPECT_EQ(rig_.hub("vadu_sync_now", Json{{"channelAccountId", id}}).value["error_code"], "unknown_channel");

  auto kept = hub::store_setup_proposals_list(store);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ(kept->front().proposal_id, "sp_other");
  // Sorted because the order of removal is free. Comparing the whole list also shows that sp_other
  // was not announced.
  std::vector<std::string> events;
  for (const auto& e : rig_.delivered("vadu://setup-proposal")) events.push_back(e.dump());
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{R"({"id":"sp_a","state":"removed"})", R"({"id":"sp_b","state":"removed"})"}));
}

}  // namespace
}  // namespace pellacrest::app
