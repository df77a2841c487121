// The reply text of a draft: its parts composed into one plain text, the signature line's text
// and where it goes (above a trailing quote, once), and the person's stored choice of the line
// in the "signature_policy" setting (off unless it is true).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "hub/email/mail_command.hpp"
#include "hub/runtime/hub_state.hpp"
#include "hub/records/stored_records.hpp"

namespace pellacrest::hub {

// The host name a custom line must name; set by the build.
std::string_view product_address();
// "Sent with Pellacrest · " and the product address.
std::string default_signature_line();

std::string draft_compose_text(const std::vector<hub::DraftPart>& parts, const std::optional<std::string>& line);
std::string append_signature_line(std::string_view text, std::string_view line);
// The trimmed candidate when it is at most 200 characters, has no control character and names
// the product address (in any case); else the default line.
std::string signature_line_text(const std::optional<std::string>& candidate);
// None unless the person's choice is true; else signature_line_text of the candidate.
std::optional<std::string> signature_line_effective(std::optional<bool> line_enabled,
                                                    const std::optional<std::string>& candidate);

// The stored choice (none when never set). A row that cannot be read counts as never set and
// logs one warning naming the setting and the error code. Blocking.
std::optional<bool> signature_policy_load(hub::SqliteHubStore& store);
// {"lineEnabled": true, false or null, "lineOn": boolean}.
nlohmann::ordered_json signature_policy_json(std::optional<bool> line_enabled);

// {"ok": true, "lineEnabled", "lineOn"}.
core::Task<CommandResult> signature_policy_get(HubStateHandle state);
// Argument "lineEnabled": a boolean, or absent/null to keep the stored choice.
core::Task<CommandResult> signature_policy_set(HubStateHandle state, nlohmann::ordered_json args);

}  // namespace pellacrest::hub
