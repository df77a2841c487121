/*
 * Loads, opens, edits and rewrites the receiver's two files and keeps one store object in step
 * with them. Loading settles the configuration first and the secrets second; the prefix of the
 * secrets text decides how it is opened, and the result is either open secrets or a lock reason.
 * Edits share one path: change a copy, validate and seal it, replace the file, then swap the copy
 * into the store. An edit that fails therefore leaves the secrets in memory as they were.
 */
#include "receiver/store/receiver_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "receiver/keys/identity.hpp"
#include "receiver/store/passphrase/passphrase.hpp"
#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/random.hpp"
#include "core/unicode.hpp"

namespace pellacrest::receiver {

namespace fs = std::filesystem;

namespace {

// Fixed for the life of every secrets file: the HKDF info (38 bytes) and the rsec1 associated
// data (16 bytes).
constexpr std::string_view secrets_key_info = "pellacrest desktop receiver secrets v1";
constexpr std::string_view rsec1_aad = "pellacrest-rsec1";
// Stops the build after an accidental edit, though only one that changes a length. Another info
// text derives another key, and another label fails the tag check, so in both cases existing files
// would no longer open.
static_assert(secrets_key_info.size() == 38 && rsec1_aad.size() == 16);

// The start of the file text selects the way it is opened, and the base64url payload follows
// directly after the colon.
constexpr std::string_view rsec1_prefix = "rsec1:";
constexpr std::string_view plain_prefix = "plain:";

// The files hold a few kilobytes; the caps keep a damaged or hostile file from filling memory.
constexpr std::size_t secrets_file_cap = 1 << 20;
// 1 << 20 is 1048576 bytes and 4 << 20 is 4194304. A file of exactly the cap is still accepted,
// because the reader compares with "greater than".
constexpr std::size_t config_file_cap = 4 << 20;

// Used for the secrets file and the data folder; the configuration is written with the writer's
// default options.
constexpr core::AtomicWriteOptions secret_file{.secret = true};

// Missing is kept apart from error because callers create new content for a missing file, and must
// not do so over one that exists but could not be read.
enum class ReadStatus { ok, missing, too_large, error };
struct ReadResult {
  ReadStatus status = ReadStatus::ok;
  std::string bytes;
};

// Reads to the end of the file, a failure or the cap, whichever comes first. The bytes are filled
// only with status ok, so a caller cannot act on half a file.
ReadResult read_capped(const fs::path& path, std::size_t cap) {
  ReadResult r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Just ENOENT counts as missing. A permission failure, for example, is an error, so it is not
    // mistaken for a first start.
    r.status = errno == ENOENT ? ReadStatus::missing : ReadStatus::error;
    return r;
  }
  std::array<char, 16384> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      r.status = ReadStatus::error;
      break;
    }
    if (n == 0) break;
    r.bytes.append(buf.data(), static_cast<std::size_t>(n));
    // Tested after the append, so the text can pass the cap by at most one buffer of 16384 bytes
    // before the loop stops.
    if (r.bytes.size() > cap) {
      r.status = ReadStatus::too_large;
      break;
    }
  }
  // The stack buffer may still hold part of a clear-form secrets file, so it is overwritten on
  // every way out of the loop.
  core::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
  ::close(fd);
  if (r.status != ReadStatus::ok) {
    core::secure_wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(r.bytes.data()), r.bytes.size()));
    r.bytes.clear();
  }
  return r;
}

std::string now_ms_text() { return fmt::format("{}", core::now_unix_ms()); }

// Empties the secrets half of the store and leaves the folder, configuration and key source alone.
// The passphrase goes too, so reading a passphrase file again ends in the unlock state even if it
// was open before.
void drop_open_state(ReceiverStore& s) {
  s.secrets.reset();
  if (s.sealing_key) s.sealing_key->clear();
  s.sealing_key.reset();
  s.passphrase.reset();
  s.storage_warning.reset();
  s.mode = KeyStorageMode::unknown;
  s.lock_reason = LockReason::none;
}

}  // namespace

// The switch has no default label, which lets a compiler warn when a new mode is added without a
// name. The returned text is a literal and stays valid for the whole run.
std::string_view key_storage_mode_name(KeyStorageMode mode) {
  switch (mode) {
    case KeyStorageMode::sealed: return "sealed";
    case KeyStorageMode::file: return "file";
    case KeyStorageMode::passphrase: return "passphrase";
    case KeyStorageMode::unknown: break;
  }
  return "unknown";
}

