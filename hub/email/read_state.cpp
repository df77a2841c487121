#include "hub/email/read_state.hpp"

#include <algorithm>
#include <cmath>

#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/message_view.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(core::now_unix_ms()); }

std::expected<std::string, core::AppError> channel_arg(HubState& state, const Json& args) {
  auto id = arg_text(args, "channelAccountId");
  if (!id) return std::unexpected(app_error_invalid_request("channelAccountId is required"));
  if (!channel_known(state, *id))
    return std::unexpected(core::app_error_new("unknown_channel", "no channel " + *id + " on this desktop hub"));
  return std::move(*id);
}

std::expected<std::optional<std::uint64_t>, core::AppError> up_to_arg(const Json& args) {
  auto it = args.find("upToMs");
  if (it == args.end() || it->is_null()) return std::optional<std::uint64_t>{};
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
  const std::optional<double> whole = core::json_opt_whole_number(&*it);
  if (!whole || *whole < 0 || *whole >= 18446744073709551616.0)
    return std::unexpected(app_error_invalid_request("upToMs must be a whole number of milliseconds"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*whole));
}

// The counts as they stand now, emitted; then the answer, or the failure that stopped the marks.
CommandResult finish_marks(HubState& state, const std::string& account, const std::string& thread_id,
                           std::uint64_t changed, std::optional<core::AppError> failure) {
  if (failure) {
    // Badges must not go stale: marks made before the failure stay made.
    if (changed > 0) read_state_emit(state, account, thread_id);
    return std::unexpected(std::move(*failure));
  }
  Json answer = read_state_json(state, account, thread_id);
  hub_emit(state, kReadStateEvent, answer);
  answer["ok"] = true;
  answer["changed"] = changed;
  return answer;
}

CommandResult mark_thread_read_now(HubState& state, const Json& args) {
  auto account = channel_arg(state, args);
  if (!account) return std::unexpected(std::move(account.error()));
  auto key = arg_text(args, "threadKey");
  if (!key) return std::unexpected(app_error_invalid_request("threadKey is required"));
  auto split = thread_key_split(*key);
  if (!split || split->first != *account)
    return std::unexpected(app_error_invalid_request("threadKey is not a thread of this channel"));
  auto up_to = up_to_arg(args);
  if (!up_to) return std::unexpected(std::move(up_to.error()));

  hub::SqliteHubStore& store = *state.store;
  const std::string& thread_id = split->second;
  auto one = hub::store_thread_messages(store, *account, thread_id, std::nullopt, 1);
  if (!one) return std::unexpected(store_failure(one.error()));
  if (one->empty()) return std::unexpected(core::app_error_new("unknown_thread", "no such thread in the store"));
  auto ids = hub::store_thread_unread_ids(store, *account, thread_id, *up_to);
  if (!ids) return std::unexpected(store_failure(ids.error()));
  std::uint64_t changed = 0;
  for (const auto& id : *ids) {
    auto marked = hub::store_message_set_unread(store, id, *account, false, now_ms());
    if (!marked) return finish_marks(state, *account, thread_id, changed, store_failure(marked.error()));
    changed += *marked ? 1 : 0;
  }
  return finish_marks(state, *account, thread_id, changed, std::nullopt);
}

CommandResult mark_message_unread_now(HubState& state, const Json& args) {
  auto account = channel_arg(state, args);
  if (!account) return std::unexpected(std::move(account.error()));
  auto message_id = arg_text(args, "messageId");
  if (!message_id) return std::unexpected(app_error_invalid_request("messageId is required"));

  hub::SqliteHubStore& store = *state.store;
  auto chosen = hub::store_message_get(store, *message_id);
  if (!chosen) return std::unexpected(store_failure(chosen.error()));
  if (!*chosen || (*chosen)->channel_account_id != *account)
    return std::unexpected(core::app_error_new("unknown_message", "no such message in this channel"));
  const hub::CanonicalMessage& m = **chosen;
  auto thread = hub::store_thread_messages(store, *account, m.thread_id, std::nullopt, 10000);
  if (!thread) return std::unexpected(store_failure(thread.error()));
  std::uint64_t changed = 0;
  for (const auto& later : *thread) {
    const bool at_or_after = later.received_at_ms > m.received_at_ms ||
                             (later.received_at_ms == m.received_at_ms && later.id >= m.id);
    if (!at_or_after || !message_unread_eligible(store, later)) continue;
    auto marked = hub::store_message_set_unread(store, later.id, *account, true, now_ms());
    if (!marked) return finish_marks(state, *account, m.thread_id, changed, store_failure(marked.error()));
    changed += *marked ? 1 : 0;
  }
  return finish_marks(state, *account, m.thread_id, changed, std::nullopt);
}

