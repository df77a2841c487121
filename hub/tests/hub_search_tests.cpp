/*
 * Runs the hub's semantic search against an in-memory hub and checks that an empty engine slot
 * answers with an error and that accounts outside the connector table give no hits. The fixture
 * builds the state with one account, acct-1, in that table. A test stores its messages and plants
 * the query vector in the fakes, puts the engine in the state's slot, and then calls ask, which
 * runs the search and hands back its JSON or error text.
 */
#include "hub/runtime/hub_search.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "connectors/channel_connector.hpp"
#include "hub/store/message_store.hpp"
#include "search/tests/engine_fakes.hpp"

namespace pellacrest::hub {
namespace {

using nlohmann::ordered_json;
using search::test::at_score;

// Only its presence in the connector table matters to the search; each call on it fails with
// invalid_config.
class NoConnector final : public connectors::ChannelConnector {
 public:
  explicit NoConnector(std::string id) : id_(std::move(id)) {}
  std::uint32_t channel_kind() const override { return 0; }
  std::string channel_account_id() const override { return id_; }
  core::Task<std::expected<connectors::CheckReport, connectors::ConnectorError>> check() override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("none"));
  }
  core::Task<std::expected<connectors::SyncBatch, connectors::ConnectorError>> sync(std::optional<std::string>) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("none"));
  }
  core::Task<std::expected<connectors::SendReceipt, connectors::ConnectorError>> send(connectors::OutgoingEmail) override {
    co_return std::unexpected(connectors::ConnectorError::invalid_config("none"));
  }

 private:
  std::string id_;
};

class HubSearch : public search::test::EngineFixture {
 protected:
  void SetUp() override {
    auto store = hub::hub_store_open_in_memory();
    ASSERT_TRUE(store);
    state = hub_runtime_build(runtime, "ws", "dev-1", hub::DeviceProfile::desktop_ac, *store);
    hub_runtime_write_lock(*state)->insert_or_assign("acct-1", std::make_shared<NoConnector>("acct-1"));
  }
  std::expected<ordered_json, std::string> ask(ordered_json args) {
    return run(vadu_search_run(*state, std::move(args)));
  }
  HubStateHandle state;
};

TEST_F(HubSearch, EmptySlotIsNotConfigured) {
  auto answer = ask(ordered_json{{"query", "q"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "semantic search is not configured");
}

// Only accounts the hub holds a connector for are searched, whatever the caller names.
TEST_F(HubSearch, SearchesOnlyTheAccountsOfTheConnectorTable) {
  // The acct-2 messages score 0.95 and 0.93, above both of acct-1's, so without the account limit
  // C and D would show up in the answer.
  store("A", "acct-1", at_score(0.8f));
  store("B", "acct-1", at_score(0.9f), {"A"});
  store("C", "acct-2", at_score(0.95f));
  store("D", "acct-2", at_score(0.93f), {"C"});
  embedder->plant("q", {1, 0});
  *state->search_engine.write_ignoring_poison() = engine();

  // One query names no account, the other also names acct-2, which has no connector; both must
  // give the same two messages.
  for (const ordered_json& args : {ordered_json{{"query", "q"}},
                                   ordered_json{{"query", "q"}, {"channel_account_ids", {"acct-1", "acct-2"}}}}) {
    auto answer = ask(args);
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> ids;
    for (const auto& c : (*answer)["result"]["clusters"])
      for (const auto& n : c["nodes"]) ids.push_back(n["id"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"A", "B"})) << *answer;
  }
}

}  // namespace
}  // namespace pellacrest::hub
