// An in-memory key store for tests: entries in a map, each operation can be made to answer a
// chosen failure, and every call is counted.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keystore/key_store.hpp"

namespace pellacrest::platform {

class FakeKeyStore final : public KeyStore {
 public:
  std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get(
      std::string_view service, std::string_view account) override;
  std::expected<void, KeyStoreFailure> set(std::string_view service, std::string_view account,
                                           core::ByteView secret) override;
  std::expected<void, KeyStoreFailure> delete_entry(std::string_view service,
                                                    std::string_view account) override;

  // Failures each operation answers from now on (none: behave normally).
  void fail_get(std::optional<KeyStoreFailure> failure);
  void fail_set(std::optional<KeyStoreFailure> failure);
  void fail_delete(std::optional<KeyStoreFailure> failure);
  // When on, set answers success but stores nothing (a store that swallows writes).
  void drop_writes(bool on);

  // Direct access to the entries, bypassing the failure switches.
  void put(std::string_view service, std::string_view account, core::ByteView secret);
  std::optional<core::Bytes> peek(std::string_view service, std::string_view account) const;
  std::size_t size() const;

  struct Calls {
    int get = 0;
    int set = 0;
    int delete_entry = 0;
  };
  Calls calls() const;

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, core::Bytes> entries_;  // guarded by mutex_
  std::optional<KeyStoreFailure> get_failure_, set_failure_, delete_failure_;  // guarded by mutex_
  bool drop_writes_ = false;  // guarded by mutex_
  Calls calls_;               // guarded by mutex_
};

}  // namespace pellacrest::platform
