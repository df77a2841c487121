/*
 * Builds the JSON view of the connected mail accounts by merging four sources: the registry's
 * records, the running connectors, the last sync status and counts from the store. The list takes
 * the registered ids, builds a view for each, adds stubs for connectors without a record and sorts
 * the whole. Each shared table is read in a block of its own and the needed values are copied out,
 * so that what the read returned is released before the next table or the store is used.
 */
#include "hub/email/channel_accounts.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "hub/runtime/channel_registry.hpp"
#include "connectors/channel_connector.hpp"
#include "core/unicode.hpp"
#include "hub/records/mail_forms.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Gives null for a missing name and for a value that is not an object, so lookups can be chained.
// A member that holds JSON null still gives a pointer. The pointer leads into object and is valid
// only while that lives unchanged.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view name) {
  const Json* v = member(object, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A pass holds the account's sync lock for its whole length; taking it shows none runs.
bool sync_running(HubState& state, std::string_view channel_account_id) {
  // Whatever try_lock returned is dropped at the end of the statement, so the probe does not keep
  // the lock. The answer is a snapshot and may be out of date at once.
  auto lock = hub_channel_sync_lock(state, channel_account_id);
  return !lock->try_lock().has_value();
}

void put_status_times(Json& view, const ChannelSyncStatus& status) {
  if (status.last_sync_at_ms) view["lastSyncAtMs"] = *status.last_sync_at_ms;
  if (status.last_error_code) view["lastErrorCode"] = *status.last_error_code;
}

}  // namespace

// Reading cannot fail on a missing or wrongly typed field: the label falls back to the account id,
// the address to empty text, and kind and sentCopyByProvider keep the record type's defaults.
ChannelAccountRecord channel_account_record_read(std::string_view channel_account_id, const Json& record) {
  ChannelAccountRecord r;
  r.channel_account_id = std::string(channel_account_id);
  if (auto kind = text_member(record, "kind")) r.kind = std::move(*kind);
  r.label = text_member(record, "label").value_or(r.channel_account_id);
  r.sender_address = text_member(record, "senderAddress").value_or("");
  if (const Json* sent = member(record, "sentCopyByProvider"); sent != nullptr && sent->is_boolean()) {
    r.sent_copy_by_provider = sent->get<bool>();
  }
  r.microsoft_sign_in = text_member(record, "signIn") == "microsoft";
  if (const Json* settings = member(record, "settings")) {
    if (const Json* imap = member(*settings, "imap")) {
      r.imap_host = text_member(*imap, "host").value_or("");
      // Left unset when absent, unlike the host, so an unknown user name differs from an empty
      // one.
      r.imap_username = text_member(*imap, "username");
    }
  }
  return r;
}

// The number is an index into the enum's names, and one past the end gets the first name: with
// three names, 2 gives the third and 7 the first.
std::string channel_kind_text(std::uint32_t kind) {
  const auto& names = hub::json_enum(hub::ChannelKind{}).names();
  return std::string(kind < names.size() ? names[kind] : names.front());
}

std::optional<Json> channel_account_view(HubState& state, std::string_view channel_account_id) {
  ChannelAccountRecord record;
  {
    auto registry = hub_channels_read(state);
    auto it = registry->find(channel_account_id);
    if (it == registry->end()) return std::nullopt;
    record = channel_account_record_read(channel_account_id, *it);
  }
  std::uint64_t unread = 0;
  std::uint64_t skipped = 0;
  // Without a store, or when a count cannot be read, the number stays 0 and the view is still
  // built.
  if (state.store) {
    if (auto n = hub::store_channel_unread_count(*state.store, channel_account_id)) unread = *n;
    if (auto rows = hub::store_skipped_list(*state.store, channel_account_id)) skipped = rows->size();
  }
  Json view = Json::object();
  view["channelAccountId"] = record.channel_account_id;
  view["kind"] = record.kind;
  view["label"] = record.label;
  view["senderAddress"] = record.sender_address;
  view["accessMode"] = kAccessModeDirectKeySync;
  view["readOnly"] = false;
  view["unreadCount"] = unread;
  view["skippedCount"] = skipped;
  view["syncing"] = sync_running(state, channel_account_id);
  view["sentCopyByProvider"] = record.sent_copy_by_provider;
  if (record.microsoft_sign_in) view["signIn"] = "microsoft";

  std::optional<ChannelSyncStatus> status;
  {
    auto table = hub_channel_status_read(state);
    if (auto it = table->find(channel_account_id); it != table->end()) status = it->second;
  }
  // A registered connector shows its last status, or "ok" before it has one. Without a connector,
  // only a last status of "error" is still shown, with its times; any other gives "not_connected".
  const bool served = hub_connector_registered(state, channel_account_id);
  if (served && !status) {
    view["health"] = "ok";
  } else if (served) {
    view["health"] = status->health;
    put_status_times(view, *status);
  } else if (status && status->health == "error") {
    view["health"] = "error";
    put_status_times(view, *status);
  } else {
    view["health"] = "not_connected";
  }
  return view;
}

CommandResult channel_list_view(HubState& state) {
  // The single view copes without a store, but the list as a whole fails with the gate's error.
  if (auto gate = hub_store_handles(state); !gate) return std::unexpected(std::move(gate.error()));
  std::vector<std::string> ids;
  {
    // The ids are copied first because channel_account_view reads the registry itself, and this
    // read must be over by then.
    auto registry = hub_channels_read(state);
    for (const auto& [id, record] : registry->items()) ids.push_back(id);
  }
  std::vector<Json> entries;
  for (const auto& id : ids) {
    // An account disconnected since the ids were taken is left out.
    if (auto view = channel_account_view(state, id)) entries.push_back(std::move(*view));
  }
  std::vector<std::pair<std::string, std::uint32_t>> leased;
  {
    auto table = hub_connectors_read(state);
    for (const auto& [id, connector] : *table) leased.emplace_back(id, connector->channel_kind());
  }
  // A connector whose id is in the registry adds nothing here. The others have no record to read,
  // so their stub uses the id as label and carries no counts.
  for (const auto& [id, kind] : leased) {
    {
      auto registry = hub_channels_read(state);
      if (registry->contains(id)) continue;
    }
    Json stub = Json::object();
    stub["channelAccountId"] = id;
    stub["kind"] = channel_kind_text(kind);
    stub["label"] = id;
    stub["senderAddress"] = "";
    stub["accessMode"] = kAccessModeDirectKeySync;
    stub["readOnly"] = false;
    stub["health"] = "ok";
    entries.push_back(std::move(stub));
  }
  // Sorting goes by lower-cased label, then by id: "Alpha" comes before "beta", and two accounts
  // labelled "Work" are ordered by their ids. The keys are made once, before the sort.
  std::vector<std::pair<std::pair<std::string, std::string>, Json>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    const auto label = e["label"].is_string() ? e["label"].get<std::string>() : std::string();
    keyed.push_back({{core::to_lower_full(label), e["channelAccountId"].get<std::string>()}, std::move(e)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json channels = Json::array();
  for (auto& [key, e] : keyed) channels.push_back(std::move(e));
  Json answer = Json::object();
  answer["channels"] = std::move(channels);
  return answer;
}

}  // namespace pellacrest::hub
