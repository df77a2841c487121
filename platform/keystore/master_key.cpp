/*
 * Finds, creates and forgets the 32-byte master key, which lives either in a key file or in the
 * key store. load_or_create looks at the key file first, then the store, and makes a new key when
 * neither has one and no marker stands beside the key file. The marker is written once the store
 * has given the key back; from then on a missing or unreachable entry is refused instead of being
 * replaced. load_existing follows the same order without creating anything, and drop_file clears
 * entry, key file and marker.
 */
#include "platform/keystore/master_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/atomic_file.hpp"
#include "core/random.hpp"
#include "platform/keystore/id_text.hpp"
#include "platform/keystore/secret_service_key_store.hpp"

namespace pellacrest::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view marker_content = "os-keystore\n";
// A key file is 32 bytes; reading stops well past that so a huge file cannot exhaust memory.
constexpr std::size_t key_file_read_cap = 4096;

std::string os_error_text(int error) { return std::strerror(error); }

MasterKeyError invalid_config(std::string text) {
  return MasterKeyError{MasterKeyErrorKind::invalid_config, std::move(text)};
}
MasterKeyError vault_error(std::string text) {
  return MasterKeyError{MasterKeyErrorKind::vault, std::move(text)};
}
MasterKeyError keystore_unavailable(std::string text) {
  return MasterKeyError{MasterKeyErrorKind::keystore_unavailable, std::move(text)};
}
MasterKeyError key_lost() { return MasterKeyError{MasterKeyErrorKind::key_lost, {}}; }

struct ReadFailure {
  int os_error;
};

// Reads to the end of the file or until 4097 bytes are in, one more than the cap. A 33-byte file
// comes back as 33 bytes and a 10000-byte file as 4097, and key_file_content refuses both by their
// size. The scratch buffer is a SecretBytes too, since it holds the key.
std::expected<core::SecretBytes, ReadFailure> read_small_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{errno});
  core::SecretBytes buffer(key_file_read_cap + 1);
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{error});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  core::SecretBytes content(core::ByteView(buffer.data(), used));
  return content;
}

// Exists unless stat says ENOENT: when we cannot tell, act as if it does, so that the later read
// reports the problem instead of a key being created or looked up elsewhere.
bool path_may_exist(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// The key file's folder: created 0700 when missing, tightened to 0700 when it is ours.
std::expected<void, int> prepare_private_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  if (auto made = core::ensure_dir(folder, core::AtomicWriteOptions{.secret = true}); !made) {
    // EIO stands in when the failure carries no system error, so the caller gets a number that
    // reads as an error and not 0.
    return std::unexpected(made.error().os_error != 0 ? made.error().os_error : EIO);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(errno);
  // 077 picks the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and is not
  // touched.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) {
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(errno);
  }
  return {};
}

// Exclusive create, 0600, flushed with its folder. A file we created but could not finish is
// removed again so it cannot be mistaken for a key later.
std::expected<void, int> create_key_file(const fs::path& path, core::ByteView key) {
  if (auto ready = prepare_private_folder(path.parent_path()); !ready) return ready;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // With O_EXCL an existing file gives EEXIST, so whatever is at the path is not ours and must not
  // be unlinked; fail is for use after this point.
  if (fd < 0) return std::unexpected(errno);
  auto fail = [&](int error) -> std::expected<void, int> {
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(error);
  };
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  // A close that fails is not repeated through fail, since the descriptor number may already
  // belong to another open.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    return std::unexpected(error);
  }
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Flushing the folder makes the new name last through a crash. It is best effort: the key's own
  // bytes are flushed by now, and a failure here is not reported.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// A file that is already gone counts as removed, so drop_file can be run again after it stopped
// half way.
std::expected<void, MasterKeyError> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(
      vault_error(fmt::format("cannot remove {}: {}", path.string(), os_error_text(errno))));
}

