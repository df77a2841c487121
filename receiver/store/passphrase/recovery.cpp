/*
 * Moves the receiver's secrets out of their locked states and changes how they are sealed. Each
 * entry point first checks that the store's lock reason allows it and answers "bad_state"
 * otherwise. Both ways of setting a passphrase end in seal_and_adopt, while retrying and starting
 * over read the secrets file again and judge the outcome by the lock reason left in the store. The
 * store is shared state, so the caller must hold the receiver lock throughout.
 */
#include "receiver/store/passphrase/recovery.hpp"

#include <fmt/format.h>

#include "receiver/store/passphrase/passphrase.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;

namespace {

constexpr RxCode bad_state = "bad_state";

// Seals the secrets under the normalised passphrase, writes them, and only then switches the
// store to passphrase mode with the secrets open.
std::expected<void, RxCode> seal_and_adopt(ReceiverStore& store, StoredSecrets secrets, SecretText normalised) {
  // Each step that can fail comes before the first change to the store, so an error leaves the
  // secrets, mode and lock reason in memory as they were.
  auto json = secrets_to_json(secrets);
  if (!json) return std::unexpected(json.error());
  auto sealed = seal_with_passphrase(normalised.view(), core::as_bytes(json->view()));
  if (!sealed) return std::unexpected(sealed.error());
  if (auto ready = receiver_data_dir_prepare(store.data_dir); !ready) return ready;
  if (auto written = core::write_file_atomic(store.secrets_path(), core::as_bytes(*sealed),
                                             core::AtomicWriteOptions{.secret = true});
      !written)
    return std::unexpected(RxCode(written.error().code));
  store.secrets = std::move(secrets);
  store.passphrase = std::move(normalised);
  // The old key is cleared before the optional is reset, since the passphrase replaces it from
  // here on.
  if (store.sealing_key) store.sealing_key->clear();
  store.sealing_key.reset();
  store.mode = KeyStorageMode::passphrase;
  store.storage_warning.reset();
  store.lock_reason = LockReason::none;
  return {};
}

}  // namespace

std::expected<void, RxCode> passphrase_set_first(ReceiverStore& store, std::string_view passphrase,
                                                 std::string_view repeat) {
  if (store.lock_reason != LockReason::set) return std::unexpected(bad_state);
  if (passphrase != repeat) return std::unexpected(RxCode("passphrase_mismatch"));
  auto normalised = passphrase_check(passphrase);
  if (!normalised) return std::unexpected(normalised.error());
  TextFile file = secrets_file_read_text(store.secrets_path());
  StoredSecrets secrets;
  // No file means new secrets, and a "plain:" file keeps the ones it holds. Any other content is
  // refused, so that sealing does not overwrite secrets this call cannot read.
  if (file.status == TextFileStatus::missing) {
    auto fresh = receiver_secrets_new();
    if (!fresh) return std::unexpected(fresh.error());
    secrets = std::move(*fresh);
  } else if (file.status == TextFileStatus::ok && file.text.view().starts_with("plain:")) {
    auto decoded = plain_secrets_decode(file.text.view());
    if (!decoded) return std::unexpected(RxCode("invalid_secrets"));
    secrets = std::move(decoded->secrets);
  } else {
    return std::unexpected(bad_state);
  }
  return seal_and_adopt(store, std::move(secrets), std::move(*normalised));
}

std::expected<void, RxCode> passphrase_set_over_key_file(ReceiverStore& store, std::string_view passphrase) {
  if (store.lock_reason != LockReason::none || store.mode != KeyStorageMode::file)
    return std::unexpected(bad_state);
  auto normalised = passphrase_check(passphrase);
  if (!normalised) return std::unexpected(normalised.error());
  if (!store.secrets) return std::unexpected(bad_state);
  // The secrets are passed as a copy, so the store still has its own if sealing or writing fails.
  return seal_and_adopt(store, *store.secrets, std::move(*normalised));
}

std::expected<void, RxCode> receiver_store_set_passphrase(ReceiverStore& store, std::string_view passphrase,
                                                          std::string_view repeat) {
  // This case goes first because the store has no open secrets yet and would fail the test below.
  if (store.lock_reason == LockReason::set) return passphrase_set_first(store, passphrase, repeat);
  if (store.lock_reason != LockReason::none || !store.secrets || store.mode != KeyStorageMode::file)
    return std::unexpected(bad_state);
  if (passphrase != repeat) return std::unexpected(RxCode("passphrase_mismatch"));
  return passphrase_set_over_key_file(store, passphrase);
}

