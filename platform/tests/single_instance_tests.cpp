#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <thread>

#include "platform/single_instance/message.hpp"
#include "platform/single_instance/single_instance.hpp"
#include "platform/tests/single_instance_test_support.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::platform::single_instance {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testing::Calls;
using testing::Child;
using testing::MainThread;
using testing::TempProfile;
namespace fs = std::filesystem;

constexpr std::string_view kId = "com.example.sitest";

std::string frame(std::uint32_t form, std::string_view payload, std::optional<std::uint32_t> length = {}) {
  auto head = encode_header(form, length.value_or(static_cast<std::uint32_t>(payload.size())));
  return std::string(head.begin(), head.end()) + std::string(payload);
}

int connect_to(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes as a same-uid client; the answer, or none when the peer closed without one.
std::optional<std::uint32_t> raw_exchange(const fs::path& socket, std::string_view bytes) {
  int fd = connect_to(socket);
  if (fd < 0) return std::nullopt;
  // An oversized message is refused at its header; the rest may meet a closed socket.
  [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::array<std::uint8_t, 4> answer{};
  std::size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  while (got < 4 && ::poll(&p, 1, 5000) == 1) {
    ssize_t r = ::read(fd, answer.data() + got, 4 - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  if (got != 4) return std::nullopt;
  return decode_u32(answer);
}

TEST(SingleInstanceMessage, PayloadFormsAndFraming) {
  std::vector<std::string> args{"/usr/bin/pellacrest", "pellacrest://pair?a=1|b", "--hidden"};
  std::string payload = forward_payload("/home/p", args);
  EXPECT_EQ(payload, "/home/p\0/usr/bin/pellacrest\0pellacrest://pair?a=1|b\0--hidden"s);
  auto back = parse_forwarded(kFormNul, payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->working_folder, "/home/p");
  EXPECT_EQ(back->args, args) << "a \"|\" survives the NUL form";

  struct Case {
    std::uint32_t form;
    std::string payload;
    std::optional<std::pair<std::string, std::vector<std::string>>> expect;
  } cases[] = {
      {kFormBar, "/f|/p|pellacrest://room?x\0tail|more"s,
       std::pair{std::string("/f"), std::vector<std::string>{"/p", "pellacrest://room?x"}}},
      {kFormNul, "", std::pair{std::string(), std::vector<std::string>{}}},
      {kFormNul, "\xff\0a\xc3"s, std::pair{std::string("\xef\xbf\xbd"), std::vector<std::string>{"a\xef\xbf\xbd"}}},
      {kFormBar, "", std::pair{std::string(), std::vector<std::string>{}}},
      {7, "x", std::nullopt},
      {0, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    auto got = parse_forwarded(c.form, c.payload);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (!got) continue;
    EXPECT_EQ(got->working_folder, c.expect->first);
    EXPECT_EQ(got->args, c.expect->second);
  }
  // Folder and arguments that are not UTF-8 are repaired before sending.
  std::vector<std::string> bad{"a\xff"};
  EXPECT_EQ(forward_payload("\xfe", bad), "\xef\xbf\xbd\0a\xef\xbf\xbd"s);

  auto head = encode_header(kFormNul, 0x01020304);
  EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()),
            (std::vector<std::uint8_t>{0x07, 0x06, 0, 0, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(decode_header(head).form, kFormNul);
  EXPECT_EQ(decode_header(head).length, 0x01020304u);
}

TEST(SingleInstanceFolder, OnlyAPrivateFolderOfThisUserIsUsed) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  EXPECT_EQ(paths.folder, profile.run() / kId);
  EXPECT_EQ(paths.lock.filename(), "com.example.sitest-sim.lock");
  EXPECT_EQ(paths.socket.filename(), "com.example.sitest-siw.sock");
  auto fallback = instance_paths(kId, [](const char*) -> const char* { return "relative/run"; });
  EXPECT_EQ(fallback.folder, fs::path(fmt::format("/tmp/{}-{}", kId, ::getuid())));

  // Made when missing, 0700.
  EXPECT_EQ(check_folder(paths), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(paths.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } refused[] = {
      {"mode 0777", [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0777); }},
      {"group bits", [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0750); }},
      {"a link to a private folder", [&](const fs::path& f) { fs::create_directory_symlink(paths.folder, f); }},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Paths p = instance_paths("com.example.other", profile.getenv());
    std::error_code ec;
    fs::remove_all(p.folder, ec);
    c.make(p.folder);
    auto warning = check_folder(p);
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find("not a private folder"), std::string::npos) << *warning;
    Start s = start(p);
    EXPECT_FALSE(s.guard);
    EXPECT_FALSE(s.later);
    EXPECT_TRUE(s.refused);
    EXPECT_FALSE(fs::exists(p.lock)) << "nothing is made in a refused folder";
    fs::remove_all(p.folder, ec);
  }

  // A socket path past sun_path only costs the forwarding: the lock is still taken and held.
  Paths long_path = instance_paths(std::string(120, 'x'), profile.getenv());
  EXPECT_EQ(check_folder(long_path), std::nullopt);
  Start held = start(long_path);
  ASSERT_TRUE(held.guard);
  ASSERT_TRUE(held.warning);
  EXPECT_NE(held.warning->find("File name too long"), std::string::npos) << *held.warning;
  EXPECT_TRUE(start(long_path).later);
}

TEST(SingleInstancePeer, LaterCopyForwardsAndExitsOnceTheCallbackRan) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  Start first = start(paths);
  ASSERT_TRUE(first.guard) << first.warning.value_or("");
  MainThread main;
  main.delay = 300ms;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());

  auto program = testing::peer_program();
  auto run = testing::run_child(program, {"pellacrest://pair?x=1", "a|b", "--hidden"}, profile.env(kId), profile.home());
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "") << "a later copy does nothing of its own";
  EXPECT_GE(run.took, 300ms) << "the answer waits for the callback on the main thread";
  EXPECT_LT(run.took, 1500ms);
  ASSERT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.seen[0].second, profile.home().string());
  EXPECT_EQ(calls.seen[0].first,
            (std::vector<std::string>{program.string(), "pellacrest://pair?x=1", "a|b", "--hidden"}));
  EXPECT_EQ(calls.threads[0], main.id);

  // Two copies one after the other are both taken up.
  auto again = testing::run_child(program, {}, profile.env(kId));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(calls.count(), 2u);
  first.guard->stop();
  EXPECT_FALSE(fs::exists(paths.socket)) << "the first copy removes its socket at exit";
}

