/*
 * Carries out the sink's file operations through Linux system calls, answering a result or the
 * errno of the call that failed. Below the chosen root, entries are reached from an open folder
 * descriptor, and opens refuse a link in the last component. Opened descriptors are handed out in
 * an owner that closes them when it goes, so callers can return early without leaking. A second
 * implementation forwards to the shared real one, counting publish calls and failing some of them
 * on request.
 */
#include "receiver/sink/sink_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/download_mark/download_mark.hpp"

namespace pellacrest::receiver {

// Closes the descriptor held so far before taking the other's. Without the self check, moving an
// object onto itself would close the very descriptor it keeps.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second reset harmless: the number may already belong to a newer file, which another
  // close would hit.
  fd_ = -1;
}

std::string errno_text(int err) { return std::system_category().message(err); }

namespace {

// errno is read here, so this must wrap the system call directly, with nothing in between that
// could change it.
std::expected<UniqueFd, int> fd_or_errno(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<void, int> ok_or_errno(int rc) {
  if (rc != 0) return std::unexpected(errno);
  return {};
}

// Before 1970 the seconds are negative but the nanoseconds still count upwards: -1 s and 500000000
// ns give -1000 + 500 = -500 ms.
std::int64_t to_ms(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

class PosixSinkFs final : public SinkFs {
 public:
  std::expected<UniqueFd, int> open_root(const std::string& path) override {
    return fd_or_errno(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // O_NOFOLLOW guards only the last component, so `name` should be a single one; in "a/b" a link
  // at "a" would be followed.
  std::expected<UniqueFd, int> open_dir(int dir, const std::string& name) override {
    return fd_or_errno(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  std::expected<void, int> make_dir(int dir, const std::string& name) override {
    // Exact modes whatever the umask: received files and their folders are the person's alone.
    if (::mkdirat(dir, name.c_str(), 0700) != 0) return std::unexpected(errno);
    // The umask can strip bits from the mode given to mkdirat, so it is set again through a
    // descriptor opened without following a link.
    const int made = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The folder exists by now, so failing to reopen it or to set its mode is not reported as a
    // failure.
    if (made >= 0) {
      (void)::fchmod(made, 0700);
      ::close(made);
    }
    return {};
  }
  std::expected<UniqueFd, int> create_new(int dir, const std::string& name) override {
    // O_EXCL turns a taken name into EEXIST, which sink_temp_part_name answers with a new name.
    auto fd = fd_or_errno(::openat(dir, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    // A umask of 0277, for instance, would have left 0400; this restores 0600.
    if (fd) (void)::fchmod(fd->get(), 0600);
    return fd;
  }
  std::expected<UniqueFd, int> open_read(int dir, const std::string& name) override {
    return fd_or_errno(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  std::expected<EntryStat, int> stat_at(int dir, const std::string& name) override {
    struct stat st {};
    // Describes a link itself and not its target, which is how open_session_folder recognises one.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    EntryStat out;
    out.kind = S_ISREG(st.st_mode)   ? EntryStat::Kind::file
               : S_ISDIR(st.st_mode) ? EntryStat::Kind::dir
               : S_ISLNK(st.st_mode) ? EntryStat::Kind::link
                                     : EntryStat::Kind::other;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.mtime_ms = to_ms(st.st_mtim);
    return out;
  }
  // Fails with EEXIST when `to` is taken. On success both names lead to the same file, so the old
  // one has to be unlinked separately.
  std::expected<void, int> link(int from_dir, const std::string& from, int to_dir,
                                const std::string& to) override {
    return ok_or_errno(::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0));
  }
  // The kernel checks for `to` and renames in one step, so no other process can take the name in
  // between. Some file systems do not support the flag and answer EINVAL.
  std::expected<void, int> rename_noreplace(int from_dir, const std::string& from, int to_dir,
                                            const std::string& to) override {
    return ok_or_errno(::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE));
  }
  // Both names lie in one folder and the swap is atomic, so a reader finds the old file or the new
  // one, never a half-written one.
  std::expected<void, int> rename_replace(int dir, const std::string& from,
                                          const std::string& to) override {
    return ok_or_errno(::renameat(dir, from.c_str(), dir, to.c_str()));
  }
  std::expected<void, int> unlink(int dir, const std::string& name) override {
    return ok_or_errno(::unlinkat(dir, name.c_str(), 0));
  }
  // Removes only an empty folder; one with entries fails.
  std::expected<void, int> remove_dir(int dir, const std::string& name) override {
    return ok_or_errno(::unlinkat(dir, name.c_str(), AT_REMOVEDIR));
  }
  // The copied descriptor shares its read position with `dir`, so the listing is rewound first;
  // otherwise a second call would begin where the first ended.
  std::expected<std::vector<std::string>, int> list(int dir) override {
    // fdopendir takes the descriptor over, so it gets a copy of its own.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno);
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
      // Saved before the close below, which may overwrite errno.
      const int err = errno;
      ::close(copy);
      return std::unexpected(err);
    }
    ::rewinddir(d);
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    return names;
  }
  bool set_origin_mark(int fd, std::string_view origin_url) override {
    return platform::download_mark_set(fd, origin_url);
  }
};

}  // namespace

// One instance serves the whole process; it holds no state, and the static is initialised once
// even when threads race.
std::shared_ptr<SinkFs> posix_sink_fs() {
  static const std::shared_ptr<SinkFs> fs = std::make_shared<PosixSinkFs>();
  return fs;
}

// Passes straight through, like the other calls that have no fault to inject.
std::expected<UniqueFd, int> FaultSinkFs::open_root(const std::string& path) {
  return real_->open_root(path);
}
std::expected<UniqueFd, int> FaultSinkFs::open_dir(int dir, const std::string& name) {
  return real_->open_dir(dir, name);
}
std::expected<void, int> FaultSinkFs::make_dir(int dir, const std::string& name) {
  return real_->make_dir(dir, name);
}
std::expected<UniqueFd, int> FaultSinkFs::create_new(int dir, const std::string& name) {
  return real_->create_new(dir, name);
}
std::expected<UniqueFd, int> FaultSinkFs::open_read(int dir, const std::string& name) {
  return real_->open_read(dir, name);
}
std::expected<EntryStat, int> FaultSinkFs::stat_at(int dir, const std::string& name) {
  return real_->stat_at(dir, name);
}
std::expected<void, int> FaultSinkFs::link(int from_dir, const std::string& from, int to_dir,
                                           const std::string& to) {
  // Counted before the fault is applied, so failed attempts show in the counter too.
  ++links;
  // The hook is emptied before it runs, so it fires once even if it calls link() itself. It also
  // runs when link_error is set, and can create the target name to force an EEXIST.
  if (before_publish) std::exchange(before_publish, nullptr)(to_dir, to);
  if (link_error != 0) return std::unexpected(link_error);
  return real_->link(from_dir, from, to_dir, to);
}
std::expected<void, int> FaultSinkFs::rename_noreplace(int from_dir, const std::string& from,
                                                       int to_dir, const std::string& to) {
  ++renames;
  // An injected error returns without touching the disk. before_publish is not run on this path.
  if (rename_noreplace_error != 0) return std::unexpected(rename_noreplace_error);
  return real_->rename_noreplace(from_dir, from, to_dir, to);
}
std::expected<void, int> FaultSinkFs::rename_replace(int dir, const std::string& from,
                                                     const std::string& to) {
  return real_->rename_replace(dir, from, to);
}
std::expected<void, int> FaultSinkFs::unlink(int dir, const std::string& name) {
  return real_->unlink(dir, name);
}
std::expected<void, int> FaultSinkFs::remove_dir(int dir, const std::string& name) {
  return real_->remove_dir(dir, name);
}
std::expected<std::vector<std::string>, int> FaultSinkFs::list(int dir) {
  return real_->list(dir);
}
bool FaultSinkFs::set_origin_mark(int fd, std::string_view origin_url) {
  // The interface answers only true or false, so any non-zero value has the same effect and the
  // number itself is not passed on.
  if (mark_error != 0) return false;
  return real_->set_origin_mark(fd, origin_url);
}

}  // namespace pellacrest::receiver
