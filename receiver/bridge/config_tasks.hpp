// The configuration saves of setAutostart, chooseFolder and setPrint: each changes one member
// of receiver-config.json under the receiver lock and pushes the state. Blocking; run on the
// blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "receiver/print/print_queue.hpp"
#include "receiver/receiver_state.hpp"

namespace pellacrest::receiver {

// "lock poisoned" or the writer's code; the state is pushed either way.
std::expected<void, std::string> autostart_config_task(ReceiverState& rx, bool enabled);

// "lock poisoned" or the writer's code. Only a written folder is granted to the shell, so the
// windows never get access to a folder the configuration does not name. Pushes the state.
std::expected<void, std::string> save_folder_config_task(ReceiverState& rx, const std::string& folder,
                                                         const std::filesystem::path& folder_path);

struct ConfigTaskFailure {
  std::string code;  // "internal", the merge's code, or "failed"
  std::string text;
};
// ("internal", "lock poisoned") without a push; (merge code, merge code) or ("failed", the
// writer's code) with one.
std::expected<void, ConfigTaskFailure> print_config_task(ReceiverState& rx, const PrintSettingsChange& change);

}  // namespace pellacrest::receiver
