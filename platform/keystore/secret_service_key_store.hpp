// The key store over the freedesktop Secret Service (libsecret on the session D-Bus): one item
// per (service, account) in the default collection, holding the raw secret bytes.
// A locked collection or a dismissed unlock prompt answers unreachable, never "no entry".
#pragma once

#include <chrono>

#include "platform/keystore/key_store.hpp"

namespace pellacrest::platform {

class SecretServiceKeyStore final : public KeyStore {
 public:
  // Each call gives up (unreachable) after this long, e.g. when an unlock prompt is never answered.
  explicit SecretServiceKeyStore(std::chrono::milliseconds timeout = std::chrono::seconds(120));

  std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get(
      std::string_view service, std::string_view account) override;
  std::expected<void, KeyStoreFailure> set(std::string_view service, std::string_view account,
                                           core::ByteView secret) override;
  std::expected<void, KeyStoreFailure> delete_entry(std::string_view service,
                                                    std::string_view account) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace pellacrest::platform
