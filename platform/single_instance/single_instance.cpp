#include "platform/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "platform/folders/folders.hpp"
#include "platform/single_instance/message.hpp"

namespace pellacrest::platform::single_instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool same_uid_peer(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == ::getuid();
}

// The abstract address of `name`; its length counts the leading NUL and no trailing one.
socklen_t fill_address(std::string_view name, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  const std::size_t n = std::min(name.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Waits for `fd` to be readable or writable until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline, int wake_fd = -1) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      errno = ETIMEDOUT;
      return false;
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) {
      errno = ECANCELED;
      return false;
    }
    return true;
  }
}

// Reads exactly `out.size()` bytes before `deadline`; a peer that closes early fails with
// ECONNRESET.
bool read_exact(int fd, std::span<std::uint8_t> out, Clock::time_point deadline, int wake_fd = -1) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::recv(fd, out.data() + got, out.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      errno = ECONNRESET;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd, POLLIN, deadline, wake_fd)) return false;
  }
  return true;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd, POLLOUT, deadline)) return false;
  }
  return true;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Paths instance_paths(std::string_view identifier, const std::function<const char*(const char*)>& getenv) {
  const char* runtime = getenv ? getenv("XDG_RUNTIME_DIR") : std::getenv("XDG_RUNTIME_DIR");
  Paths p;
  if (auto data = folders::SystemFolders(std::string(identifier), getenv).data_folder()) {
    // The data folder itself: copies whose runtime folders differ (two sessions, a changed
    // XDG_RUNTIME_DIR) still meet on the one lock that guards what they would both open.
    p.folder = *data;
    p.data_folder = true;
  } else if (runtime != nullptr && runtime[0] == '/') {
    p.folder = fs::path(runtime) / std::string(identifier);
  } else {
    p.folder = fs::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
  }
  p.lock = p.folder / fmt::format("{}-sim.lock", identifier);
  // Named by the uid and the folder (links resolved as far as they exist), so every copy of this
  // folder finds the same socket and the name is short whatever the paths are.
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(p.folder, ec);
  if (ec) canonical = p.folder.lexically_normal();
  const std::string key = std::string(identifier) + '\0' + canonical.native();
  const auto digest = core::sha256(core::as_bytes(key));
  p.socket = fmt::format("pellacrest-si-{}-{}", ::getuid(), core::hex_lower(core::ByteView(digest.data(), 16)));
  return p;
}

std::optional<std::string> check_folder(const Paths& paths) {
  const auto refused = [&] {
    return fmt::format("single_instance: {} is not a private folder of this user", paths.folder.native());
  };
  struct stat st {};
  if (paths.data_folder) {
    // Made 0700 as the program makes it; an existing one may be reached through a link and may
    // be readable by others, but nobody else may write into it (the lock file could be swapped).
    if (auto made = core::ensure_dir(paths.folder, core::AtomicWriteOptions{.secret = true}); !made) {
      // Something that is no folder stands there.
      if (::lstat(paths.folder.c_str(), &st) == 0) return refused();
      return fmt::format("single_instance: cannot create {} ({})", paths.folder.native(), std::strerror(errno));
    }
    if (::stat(paths.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 022) != 0) {
      return refused();
    }
    return std::nullopt;
  }
  if (::mkdir(paths.folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fmt::format("single_instance: cannot create {} ({})", paths.folder.native(), std::strerror(errno));
  }
  if (::lstat(paths.folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    return refused();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Guard

struct Guard::Impl {
  Paths paths;
  Timings timings;
  Fd lock;
  Fd listener;
  Fd wake;  // eventfd: stop() makes it readable
  std::thread thread;

  // Shared with work posted to the main thread, which may outlive a stopped guard.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;  // guarded by mutex
    Callback callback;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::atomic<bool> stopped{false};

  // Connections served at once, each on a thread of its own with its own deadline, so idle
  // clients never hold up a forwarded start. Those past the bound are closed unread.
  static constexpr int kMaxConnections = 32;
  std::atomic<int> active{0};
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;  // serve thread only

  void serve_loop(const Post& post);
  void handle(int fd, const Post& post);
};

Guard::Guard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Guard::~Guard() { stop(); }

const Paths& Guard::paths() const { return impl_->paths; }

void Guard::serve(Post post, Callback callback) {
  if (impl_->thread.joinable() || impl_->stopped || !impl_->listener) return;
  impl_->shared->callback = std::move(callback);
  impl_->thread = std::thread([impl = impl_.get(), post = std::move(post)] { impl->serve_loop(post); });
}

void Guard::stop() {
  if (impl_->stopped.exchange(true)) return;
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->stopped = true;
  }
  impl_->shared->cv.notify_all();
  if (impl_->wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->wake.get(), &one, sizeof(one));
  }
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->listener) {
    impl_->lock.reset();
    return;
  }
  // An abstract socket's name goes with its last descriptor: nothing is left behind.
  impl_->listener.reset();
  impl_->lock.reset();
}

void Guard::Impl::serve_loop(const Post& post) {
  while (!stopped) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn) continue;
    // Another user's process never gets a byte read or an answer.
    if (!same_uid_peer(conn.get())) continue;
    if (active.load() >= kMaxConnections) continue;
    // Threads whose connection is done are joined as new ones come, so the list stays short.
    std::erase_if(workers, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    active.fetch_add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{std::thread([this, &post, done, fd = std::make_shared<Fd>(std::move(conn))] {
                               handle(fd->get(), post);
                               fd->reset();
                               active.fetch_sub(1);
                               done->store(true);
                             }),
                             done});
  }
  // The wake-up also ends every read and answer wait, so these return promptly.
  for (Worker& w : workers) w.thread.join();
  workers.clear();
}

