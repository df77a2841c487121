// Setup proposals on a real hub with the hub clock moved by its offset: de-duplication and the
// per-source limit, housekeeping (expiry, interrupted applies, what is kept), the listings,
// rejection, bulk expiry, the events, a store that cannot list, and concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hub/assistant_link/random_label.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/tests/setup_test_support.hpp"

namespace pellacrest::hub {
namespace {

using namespace std::chrono_literals;
using setup_test::code_of;
using setup_test::Json;

const SetupCaller kChat = SetupCaller::chat();
const SetupCaller kClaude = SetupCaller::paired("cl_1", "Desk assistant");
const SetupCaller kOther = SetupCaller::paired("cl_2", "Other program");

// ^sp_[0-9a-f]{32}$
bool is_proposal_id(const std::string& id) {
  return id.size() == 35 && id.starts_with("sp_") &&
         std::all_of(id.begin() + 3, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json line(bool enabled, int n = 0) { return Json{{"enabled", enabled}, {"n", n}}; }

class SetupProposals : public setup_test::SetupHubTest {
 protected:
  // A stored proposal written straight to the store, as an earlier run left it.
  StoredProposal stored(std::string id, std::string proposal_state, std::uint64_t created, std::uint64_t updated,
                        const SetupCaller& caller = kChat) {
    StoredProposal p;
    p.proposal_id = std::move(id);
    p.kind = "line_policy";
    p.source = caller.source();
    p.source_name = caller.source_name();
    p.created_at_ms = created;
    p.expires_at_ms = created + kProposalLifeMs;
    p.updated_at_ms = updated;
    p.state = std::move(proposal_state);
    p.args = line(true);
    p.summary = Json::object();
    if (setup_state_is_final(p.state)) p.error_code = "some_code";
    EXPECT_TRUE(store_setup_proposal_put(*state().store, p));
    return p;
  }

  std::vector<std::string> stored_ids() {
    std::vector<std::string> out;
    auto all = store_setup_proposals_list(*state().store);
    EXPECT_TRUE(all);
    if (all)
      for (const auto& p : *all) out.push_back(p.proposal_id);
    return out;
  }

  Json status(const std::string& id, const SetupCaller& caller = kChat) {
    return call("proposal_status", Json{{"proposalId", id}}, caller);
  }

  SetupResult reject(Json id) { return runtime.block_on(setup_proposal_reject(hub.state, Json{{"id", std::move(id)}})); }

  std::vector<std::string> event_states(const std::string& id) {
    std::vector<std::string> out;
    for (const Json& e : hub.notifier->proposal_events())
      if (e["id"] == id) out.push_back(e["state"]);
    return out;
  }
};

TEST_F(SetupProposals, EqualArgsFromOneSourceAnswerThePendingOneAgain) {
  const Json args = {{"enabled", true}, {"nested", {{"a", 1}, {"b", Json::array({1, 2})}}}};
  SetupResult first = create(kChat, args);
  ASSERT_TRUE(first) << first.error().message;
  const std::string id = (*first)["proposalId"];
  EXPECT_TRUE(is_proposal_id(id)) << id;
  EXPECT_EQ((*first)["ok"], true);
  EXPECT_EQ((*first)["next"],
            "The person confirms or rejects this in the Pellacrest Hub window. Check it with proposal_status.");
  EXPECT_FALSE(first->contains("alreadyPending"));

  const Json reordered = {{"nested", {{"b", Json::array({1, 2})}, {"a", 1}}}, {"enabled", true}};
  SetupResult again = create(kChat, reordered);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["proposalId"], id);
  EXPECT_EQ((*again)["alreadyPending"], true);
  EXPECT_FALSE(again->contains("next"));
  // Another kind, other args, or another source: a new proposal each.
  SetupResult other_kind = create(kChat, args, "ai_settings");
  SetupResult other_args = create(kChat, Json{{"enabled", true}, {"nested", {{"a", 1}, {"b", Json::array({2, 1})}}}});
  SetupResult other_source = create(kClaude, args);
  for (const SetupResult* r : {&other_kind, &other_args, &other_source}) {
    ASSERT_TRUE(*r);
    EXPECT_NE((**r)["proposalId"], id);
    EXPECT_FALSE(r->value().contains("alreadyPending"));
  }
  EXPECT_EQ(stored_ids().size(), 4u);
  // One "pending" event per proposal made, none for the repeat.
  EXPECT_EQ(event_states(id), std::vector<std::string>{"pending"});
  EXPECT_EQ(hub.notifier->proposal_events().size(), 4u);
}

TEST_F(SetupProposals, FivePendingPerSource) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(create(kChat, line(true, i)));
  SetupResult sixth = create(kChat, line(true, 5));
  ASSERT_FALSE(sixth);
  EXPECT_STREQ(sixth.error().code, "too_many_pending");
  EXPECT_EQ(sixth.error().message,
            "at most 5 proposals may wait for the person at a time; wait until they confirm or reject one");
  // The chat's five do not count against a paired program.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(create(kClaude, line(true, i))) << i;
  EXPECT_EQ(code_of(create(kClaude, line(false))), "too_many_pending");
  // A decided one makes room again.
  const std::string some = call("proposals_list", Json::object(), kClaude)["proposals"][0]["proposalId"];
  ASSERT_TRUE(reject(some));
  EXPECT_EQ(code_of(create(kClaude, line(false))), "ok");
  EXPECT_EQ(stored_ids().size(), 11u);
}

TEST_F(SetupProposals, APendingProposalExpiresWhenNowReachesItsEnd) {
  const std::string id = create_id(kClaude, line(true));
  const Json first = status(id, kClaude);
  EXPECT_EQ(first["expiresAtMs"].get<std::uint64_t>(), first["createdAtMs"].get<std::uint64_t>() + 900000);
  advance(kProposalLifeMs - 1);
  EXPECT_EQ(status(id, kClaude)["state"], "pending");
  advance(1);
  const Json after = status(id, kClaude);
  EXPECT_EQ(after["state"], "expired");
  EXPECT_EQ(after["errorCode"], "expired");
  EXPECT_EQ(status(id, kClaude)["state"], "expired");
  EXPECT_EQ(event_states(id), (std::vector<std::string>{"pending", "expired"}));
  // Expired ones no longer count as pending, and rejecting one says what it is.
  SetupResult late = reject(id);
  ASSERT_FALSE(late);
  EXPECT_STREQ(late.error().code, "proposal_not_pending");
  EXPECT_EQ(late.error().message, "this proposal was already decided or expired");
  EXPECT_EQ(late.error().extra, (Json{{"state", "expired"}}));
}

TEST_F(SetupProposals, AConfirmedProposalWithoutARunningApplyFailsAsInterrupted) {
  const std::uint64_t t = now();
  stored("sp_cut", "confirmed", t - 10, t - 10);
  stored("sp_running", "confirmed", t - 20, t - 20);
  state().applying_proposals.lock_ignoring_poison()->insert("sp_running");
  const Json listed = call("proposals_list");
  ASSERT_EQ(code_of(listed), "ok");
  ASSERT_EQ(listed["proposals"].size(), 2u);
  // The open one first, then the finished one.
  EXPECT_EQ(listed["proposals"][0]["proposalId"], "sp_running");
  EXPECT_EQ(listed["proposals"][0]["state"], "confirmed");
  EXPECT_EQ(listed["proposals"][1]["proposalId"], "sp_cut");
  EXPECT_EQ(listed["proposals"][1]["state"], "failed");
  EXPECT_EQ(listed["proposals"][1]["errorCode"], "interrupted");
  auto saved = store_setup_proposal_get(*state().store, "sp_cut");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->state, "failed");
  EXPECT_EQ((*saved)->updated_at_ms, t);
  EXPECT_EQ(event_states("sp_cut"), std::vector<std::string>{"failed"});
  EXPECT_TRUE(event_states("sp_running").empty());
}

TEST_F(SetupProposals, HousekeepingKeepsTheFiftyNewestFinishedAndNoneOlderThanADay) {
  const std::uint64_t t = now();
  for (int i = 1; i <= 60; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "sp_f%02d", i);
    stored(id, i % 2 == 0 ? "applied" : "rejected", t - 1000 + i, t);
  }
  stored("sp_open", "pending", t, t);
  {
    auto held = hub_proposals_lock(state());
    auto kept = setup_proposals_housekeep(state(), held, t);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 51u);
  }
  std::vector<std::string> ids = stored_ids();
  ASSERT_EQ(ids.size(), 51u);
  EXPECT_EQ(ids.front(), "sp_open");  // open ones never count
  EXPECT_EQ(ids[1], "sp_f60");
  EXPECT_EQ(ids.back(), "sp_f11");  // the 10 created earliest went although all are recent

  // A day after its last change a finished one stays; one millisecond later it goes.
  stored("sp_day", "expired", t, t);
  advance(86400000);
  auto kept_at_day = [&] {
    auto held = hub_proposals_lock(state());
    return setup_proposals_housekeep(state(), held, now());
  }();
  ASSERT_TRUE(kept_at_day);
  EXPECT_TRUE(std::ranges::any_of(*kept_at_day, [](const StoredProposal& p) { return p.proposal_id == "sp_day"; }));
  advance(1);
  const Json all = runtime.block_on(setup_proposals_list_all(hub.state)).value();
  std::vector<std::string> listed;
  for (const Json& p : all["proposals"]) listed.push_back(p["id"]);
  // The pending one expired at the day mark, a millisecond ago: it alone is left.
  EXPECT_EQ(listed, std::vector<std::string>{"sp_open"});
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"sp_open"});
}

