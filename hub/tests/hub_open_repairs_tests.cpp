// Hub open's repairs of an interrupted run, on an in-memory store: queued attempts fail as
// interrupted with their lock kept, and drafts whose attempt went out are dropped.
#include <gtest/gtest.h>

#include "hub/runtime/hub_open_repairs.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {
namespace {

using hub::SendState;

TEST(HubOpenRepairs, QueuedAttemptsFailAndSentDraftsGo) {
  auto opened = hub::hub_store_open_in_memory();
  ASSERT_TRUE(opened);
  hub::SqliteHubStore& store = **opened;
  struct Row {
    const char* message;
    std::optional<SendState> state;
    bool draft_kept;  // a draft whose last attempt is this message
  };
  const Row rows[] = {
      {"om_queued", SendState::queued, true},
      {"om_sent", SendState::sent, false},
      {"om_bounced", SendState::bounced, false},
      {"om_failed", SendState::failed, true},
      {"om_no_meta", std::nullopt, true},
  };
  int n = 0;
  for (const auto& r : rows) {
    if (r.state) {
      hub::MessageMeta meta;
      meta.send_state = r.state;
      meta.error_code = "earlier";
      ASSERT_TRUE(hub::store_message_meta_put(store, r.message, "acct-1", meta));
    }
    hub::StoredDraft d;
    d.draft_id = "dr_" + std::to_string(n);
    d.channel_account_id = "acct-1";
    d.to = "ana@example.org";
    d.last_attempt_message_id = r.message;
    ASSERT_TRUE(hub::store_draft_put(store, d, "lookup-" + std::to_string(n++)));
  }

  hub_open_fail_interrupted_sends(store, 777);
  hub_open_drop_sent_drafts(store);

  auto queued = hub::store_message_meta_get(store, "om_queued");
  ASSERT_TRUE(queued && *queued);
  EXPECT_EQ((*queued)->send_state, SendState::failed);
  EXPECT_EQ((*queued)->error_code, "interrupted");
  EXPECT_TRUE((*queued)->lock_kept);
  EXPECT_EQ((*queued)->updated_at_ms, 777u);
  auto failed = hub::store_message_meta_get(store, "om_failed");
  EXPECT_EQ((*failed)->error_code, "earlier");  // only queued attempts change

  n = 0;
  for (const auto& r : rows) {
    auto draft = hub::store_draft_get(store, "dr_" + std::to_string(n++));
    ASSERT_TRUE(draft);
    EXPECT_EQ(draft->has_value(), r.draft_kept) << r.message;
  }
}

}  // namespace
}  // namespace pellacrest::hub
