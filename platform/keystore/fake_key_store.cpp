/*
 * Answers key store calls from a map keyed by the service and account pair, under one mutex. get,
 * set and delete_entry first count the call, then answer a configured failure, and only then touch
 * the map, so a failing call is counted but changes nothing. put, peek and size work on the map
 * directly and are not counted. Names are not validated: an empty service or account is an
 * ordinary key.
 */
#include "platform/keystore/fake_key_store.hpp"

namespace pellacrest::platform {

std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> FakeKeyStore::get(
    std::string_view service, std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.get;
  if (get_failure_) return std::unexpected(*get_failure_);
  const auto it = entries_.find(Key(service, account));
  // A missing entry is a success that holds none, distinct from a failure.
  if (it == entries_.end()) return std::optional<core::SecretBytes>();
  return std::optional<core::SecretBytes>(core::SecretBytes(core::ByteView(it->second)));
}

std::expected<void, KeyStoreFailure> FakeKeyStore::set(std::string_view service,
                                                       std::string_view account,
                                                       core::ByteView secret) {
  std::lock_guard lock(mutex_);
  ++calls_.set;
  // Comes before the drop_writes_ test, so with both switched on the caller sees the failure.
  if (set_failure_) return std::unexpected(*set_failure_);
  if (!drop_writes_) entries_[Key(service, account)] = core::Bytes(secret.begin(), secret.end());
  return {};
}

std::expected<void, KeyStoreFailure> FakeKeyStore::delete_entry(std::string_view service,
                                                                std::string_view account) {
  std::lock_guard lock(mutex_);
  ++calls_.delete_entry;
  if (delete_failure_) return std::unexpected(*delete_failure_);
  // Erasing an absent key does nothing, so deleting twice succeeds.
  entries_.erase(Key(service, account));
  return {};
}

void FakeKeyStore::fail_get(std::optional<KeyStoreFailure> failure) {
  std::lock_guard lock(mutex_);
  get_failure_ = std::move(failure);
}

void FakeKeyStore::fail_set(std::optional<KeyStoreFailure> failure) {
  std::lock_guard lock(mutex_);
  set_failure_ = std::move(failure);
}

void FakeKeyStore::fail_delete(std::optional<KeyStoreFailure> failure) {
  std::lock_guard lock(mutex_);
  delete_failure_ = std::move(failure);
}

// Affects set alone: put still stores, and entries already held stay readable.
void FakeKeyStore::drop_writes(bool on) {
  std::lock_guard lock(mutex_);
  drop_writes_ = on;
}

void FakeKeyStore::put(std::string_view service, std::string_view account, core::ByteView secret) {
  std::lock_guard lock(mutex_);
  entries_[Key(service, account)] = core::Bytes(secret.begin(), secret.end());
}

std::optional<core::Bytes> FakeKeyStore::peek(std::string_view service,
                                              std::string_view account) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(Key(service, account));
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy, so the caller can use it after the mutex is released.
  return it->second;
}

std::size_t FakeKeyStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

FakeKeyStore::Calls FakeKeyStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace pellacrest::platform
