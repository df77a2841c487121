/*
 * Turns receiver outcomes into the JSON, status keys and URLs that are shown or sent on. Error
 * answers look their code up in one table and translate the text at the moment of the call, so a
 * language change affects the next answer. The on-site link is built from the hash of a decoded
 * key, and falls back to the plain page when there is no usable key.
 */
#include "receiver/answers.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "receiver/shell/i18n/i18n.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace pellacrest::receiver {

namespace {

// Maps an error code to its translation key. Several codes may share a text, but a code should
// appear once, because the lookup runs through the whole table and a later match would overwrite
// an earlier one.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kMessageKeys = {{
    {"business_paired", "error.businessPaired"},
    {"already_paired", "error.alreadyPaired"},
    {"outside_folder", "error.outsideFolder"},
    {"bad_state", "error.generic"},
    {"bad_link", "pairing.errorInvalidLink"},
    {"invalid_link", "pairing.errorInvalidLink"},
    {"mismatch", "secrets.mismatch"},
    {"bad_passphrase", "secrets.wrong"},
    {"unknown_printer", "error.printerUnknown"},
    {"printer_required", "error.printerRequired"},
    {"no_code", "error.noCode"},
    {"not_available", "error.noCode"},
    {"invalid_handle", "pairing.errorHandle"},
    {"lookup_failed", "pairing.errorLookup"},
}};

std::string current_language() {
  std::string lang = i18n_current_locale();
  return lang.empty() ? "en" : lang;
}

}  // namespace

Json receiver_error_answer(std::string_view code) {
  Json error = Json::object();
  error["code"] = code;
  if (code == "locked") {
    error["message"] = "the app waits for the passphrase";
  } else {
    // A code absent from the table leaves the answer without a message, so readers must not rely
    // on that member.
    for (const auto& [c, key] : kMessageKeys)
      if (c == code) error["message"] = i18n_format(current_language(), key, {});
  }
  return Json{{"error", std::move(error)}};
}

Json receiver_ok() { return Json{{"ok", true}}; }

Json receiver_ok_or_failed(const std::expected<void, std::string_view>& outcome) {
  return outcome ? receiver_ok() : receiver_error_answer("failed");
}

// The code stays the same whatever key is passed; only the text tells the cases apart.
Json receiver_secrets_answer(std::string_view message_key) {
  Json error = Json::object();
  error["code"] = "bad_passphrase";
  error["message"] = i18n_format(current_language(), message_key, {});
  return Json{{"error", std::move(error)}};
}

std::string_view onsite_status_key(std::string_view code) {
  if (code == "needs_pairing") return "onsite.needsPairing";
  if (code == "needs_cache") return "onsite.errorNeedsCache";
  if (code == "stale_cache") return "onsite.errorStaleCache";
  if (code == "port_in_use") return "onsite.errorPortInUse";
  if (code == "web_bundle_missing") return "onsite.errorNoWeb";
  if (code == "ca_regenerated_near_expiry" || code == "ca_regenerated_name_constraints") return "onsite.caRenewed";
  return "error.generic";
}

std::string percent_encode(std::string_view text) {
  std::string out;
  // Unsigned bytes keep values from 0x80 up positive, so each gives two hex digits: UTF-8 "é" (C3
  // A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The host and slug go in as given, without percent-encoding, so an IPv6 host must arrive in
// brackets.
OnsiteLinkUrls onsite_entry_link_url(std::string_view host, std::uint16_t port, std::string_view slug,
                                     std::string_view key_b64u) {
  const std::string base = fmt::format("https://{}:{}", host, port);
  OnsiteLinkUrls urls{base + "/app/", std::nullopt};
  auto key = core::base64url_decode_strict(key_b64u);
  // A key that does not decode, or decodes to nothing, leaves entry unset while page still works.
  if (!key || key->empty()) return urls;
  // The hash covers the decoded key bytes, not their base64url text.
  const auto digest = core::sha256(*key);
  const std::string h = percent_encode(core::base64url_encode(digest));
  urls.entry = base + "/app/b/" + std::string(slug) + "#s=1&pkh=" + h;
  return urls;
}

std::optional<std::filesystem::path> onsite_web_folder_pick(std::span<const std::filesystem::path> candidates) {
  for (const auto& folder : candidates) {
    std::error_code ec;
    // With the error_code overload, a folder that is missing or cannot be read counts as no match
    // instead of throwing, and the search goes on.
    if (std::filesystem::is_regular_file(folder / "index.html", ec)) return folder;
  }
  return std::nullopt;
}

PairingState pairing_state_idle() { return PairingState{}; }

}  // namespace pellacrest::receiver
