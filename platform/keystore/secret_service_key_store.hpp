// The key store over the freedesktop Secret Service (libsecret on the session D-Bus): one item
// per (service, account) in the default collection, holding the raw secret bytes.
// A locked collection or a dismissed unlock prompt answers unreachable, never "no entry".
// Every call runs on one key-store thread of its own, one after the other (two prompts for one
// new keyring would confuse the person), so no caller's thread ever runs a D-Bus loop.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "platform/keystore/key_store.hpp"

namespace pellacrest::platform {

// Milliseconds the Secret Service may take to answer before a call counts as unreachable
// (30000 when unset); time spent on a prompt the person has not answered yet does not count.
inline constexpr std::string_view kKeyStoreTimeoutVariable = "PELLACREST_KEY_STORE_TIMEOUT_MS";
std::chrono::milliseconds keystore_reply_deadline();

class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(std::chrono::milliseconds reply_deadline = keystore_reply_deadline());

  std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> get(
      std::string_view service, std::string_view account) override;
  std::expected<void, KeyStoreFailure> set(std::string_view service, std::string_view account,
                                           core::ByteView secret) override;
  std::expected<void, KeyStoreFailure> delete_entry(std::string_view service,
                                                    std::string_view account) override;

 private:
  std::chrono::milliseconds reply_deadline_;
};

// While it lives, calls made on this thread wait for their answer until `until` at most and then
// answer unreachable; the call itself goes on, so what it does (a keyring made at a prompt, an
// entry stored) is there for the next call. For a thread that must stay responsive.
class KeyStoreWaitLimit {
 public:
  explicit KeyStoreWaitLimit(std::chrono::steady_clock::time_point until);
  ~KeyStoreWaitLimit();
  KeyStoreWaitLimit(const KeyStoreWaitLimit&) = delete;
  KeyStoreWaitLimit& operator=(const KeyStoreWaitLimit&) = delete;

 private:
  std::chrono::steady_clock::time_point previous_;
};

// The Secret Service for a caller that holds a lock others need while it waits: each call waits
// at most `wait` for its answer (as under a KeyStoreWaitLimit), then answers unreachable.
std::unique_ptr<KeyStore> secret_service_with_wait_bound(std::chrono::milliseconds wait);

// For quit: while it lives the running call is cancelled (its prompt goes away) and waiting
// and new calls answer unreachable at once, so no thread stays blocked on the key store.
class KeyStoreClosed {
 public:
  KeyStoreClosed();
  ~KeyStoreClosed();
  KeyStoreClosed(const KeyStoreClosed&) = delete;
  KeyStoreClosed& operator=(const KeyStoreClosed&) = delete;
};

// "pellacrest-keys": the thread that makes the Secret Service calls.
inline constexpr const char* kKeyStoreThreadName = "pellacrest-keys";

// Ends the key-store thread for the quit: waiting calls answer unreachable, the running one is
// cancelled, and the thread is joined if it ends within `limit` (false when it did not). A
// later call starts a new thread.
bool key_store_thread_end(std::chrono::milliseconds limit);

}  // namespace pellacrest::platform
