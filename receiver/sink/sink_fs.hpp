// The file-system calls of the transfer sink, all relative to held folder descriptors so that a
// link swapped into the save folder after a check cannot redirect a write. A small interface so
// tests can inject what the CI kernel cannot produce (vfat's missing hard links, no user
// xattrs, a name taken just before publishing). Failures are errno values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellacrest::receiver {

// One owned descriptor; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// A folder descriptor shared by a sink and the files it finished.
using SharedDirFd = std::shared_ptr<const UniqueFd>;

struct EntryStat {
  enum class Kind { file, dir, link, other } kind = Kind::other;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;  // may be negative (before 1970)
};

std::string errno_text(int err);

class SinkFs {
 public:
  virtual ~SinkFs() = default;

  // A folder the person chose, by path; a link there is followed.
  virtual std::expected<UniqueFd, int> open_root(const std::string& path) = 0;
  // O_DIRECTORY | O_NOFOLLOW below `dir`.
  virtual std::expected<UniqueFd, int> open_dir(int dir, const std::string& name) = 0;
  virtual std::expected<void, int> make_dir(int dir, const std::string& name) = 0;
  // O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW.
  virtual std::expected<UniqueFd, int> create_new(int dir, const std::string& name) = 0;
  virtual std::expected<UniqueFd, int> open_read(int dir, const std::string& name) = 0;
  virtual std::expected<EntryStat, int> stat_at(int dir, const std::string& name) = 0;
  virtual std::expected<void, int> link(int from_dir, const std::string& from, int to_dir,
                                        const std::string& to) = 0;
  // Fails with EEXIST rather than replace.
  virtual std::expected<void, int> rename_noreplace(int from_dir, const std::string& from,
                                                    int to_dir, const std::string& to) = 0;
  // Replaces `to` (sidecars only).
  virtual std::expected<void, int> rename_replace(int dir, const std::string& from,
                                                  const std::string& to) = 0;
  virtual std::expected<void, int> unlink(int dir, const std::string& name) = 0;
  virtual std::expected<void, int> remove_dir(int dir, const std::string& name) = 0;
  // Entry names without "." and "..".
  virtual std::expected<std::vector<std::string>, int> list(int dir) = 0;
  // The download origin attribute on an open file; false when not written.
  virtual bool set_origin_mark(int fd, std::string_view origin_url) = 0;
};

std::shared_ptr<SinkFs> posix_sink_fs();

// The real calls, with faults injected on request. Counters show how often each ran.
class FaultSinkFs : public SinkFs {
 public:
  int link_error = 0;                // errno every link() fails with, 0 for none
  int rename_noreplace_error = 0;    // errno every rename_noreplace() fails with
  int mark_error = 0;                // the origin mark fails as with this errno
  // Runs once, just before the next link(), with the target folder and name.
  std::function<void(int dir, const std::string& name)> before_publish;
  int links = 0;
  int renames = 0;

  std::expected<UniqueFd, int> open_root(const std::string& path) override;
  std::expected<UniqueFd, int> open_dir(int dir, const std::string& name) override;
  std::expected<void, int> make_dir(int dir, const std::string& name) override;
  std::expected<UniqueFd, int> create_new(int dir, const std::string& name) override;
  std::expected<UniqueFd, int> open_read(int dir, const std::string& name) override;
  std::expected<EntryStat, int> stat_at(int dir, const std::string& name) override;
  std::expected<void, int> link(int from_dir, const std::string& from, int to_dir,
                                const std::string& to) override;
  std::expected<void, int> rename_noreplace(int from_dir, const std::string& from, int to_dir,
                                            const std::string& to) override;
  std::expected<void, int> rename_replace(int dir, const std::string& from,
                                          const std::string& to) override;
  std::expected<void, int> unlink(int dir, const std::string& name) override;
  std::expected<void, int> remove_dir(int dir, const std::string& name) override;
  std::expected<std::vector<std::string>, int> list(int dir) override;
  bool set_origin_mark(int fd, std::string_view origin_url) override;

 private:
  std::shared_ptr<SinkFs> real_ = posix_sink_fs();
};

}  // namespace pellacrest::receiver
