/*
 * Swaps the error code of a pairing state in stage "error" for text in the current language and
 * hands other states back unchanged.
 */
#include "receiver/bridge/error_text.hpp"

#include "receiver/pairing/business/business_calls.hpp"
#include "receiver/shell/i18n/i18n.hpp"

namespace pellacrest::receiver {

PairingState receiver_error_text(PairingState pairing) {
  if (pairing.stage == "error" && pairing.error) {
    const std::string_view key = pairing_error_key(*pairing.error).value_or("error.generic");
    pairing.error = i18n_format(i18n_current_locale(), key, {});
  }
  return pairing;
}

}  // namespace pellacrest::receiver
