/*
 * Answers the window's questions about the hub and its channels and runs the checks, syncs and
 * searches it asks for. Each body takes the hub from the call, tests its preconditions in a fixed
 * order and returns the first failure as JSON, so that order decides which error the window sees.
 * Connectors and runtime parts are read through short-lived guards, and whatever is needed later
 * is copied out before the body suspends. Store reads and status changes made here go through
 * run_blocking.
 */
#include "app/commands/hub_channels.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/command_failure.hpp"
#include "app/commands/hub_body.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/email/channel_status.hpp"
#include "hub/email/connector_answers.hpp"
#include "hub/email/email_sync.hpp"
#include "hub/email/message_view.hpp"
#include "hub/email/ms_token_refresh.hpp"
#include "hub/email/sync_skipped.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "hub/runtime/hub_search.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "hub/orchestrator/election.hpp"

namespace pellacrest::app {

namespace {

// Counted in Unicode scalar values, not bytes: 1000 two-byte letters still pass. The account id
// limit below counts bytes.
constexpr std::size_t kQueryMaxScalars = 1000;
constexpr std::size_t kSearchMaxAccounts = 100;
constexpr std::size_t kAccountIdMaxBytes = 64;

Json failure(const core::AppError& error) { return core::command_failure_json(error); }

// A clock set before 1970 gives 0; a plain cast would wrap to a huge time.
std::uint64_t clock_ms() {
  const std::int64_t now = core::now_unix_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Gives nullopt for a missing or non-object payload, an absent key and an unusable number alike,
// and the caller then takes the clock.
std::optional<std::uint64_t> payload_now_ms(const std::optional<Json>& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  auto it = payload->find("now_ms");
  if (it == payload->end()) return std::nullopt;
  // Taken as an integer first, because a double holds whole numbers exactly only up to 2^53 and
  // would round larger ones.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const std::optional<double> whole = core::json_opt_whole_number(&*it);
  // The bound is 2^64, which a double holds exactly. Casting that value or a negative one to
  // uint64 is undefined, so both are refused before the cast.
  if (!whole || *whole < 0 || *whole >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(*whole);
}

Json checked_answer() { return Json{{"ok", true}, {"checkedAtMs", core::now_unix_ms()}}; }

}  // namespace

Json hub_status_answer(hub::HubState& state, const std::optional<Json>& payload) {
  // One reading serves both leader questions and the reported now_ms, so the answer describes a
  // single moment.
  const std::uint64_t now = payload_now_ms(payload).value_or(clock_ms());

  std::vector<std::string> channels;
  {
    // The guard ends with this block, before the orchestrator is locked, so the two are not held
    // together.
    auto table = hub_connectors_read(state);
    for (const auto& [id, connector] : *table) channels.push_back(id);
  }
  // Sorted so that the same set of channels gives the same array, whatever order the table yields.
  std::sort(channels.begin(), channels.end());

  bool is_leader = false;
  Json leader = nullptr;
  std::size_t broadcast = 0;
  {
    auto hub = hub_runtime_lock_orchestrator(state);
    // Without an orchestrator the defaults stand: not leader, leader null, queue 0.
    if (*hub) {
      is_leader = hub::hub_is_sync_leader(**hub, now);
      if (auto current = hub::hub_current_leader(**hub, now)) leader = current->device_id;
      broadcast = (*hub)->broadcast().size();
    }
  }

  // Independent of the next flag: this one tells whether the user set the AI up, the next whether
  // the hub holds an AI object at all.
  const bool ai_configured = state.ai.set_by_user.load(std::memory_order_acquire);
  const bool sorting_rules = *hub_ai_read(state) != nullptr;
  const bool search_configured = *hub_search_read(state) != nullptr;

  Json answer = Json::object();
  answer["workspace_id"] = state.workspace_id;
  answer["device_id"] = state.device_id;
  answer["role"] = std::string(json_enum(state.device_profile).name(state.device_profile));
  answer["priority"] = hub::device_profile_priority(state.device_profile);
  answer["is_leader"] = is_leader;
  answer["leader_device_id"] = std::move(leader);
  answer["channels"] = std::move(channels);
  answer["ai_configured"] = ai_configured;
  answer["sorting_rules"] = sorting_rules;
  answer["search_configured"] = search_configured;
  answer["crypto_suite"] = 1;
  answer["broadcast_queue"] = broadcast;
  answer["single_node"] = true;
  const std::optional<core::AppError> start_error = hub::hub_start_error(state);
  // Only the code goes out, or null; the notice below carries its message too.
  answer["startup_error"] = start_error ? Json(start_error->code) : Json(nullptr);
  // The hub opened but lost something on the way (a damaged channel list kept aside): only
  // present then, so the person hears of it.
  if (state.start_notice) {
    answer["startup_notice"] = Json{{"code", state.start_notice->code}, {"message", state.start_notice->message}};
  }
  answer["now_ms"] = now;
  return answer;
}

core::Task<Json> hub_status(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  co_return hub_status_answer(*state, call.args.json("payload"));
}

// Measures the input first but reports in this order: start error, blank query, excess length, no
// search. A query of 1001 spaces is therefore answered with "query is required", not "too long".
core::Task<Json> vadu_search(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  const std::string query = call.args.text("query").value_or("");
  const std::optional<std::vector<std::string>> accounts = call.args.texts("channelAccountIds");

  bool too_long = core::scalar_count(query) > kQueryMaxScalars;
  if (accounts) {
    // 100 ids pass and 101 do not; a single id of 65 bytes is enough to refuse the request.
    too_long = too_long || accounts->size() > kSearchMaxAccounts ||
               std::any_of(accounts->begin(), accounts->end(),
                           [](const std::string& id) { return id.size() > kAccountIdMaxBytes; });
  }
  Json request = Json{{"query", query}};
  if (accounts) request["channel_account_ids"] = *accounts;

  if (auto start_error = hub::hub_start_error(*state)) co_return failure(*start_error);
  if (core::trim_white_space(query).empty()) co_return failure(hub::app_error_invalid_request("query is required"));
  if (too_long) co_return failure(hub::app_error_invalid_request("query or channel list too long"));
  // The guard is a temporary that ends with the condition, so it is not held while the search
  // runs.
  if (!*hub::hub_search_read(*state)) {
    co_return failure(
        core::app_error_new("search_not_configured", "search is not available in this desktop build"));
  }

  auto run = hub::vadu_search_run(*state, std::move(request));
  auto found = co_await std::move(run);
  if (!found) co_return failure(core::app_error_new("search_failed", found.error()));
  // A reply without an object under "result" counts as a search that found nothing, not as a
  // failure.
  if (auto it = found->find("result"); it != found->end() && it->is_object()) co_return std::move(*it);
  co_return Json{{"clusters", Json::array()}, {"stage2_used", false}};
}

// Looks for the id among the account connectors first and the general connector table second. Only
// the first path records a channel status.
core::Task<Json> vadu_health_check(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  const std::string id = call.args.text("channelAccountId").value_or("");
  if (auto gate = hub::hub_store_handles(*state); !gate) co_return failure(gate.error());

  // Done before the connector is looked up, so the test below uses the connector and configuration
  // found after the refresh. A failed refresh ends the check without a connection test.
  auto refresh = hub::refresh_microsoft_token(state, id, hub::ms_token_refresher_default());
  if (auto live = co_await std::move(refresh); !live) co_return failure(live.error());

  std::shared_ptr<connectors::EmailConnector> local;
  {
    auto table = hub::hub_account_connectors_read(*state);
    // The shared pointer is copied out so that the guard can go before the test suspends, and the
    // connector stays alive even if the table drops it meanwhile.
    if (auto it = table->find(id); it != table->end()) local = it->second;
  }
  if (local) {
    connectors::ConnectorConfig config = local->config();
    // Must come before the next statement, which moves config away.
    std::vector<std::string> secrets = hub::credential_secret_strings(config);
    auto test = hub::connection_test(std::move(config), std::move(secrets));
    auto tested = co_await std::move(test);
    if (!tested) {
      const char* code = tested.error().code;
      // Capturing by reference works because this coroutine stays suspended, with its frame
      // intact, until the job is done.
      co_await state->runtime->run_blocking([&state, &id, code] { hub::channel_status_set_error(*state, id, code); });
      co_return failure(tested.error());
    }
    co_await state->runtime->run_blocking([&state, &id] { hub::channel_state_emit(*state, id, false, 0); });
    co_return checked_answer();
  }

  // A connector this desktop holds for another device: its own check, and no status change.
  hub::ConnectorHandle leased;
  {
    auto table = hub::hub_connectors_read(*state);
    if (auto it = table->find(id); it != table->end()) leased = it->second;
  }
  if (leased) {
    auto check = leased->check();
    auto report = co_await std::move(check);
    // Two different failures: the check could not be carried out, which gives the connector's own
    // code, or it ran and reported a problem, which gives connector_error with the detail.
    if (!report) co_return failure(core::app_error_new(connector_error_code(report.error()), report.error().display()));
    if (!report->ok) co_return failure(core::app_error_new("connector_error", report->detail));
    co_return checked_answer();
  }

  // Reached when neither table holds the id, as with an absent argument read as an empty string.
  co_return failure(hub::channel_missing_error(*state, id));
}

// Reads no argument and fails on every call.
core::Task<Json> vadu_cred_apply(HubCall /*call*/) {
  co_return failure(not_supported_error("credential sync between devices"));
}

core::Task<Json> vadu_sync_now(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  const std::string id = call.args.text("channelAccountId").value_or("");
  if (auto gate = hub::hub_store_handles(*state); !gate) co_return failure(gate.error());
  if (core::trim_white_space(id).empty()) co_return failure(hub::app_error_invalid_request("channelAccountId is required"));
  // Refuses an id without a registered connector before a pass is begun.
  if (!hub::hub_connector_registered(*state, id)) co_return failure(hub::channel_missing_error(*state, id));

  auto pass = hub::sync_channel_now(state, id);
  auto done = co_await std::move(pass);
  if (!done) co_return failure(done.error());
  Json skipped = Json::array();
  for (const auto& item : done->skipped) skipped.push_back(hub::skipped_item_json(item));
  // The views are collected from the store, so this runs as a blocking job; done lives in this
  // frame until the job returns.
  Json messages = co_await state->runtime->run_blocking(
      [&state, &done] { return hub::message_views_collect(*state->store, done->messages); });
  Json answer = Json::object();
  answer["ok"] = true;
  answer["newCount"] = done->new_count;
  answer["hasMore"] = done->has_more;
  answer["skipped"] = std::move(skipped);
  answer["syncedAtMs"] = done->synced_at_ms;
  answer["messages"] = std::move(messages);
  co_return answer;
}

core::Task<Json> vadu_disconnect_channel(HubCall call) {
  hub::HubStateHandle state = hub_state_of(call);
  const std::string id = call.args.text("channelAccountId").value_or("");
  auto task = hub::disconnect_channel(state, id);
  hub::CommandResult done = co_await std::move(task);
  // The object test must come first, since value() throws on any other JSON type. A result whose
  // "ok" is false or absent leaves the channel's proposals in place.
  if (done && done->is_object() && done->value("ok", false)) {
    co_await state->runtime->run_blocking([&state, &id] {
      // Locked inside the job and handed on, so the removal runs under the lock and the lock is
      // not held across a suspension.
      auto held = hub::hub_proposals_lock(*state);
      hub::setup_proposals_remove_for_channel(*state, held, id);
    });
  }
  co_return command_answer(std::move(done));
}

}  // namespace pellacrest::app
