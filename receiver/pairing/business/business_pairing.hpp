// Business pairing with the organisation service: look the organisation up, register, show the
// claim code and poll until an administrator claims it, then hand the device token to the store.
// Also the revoke that releases a business receiver at the service when it is unpaired.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "receiver/pairing/http/service_http.hpp"
#include "receiver/receiver_state.hpp"
#include "receiver/store/secret_text.hpp"
#include "receiver/store/secrets_forms.hpp"
#include "core/runtime.hpp"

namespace pellacrest::receiver {

struct BusinessPairingParams {
  std::string api_base;
  std::string env = "prod";
  std::string handle_text;  // as typed
  std::string device_name;  // the name to register under
  StoredIdentity identity;  // a copy, wiped when the task ends
  std::shared_ptr<std::atomic<bool>> cancel;  // the same flag the receiver state keeps
};

// Runs one pairing to its end on the runtime. Publishes every stage as the receiver's
// PairingState; logs "pairing.claimed" or "pairing.failed" (nothing when cancelled); removes its
// own cancel flag from the state and pushes the state at the end. Never throws but when aborted.
core::Task<void> business_pairing_task(ReceiverHandle rx, BusinessPairingParams params);

// Stores the state (an "error" stage's code turned into the window's text) under the receiver
// lock, skipped when it is poisoned, then pushes the state.
void pairing_state_update(ReceiverState& rx, PairingState state);

// Unpair's server release, given the values unpair read under the lock. None when there is
// nothing to revoke (not "business", or no receiver id or token); false when a stored value could
// not go into a request, on a transport failure and on any other status; true for 200..299, 401
// and 404. Sent with the set's 8000 ms client.
core::Task<std::optional<bool>> business_server_release(std::shared_ptr<const ReceiverHttpClients> clients,
                                                        std::string api_base, std::optional<std::string> mode,
                                                        std::optional<std::string> receiver_id,
                                                        std::optional<SecretText> device_token);

}  // namespace pellacrest::receiver
