// Hub open: turns the hub's data folder into the HubState of this run, once per program start.
// It never fails: when the data cannot be opened the hub runs on an in-memory store with the
// start failure recorded, so every gated command answers it and a reset can still be asked for.
#pragma once

#include <filesystem>

#include "hub/runtime/hub_state.hpp"
#include "core/runtime.hpp"
#include "platform/keystore/master_key.hpp"

namespace pellacrest::hub {

// Blocking; runs before any command. In order: the data folder (0700), its lock
// ("hub_in_use"), a pending erase, the master key, "channels.json", the vault and the store;
// then the runtime, the accounts' connectors and statuses, the repairs of an interrupted run,
// the AI settings and engines. Starts no background task. The working hub holds the data lock
// for its whole life, the in-memory one too once it was taken. A damaged "channels.json" is kept
// aside and the hub opens without its accounts (HubState::start_notice); a store that is gone
// while the vault or the saved accounts remain is a start error, never a new empty store.
HubStateHandle hub_open(core::Runtime& runtime, const std::filesystem::path& data_dir,
                        platform::MasterKeyLoader& keys, const HubStartParams& options);

}  // namespace pellacrest::hub
