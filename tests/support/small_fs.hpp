// A small tmpfs of a chosen size, mounted by the test for a real full disk (needs root). Filling
// it leaves exactly the room a test asks for, so "no space left" comes from the kernel itself.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

namespace pellacrest::testing {

class SmallTmpfs {
 public:
  explicit SmallTmpfs(std::uint64_t bytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pellacrest-small-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    const std::string options = fmt::format("size={},mode=0700", bytes);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Writes a filler file until the disk is full, then gives back `keep` bytes (rounded down to
  // whole blocks). true when the disk was filled.
  bool fill(const std::string& name = ".filler", std::uint64_t keep = 0) {
    filler_ = dir_ / name;
    const int fd = ::open(filler_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string block(4096, 'f');
    std::uint64_t written = 0;
    for (;;) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<std::uint64_t>(n);
    }
    const bool full = errno == ENOSPC;
    if (keep > 0) (void)::ftruncate(fd, static_cast<off_t>(written > keep ? written - keep : 0));
    ::close(fd);
    return full;
  }
  // Frees the room the filler took.
  void drain() {
    std::error_code ec;
    std::filesystem::remove(filler_, ec);
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path filler_;
  bool mounted_ = false;
};

}  // namespace pellacrest::testing
