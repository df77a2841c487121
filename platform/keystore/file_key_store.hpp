// A key store in a private folder, for machines without a Secret Service, used only when a
// setting chooses it. Folder 0700, one 0600 file per entry replaced atomically; the file name is
// the hex of service and account, so no id can name another path.
#pragma once

#include <filesystem>

#include "platform/keystore/key_store.hpp"

namespace pellacrest::platform {

class FileKeyStore final : public KeyStore {
 public:
  explicit FileKeyStore(std::filesystem::path folder);

  std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get(
      std::string_view service, std::string_view account) override;
  std::expected<void, KeyStoreFailure> set(std::string_view service, std::string_view account,
                                           core::ByteView secret) override;
  std::expected<void, KeyStoreFailure> delete_entry(std::string_view service,
                                                    std::string_view account) override;

  // The entry's file name ("<hex service>.<hex account>.key"), or a failure when it would be
  // too long for the file system.
  static std::expected<std::string, KeyStoreFailure> entry_name(std::string_view service,
                                                                std::string_view account);

 private:
  // Creates the folder (0700) or checks that an existing one is a private folder of ours.
  std::expected<void, KeyStoreFailure> ready_folder(bool create);

  const std::filesystem::path folder_;
};

}  // namespace pellacrest::platform