// A wrong length is reported and the file left in place, because a fresh key written over it could
// destroy what remains of the one in use.
std::expected<core::SecretBytes, MasterKeyError> key_file_content(const fs::path& path,
                                                                  core::SecretBytes content) {
  if (content.size() != 32) {
    return std::unexpected(vault_error(
        fmt::format("master key file {} must contain exactly 32 bytes", path.string())));
  }
  return content;
}

std::expected<core::SecretBytes, MasterKeyError> master_key_len_check(core::SecretBytes secret) {
  if (secret.size() != 32) {
    return std::unexpected(
        vault_error("key store entry for the hub master key must hold exactly 32 bytes"));
  }
  return secret;
}

std::expected<void, MasterKeyError> keystore_marker_write(const fs::path& marker) {
  auto written = core::write_file_atomic(marker, core::as_bytes(marker_content),
                                         core::AtomicWriteOptions{.secret = true});
  if (!written) {
    const int error = written.error().os_error;
    return std::unexpected(vault_error(
        fmt::format("cannot write key store marker {}: {}", marker.string(),
                    error != 0 ? os_error_text(error) : std::string(written.error().code))));
  }
  return {};
}

std::unique_ptr<KeyStore> default_backend(std::unique_ptr<KeyStore> backend) {
  if (backend) return backend;
  return std::make_unique<SecretServiceKeyStore>();
}

// Appends to the file name with no separator: /data/master.key gives
// /data/master.key.in-os-keystore.
fs::path marker_path_for(const fs::path& key_file) {
  fs::path marker = key_file;
  marker += keystore_marker_suffix;
  return marker;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const MasterKeyError& error) {
  switch (error.kind) {
    case MasterKeyErrorKind::invalid_config: out << "invalid_config"; break;
    case MasterKeyErrorKind::vault: out << "vault"; break;
    case MasterKeyErrorKind::keystore_unavailable: out << "keystore_unavailable"; break;
    case MasterKeyErrorKind::key_lost: out << "key_lost"; break;
  }
  if (!error.text.empty()) out << ": " << error.text;
  return out;
}

// The first read decides: a file that opens is used if its length is right, a missing one (ENOENT)
// is created, and another error is returned without creating, since a key we cannot read may be
// there.
std::expected<core::SecretBytes, MasterKeyError> master_key_file_load_or_create(
    const fs::path& key_file) {
  auto read = read_small_file(key_file);
  if (read) return key_file_content(key_file, std::move(*read));
  if (read.error().os_error != ENOENT) {
    return std::unexpected(vault_error(fmt::format(
        "cannot read master key file {}: {}", key_file.string(), os_error_text(read.error().os_error))));
  }
  core::SecretBytes key(core::random_bytes(32));
  auto created = create_key_file(key_file, key.view());
  if (created) return key;
  // Someone else may have created it meanwhile: their key is the one to use.
  auto again = read_small_file(key_file);
  if (again) return key_file_content(key_file, std::move(*again));
  return std::unexpected(vault_error(fmt::format(
      "cannot write master key file {}: {}", key_file.string(), os_error_text(created.error()))));
}

// marker_file_ is built from key_file_ and not from the parameter, which has been moved from by
// then; this relies on key_file_ being declared before marker_file_ in the class.
MasterKeySource::MasterKeySource(std::string workspace_id, fs::path key_file,
                                 std::unique_ptr<KeyStore> backend, bool key_file_fallback)
    : workspace_id_(std::move(workspace_id)),
      key_file_(std::move(key_file)),
      marker_file_(marker_path_for(key_file_)),
      backend_(std::move(backend)),
      key_file_fallback_(key_file_fallback) {}

// Errs towards present: a marker that cannot be checked counts as there, so when the store has no
// key to give, the callers refuse instead of making a second key.
bool MasterKeySource::marker_exists() const { return path_may_exist(marker_file_); }