// A first copy that cannot make its socket still holds the lock for its run: a second copy
// finds it taken instead of starting on the same data folder.
TEST(SingleInstancePeer, AFirstCopyWithoutASocketKeepsTheLock) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  ASSERT_EQ(check_folder(paths), std::nullopt);
  fs::create_directory(paths.socket);  // a folder on the socket's path cannot be removed by unlink
  Start first = start(paths);
  ASSERT_TRUE(first.guard);
  ASSERT_TRUE(first.warning);
  EXPECT_NE(first.warning->find("running without forwarding"), std::string::npos) << *first.warning;
  MainThread main;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());

  Start second = start(paths);
  EXPECT_TRUE(second.later);
  EXPECT_FALSE(second.guard);
  first.guard->stop();
  EXPECT_TRUE(fs::is_directory(paths.socket)) << "what is on the socket's path is not ours to remove";
  EXPECT_FALSE(start(paths).later) << "stop releases the lock";
}

// Without a runtime folder the lock and socket live in the data folder, which only this user
// owns: a name squatted by another user in /tmp changes nothing, and a later copy still finds
// the first.
TEST(SingleInstancePeer, WithoutARuntimeFolderTheDataFolderHoldsTheLock) {
  TempProfile profile;
  const std::string data = profile.data().string();
  auto getenv = [data](const char* name) -> const char* {
    return std::string_view(name) == "XDG_DATA_HOME" ? data.c_str() : nullptr;
  };
  const fs::path squatted = fs::path("/tmp") / fmt::format("{}-{}", kId, ::getuid());
  std::error_code ec;
  fs::remove_all(squatted, ec);
  ASSERT_TRUE(fs::create_directory(squatted));
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  }

  auto paths = instance_paths(kId, getenv);
  EXPECT_EQ(paths.folder, profile.data() / kId / "instance");
  Start first = start(paths);
  ASSERT_TRUE(first.guard) << first.warning.value_or("");
  struct stat st {};
  ASSERT_EQ(::lstat(paths.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  MainThread main;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());

  std::vector<std::string> env{"HOME=" + profile.home().string(), "XDG_DATA_HOME=" + data,
                               fmt::format("PELLACREST_SI_ID={}", kId)};
  auto run = testing::run_child(testing::peer_program(), {"pellacrest://pair?x=1"}, env, profile.home());
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(calls.count(), 1u);
  first.guard->stop();
  fs::remove_all(squatted, ec);
}

