/*
 * Keeps each secret in a file of its own inside one folder, named from the service and account.
 * Each operation first builds the file name, which also rejects bad names, and then has
 * ready_folder check the folder before it touches an entry. Only set creates a missing folder; get
 * and delete_entry carry on, and the ENOENT that follows becomes "no entry" or a successful
 * delete. Nothing is cached, so each get reads the file again.
 */
#include "platform/keystore/file_key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/encoding.hpp"

namespace pellacrest::platform {

namespace {

namespace fs = std::filesystem;

// Longest file name most Linux file systems accept.
constexpr std::size_t max_name_bytes = 255;
// Leaves room for the account: 64 bytes make 128 hex digits, and with the two dots and "key" that
// is 133 of 255, so 122 digits or 61 account bytes remain.
constexpr std::size_t max_service_bytes = 64;
// Entries are keys; anything this large is not one of ours.
constexpr std::size_t max_secret_bytes = 64 * 1024;

std::string os_error_text(int error) { return std::strerror(error); }

// Asks for a removed name to reach the disk. Best effort: a failure to open or sync the folder is
// not reported.
void fsync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

FileKeyStore::FileKeyStore(fs::path folder) : folder_(std::move(folder)) {}

// Hex keeps "/" and other special bytes out of the file name and leaves the dot as a separator
// only, so two different pairs cannot share a file. Service "ab" with account "c" gives
// 6162.63.key.
std::expected<std::string, KeyStoreFailure> FileKeyStore::entry_name(std::string_view service,
                                                                     std::string_view account) {
  if (service.empty()) return std::unexpected(keystore_attribute_invalid("service"));
  if (account.empty()) return std::unexpected(keystore_attribute_invalid("account"));
  if (service.size() > max_service_bytes) {
    return std::unexpected(keystore_attribute_too_long("service"));
  }
  std::string name = fmt::format("{}.{}.key", core::hex_lower(core::as_bytes(service)),
                                 core::hex_lower(core::as_bytes(account)));
  if (name.size() > max_name_bytes) return std::unexpected(keystore_attribute_too_long("account"));
  return name;
}

std::expected<void, KeyStoreFailure> FileKeyStore::ready_folder(bool create) {
  struct stat st {};
  // lstat looks at a link itself; stat would follow it and the directory test below could pass.
  if (::lstat(folder_.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(keystore_not_accessible(os_error_text(errno)));
    if (!create) return {};
    auto made = core::ensure_dir(folder_, core::AtomicWriteOptions{.secret = true});
    if (!made) {
      return std::unexpected(keystore_not_accessible(fmt::format(
          "cannot create {}: {}", folder_.string(), os_error_text(made.error().os_error))));
    }
    // Read again so that the checks below also cover a folder that was just made.
    if (::lstat(folder_.c_str(), &st) != 0) {
      return std::unexpected(keystore_not_accessible(os_error_text(errno)));
    }
  }
  // A symlink or a folder of another user could let someone else read or plant keys.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(
        keystore_not_accessible(fmt::format("{} is not a private folder", folder_.string())));
  }
  // A folder of ours that is open to others is tightened, not refused: 0750 & 077 is 050, so chmod
  // runs, while 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(folder_.c_str(), 0700) != 0) {
    return std::unexpected(keystore_not_accessible(os_error_text(errno)));
  }
  return {};
}

std::expected<std::optional<core::SecretBytes>, KeyStoreFailure> FileKeyStore::get(
    std::string_view service, std::string_view account) {
  auto name = entry_name(service, account);
  if (!name) return std::unexpected(name.error());
  if (auto ready = ready_folder(false); !ready) return std::unexpected(ready.error());
  const fs::path path = folder_ / *name;
  // With O_NOFOLLOW a symlink in the entry's place fails with ELOOP and is answered as unreadable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<core::SecretBytes>();
    if (errno == EACCES || errno == EPERM) {
      return std::unexpected(keystore_not_accessible(os_error_text(errno)));
    }
    return std::unexpected(keystore_entry_unreadable());
  }
  struct stat st {};
  // Asked of the open descriptor, so the answer is about the very file read below, and the size is
  // bounded before the buffer is allocated.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > max_secret_bytes) {
    ::close(fd);
    return std::unexpected(keystore_entry_unreadable());
  }
  core::SecretBytes secret(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  while (used < secret.size()) {
    const ssize_t n = ::read(fd, secret.data() + used, secret.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that shrank after fstat gives a short read; it is refused so that a cut key is never
  // returned. An empty file passes and yields an empty secret, not none.
  if (used != secret.size()) return std::unexpected(keystore_entry_unreadable());
  return std::optional<core::SecretBytes>(std::move(secret));
}

std::expected<void, KeyStoreFailure> FileKeyStore::set(std::string_view service,
                                                       std::string_view account,
                                                       core::ByteView secret) {
  auto name = entry_name(service, account);
  if (!name) return std::unexpected(name.error());
  // The same limit as in get, so a secret too large to be read back is not written.
  if (secret.size() > max_secret_bytes) return std::unexpected(keystore_attribute_too_long("secret"));
  if (auto ready = ready_folder(true); !ready) return std::unexpected(ready.error());
  auto written =
      core::write_file_atomic(folder_ / *name, secret, core::AtomicWriteOptions{.secret = true});
  if (!written) {
    return std::unexpected(keystore_not_accessible(
        fmt::format("{}: {}", written.error().code, os_error_text(written.error().os_error))));
  }
  return {};
}

std::expected<void, KeyStoreFailure> FileKeyStore::delete_entry(std::string_view service,
                                                                std::string_view account) {
  auto name = entry_name(service, account);
  if (!name) return std::unexpected(name.error());
  if (auto ready = ready_folder(false); !ready) return std::unexpected(ready.error());
  const fs::path path = folder_ / *name;
  if (::unlink(path.c_str()) != 0) {
    // An entry that is already gone counts as deleted.
    if (errno == ENOENT) return {};
    return std::unexpected(keystore_not_accessible(os_error_text(errno)));
  }
  fsync_folder(folder_);
  return {};
}

}  // namespace pellacrest::platform