TEST_F(SetupProposals, ListsShowOwnOpenOnesFirstAndTwentyFinished) {
  const std::uint64_t t = now();
  for (int i = 1; i <= 25; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "sp_d%02d", i);
    stored(id, "rejected", t - 100 + i, t, kClaude);
  }
  stored("sp_mine_old", "pending", t - 200, t - 200, kClaude);
  stored("sp_mine_new", "confirmed", t - 1, t - 1, kClaude);
  state().applying_proposals.lock_ignoring_poison()->insert("sp_mine_new");
  stored("sp_theirs", "pending", t, t, kOther);

  const Json own = call("proposals_list", nullptr, kClaude);
  std::vector<std::string> ids;
  for (const Json& p : own["proposals"]) ids.push_back(p["proposalId"]);
  ASSERT_EQ(ids.size(), 22u);
  EXPECT_EQ(ids[0], "sp_mine_new");
  EXPECT_EQ(ids[1], "sp_mine_old");
  EXPECT_EQ(ids[2], "sp_d25");
  EXPECT_EQ(ids[21], "sp_d06");

  // The status view: its members in order, without source, args or times of change.
  std::vector<std::string> keys;
  for (const auto& [key, value] : own["proposals"][2].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"proposalId", "kind", "state", "createdAtMs", "expiresAtMs", "summary",
                                            "errorCode"}));

  // The hub window's list holds every source, open ones first; the full view in its order.
  const Json all = runtime.block_on(setup_proposals_list_all(hub.state)).value();
  ASSERT_EQ(all["proposals"].size(), 28u);
  EXPECT_EQ(all["proposals"][0]["id"], "sp_theirs");
  EXPECT_EQ(all["proposals"][1]["id"], "sp_mine_new");
  EXPECT_EQ(all["proposals"][2]["id"], "sp_mine_old");
  keys.clear();
  for (const auto& [key, value] : all["proposals"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "source", "sourceName", "createdAtMs", "expiresAtMs",
                                            "summary", "args", "state"}));
  EXPECT_EQ(all["proposals"][0]["source"], "client:cl_2");
  EXPECT_EQ(all["proposals"][0]["sourceName"], "Other program");
}