std::optional<std::string_view> receiver_lock_reason_name(LockReason reason) {
  switch (reason) {
    case LockReason::none: return std::nullopt;
    case LockReason::unlock: return "unlock";
    case LockReason::set: return "set";
    case LockReason::keystore: return "keystore";
    case LockReason::keystore_lost: return "keystore_lost";
    case LockReason::unreadable: return "unreadable";
    case LockReason::io_error: return "io_error";
  }
  // Reached only by a value outside the enumeration; it then reads like "no reason".
  return std::nullopt;
}

std::optional<std::string_view> receiver_secrets_lock_reason(const ReceiverStore& store) {
  return receiver_lock_reason_name(store.lock_reason);
}

// ---- key source and sealing ----

std::expected<std::unique_ptr<platform::MasterKeySource>, platform::MasterKeyError> receiver_master_key_open(
    const fs::path& data_dir, std::unique_ptr<platform::KeyStore> backend) {
  return platform::master_key_config_receiver(data_dir / master_key_file_name, std::move(backend));
}

// The master key is never used for sealing itself. The fixed info text makes the same master key
// give the same 32-byte sealing key on each start, which is what lets an earlier file be opened
// again.
std::expected<SealingKey, LockReason> receiver_sealing_key(platform::MasterKeySource& source) {
  auto master = source.load_or_create();
  if (!master) {
    return std::unexpected(
        master.error().kind == platform::MasterKeyErrorKind::keystore_unavailable
            ? LockReason::keystore
            : LockReason::keystore_lost);
  }
  auto derived = core::hkdf_sha256(master->view(), {}, core::as_bytes(secrets_key_info), 32);
  // Cleared before the derivation result is looked at, so the failure return does not skip it.
  master->clear();
  if (!derived) return std::unexpected(LockReason::keystore_lost);
  SealingKey key;
  key.key = std::move(*derived);
  // When the master key came from the key file, mode and warning say so; otherwise the struct's
  // defaults stand, which are sealed and no warning.
  if (platform::master_key_from_file_in_use(source)) {
    key.mode = KeyStorageMode::file;
    key.warning = "key_file_fallback";
  }
  return key;
}

core::ByteView rsec1_label() { return core::as_bytes(rsec1_aad); }

// The nonce goes in front because opening needs it and it is not secret. With the usual 16-byte
// tag, 100 bytes of plaintext become 12 + 100 + 16 = 128 bytes, which are 171 base64url
// characters, or 177 with the prefix.
std::expected<std::string, RxCode> rsec1_seal(core::ByteView key, core::ByteView plaintext, core::ByteView aad) {
  // The fixed-size span below requires exactly 32 bytes; building it over another length is
  // undefined behaviour.
  if (key.size() != 32) return std::unexpected(RxCode("encrypt_failed"));
  std::array<std::uint8_t, 12> nonce{};
  // A new random nonce for each seal. Using one twice under the same key would break both the
  // secrecy and the authentication of AES-GCM.
  core::random_fill(nonce);
  core::Bytes blob(nonce.begin(), nonce.end());
  const core::Bytes sealed =
      core::aes_256_gcm_seal(std::span<const std::uint8_t, 32>(key.data(), 32), nonce, aad, plaintext);
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return std::string(rsec1_prefix) + core::base64url_encode(blob);
}

// Reverses rsec1_seal and needs the same key and associated data. The checks run from the outside
// in, so the returned code tells how far the text was well formed.
std::expected<core::SecretBytes, RxCode> sealed_secrets_open(core::ByteView key, std::string_view text,
                                                             core::ByteView aad) {
  text = core::trim_white_space(text);
  if (!text.starts_with(rsec1_prefix)) return std::unexpected(RxCode("bad_sealed_prefix"));
  auto blob = core::base64url_decode_strict(text.substr(rsec1_prefix.size()));
  if (!blob) return std::unexpected(RxCode("corrupt_sealed_base64"));
  // Keeps the 12-byte nonce span and the subspan after it inside the buffer. A blob of exactly
  // this size passes and stands for an empty plaintext.
  if (blob->size() < 12 + core::aes_gcm_tag_size) return std::unexpected(RxCode("sealed_blob_truncated"));
  // A key of the wrong size can open nothing, so it gets the same code as a failed tag check.
  if (key.size() != 32) return std::unexpected(RxCode("sealed_blob_authentication_failed"));
  auto opened = core::aes_256_gcm_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                                       std::span<const std::uint8_t, 12>(blob->data(), 12), aad,
                                       core::ByteView(*blob).subspan(12));
  if (!opened) return std::unexpected(RxCode("sealed_blob_authentication_failed"));
  return std::move(*opened);
}

