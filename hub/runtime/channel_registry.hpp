// The hub's channel accounts in HubState: the registry of account records and its file
// "channels.json", the two connector tables, the status table, the AI and search slots, the
// pipeline slot and its rebuild, the event notifier, per-account sync locks and channel ids.
// Every operation takes at most one HubState lock at a time; poisoned locks are used as healthy.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hub/runtime/hub_state.hpp"
#include "core/app_error.hpp"
#include "core/async_mutex.hpp"
#include "core/atomic_file.hpp"
#include "core/poison_mutex.hpp"

namespace pellacrest::hub {

// Lock accessors.
core::RwLock<nlohmann::ordered_json>::ReadGuard hub_channels_read(HubState& state);
core::RwLock<nlohmann::ordered_json>::WriteGuard hub_channels_write(HubState& state);
core::RwLock<ChannelStatusMap>::ReadGuard hub_channel_status_read(HubState& state);
core::RwLock<ChannelStatusMap>::WriteGuard hub_channel_status_write(HubState& state);
core::RwLock<hub::ConnectorMap>::ReadGuard hub_connectors_read(HubState& state);
core::RwLock<hub::ConnectorMap>::WriteGuard hub_connectors_write(HubState& state);
core::RwLock<AccountConnectorMap>::ReadGuard hub_account_connectors_read(HubState& state);
core::RwLock<AccountConnectorMap>::WriteGuard hub_account_connectors_write(HubState& state);
core::RwLock<std::shared_ptr<search::SearchEngine>>::ReadGuard hub_search_read(HubState& state);
core::RwLock<std::shared_ptr<const ai::AiEngines>>::ReadGuard hub_ai_read(HubState& state);
core::RwLock<std::shared_ptr<const ai::AiEngines>>::WriteGuard hub_ai_write(HubState& state);

// The connector table holds a connector for the id.
bool hub_connector_registered(HubState& state, std::string_view channel_account_id);
// The id is in the registry or has a connector in the connector table.
bool channel_known(HubState& state, std::string_view channel_account_id);

// Replaces the notifier; until one is set, hub_emit discards every event.
void hub_set_notifier(HubState& state, std::shared_ptr<HubNotifier> notifier);
void hub_emit(HubState& state, std::string_view event, nlohmann::ordered_json payload);

// The pipeline in use now; work given to it keeps it alive across a rebuild.
std::shared_ptr<hub::Hub> hub_pipeline(HubState& state);

// The account's sync lock, made on first request and kept for the rest of the run.
std::shared_ptr<core::AsyncMutex> hub_channel_sync_lock(HubState& state, std::string_view channel_account_id);

// 16 bytes: 32 bytes of the kernel's randomness through HKDF-SHA256 (no salt, fixed label).
// Also the seed of draft and part ids.
std::array<std::uint8_t, 16> channel_id_seed();
// "ch_" + 26 Crockford base32 characters of a ULID: the low 48 bits of time_ms, then 80 bits
// of the seed (16 bits of its high half, its whole low half).
std::string channel_id_from(std::int64_t time_ms, std::span<const std::uint8_t, 16> seed);
// channel_id_from(now_unix_ms(), channel_id_seed()).
std::string new_channel_id();

// The registry as "channels.json" text: two-space indentation, no final line break, "{}" empty.
std::string channels_file_text(const nlohmann::ordered_json& registry);
// Writes a copy of the registry through the atomic writer (folder 0700, file 0600). Success and
// nothing written without a channel list path. Saves run one at a time, each copying the
// registry when its turn comes, so the file never goes back to an older registry. On failure
// the old file stays whole, no temporary is left and the registry is untouched; error.code is
// the text to show.
std::expected<void, core::AtomicWriteError> channels_file_save(HubState& state);
// The save lock itself, for a change that must reach the file (or be undone) before any other
// save copies the registry: hold it around the change, its save and its undo.
using ChannelsSaveGuard = core::PoisonMutex<std::monostate>::Guard;
ChannelsSaveGuard channels_file_save_lock(HubState& state);
// channels_file_save for the holder of the save lock.
std::expected<void, core::AtomicWriteError> channels_file_save_held(HubState& state, const ChannelsSaveGuard& held);

// "not_connected" for an id of the registry, else "unknown_channel".
core::AppError channel_missing_error(HubState& state, std::string_view channel_account_id);

// Puts the connector in both connector tables under its account id, replacing one there, then
// rebuilds the pipeline.
void channel_connector_install(HubState& state, std::shared_ptr<connectors::EmailConnector> connector);
// Takes the id out of both connector tables; rebuilds only when either held it.
bool hub_unregister_channel(HubState& state, std::string_view channel_account_id);
// A new pipeline from the identity, store, subject table, every connector and the engines of
// the slots, put in the pipeline slot.
void hub_rebuild_pipeline(HubState& state);

// The engines of the default AI settings: rule triage only, no request leaves the machine. A
// hub always holds engines, so a stored copy that missed its triage is looked at again.
std::shared_ptr<const ai::AiEngines> hub_default_ai_engines(core::Runtime& runtime);

}  // namespace pellacrest::hub
