// The person's confirmation of a setup proposal in the hub window: the checks, the "confirmed"
// mark while the change is applied through the forms' own operations, and the recorded outcome
// ("applied", "failed", or "pending" again for a mistake the person can mend).
// Passwords live only in the call and the secret handed to the connection; they are wiped after.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "hub/runtime/hub_state.hpp"

namespace pellacrest::hub {

// vadu_setup_proposal_confirm: {"ok": true, "id", "state": "applied", "result"}, an apply
// failure with "id" and the new "state", or the CommandFailure of a refusal.
core::Task<nlohmann::ordered_json> setup_proposal_confirm(HubStateHandle hub, std::optional<std::string> id,
                                                          std::optional<std::string> password,
                                                          std::optional<std::string> smtp_password);

// A failure the person can mend by confirming again: a refused password, or an AI configuration
// that misses only keys.
bool setup_apply_error_retryable(const nlohmann::ordered_json& failure);

// While alive, the id is in the hub's applying set, so housekeeping does not take the
// proposal's "confirmed" for an interrupted apply.
class SetupApplyGuard {
 public:
  explicit SetupApplyGuard(HubState& hub) : hub_(&hub) {}
  ~SetupApplyGuard() { release(); }
  SetupApplyGuard(const SetupApplyGuard&) = delete;
  SetupApplyGuard& operator=(const SetupApplyGuard&) = delete;

  void hold(std::string id);
  void release() noexcept;
  bool held() const { return id_.has_value(); }

 private:
  HubState* hub_;
  std::optional<std::string> id_;
};

}  // namespace pellacrest::hub