// Decides what an unreachable store means. With a marker the real key is in there, and a key file
// made now would hold one that does not fit the data. Without a marker the key file is used or
// created, provided key_file_fallback_ allows it.
std::expected<core::SecretBytes, MasterKeyError> MasterKeySource::keystore_unreachable(
    const std::string& text) {
  if (marker_exists()) {
    return std::unexpected(keystore_unavailable(fmt::format(
        "the master key is kept in the OS key store, which cannot be reached now ({})", text)));
  }
  if (!key_file_fallback_) return std::unexpected(keystore_unavailable(text));
  auto key = master_key_file_load_or_create(key_file_);
  if (key) key_source_.store(KeySource::KeyFile);
  return key;
}

// The order is store, read back, check the length, write the marker, hand out. A stop before the
// marker leaves an entry that load_or_create adopts next time, while a marker written first could
// outlive a failed store and turn later loads into key_lost.
std::expected<core::SecretBytes, MasterKeyError> MasterKeySource::create_in_keystore() {
  const core::SecretBytes key(core::random_bytes(32));
  if (auto stored = backend_->set(master_key_service, workspace_id_, key.view()); !stored) {
    if (stored.error().kind == KeyStoreFailureKind::unreachable) {
      return keystore_unreachable(stored.error().text);
    }
    return std::unexpected(vault_error(stored.error().text));
  }
  auto back = backend_->get(master_key_service, workspace_id_);
  if (!back) {
    if (back.error().kind == KeyStoreFailureKind::unreachable) {
      // No key file here, unlike after an unreachable set: the store has taken the entry, and a
      // key file made now would win over it on the next load.
      return std::unexpected(keystore_unavailable(back.error().text));
    }
    return std::unexpected(vault_error(back.error().text));
  }
  if (!back->has_value()) {
    return std::unexpected(keystore_unavailable(
        "the key store accepted the master key but does not return it"));
  }
  auto checked = master_key_len_check(std::move(**back));
  if (!checked) return checked;
  if (auto marked = keystore_marker_write(marker_file_); !marked) {
    return std::unexpected(marked.error());
  }
  key_source_.store(KeySource::OsKeyStore);
  return checked;
}

// A key file that exists, or may exist, decides alone: its errors are returned and the store is
// not asked. Otherwise an entry in the store is used, an unusable one is an error, and no entry
// leads to creation unless the marker stands.
std::expected<core::SecretBytes, MasterKeyError> MasterKeySource::load_or_create() {
  if (path_may_exist(key_file_)) {
    auto key = master_key_file_load_or_create(key_file_);
    if (key) key_source_.store(KeySource::KeyFile);
    return key;
  }
  auto found = backend_->get(master_key_service, workspace_id_);
  if (!found) {
    if (found.error().kind == KeyStoreFailureKind::unreachable) {
      return keystore_unreachable(found.error().text);
    }
    return std::unexpected(vault_error(found.error().text));
  }
  if (found->has_value()) {
    auto checked = master_key_len_check(std::move(**found));
    if (!checked) return checked;
    // An entry without a marker can be left by a create_in_keystore that stopped before its last
    // steps. The marker is added before the key goes out, so that losing the entry later is
    // noticed.
    if (!marker_exists()) {
      if (auto marked = keystore_marker_write(marker_file_); !marked) {
        return std::unexpected(marked.error());
      }
    }
    key_source_.store(KeySource::OsKeyStore);
    return checked;
  }
  if (marker_exists()) return std::unexpected(key_lost());
  return create_in_keystore();
}