// Idle connections of this user no longer hold up a forwarded start: each is served on its own
// with its own deadline.
TEST(SingleInstancePeer, IdleConnectionsDoNotDelayAForwardedStart) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  Start first = start(paths);
  ASSERT_TRUE(first.guard) << first.warning.value_or("");
  MainThread main;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());

  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_to(paths.socket);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);  // all twelve accepted and waiting
  auto run = testing::run_child(testing::peer_program(), {"--hidden"}, profile.env(kId));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_LT(run.took, 1000ms);
  EXPECT_EQ(calls.count(), 1u);
  for (int fd : idle) ::close(fd);
  first.guard->stop();
}

TEST(SingleInstancePeer, NoListenerOrNoAnswerGivesOneWarningAndExitZero) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  ASSERT_EQ(check_folder(paths), std::nullopt);
  // A copy that holds the lock but has no socket yet, and a dead copy's socket on the path.
  int lock = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(s);
  }
  struct stat before {};
  ASSERT_EQ(::lstat(paths.socket.c_str(), &before), 0);
  auto run = testing::run_child(testing::peer_program(), {"pellacrest://room?r=1"}, profile.env(kId));
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err,
            "single_instance detected an existing instance mutex, but the target window was not found within "
            "1000ms\n");
  EXPECT_GE(run.took, 900ms) << "40 attempts 25 ms apart";
  struct stat after {};
  ASSERT_EQ(::lstat(paths.socket.c_str(), &after), 0) << "a later copy never removes the socket";
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::close(lock);

  // The lock holder replaces the stale socket; until it serves, nobody is answered.
  Start first = start(paths);
  ASSERT_TRUE(first.guard);
  std::vector<std::string> args{"/p"};
  auto warned = forward(paths, "/", args, Timings{.answer_timeout = 300ms});
  EXPECT_EQ(warned, "single_instance failed to forward arguments to the running instance within 300ms (error 110)");
}

TEST(SingleInstancePeer, AKilledFirstCopyLeavesTheNextStartFirst) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  auto program = testing::peer_program();
  auto killed = Child::spawn(program, {}, profile.env(kId));
  ASSERT_TRUE(killed.wait_output("first\n"));
  EXPECT_EQ(killed.finish(SIGKILL).code, 128 + SIGKILL);
  EXPECT_TRUE(fs::exists(paths.socket)) << "kill -9 leaves the socket behind";

  auto next = Child::spawn(program, {}, profile.env(kId));
  ASSERT_TRUE(next.wait_output("first\n")) << "the lock died with its holder";
  auto later = testing::run_child(program, {"pellacrest://room?n=2"}, profile.env(kId));
  EXPECT_EQ(later.code, 0);
  EXPECT_EQ(later.err, "");
  auto done = next.finish();
  EXPECT_EQ(done.code, 0);
  EXPECT_NE(done.out.find(R"("pellacrest://room?n=2"])"), std::string::npos) << done.out;

  // A socket that now belongs to another copy stays when this guard stops.
  Start mine = start(paths);
  ASSERT_TRUE(mine.guard);
  ASSERT_EQ(::unlink(paths.socket.c_str()), 0);
  int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  mine.guard->stop();
  EXPECT_TRUE(fs::exists(paths.socket));
  ::close(other);
}

TEST(SingleInstanceServe, OnlyWholeBoundedMessagesReachTheCallback) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  Start first = start(paths, Timings{.read_deadline = 500ms});
  ASSERT_TRUE(first.guard);
  MainThread main;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());

  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::uint32_t> answer;
    std::size_t calls_after;
  } cases[] = {
      {"over 1 MiB", frame(kFormNul, "x", kMaxPayload + 1), std::nullopt, 0},
      {"torn", frame(kFormNul, "12345", 10), std::nullopt, 0},
      {"header only in part", "\x07\x06\x00"s, std::nullopt, 0},
      {"another form", frame(9, "ignored"), kAnswerHandled, 0},
      {"the old form", frame(kFormBar, "/f|/p|pellacrest://room?x"), kAnswerHandled, 1},
      {"exactly 1 MiB", frame(kFormNul, std::string(kMaxPayload, 'a')), kAnswerHandled, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raw_exchange(paths.socket, c.bytes), c.answer);
    EXPECT_EQ(calls.count(), c.calls_after);
  }
  EXPECT_EQ(calls.seen[0].first, (std::vector<std::string>{"/p", "pellacrest://room?x"}));
  EXPECT_EQ(calls.seen[1].first.size(), 0u);
  EXPECT_EQ(calls.seen[1].second.size(), kMaxPayload);

  // A client that sends nothing holds the server only until the read deadline.
  int idle = connect_to(paths.socket);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(paths.socket, frame(kFormNul, "/w")), kAnswerHandled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  ::close(idle);
}