// The prefix is tested before any trimming, unlike in the sealed form: white space in front of it
// is refused, while white space around the payload, such as a final line feed, is accepted.
std::expected<SecretsFromJson, RxCode> plain_secrets_decode(std::string_view text) {
  if (!text.starts_with(plain_prefix)) return std::unexpected(RxCode("bad_plain_prefix"));
  auto bytes = core::base64url_decode_strict(core::trim_white_space(text.substr(plain_prefix.size())));
  if (!bytes) return std::unexpected(RxCode("corrupt_plain_base64"));
  core::SecretBytes json(std::move(*bytes));
  return receiver_secrets_from_json(core::as_chars(json.view()));
}

// ---- files ----

fs::path free_aside_path(const fs::path& path, std::string_view suffix) {
  auto with = [&](std::string_view extra) {
    fs::path p = path;
    // "+=" adds characters to the last part, where "/" would name a child. So
    // "receiver-config.json" with ".bad-5" gives "receiver-config.json.bad-5", and then
    // "receiver-config.json.bad-5-2".
    p += std::string(suffix);
    p += std::string(extra);
    return p;
  };
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link counts as a taken name. A lookup
    // that fails for a reason other than "not found" counts as taken too.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
  };
  fs::path candidate = with("");
  if (!exists(candidate)) return candidate;
  for (int n = 2; n <= 999; ++n) {
    candidate = with(fmt::format("-{}", n));
    if (!exists(candidate)) return candidate;
  }
  return candidate;
}

// The free name may be taken by another process between the check and the rename, so the
// no-replace rename is what protects an existing entry. That case ends in "rename_failed".
std::expected<void, RxCode> move_aside(const fs::path& path, std::string_view suffix) {
  const fs::path target = free_aside_path(path, suffix);
  if (!core::rename_noreplace(path, target)) return std::unexpected(RxCode("rename_failed"));
  return {};
}

// The text is filled only with status ok. An empty file is ok with empty text, which matches none
// of the prefixes later and so ends as unreadable.
TextFile secrets_file_read_text(const fs::path& path) {
  TextFile out;
  ReadResult r = read_capped(path, secrets_file_cap);
  switch (r.status) {
    case ReadStatus::missing: out.status = TextFileStatus::missing; return out;
    case ReadStatus::error: out.status = TextFileStatus::read_error; return out;
    // Far larger than any secrets record: treated like a file that is not text.
    case ReadStatus::too_large: out.status = TextFileStatus::not_utf8; return out;
    case ReadStatus::ok: break;
  }
  // Moved into SecretText before the check, so bytes that turn out not to be UTF-8 are wiped when
  // the empty text replaces them.
  out.text = SecretText(std::move(r.bytes));
  if (!core::is_valid_utf8(out.text.view())) {
    out.status = TextFileStatus::not_utf8;
    out.text = SecretText();
  }
  return out;
}

