/*
 * Turns receiver error codes into interface text by way of a small table of message keys.
 */
#include "app/receiver/bridge/error_text.hpp"

#include <array>
#include <string>
#include <utility>

#include "app/receiver/shell/i18n/i18n.hpp"

namespace pellacrest::app::receiver {

namespace {

// The three update codes share one message.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kErrorKeys = {{
    {"handle", "pairing.errorHandle"},
    {"lookup", "pairing.errorLookup"},
    {"bad_link", "pairing.errorInvalidLink"},
    {"business_paired", "error.businessPaired"},
    {"already_paired", "error.alreadyPaired"},
    {"update_network", "update.error"},
    {"update_bad_response", "update.error"},
    {"update_failed", "update.error"},
}};

}  // namespace

std::optional<std::string_view> receiver_error_key(std::string_view code) {
  for (const auto& [c, key] : kErrorKeys)
    if (c == code) return key;
  return std::nullopt;
}

// Works on its own copy, so an lvalue passed in keeps its code. Apply it once: a second pass would
// take the text for a code and normally end at "error.generic".
PairingState receiver_error_text(PairingState pairing) {
  if (pairing.stage == "error" && pairing.error) {
    const std::string_view key = receiver_error_key(*pairing.error).value_or("error.generic");
    pairing.error = i18n_format(i18n_current_locale(), key, {});
  }
  return pairing;
}

}  // namespace pellacrest::app::receiver