Json object_args(const Json& args) { return args.is_object() ? args : Json::object(); }

}  // namespace

bool message_unread_eligible_with(const hub::CanonicalMessage& message, bool in_sent_place,
                                  const std::optional<hub::MessageMeta>& meta) {
  if (message_is_outgoing(message, in_sent_place, meta)) return false;
  if (message.route && message.route->destination == ai::RouteDestination::quarantine_spam) return false;
  if (message.triage) {
    const auto& codes = message.triage->reasonCodes;
    if (std::find(codes.begin(), codes.end(), "delivery_status_notification") != codes.end()) return false;
  }
  return !(meta && meta->bounce_of);
}

bool message_unread_eligible(hub::SqliteHubStore& store, const hub::CanonicalMessage& message) {
  if (vadu_message_filtered_out(store, message)) return false;
  auto meta = hub::store_message_meta_get(store, message.id);
  return message_unread_eligible_with(message, false, meta ? *meta : std::nullopt);
}

Json read_state_json(HubState& state, std::string_view account, std::string_view thread_id) {
  auto thread_count = hub::store_thread_unread_count(*state.store, account, thread_id);
  auto channel_count = hub::store_channel_unread_count(*state.store, account);
  return Json{{"channelAccountId", account},
              {"threadKey", join_with_colon(account, thread_id)},
              {"unreadCount", thread_count.value_or(0)},
              {"channelUnreadCount", channel_count.value_or(0)}};
}

void read_state_emit(HubState& state, std::string_view account, std::string_view thread_id) {
  hub_emit(state, kReadStateEvent, read_state_json(state, account, thread_id));
}

namespace {

// Adds the pair unless it is already there, keeping first-seen order.
void add_thread(std::vector<std::pair<std::string, std::string>>& pairs, const hub::CanonicalMessage& m) {
  std::pair<std::string, std::string> pair{m.channel_account_id, m.thread_id};
  if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> sync_mark_new_unread(HubState& state,
                                                                      const std::vector<hub::CanonicalMessage>& messages) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : messages) {
    if (!message_unread_eligible(*state.store, m)) continue;
    auto marked = hub::store_message_set_unread(*state.store, m.id, m.channel_account_id, true, now_ms());
    if (!marked || !*marked) continue;
    add_thread(pairs, m);
  }
  return pairs;
}

std::vector<std::pair<std::string, std::string>> sync_mark_new_unread_held(
    hub::StoreTxn& txn, const std::vector<hub::CanonicalMessage>& messages) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& m : messages) {
    // A meta that cannot be read does not stop the mark; a failed place read counts as "not sent".
    auto meta = txn.meta_get(m.id);
    const bool sent_place = txn.message_in_sent_place(m.id).value_or(false);
    if (!message_unread_eligible_with(m, sent_place, meta ? *meta : std::nullopt)) continue;
    auto marked = txn.set_unread(m.id, m.channel_account_id, true, now_ms());
    if (!marked || !*marked) continue;
    add_thread(pairs, m);
  }
  return pairs;
}

core::Task<CommandResult> mark_thread_read(HubStateHandle state, Json args) {
  auto work = [state, args = object_args(args)] { return mark_thread_read_now(*state, args); };
  return run_gated(state, std::move(work));
}

core::Task<CommandResult> mark_message_unread(HubStateHandle state, Json args) {
  auto work = [state, args = object_args(args)] { return mark_message_unread_now(*state, args); };
  return run_gated(state, std::move(work));
}

}  // namespace pellacrest::hub
