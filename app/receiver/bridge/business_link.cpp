#include "app/receiver/bridge/business_link.hpp"

namespace pellacrest::app::receiver {

// SEAM(business pairing): the pairing task, the revoke builder and the admin address come with
// pairing/business/. Until then pairing cannot start and no revoke is sent.
bool business_pairing_spawn(const ReceiverHandle&, BusinessPairingStart start) {
  start.identity = StoredIdentity{};
  return false;
}

std::optional<core::HttpRequest> business_revoke_request(std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}

std::expected<std::string, std::string> business_admin_page(std::string_view,
                                                            const std::optional<std::string>& claim_code) {
  if (!claim_code || claim_code->empty()) return std::unexpected(std::string("no_code"));
  return std::unexpected(std::string("not_available"));
}

}  // namespace pellacrest::app::receiver