void Guard::Impl::handle(int fd, const Post& post) {
  auto deadline = Clock::now() + timings.read_deadline;
  std::array<std::uint8_t, kHeaderSize> head{};
  if (!read_exact(fd, head, deadline, wake.get())) return;
  Header h = decode_header(head);
  if (h.length > kMaxPayload) return;
  std::string payload(h.length, '\0');
  if (!read_exact(fd, {reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()}, deadline, wake.get())) {
    return;
  }
  auto forwarded = parse_forwarded(h.form, payload);
  if (forwarded) {
    // The answer tells the later copy that the running one has taken its arguments up.
    auto ran = std::make_shared<bool>(false);
    post([shared = shared, ran, f = std::move(*forwarded)]() mutable {
      struct Done {
        Shared& shared;
        bool& ran;
        ~Done() {
          {
            std::lock_guard lock(shared.mutex);
            ran = true;
          }
          shared.cv.notify_all();
        }
      } done{*shared, *ran};
      if (shared->callback) shared->callback(std::move(f.args), std::move(f.working_folder));
    });
    std::unique_lock lock(shared->mutex);
    shared->cv.wait_for(lock, timings.answer_timeout, [&] { return *ran || shared->stopped; });
    if (!*ran) return;
  }
  auto answer = encode_u32(kAnswerHandled);
  write_all(fd, answer, Clock::now() + timings.read_deadline);
}

Start start(const Paths& paths, const Timings& timings) {
  Start out;
  if (auto refused = check_folder(paths)) {
    out.refused = std::move(refused);
    return out;
  }
  Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) {
    out.refused = fmt::format("single_instance: cannot open {} ({})", paths.lock.native(), std::strerror(errno));
    return out;
  }
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) {
      out.later = true;
    } else {
      out.refused = fmt::format("single_instance: cannot lock {} ({})", paths.lock.native(), std::strerror(errno));
    }
    return out;
  }

  // Without a socket this copy still holds the lock for its whole run, so no other copy starts
  // on the same data folder; it only cannot take forwarded starts.
  auto fail = [&](std::string_view what) {
    out.warning = fmt::format("single_instance: cannot {} the socket @{} ({}); running without forwarding", what,
                              paths.socket, std::strerror(errno));
    auto impl = std::make_unique<Guard::Impl>();
    impl->paths = paths;
    impl->timings = timings;
    impl->lock = std::move(lock);
    out.guard.reset(new Guard(std::move(impl)));
    return std::move(out);
  };
  sockaddr_un addr;
  const socklen_t addr_len = fill_address(paths.socket, addr);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail("make");
  // Taken already while we hold the lock: someone else sits on the name; they never hear from
  // us, since every peer's uid is checked.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) return fail("bind");
  if (::listen(listener.get(), 16) != 0) return fail("listen on");
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return fail("make the wake-up for");

  auto impl = std::make_unique<Guard::Impl>();
  impl->paths = paths;
  impl->timings = timings;
  impl->lock = std::move(lock);
  impl->listener = std::move(listener);
  impl->wake = std::move(wake);
  out.guard.reset(new Guard(std::move(impl)));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Later copy

std::optional<std::string> forward(const Paths& paths, std::string_view working_folder,
                                   std::span<const std::string> args, const Timings& timings) {
  sockaddr_un addr;
  const socklen_t addr_len = fill_address(paths.socket, addr);
  Fd conn;
  for (int attempt = 0; attempt < timings.attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(timings.attempt_pause);
    // Non-blocking, so a full queue of a stuck copy counts as a failed attempt, not a hang.
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) continue;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), addr_len) != 0) continue;
    // Whoever listens there must be this user's own copy; a foreign one is not told anything.
    if (!same_uid_peer(fd.get())) continue;
    conn = std::move(fd);
    break;
  }
  if (!conn) {
    auto total = std::chrono::duration_cast<std::chrono::milliseconds>(timings.attempt_pause * timings.attempts);
    return fmt::format(
        "single_instance detected an existing instance mutex, but the target window was not found within {}ms",
        total.count());
  }
  std::string payload = forward_payload(working_folder, args);
  auto deadline = Clock::now() + timings.answer_timeout;
  bool ok = payload.size() <= kMaxPayload;
  if (!ok) errno = EMSGSIZE;
  std::array<std::uint8_t, 4> answer{};
  if (ok) {
    auto head = encode_header(kFormNul, static_cast<std::uint32_t>(payload.size()));
    ok = write_all(conn.get(), head, deadline) && write_all(conn.get(), as_bytes(payload), deadline) &&
         read_exact(conn.get(), answer, deadline);
  }
  if (ok && decode_u32(answer) == kAnswerHandled) return std::nullopt;
  if (ok) errno = EPROTO;
  return fmt::format(
      "single_instance failed to forward arguments to the running instance within {}ms (error {})",
      timings.answer_timeout.count(), errno);
}

}  // namespace pellacrest::platform::single_instance
