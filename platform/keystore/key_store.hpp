// The per-user OS key store: small secrets (keys) kept outside our data folder, keyed by a
// service name and an account name. Every answer is one of three kinds: done (for get: the
// secret or none), unreachable (the store cannot be used now) or failed (the entry is unusable).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/secret.hpp"

namespace pellacrest::platform {

enum class KeyStoreFailureKind {
  unreachable,  // the key store itself cannot be used now (no service, locked, prompt dismissed)
  failed,       // the key store works but this entry cannot be used
};

struct KeyStoreFailure {
  KeyStoreFailureKind kind;
  std::string text;  // e.g. "key store platform failure: ...", "more than one key store entry matches"
};

// The failure texts, so every backend words them the same way.
KeyStoreFailure keystore_platform_failure(std::string_view platform_text);  // unreachable
KeyStoreFailure keystore_not_accessible(std::string_view platform_text);    // unreachable
KeyStoreFailure keystore_no_entry();                                        // failed
KeyStoreFailure keystore_entry_unreadable();                                // failed
KeyStoreFailure keystore_attribute_too_long(std::string_view attribute);    // failed
KeyStoreFailure keystore_attribute_invalid(std::string_view attribute);     // failed
KeyStoreFailure keystore_ambiguous();                                       // failed

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The secret, or none when no entry exists for (service, account).
  virtual std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get(
      std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry.
  virtual std::expected<void, KeyStoreFailure> set(std::string_view service,
                                                   std::string_view account,
                                                   core::ByteView secret) = 0;
  // Removes the entry; succeeds also when there was none.
  virtual std::expected<void, KeyStoreFailure> delete_entry(std::string_view service,
                                                            std::string_view account) = 0;
};

// Which backend holds the keys. The file store is used only when a setting asks for it by name;
// it is never a fallback for an unreachable Secret Service.
enum class KeyStoreChoice { secret_service, file_store };

// "secret-service" or "file"; none for anything else.
std::optional<KeyStoreChoice> keystore_choice_from_setting(std::string_view setting);

// The backend for a choice; file_store_folder is used only by the file store.
std::unique_ptr<KeyStore> keystore_open(KeyStoreChoice choice,
                                        const std::filesystem::path& file_store_folder);

}  // namespace pellacrest::platform