std::optional<std::pair<uid_t, gid_t>> nobody() {
  passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || ::getuid() != 0) return std::nullopt;
  return std::pair{pw->pw_uid, pw->pw_gid};
}

void become(std::pair<uid_t, gid_t> user) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.second) != 0 || ::setuid(user.first) != 0) ::_exit(90);
}

int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstanceForeign, AnotherUsersClientIsDroppedUnread) {
  auto user = nobody();
  REQUIRE_PEER(user, "root and the user nobody, to run a client as another user");
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  Start first = start(paths);
  ASSERT_TRUE(first.guard);
  MainThread main;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());
  // Opened up on purpose, so that only the credential check stands in the way.
  for (const auto& p : {profile.run(), paths.folder}) ::chmod(p.c_str(), 0711);
  ::chmod(paths.socket.c_str(), 0777);

  std::string message = frame(kFormNul, "/\0/p\0pellacrest://pair?evil"s);
  pid_t pid = ::fork();
  if (pid == 0) {
    become(*user);
    int fd = connect_to(paths.socket);
    if (fd < 0) ::_exit(2);
    [[maybe_unused]] ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char answer[4];
    pollfd p{fd, POLLIN, 0};
    ::_exit(::poll(&p, 1, 3000) == 1 && ::read(fd, answer, 4) == 4 ? 1 : 0);
  }
  EXPECT_EQ(wait_exit(pid), 0) << "connected, and closed without an answer";
  EXPECT_EQ(raw_exchange(paths.socket, frame(kFormNul, "/own")), kAnswerHandled);
  ASSERT_EQ(calls.count(), 1u) << "the foreign message never reached the callback";
  EXPECT_EQ(calls.seen[0].second, "/own");
}

TEST(SingleInstanceForeign, AnotherUsersListenerIsToldNothing) {
  auto user = nobody();
  REQUIRE_PEER(user, "root and the user nobody, to run a listener as another user");
  TempProfile profile;
  fs::path open_dir = profile.root / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  Paths paths{open_dir, open_dir / "x.lock", open_dir / "x.sock"};
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    become(*user);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, paths.socket.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(s, 4) != 0) ::_exit(251);
    ::chmod(paths.socket.c_str(), 0777);
    [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(250);
    int c = ::accept(s, nullptr, nullptr);
    std::size_t total = 0;
    char buf[256];
    pollfd q{c, POLLIN, 0};
    while (::poll(&q, 1, 2000) == 1) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::_exit(total > 200 ? 200 : static_cast<int>(total));
  }
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  std::vector<std::string> args{"/p", "pellacrest://pair?secret"};
  auto warned = forward(paths, "/", args, Timings{.attempts = 1});
  ASSERT_TRUE(warned);
  EXPECT_NE(warned->find("not found"), std::string::npos) << *warned;
  EXPECT_EQ(wait_exit(pid), 0) << "not one byte reached the foreign listener";
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace pellacrest::platform::single_instance
