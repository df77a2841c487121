/*
 * Builds the failures that key store backends report, which fixes their wording and kind in one
 * place, and turns a setting into a backend. The setting's text goes through
 * keystore_choice_from_setting, and the choice it yields goes to keystore_open, which makes the
 * store. The kind matters more than the text: unreachable says nothing about the entry, while
 * failed concerns this entry or its ids.
 */
#include "platform/keystore/key_store.hpp"

#include <fmt/format.h>

#include "platform/keystore/file_key_store.hpp"
#include "platform/keystore/secret_service_key_store.hpp"

namespace pellacrest::platform {

KeyStoreFailure keystore_platform_failure(std::string_view platform_text) {
  return {KeyStoreFailureKind::unreachable,
          fmt::format("key store platform failure: {}", platform_text)};
}

KeyStoreFailure keystore_not_accessible(std::string_view platform_text) {
  return {KeyStoreFailureKind::unreachable,
          fmt::format("key store not accessible: {}", platform_text)};
}

KeyStoreFailure keystore_no_entry() { return {KeyStoreFailureKind::failed, "no key store entry"}; }

KeyStoreFailure keystore_entry_unreadable() {
  return {KeyStoreFailureKind::failed, "key store entry is not readable"};
}

KeyStoreFailure keystore_attribute_too_long(std::string_view attribute) {
  return {KeyStoreFailureKind::failed, fmt::format("key store attribute too long: {}", attribute)};
}

KeyStoreFailure keystore_attribute_invalid(std::string_view attribute) {
  return {KeyStoreFailureKind::failed, fmt::format("key store attribute invalid: {}", attribute)};
}

KeyStoreFailure keystore_ambiguous() {
  return {KeyStoreFailureKind::failed, "more than one key store entry matches"};
}

// The match is exact: "File" or an empty text gives none, so a misspelt setting cannot pick a
// backend by itself.
std::optional<KeyStoreChoice> keystore_choice_from_setting(std::string_view setting) {
  if (setting == "secret-service") return KeyStoreChoice::secret_service;
  if (setting == "file") return KeyStoreChoice::file_store;
  return std::nullopt;
}

std::unique_ptr<KeyStore> keystore_open(KeyStoreChoice choice,
                                        const std::filesystem::path& file_store_folder) {
  if (choice == KeyStoreChoice::file_store) {
    return std::make_unique<FileKeyStore>(file_store_folder);
  }
  return std::make_unique<SecretServiceKeyStore>();
}

}  // namespace pellacrest::platform