TEST_F(SetupProposals, StatusAndRejection) {
  const std::string mine = create_id(kClaude, line(true));
  const std::string theirs = create_id(kOther, line(true));
  const Json view = status(mine, kClaude);
  EXPECT_EQ(code_of(view), "ok");
  EXPECT_EQ(view["state"], "pending");
  EXPECT_EQ(view["summary"], (Json{{"shown", true}}));
  struct Case {
    Json args;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Json{{"proposalId", theirs}}, "unknown_proposal", "you have no proposal with this id"},
      {Json{{"proposalId", "sp_nothing"}}, "unknown_proposal", "you have no proposal with this id"},
      {Json::object(), "invalid_request", "proposalId is required"},
      {Json{{"proposalId", std::string(65, 'a')}}, "invalid_request",
       "proposalId must be at most 64 printable characters"},
      {Json{{"proposalId", mine}, {"kind", "x"}}, "invalid_request",
       "an argument this tool does not take was given; it takes: proposalId"},
  };
  for (const Case& c : cases) {
    const Json answer = call("proposal_status", c.args, kClaude);
    EXPECT_EQ(code_of(answer), c.code) << c.args.dump();
    EXPECT_EQ(answer["message"], c.message) << c.args.dump();
  }

  // The person rejects any source's proposal, once.
  SetupResult done = reject(theirs);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, (Json{{"ok", true}, {"id", theirs}, {"state", "rejected"}}));
  EXPECT_EQ(event_states(theirs), (std::vector<std::string>{"pending", "rejected"}));
  EXPECT_EQ(status(theirs, kOther)["state"], "rejected");
  EXPECT_FALSE(status(theirs, kOther).contains("errorCode"));
  EXPECT_EQ(reject(theirs).error().extra, (Json{{"state", "rejected"}}));
  EXPECT_EQ(code_of(reject("sp_nothing")), "unknown_proposal");
  EXPECT_EQ(reject("sp_nothing").error().message, "no proposal with this id");
  for (Json bad : {Json(7), Json(nullptr)}) {
    SetupResult r = reject(bad);
    EXPECT_EQ(code_of(r), "invalid_request");
    EXPECT_EQ(r.error().message, "id is required");
  }
  // The id is taken as given, untrimmed.
  EXPECT_EQ(code_of(reject(" " + mine)), "unknown_proposal");
}

