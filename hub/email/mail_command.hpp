// What the mail and draft command bodies share: their answer type, the argument readers and the
// gated run of a body's store work on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "hub/error_codes.hpp"
#include "hub/runtime/hub_state.hpp"
#include "core/app_error.hpp"
#include "core/runtime.hpp"
#include "hub/error.hpp"

namespace pellacrest::hub {

using CommandResult = std::expected<nlohmann::ordered_json, core::AppError>;

// A text argument trimmed of white space; none when absent, not a text, or blank.
std::optional<std::string> arg_text(const nlohmann::ordered_json& args, std::string_view name);

// A store failure as a command failure ("storage_error" unless the error has its own code).
core::AppError store_failure(const hub::HubError& error);

// The store gate, then `work` (a blocking function answering a CommandResult) on the blocking pool.
template <class Work>
core::Task<CommandResult> run_gated(HubStateHandle state, Work work) {
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  co_return co_await state->runtime->run_blocking(std::move(work));
}

}  // namespace pellacrest::hub