std::expected<void, RxCode> receiver_data_dir_prepare(const fs::path& data_dir) {
  if (!core::ensure_dir(data_dir, secret_file)) return std::unexpected(RxCode("create_dir_failed"));
  struct stat st {};
  // 077 covers the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and is
  // not touched. A folder owned by another user is skipped, and a failed stat or chmod is not
  // reported; only a failed creation is.
  if (::stat(data_dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
    ::chmod(data_dir.c_str(), 0700);
  return {};
}

// ---- configuration ----

void receiver_config_write_quiet(const fs::path& path, const DesktopConfig& config) {
  // The block includes building the text, which can throw as well. The data folder is not created
  // here, which is why loading prepares it beforehand.
  try {
    std::string text = desktop_config_serialize(config);
    text.push_back('\n');
    (void)core::write_file_atomic(path, core::as_bytes(text));
  } catch (...) {
    // Quiet by contract: the configuration in memory is what counts.
  }
}

std::expected<void, RxCode> receiver_config_write(ReceiverStore& store, DesktopConfig config) {
  if (auto ok = desktop_config_validate(config); !ok) return ok;
  std::string text;
  // An exception while building the text is turned into a code, so callers have one kind of
  // failure to handle. Nothing has touched the disk at this point.
  try {
    text = desktop_config_serialize(config);
  } catch (...) {
    return std::unexpected(RxCode("config_serialize_failed"));
  }
  text.push_back('\n');
  if (auto ready = receiver_data_dir_prepare(store.data_dir); !ready) return ready;
  if (auto written = core::write_file_atomic(store.config_path(), core::as_bytes(text)); !written)
    return std::unexpected(RxCode(written.error().code));
  // Comes after the write, so that on failure the running configuration is still the one last
  // kept.
  store.config = std::move(config);
  return {};
}

// ---- loading ----

ReceiverStore receiver_store_load(const fs::path& data_dir, const std::string& default_save_folder,
                                  std::unique_ptr<platform::MasterKeySource> key_source) {
  ReceiverStore store;
  store.key_source = std::move(key_source);
  store.data_dir = data_dir;
  (void)receiver_data_dir_prepare(data_dir);

  const fs::path path = store.config_path();
  ReadResult r = read_capped(path, config_file_cap);
  // Set before the read status is looked at, so each failure below already leaves a usable
  // configuration in the store.
  store.config = desktop_config_default(default_save_folder);
  if (r.status == ReadStatus::missing) {
    receiver_config_write_quiet(path, store.config);
  } else if (r.status == ReadStatus::ok) {
    auto read = desktop_config_read(r.bytes);
    if (read) {
      // Written only once the broken file has its new name; writing without that would replace
      // content that someone might still repair by hand.
      store.config = std::move(*read);
    } else if (move_aside(path, ".bad-" + now_ms_text())) {
      receiver_config_write_quiet(path, store.config);
    }
  }
  // Has to come after the folder and key source are set, since it uses both to find and open the
  // file.
  receiver_secrets_read(store);
  return store;
}

// ---- secrets ----

void receiver_secrets_read(ReceiverStore& s) {
  // Starts from the cleared state, so an early return leaves only what was set on the way to it.
  // The file is read first, then the key source is considered, and only with a working key are
  // secrets opened or created.
  drop_open_state(s);
  TextFile file = secrets_file_read_text(s.secrets_path());
  // Stops before anything is created. Going on could write a new identity over a file that is
  // merely unreadable at the moment.
  if (file.status == TextFileStatus::read_error) {
    s.lock_reason = LockReason::io_error;
    return;
  }
  const std::string_view text = file.text.view();
  const bool is_text = file.status == TextFileStatus::ok;
  // Tested before the key source, because a passphrase file does not need the master key. The key
  // source is therefore neither asked nor made to create a key.
  if (is_text && text.starts_with(ppk1_prefix)) {
    s.mode = KeyStorageMode::passphrase;
    s.lock_reason = LockReason::unlock;
    return;
  }

  // Without a key source just a passphrase can seal, so the mode is passphrase even before one is
  // set. Nothing is opened or written in this branch.
  if (!s.key_source) {
    s.mode = KeyStorageMode::passphrase;
    if (file.status == TextFileStatus::missing) {
      s.lock_reason = LockReason::set;
    } else if (is_text && text.starts_with(plain_prefix)) {
      // Decoded only to learn whether the content is usable; the result is dropped and the file
      // stays. Usable content leads to setting a passphrase.
      s.lock_reason = plain_secrets_decode(text) ? LockReason::set : LockReason::unreadable;
    } else if (is_text && text.starts_with(rsec1_prefix)) {
      s.lock_reason = LockReason::keystore_lost;
    } else {
      s.lock_reason = LockReason::unreadable;
    }
    return;
  }

  // Derived before the other file forms are told apart, so a key failure is reported even when the
  // file is missing or damaged. The mode is then still unknown.
  auto key = receiver_sealing_key(*s.key_source);
  if (!key) {
    s.lock_reason = key.error();
    return;
  }
  s.sealing_key = std::move(key->key);
  s.mode = key->mode;
  s.storage_warning = key->warning;

  bool rewrite = false;
  if (file.status == TextFileStatus::missing) {
    auto fresh = receiver_secrets_new();
    if (!fresh) {
      s.lock_reason = LockReason::unreadable;
    } else {
      s.secrets = std::move(*fresh);
      // A new identity counts only once it is on disk. If it were used after a failed write, the
      // next start would generate a different one.
      if (!receiver_secrets_write(s, *s.secrets)) {
        s.secrets.reset();
        s.lock_reason = LockReason::io_error;
      }
    }
  } else if (is_text && text.starts_with(plain_prefix)) {
    auto decoded = plain_secrets_decode(text);
    if (!decoded) {
      s.lock_reason = LockReason::unreadable;
    } else {
      s.secrets = std::move(decoded->secrets);
      rewrite = true;  // the clear form never stays on disk once a key can seal it
    }
  } else if (is_text && text.starts_with(rsec1_prefix)) {
    auto opened = sealed_secrets_open(s.sealing_key->view(), text, rsec1_label());
    // Carries the opening failure on as if parsing had failed, so one test covers both steps.
    auto parsed = opened ? receiver_secrets_from_json(core::as_chars(opened->view()))
                         : std::expected<SecretsFromJson, RxCode>(std::unexpected(opened.error()));
    if (!parsed) {
      s.lock_reason = LockReason::unreadable;
    } else {
      s.secrets = std::move(parsed->secrets);
      // An upgraded record has an identity generated moments ago that exists only in memory, so it
      // must be written or the next load would generate another.
      rewrite = parsed->upgraded;
    }
  } else {
    s.lock_reason = LockReason::unreadable;
  }

  // Mode and warning return to their empty values, but the derived key remains. Edits are refused
  // all the same, because they test the lock reason first.
  if (s.lock_reason != LockReason::none) {
    s.mode = KeyStorageMode::unknown;
    s.storage_warning.reset();
    return;
  }
  // A failed rewrite leaves the old file; the secrets are open and the next edit seals them.
  if (rewrite) (void)receiver_secrets_write(s, *s.secrets);
}

// The JSON step validates the record, so an invalid one never reaches the file. This does not
// touch the secrets held in the store; the caller keeps the new record after success.
std::expected<void, RxCode> receiver_secrets_write(ReceiverStore& store, const StoredSecrets& secrets) {
  auto json = secrets_to_json(secrets);
  if (!json) return std::unexpected(json.error());
  // Starts as the failure and is replaced when there is something to seal with. With both present
  // the passphrase wins, and the next load then asks for it.
  std::expected<std::string, RxCode> sealed = std::unexpected(RxCode("no_sealing_key"));
  if (store.passphrase) {
    sealed = seal_with_passphrase(store.passphrase->view(), core::as_bytes(json->view()));
  } else if (store.sealing_key) {
    sealed = rsec1_seal(store.sealing_key->view(), core::as_bytes(json->view()), rsec1_label());
  }
  if (!sealed) return std::unexpected(sealed.error());
  if (auto ready = receiver_data_dir_prepare(store.data_dir); !ready) return ready;
  if (auto written = core::write_file_atomic(store.secrets_path(), core::as_bytes(*sealed), secret_file); !written)
    return std::unexpected(RxCode(written.error().code));
  return {};
}

// Derives the public point from the stored private key and recomputes the ids from it, rather than
// trusting the stored texts. Secrets that are not open give false.
bool receiver_identity_consistent(const ReceiverStore& store) {
  if (!store.secrets) return false;
  const StoredIdentity& id = store.secrets->identity;
  auto point = identity_public_key(id);
  if (!point) return false;
  auto ids = identity_ids_from_public_key(*point);
  return ids && ids->sig_pk_b64u == id.sig_pk_b64u && ids->device_id == id.device_id;
}

// The whole copy is validated during the write, not just the changed part. A change that leaves 33
// rooms, for example, returns "invalid_secrets", and both the file and the store keep the former
// list.
std::expected<void, RxCode> receiver_secrets_edit(ReceiverStore& store,
                                                  const std::function<void(StoredSecrets&)>& change) {
  if (store.lock_reason != LockReason::none || !store.secrets) return std::unexpected(RxCode("secrets_locked"));
  StoredSecrets copy = *store.secrets;
  change(copy);
  if (auto written = receiver_secrets_write(store, copy); !written) return written;
  store.secrets = std::move(copy);
  return {};
}

namespace {

// The engine refuses its boot over an empty token or a pair or room secret that is not
// base64url text, so those are refused where they are written (what was stored before stays
// readable).
bool engine_secret_text(std::string_view text) {
  // Needed because the loop below would accept an empty text. Padding with "=" is refused by the
  // loop.
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

}  // namespace

// Replaces the token and leaves the other secrets alone. The upper limit of 512 characters is
// checked later, by the validation in the write.
std::expected<void, RxCode> receiver_secrets_edit_a(ReceiverStore& store, std::string device_token) {
  if (device_token.empty()) return std::unexpected(RxCode("invalid_secrets"));
  return receiver_secrets_edit(store, [&](StoredSecrets& s) { s.device_token = SecretText(std::move(device_token)); });
}

// Has no check of its own: the write validates the id, a generation above zero and that the keys
// belong together.
std::expected<void, RxCode> receiver_secrets_edit_b(ReceiverStore& store, InboxDto inbox) {
  return receiver_secrets_edit(store, [&](StoredSecrets& s) { s.inbox = std::move(inbox); });
}

// The identity stays, so the device id and sealing keys are the same afterwards.
std::expected<void, RxCode> receiver_secrets_edit_c(ReceiverStore& store) {
  return receiver_secrets_edit(store, [](StoredSecrets& s) {
    s.device_token.reset();
    s.inbox.reset();
    s.pair.reset();
    s.rooms.clear();
  });
}

std::expected<void, RxCode> receiver_secrets_edit_d(ReceiverStore& store, std::string device_token) {
  return receiver_secrets_edit_a(store, std::move(device_token));
}

// Replaces the whole list instead of merging, and an empty list removes the rooms. One bad secret
// refuses them all before anything is changed.
std::expected<void, RxCode> receiver_secrets_edit_e(ReceiverStore& store, std::vector<RoomRefDto> rooms) {
  for (const RoomRefDto& room : rooms)
    if (!engine_secret_text(room.secret.view())) return std::unexpected(RxCode("invalid_secrets"));
  return receiver_secrets_edit(store, [&](StoredSecrets& s) { s.rooms = std::move(rooms); });
}

// Takes raw bytes and encodes them here, so the alphabet needs no check. The limit of 256
// characters admits 192 bytes; 193 would give 258 and be refused in the write. A new record
// replaces the old one, so earlier role and guest values are gone.
std::expected<void, RxCode> receiver_secrets_edit_f(ReceiverStore& store, std::string pair_id,
                                                    core::ByteView secret, std::string_view device_name) {
  if (secret.empty()) return std::unexpected(RxCode("invalid_secrets"));
  return receiver_secrets_edit(store, [&](StoredSecrets& s) {
    StoredPairSecret p;
    p.pair_id = std::move(pair_id);
    p.secret = SecretText(core::base64url_encode(secret));
    if (!device_name.empty()) p.device = std::string(device_name);
    s.pair = std::move(p);
  });
}

// Drops the rooms for which keep returns false. The file is written even when nothing was dropped.
std::expected<void, RxCode> receiver_secrets_edit_g(ReceiverStore& store,
                                                    const std::function<bool(const RoomRefDto&)>& keep) {
  return receiver_secrets_edit(store, [&](StoredSecrets& s) { std::erase_if(s.rooms, [&](const RoomRefDto& r) { return !keep(r); }); });
}

// The secret arrives as text here, hence the alphabet check. Unlike the edit from raw bytes, this
// one also carries the role and guest fields.
std::expected<void, RxCode> receiver_secrets_set_pair_record(ReceiverStore& store, StoredPairSecret pair) {
  if (!engine_secret_text(pair.secret.view())) return std::unexpected(RxCode("invalid_secrets"));
  return receiver_secrets_edit(store, [&](StoredSecrets& s) { s.pair = std::move(pair); });
}

std::expected<void, RxCode> receiver_forget_pairing(ReceiverStore& store) {
  // The secrets go first, so while they are locked nothing changes at all. If the configuration
  // write fails afterwards, the secrets are already cleared; calling again runs both steps anew.
  if (auto cleared = receiver_secrets_edit_c(store); !cleared) return cleared;
  DesktopConfig config = store.config;
  config.paired.reset();
  config.onsite.enabled = false;
  return receiver_config_write(store, std::move(config));
}

}  // namespace pellacrest::receiver
