// What the window's operations take of business pairing: starting the pairing task, the revoke
// request sent at unpair and the organisation's admin page. Business pairing itself lives in
// pairing/business/; until it is merged these refuse, so nothing seems to pair or release.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/receiver/receiver_state.hpp"
#include "core/http_client.hpp"

namespace pellacrest::app::receiver {

struct BusinessPairingStart {
  std::string device_name;
  std::string handle_text;
  StoredIdentity identity;
  std::string api_base;
  std::string env;
  std::shared_ptr<std::atomic<bool>> cancel;
};
// Spawns the pairing task on the receiver's runtime; false when it could not be started.
bool business_pairing_spawn(const ReceiverHandle& rx, BusinessPairingStart start);

// The revoke of a business receiver, or none when no request can be built.
std::optional<core::HttpRequest> business_revoke_request(std::string_view api_base, std::string_view receiver_id,
                                                         std::string_view device_token);

// The admin page for the claim code, or the failure code ("no_code", "not_available").
std::expected<std::string, std::string> business_admin_page(std::string_view api_base,
                                                            const std::optional<std::string>& claim_code);

}  // namespace pellacrest::app::receiver
