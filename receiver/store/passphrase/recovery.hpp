// What the person can do with the receiver's secrets: choose a passphrase (the first one, or
// one that replaces a key from the older key file), unlock, retry reading, start over with new
// keys. Each runs under the receiver lock and answers nothing or one code.
#pragma once

#include <expected>
#include <string_view>

#include "receiver/store/receiver_store.hpp"

namespace pellacrest::receiver {

// Lock reason set: passphrase_set_first. Otherwise the secrets must be open in mode "file"
// ("bad_state"), the entries equal ("passphrase_mismatch"): passphrase_set_over_key_file.
std::expected<void, RxCode> receiver_store_set_passphrase(ReceiverStore& store, std::string_view passphrase,
                                                          std::string_view repeat);
// Fresh secrets (no file) or those of a "plain:" file, sealed under the passphrase.
std::expected<void, RxCode> passphrase_set_first(ReceiverStore& store, std::string_view passphrase,
                                                 std::string_view repeat);
std::expected<void, RxCode> passphrase_set_over_key_file(ReceiverStore& store, std::string_view passphrase);
// Lock reason unlock only. A wrong passphrase answers "wrong_passphrase" and changes nothing.
std::expected<void, RxCode> passphrase_unlock(ReceiverStore& store, std::string_view passphrase);

// The code receiver_secrets_check answers for a lock reason that remains; none for none and unlock.
std::optional<RxCode> lock_reason_check_code(LockReason reason);
// Lock reason keystore or io_error: reads again; success when open or waiting for the passphrase.
std::expected<void, RxCode> receiver_secrets_check(ReceiverStore& store);
// Lock reason keystore, keystore_lost or unreadable: moves the secrets file, the key file, its
// marker and "receiver" aside as ".unreadable-<ms>" (never replacing anything), marks the
// configuration unpaired and reads again. A read that still leaves the secrets locked answers
// that lock reason's code.
std::expected<void, RxCode> receiver_keys_start_over(ReceiverStore& store);

}  // namespace pellacrest::receiver