TEST_F(SetupProposals, BulkExpiryWithAndWithoutASource) {
  const std::string chat = create_id(kChat, line(true));
  const std::string a = create_id(kClaude, line(true));
  const std::string b = create_id(kOther, line(true));
  runtime.block_on(setup_proposals_expire_for_source(hub.state, "client:cl_1", "client_revoked"));
  EXPECT_EQ(status(a, kClaude)["errorCode"], "client_revoked");
  EXPECT_EQ(status(b, kOther)["state"], "pending");
  runtime.block_on(setup_proposals_expire_for_source(hub.state, std::nullopt, "link_off"));
  EXPECT_EQ(status(a, kClaude)["errorCode"], "client_revoked");
  EXPECT_EQ(status(b, kOther)["state"], "expired");
  EXPECT_EQ(status(b, kOther)["errorCode"], "link_off");
  EXPECT_EQ(status(chat, kChat)["state"], "pending");  // the in-app chat is no paired program
  EXPECT_EQ(event_states(a), (std::vector<std::string>{"pending", "expired"}));
  EXPECT_EQ(event_states(b), (std::vector<std::string>{"pending", "expired"}));
}

TEST_F(SetupProposals, AStoreThatCannotListAnswersItsFailureAndStoresNothing) {
  const std::string id = create_id(kChat, line(true));
  {
    auto db = state().store->exec();
    ASSERT_TRUE(db->execute_batch("UPDATE setup_proposals SET payload_ct = zeroblob(length(payload_ct));"));
  }
  hub.notifier->clear();
  const std::vector<std::string> before = [&] {
    std::vector<std::string> out;
    auto db = state().store->exec();
    auto st = db->prepare("SELECT proposal_id || ':' || state || ':' || updated_at_ms FROM setup_proposals");
    EXPECT_TRUE(st);
    while (st->step().value_or(false)) out.push_back(st->column_text(0));
    return out;
  }();
  ASSERT_EQ(before.size(), 1u);
  advance(kProposalLifeMs);  // due to expire, if anything could be read

  EXPECT_EQ(code_of(runtime.block_on(setup_proposals_list_all(hub.state))), "store_tampered");
  EXPECT_EQ(code_of(call("proposals_list")), "store_tampered");
  EXPECT_EQ(code_of(status(id)), "store_tampered");
  EXPECT_EQ(code_of(reject(id)), "store_tampered");
  EXPECT_EQ(code_of(create(kChat, line(false))), "store_tampered");
  runtime.block_on(setup_proposals_expire_for_source(hub.state, std::nullopt, "link_off"));

  std::vector<std::string> after;
  {
    auto db = state().store->exec();
    auto st = db->prepare("SELECT proposal_id || ':' || state || ':' || updated_at_ms FROM setup_proposals");
    ASSERT_TRUE(st);
    while (st->step().value_or(false)) after.push_back(st->column_text(0));
  }
  EXPECT_EQ(after, before);
  EXPECT_TRUE(hub.notifier->proposal_events().empty());
}

TEST_F(SetupProposals, APendingResetStopsTheWindowsListAndRejection) {
  const std::string id = create_id(kChat, line(true));
  state().reset_pending.store(true);
  EXPECT_EQ(code_of(runtime.block_on(setup_proposals_list_all(hub.state))), "restart_required");
  EXPECT_EQ(code_of(reject(id)), "restart_required");
}