// Reads the key file itself instead of calling master_key_file_load_or_create, which would create
// a file that vanished in between. It writes no marker either.
std::expected<std::optional<core::SecretBytes>, MasterKeyError> MasterKeySource::load_existing() {
  auto read = read_small_file(key_file_);
  if (read) {
    auto key = key_file_content(key_file_, std::move(*read));
    if (!key) return std::unexpected(key.error());
    key_source_.store(KeySource::KeyFile);
    return std::optional<core::SecretBytes>(std::move(*key));
  }
  if (read.error().os_error != ENOENT) {
    return std::unexpected(vault_error(fmt::format("cannot read master key file {}: {}",
                                                       key_file_.string(),
                                                       os_error_text(read.error().os_error))));
  }
  auto found = backend_->get(master_key_service, workspace_id_);
  if (!found) {
    if (found.error().kind == KeyStoreFailureKind::unreachable) {
      if (marker_exists()) {
        return std::unexpected(keystore_unavailable(fmt::format(
            "the master key is kept in the OS key store, which cannot be reached now ({})",
            found.error().text)));
      }
      // With no key file, no marker and the fallback allowed, this counts as an install without a
      // key. Without the fallback the store might hold the key, so the next line refuses to guess.
      if (key_file_fallback_) return std::optional<core::SecretBytes>();
      return std::unexpected(keystore_unavailable(found.error().text));
    }
    return std::unexpected(vault_error(found.error().text));
  }
  if (!found->has_value()) {
    if (marker_exists()) return std::unexpected(key_lost());
    return std::optional<core::SecretBytes>();
  }
  auto checked = master_key_len_check(std::move(**found));
  if (!checked) return std::unexpected(checked.error());
  key_source_.store(KeySource::OsKeyStore);
  return std::optional<core::SecretBytes>(std::move(*checked));
}

// The store entry goes first and the marker last, so the marker stays if the key file cannot be
// removed. A failed entry does not stop the removal of the files and is returned at the end; an
// error from removing a file takes its place.
std::expected<void, MasterKeyError> MasterKeySource::drop_file() {
  std::optional<MasterKeyError> remembered;
  if (auto removed = backend_->delete_entry(master_key_service, workspace_id_); !removed) {
    // An unreachable store is no reason to keep the local files; a failed entry is reported.
    if (removed.error().kind == KeyStoreFailureKind::failed) {
      remembered = vault_error(removed.error().text);
    }
  }
  if (auto r = remove_file(key_file_); !r) return r;
  if (auto r = remove_file(marker_file_); !r) return r;
  if (remembered) return std::unexpected(std::move(*remembered));
  return {};
}

std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_source_config(
    std::string_view workspace_id, const fs::path& key_file,
    std::unique_ptr<KeyStore> backend, bool key_file_fallback) {
  if (!is_plain_id_text(workspace_id)) {
    return std::unexpected(
        invalid_config("workspace id must be non-empty without control characters"));
  }
  // The hub and the receiver share the service name; a hub reset under the receiver's account
  // would delete the receiver's key. Some key stores compare names without case.
  if (core::iequals_ascii(workspace_id, receiver_key_account)) {
    return std::unexpected(invalid_config(
        fmt::format("workspace id {} is reserved for the receiver's own key", workspace_id)));
  }
  // Plain new, because the constructor is private and std::make_unique is not a friend.
  return std::unique_ptr<MasterKeySource>(new MasterKeySource(
      std::string(workspace_id), key_file, default_backend(std::move(backend)), key_file_fallback));
}

std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_config_default(
    std::string_view workspace_id, const fs::path& key_file,
    std::unique_ptr<KeyStore> backend) {
  return master_key_source_config(workspace_id, key_file, std::move(backend), false);
}

// Builds the source directly, since master_key_source_config would refuse this very account.
std::expected<std::unique_ptr<MasterKeySource>, MasterKeyError> master_key_config_receiver(
    const fs::path& key_file, std::unique_ptr<KeyStore> backend) {
  return std::unique_ptr<MasterKeySource>(new MasterKeySource(
      std::string(receiver_key_account), key_file, default_backend(std::move(backend)), false));
}

bool master_key_from_file_in_use(const MasterKeySource& source) {
  return source.key_source() != KeySource::OsKeyStore;
}

}  // namespace pellacrest::platform
