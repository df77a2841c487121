/*
 * Keeps the running hub's account tables, its channel list file and the pipeline built from them
 * in step. Installing or removing a connector changes the two tables one after the other and then
 * builds a new pipeline from the connector table and the AI and search slots, so the rebuild has
 * to come last. Values are copied or swapped out under a short lock; sending events, writing the
 * file and building the pipeline happen after that lock is released. A save takes the save lock
 * first and the registry's read lock second.
 */
#include "hub/runtime/channel_registry.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include "ai/provider/translators.hpp"
#include "connectors/channel_connector.hpp"
#include "core/bytes.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/hub_config.hpp"
#include "core/json_write.hpp"
#include "core/random.hpp"

namespace pellacrest::hub {

namespace {

// The HKDF info label: it ties the derived bytes to this use, so the same input under another
// label would give unrelated bytes.
constexpr std::string_view kSeedLabel = "pellacrest-desktop/channel-id";
static_assert(kSeedLabel.size() == 29);
// The digits and letters without I, L, O and U, in ascending ASCII order, so ids compare as text
// in the order of their time part.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// The first byte is the lowest: 01 02 followed by six zeros gives 0x0201. The span must hold at
// least 8 bytes, as the index is not checked.
std::uint64_t read_le64(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | bytes[static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

// A guard kept in a variable holds its lock to the end of the scope; one used as a temporary, as
// in *hub_ai_read(state), lets go at the end of the statement.
core::RwLock<nlohmann::ordered_json>::ReadGuard hub_channels_read(HubState& state) {
  return state.channels.read_ignoring_poison();
}
core::RwLock<nlohmann::ordered_json>::WriteGuard hub_channels_write(HubState& state) {
  return state.channels.write_ignoring_poison();
}
core::RwLock<ChannelStatusMap>::ReadGuard hub_channel_status_read(HubState& state) {
  return state.channel_status.read_ignoring_poison();
}
core::RwLock<ChannelStatusMap>::WriteGuard hub_channel_status_write(HubState& state) {
  return state.channel_status.write_ignoring_poison();
}
core::RwLock<hub::ConnectorMap>::ReadGuard hub_connectors_read(HubState& state) {
  return state.connectors.read_ignoring_poison();
}
core::RwLock<hub::ConnectorMap>::WriteGuard hub_connectors_write(HubState& state) {
  return state.connectors.write_ignoring_poison();
}
core::RwLock<AccountConnectorMap>::ReadGuard hub_account_connectors_read(HubState& state) {
  return state.account_connectors.read_ignoring_poison();
}
core::RwLock<AccountConnectorMap>::WriteGuard hub_account_connectors_write(HubState& state) {
  return state.account_connectors.write_ignoring_poison();
}
core::RwLock<std::shared_ptr<search::SearchEngine>>::ReadGuard hub_search_read(HubState& state) {
  return state.search_engine.read_ignoring_poison();
}
core::RwLock<std::shared_ptr<const ai::AiEngines>>::ReadGuard hub_ai_read(HubState& state) {
  return state.ai_engine.read_ignoring_poison();
}
core::RwLock<std::shared_ptr<const ai::AiEngines>>::WriteGuard hub_ai_write(HubState& state) {
  return state.ai_engine.write_ignoring_poison();
}

bool hub_connector_registered(HubState& state, std::string_view channel_account_id) {
  auto table = hub_connectors_read(state);
  return table->contains(channel_account_id);
}

// The registry's guard ends before the connector table is locked, so the two looks are not one
// snapshot.
bool channel_known(HubState& state, std::string_view channel_account_id) {
  {
    auto registry = hub_channels_read(state);
    if (registry->contains(channel_account_id)) return true;
  }
  return hub_connector_registered(state, channel_account_id);
}

void hub_set_notifier(HubState& state, std::shared_ptr<HubNotifier> notifier) {
  std::shared_ptr<HubNotifier> previous;
  {
    auto slot = state.notifier.write_ignoring_poison();
    previous = std::exchange(*slot, std::move(notifier));
  }
  // The old notifier is released outside the lock: its destructor may do anything.
}

void hub_emit(HubState& state, std::string_view event, nlohmann::ordered_json payload) {
  // The guard lasts only for this statement, so send runs without the lock and may itself lead to
  // hub_set_notifier; the copied pointer keeps the notifier alive if it is replaced meanwhile.
  std::shared_ptr<HubNotifier> notifier = *state.notifier.read_ignoring_poison();
  if (notifier) notifier->send(event, std::move(payload));
}

std::shared_ptr<hub::Hub> hub_pipeline(HubState& state) { return *state.orchestrator.read_ignoring_poison(); }

// Lookup and insertion happen under one lock, so two first requests for the same account get the
// same mutex. Only the map is locked here; the caller still has to take the returned mutex.
std::shared_ptr<core::AsyncMutex> hub_channel_sync_lock(HubState& state, std::string_view channel_account_id) {
  auto locks = state.sync_locks.lock_ignoring_poison();
  auto it = locks->find(channel_account_id);
  if (it == locks->end()) {
    it = locks->emplace(std::string(channel_account_id), std::make_shared<core::AsyncMutex>()).first;
  }
  return it->second;
}

std::array<std::uint8_t, 16> channel_id_seed() {
  core::SecretBytes ikm(32);
  core::random_fill(ikm.span());
  // A 32-byte HKDF output cannot fail; value() only turns an impossible failure into a throw.
  core::SecretBytes okm = core::hkdf_sha256(ikm.view(), {}, core::as_bytes(kSeedLabel), 32).value();
  // Only the first 16 of the 32 derived bytes are used.
  std::array<std::uint8_t, 16> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = okm.data()[i];
  return seed;
}

// The 128 bits are read from the top in 26 groups of 5, which is 130 bits, so the first group has
// only 3 real bits and its character is 0 to 7. The first ten characters carry the time: time_ms 1
// gives "0000000001" and 32 gives "0000000010". Bytes 10 to 15 of the seed do not reach the id.
std::string channel_id_from(std::int64_t time_ms, std::span<const std::uint8_t, 16> seed) {
  const std::uint64_t low = read_le64(seed.first<8>());
  const std::uint64_t high_seed = read_le64(seed.last<8>());
  const unsigned __int128 value =
      (static_cast<unsigned __int128>((static_cast<std::uint64_t>(time_ms) << 16) | (high_seed & 0xFFFF)) << 64) | low;
  std::string id = "ch_";
  for (int i = 0; i < 26; ++i) id.push_back(kCrockford[static_cast<std::size_t>((value >> (125 - 5 * i)) & 31)]);
  return id;
}

std::string new_channel_id() {
  const std::int64_t now = core::now_unix_ms();
  return channel_id_from(now, channel_id_seed());
}

std::string channels_file_text(const nlohmann::ordered_json& registry) { return core::json_write_indented(registry); }

std::expected<void, core::AtomicWriteError> channels_file_save(HubState& state) {
  // Checked before locking, so a hub without a path never waits for another save.
  if (!state.channels_path) return {};
  auto saving = channels_file_save_lock(state);
  return channels_file_save_held(state, saving);
}

ChannelsSaveGuard channels_file_save_lock(HubState& state) { return state.channels_file_saves.lock_ignoring_poison(); }

// The guard parameter is not read; it makes the caller show that the lock is held. The caller must
// have released any write guard on the registry, because the registry is read-locked here.
std::expected<void, core::AtomicWriteError> channels_file_save_held(HubState& state, const ChannelsSaveGuard&) {
  if (!state.channels_path) return {};
  // The read lock ends with this statement, so formatting and disk writing do not hold up users of
  // the registry.
  nlohmann::ordered_json copy = *hub_channels_read(state);
  const std::string text = channels_file_text(copy);
  // The record list names mail servers and user names: kept private like the rest of the hub.
  return core::write_file_atomic(*state.channels_path, core::as_bytes(text), core::AtomicWriteOptions{.secret = true});
}

// Asks the registry alone: an id with a connector but no record gets "unknown_channel", although
// channel_known answers true for it.
core::AppError channel_missing_error(HubState& state, std::string_view channel_account_id) {
  bool saved = false;
  {
    auto registry = hub_channels_read(state);
    saved = registry->contains(channel_account_id);
  }
  const std::string id(channel_account_id);
  if (saved) {
    return core::app_error_new("not_connected",
                               "channel " + id + " is saved but not connected (connect the account again)");
  }
  return core::app_error_new("unknown_channel", "no channel " + id + " on this desktop hub");
}

// The connector must not be null. Replaced connectors are held in locals outside the blocks, so
// these references are dropped after both table locks are released.
void channel_connector_install(HubState& state, std::shared_ptr<connectors::EmailConnector> connector) {
  const std::string id = connector->channel_account_id();
  std::shared_ptr<connectors::EmailConnector> replaced;
  {
    auto table = hub_account_connectors_write(state);
    auto& slot = (*table)[id];
    // Copied here because the second table still needs the pointer, which is moved there.
    replaced = std::exchange(slot, connector);
  }
  hub::ConnectorHandle replaced_generic;
  {
    auto table = hub_connectors_write(state);
    auto& slot = (*table)[id];
    replaced_generic = std::exchange(slot, std::move(connector));
  }
  hub_rebuild_pipeline(state);
}

// An id found in just one table still counts as held and causes a rebuild; an id in neither leaves
// the pipeline alone and answers false. The registry record stays, so a saved account is still
// known afterwards.
bool hub_unregister_channel(HubState& state, std::string_view channel_account_id) {
  bool held = false;
  std::shared_ptr<connectors::EmailConnector> removed;
  {
    auto table = hub_account_connectors_write(state);
    if (auto it = table->find(channel_account_id); it != table->end()) {
      removed = std::move(it->second);
      table->erase(it);
      held = true;
    }
  }
  hub::ConnectorHandle removed_generic;
  {
    auto table = hub_connectors_write(state);
    if (auto it = table->find(channel_account_id); it != table->end()) {
      removed_generic = std::move(it->second);
      table->erase(it);
      held = true;
    }
  }
  if (held) hub_rebuild_pipeline(state);
  return held;
}

// Callers must hold no write guard on the connector table, the AI slot or the search slot, since
// each is read-locked here in turn.
void hub_rebuild_pipeline(HubState& state) {
  core::HubConfig config =
      core::HubConfig::create(state.workspace_id, state.device_id, static_cast<std::uint8_t>(state.device_profile));
  // The same subject table: a fresh one would forget what ingest has counted so far.
  // Builder steps answer a new builder by value; optional lets the chain grow in a loop.
  std::optional<hub::HubBuilder> builder;
  builder.emplace(
      hub::hub_builder_with_subject_table(hub::hub_builder_new(std::move(config), state.store_port), state.subject_table));
  {
    auto table = hub_connectors_read(state);
    // The step's result exists before emplace destroys the moved-from builder, so feeding the
    // builder to its own replacement works.
    for (const auto& [id, connector] : *table) builder.emplace(hub::hub_builder_add_connector(std::move(*builder), connector));
  }
  std::shared_ptr<const ai::AiEngines> engine = *hub_ai_read(state);
  // An empty slot still gives a pipeline with engines.
  if (!engine && state.runtime != nullptr) engine = hub_default_ai_engines(*state.runtime);
  // Still null only when the slot is empty and the state has no runtime; the pipeline is then
  // built without engines.
  if (engine) builder.emplace(hub::hub_builder_with_ai(std::move(*builder), std::move(engine)));
  std::shared_ptr<search::SearchEngine> search = *hub_search_read(state);
  if (search) builder.emplace(hub::hub_builder_with_search(std::move(*builder), std::move(search)));
  std::shared_ptr<hub::Hub> built = hub::hub_builder_build(std::move(*builder));
  // Declared outside the block so that, if this is the last reference, the old pipeline is
  // destroyed after the slot is unlocked.
  std::shared_ptr<hub::Hub> previous;
  {
    auto slot = state.orchestrator.write_ignoring_poison();
    previous = std::exchange(*slot, std::move(built));
  }
}

std::shared_ptr<const ai::AiEngines> hub_default_ai_engines(core::Runtime& runtime) {
  // Both slots are off by default, so these engines triage by the rules alone and never call out.
  auto engines = ai::build_ai_engines(ai::ai_runtime_default(), runtime, ai::ai_endpoints_published());
  // A failed build ends the process, so hub_rebuild_pipeline has no error to handle.
  if (!engines) {
    std::fputs("pellacrest: the engines of the default AI settings can always be built\n", stderr);
    std::abort();
  }
  return std::move(*engines);
}

}  // namespace pellacrest::hub
