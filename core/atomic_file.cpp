#include "core/atomic_file.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/random.hpp"
#include "core/text.hpp"

namespace pellacrest::core {

namespace fs = std::filesystem;

namespace {

std::unexpected<AtomicWriteError> fail(const char* code, int os_error) {
  return std::unexpected(AtomicWriteError{code, os_error});
}

int write_all(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Makes a finished rename durable. Its failure is not reported: the new content is already in
// place, and answering a failure would tell the caller the old content was kept.
void fsync_dir(const fs::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

int rename_exclusive(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: link() refuses an existing target just as well.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::expected<void, AtomicWriteError> ensure_dir(const fs::path& dir, const AtomicWriteOptions& /*options*/) {
  if (dir.empty()) return {};
  // Every folder the program makes is its owner's alone, whatever the umask says.
  fs::path prefix;
  for (const fs::path& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      if (::chmod(prefix.c_str(), 0700) != 0) return fail("create_dir_failed", errno);
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return fail("create_dir_failed", ENOTDIR);
    }
    return fail("create_dir_failed", err);
  }
  return {};
}

std::expected<void, AtomicWriteError> write_file_atomic(const fs::path& target, ByteView bytes,
                                                        const AtomicWriteOptions& options) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (auto made = ensure_dir(parent, options); !made) return made;
  }

  std::array<std::uint8_t, 6> tag{};
  random_fill(tag);
  const fs::path tmp = target.string() + ".tmp-" + hex_encode_6(tag);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("open_tmp_failed", errno);

  auto abandon = [&](const char* code, int err) {
    ::unlink(tmp.c_str());
    return fail(code, err);
  };

  // The umask can only take bits away; every file the program writes is 0600 exactly.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return abandon("open_tmp_failed", err);
  }
  if (const int err = write_all(fd, bytes); err != 0) {
    ::close(fd);
    return abandon("write_failed", err);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return abandon("fsync_failed", err);
  }
  if (::close(fd) != 0) return abandon("write_failed", errno);

  if (options.no_replace) {
    if (const int err = rename_exclusive(tmp, target); err != 0) return abandon("rename_failed", err);
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return abandon("rename_failed", errno);
  }
  fsync_dir(parent);
  return {};
}

std::expected<void, AtomicWriteError> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (const int err = rename_exclusive(from, to); err != 0) return fail("rename_failed", err);
  fsync_dir(to.parent_path());
  return {};
}

}  // namespace pellacrest::core