std::expected<void, RxCode> passphrase_unlock(ReceiverStore& store, std::string_view passphrase) {
  if (store.lock_reason != LockReason::unlock) return std::unexpected(bad_state);
  auto normalised = passphrase_check(passphrase);
  if (!normalised) return std::unexpected(normalised.error());
  // The passphrase is tried on the file as it is now, and the store changes only after both the
  // opening and the parsing succeed.
  TextFile file = secrets_file_read_text(store.secrets_path());
  if (file.status != TextFileStatus::ok) return std::unexpected(RxCode("secrets_unreadable"));
  auto plain = passphrase_blob_open(normalised->view(), file.text.view());
  if (!plain) return std::unexpected(plain.error());
  auto parsed = receiver_secrets_from_json(core::as_chars(plain->view()));
  if (!parsed) return std::unexpected(parsed.error());
  store.secrets = std::move(parsed->secrets);
  store.passphrase = std::move(*normalised);
  if (store.sealing_key) store.sealing_key->clear();
  store.sealing_key.reset();
  store.mode = KeyStorageMode::passphrase;
  store.lock_reason = LockReason::none;
  // Secrets read in an older form are written back once the store holds the passphrase and mode. A
  // failed write is ignored, because the secrets are already open in memory.
  if (parsed->upgraded) (void)receiver_secrets_write(store, *store.secrets);
  return {};
}

std::optional<RxCode> lock_reason_check_code(LockReason reason) {
  switch (reason) {
    case LockReason::none:
    // Waiting for the passphrase is no error here: the file was read, and passphrase_unlock takes
    // it from there.
    case LockReason::unlock: return std::nullopt;
    case LockReason::set: return RxCode("needs_first_passphrase");
    case LockReason::keystore: return RxCode("keystore_unavailable");
    case LockReason::keystore_lost: return RxCode("keystore_key_lost");
    case LockReason::unreadable: return RxCode("unreadable");
    case LockReason::io_error: return RxCode("io_error");
  }
  // Reached only by a value outside the enumeration.
  return RxCode("unreadable");
}

std::expected<void, RxCode> receiver_secrets_check(ReceiverStore& store) {
  if (store.lock_reason != LockReason::keystore && store.lock_reason != LockReason::io_error)
    return std::unexpected(bad_state);
  // The read reports through store.lock_reason, which is turned into a code below. The retry
  // thread goes on after "keystore_unavailable" and "io_error" and ends on other codes.
  receiver_secrets_read(store);
  if (auto code = lock_reason_check_code(store.lock_reason)) return std::unexpected(*code);
  return {};
}

std::expected<void, RxCode> receiver_keys_start_over(ReceiverStore& store) {
  if (store.lock_reason != LockReason::keystore && store.lock_reason != LockReason::keystore_lost &&
      store.lock_reason != LockReason::unreadable)
    return std::unexpected(bad_state);
  // One suffix for the whole call, so that the entries set aside together can be recognised by the
  // same number.
  const std::string suffix = fmt::format(".unreadable-{}", core::now_unix_ms());
  fs::path marker = store.data_dir / master_key_file_name;
  // Appends to the file name itself; operator/ would make the suffix a separate path component.
  marker += platform::keystore_marker_suffix;
  for (const fs::path& entry : {store.secrets_path(), store.data_dir / master_key_file_name, marker,
                                store.data_dir / "receiver"}) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link is still moved aside. Missing
    // entries are skipped, which also lets a call that failed halfway be repeated.
    if (fs::symlink_status(entry, ec).type() == fs::file_type::not_found) continue;
    if (!move_aside(entry, suffix)) return std::unexpected(RxCode("start_over_rename_failed"));
  }
  // The changes are made on a copy and handed to the writer. This comes before the new read, so a
  // failed write returns with the old lock reason still set.
  DesktopConfig config = store.config;
  config.paired.reset();
  config.onsite.enabled = false;
  if (auto written = receiver_config_write(store, std::move(config)); !written) return written;
  receiver_secrets_read(store);
  // Reading again may still leave the secrets locked (the key store went away meanwhile):
  // that is not success.
  if (store.lock_reason != LockReason::none) {
    // A remaining reason of unlock gives no code and falls through to success, while set comes
    // back as "needs_first_passphrase".
    if (auto code = lock_reason_check_code(store.lock_reason)) return std::unexpected(*code);
  }
  return {};
}

}  // namespace pellacrest::receiver