TEST_F(SetupProposals, TheHubClockAddsItsOffsetAndSaturates) {
  EXPECT_EQ(now(), static_cast<std::uint64_t>(setup_test::kWallMs));
  advance(5);
  EXPECT_EQ(now(), static_cast<std::uint64_t>(setup_test::kWallMs) + 5);
  state().clock_offset_ms.store(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(now(), std::numeric_limits<std::uint64_t>::max());
  // A proposal made at the end of time still expires, never wraps to the past.
  SetupResult made = create(kChat, line(true));
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["expiresAtMs"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
}

// Runs `n` creations at once on the hub's runtime and answers their results.
std::vector<SetupResult> create_at_once(core::Runtime& runtime, const HubStateHandle& hub,
                                        const std::vector<Json>& args) {
  std::mutex mutex;
  std::vector<SetupResult> out;
  std::promise<void> all_done;
  std::atomic<std::size_t> left{args.size()};
  for (const Json& a : args) {
    runtime.spawn_detached([](HubStateHandle hub, Json a, std::mutex& mutex, std::vector<SetupResult>& out,
                              std::atomic<std::size_t>& left, std::promise<void>& all_done) -> core::Task<void> {
      SetupResult r = co_await setup_proposal_create(hub, kClaude, "line_policy", a, Json::object(), std::nullopt);
      {
        std::lock_guard lock(mutex);
        out.push_back(std::move(r));
      }
      if (--left == 0) all_done.set_value();
    }(hub, a, mutex, out, left, all_done));
  }
  all_done.get_future().wait();
  return out;
}

TEST_F(SetupProposals, SimultaneousCreationsKeepTheLimitAndTheDeduplication) {
  std::vector<Json> distinct;
  for (int i = 0; i < 8; ++i) distinct.push_back(line(true, i));
  std::vector<SetupResult> results = create_at_once(runtime, hub.state, distinct);
  int made = 0, refused = 0;
  std::set<std::string> ids;
  for (const SetupResult& r : results) {
    if (r) {
      ++made;
      ids.insert((*r)["proposalId"].get<std::string>());
      EXPECT_TRUE(is_proposal_id((*r)["proposalId"])) << r->dump();
    }
    if (!r && std::string_view(r.error().code) == "too_many_pending") ++refused;
  }
  EXPECT_EQ(made, 5);
  EXPECT_EQ(refused, 3);
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(stored_ids().size(), 5u);

  runtime.block_on(setup_proposals_expire_for_source(hub.state, std::nullopt, "link_off"));
  std::vector<SetupResult> twins = create_at_once(runtime, hub.state, {line(false, 99), line(false, 99)});
  ASSERT_TRUE(twins[0] && twins[1]);
  EXPECT_EQ((*twins[0])["proposalId"], (*twins[1])["proposalId"]);
  EXPECT_EQ(stored_ids().size(), 6u);
}

TEST_F(SetupProposals, TwoHubsDoNotWaitOnEachOther) {
  setup_test::OpenHub second(runtime);
  ASSERT_NE(second.state, nullptr);
  ASSERT_FALSE(second.state->start_failure);
  std::future<SetupResult> made;
  {
    auto held = hub_proposals_lock(state());
    made = std::async(std::launch::async, [&] {
      return runtime.block_on(
          setup_proposal_create(second.state, kChat, "line_policy", line(true), Json::object(), std::nullopt));
    });
    EXPECT_EQ(made.wait_for(10s), std::future_status::ready) << "the second hub waited on the first hub's lock";
  }
  EXPECT_EQ(code_of(made.get()), "ok");
  runtime_abort_all_tasks(*second.state);
}

TEST_F(SetupProposals, NoRandomSourceCreatesNothing) {
  random_label_source_set([](std::span<std::uint8_t>) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy"));
  });
  SetupResult made = create(SetupCaller::chat(), Json{{"enabled", true}});
  random_label_source_set(nullptr);
  ASSERT_FALSE(made);
  EXPECT_EQ(std::string(made.error().code), "internal_error");
  EXPECT_EQ(made.error().message, "no random source");
  EXPECT_TRUE(hub.notifier->proposal_events().empty());
  EXPECT_EQ(code_of(create(SetupCaller::chat(), Json{{"enabled", true}})), "ok");
}

}  // namespace
}  // namespace pellacrest::hub
