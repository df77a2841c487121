/*
 * Checks how a second start of the program finds the first one and hands over its arguments, from
 * the message bytes up to real child processes. The usual path is instance_paths, then start,
 * which yields a guard to the first copy, then serve with a MainThread poster and a Calls
 * recorder; senders are the peer program, forward or raw bytes from raw_exchange. The state shared
 * between copies is the lock file in the instance folder and one abstract socket name derived from
 * it. Guards must be stopped or reset before a test expects the lock to be free again. The last
 * two tests fork a child under another user id and therefore need root.
 */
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

// Goes both to instance_paths in this process and, through PELLACREST_SI_ID, to the peer, so that
// both sides arrive at the same lock and socket name.
constexpr std::string_view kId = "com.example.sitest";

// Passing `length` makes the header disagree with the payload: frame(kFormNul, "12345", 10)
// announces ten bytes and carries five. Without it the header holds the true size.
std::string frame(std::uint32_t form, std::string_view payload, std::optional<std::uint32_t> length = {}) {
  auto head = encode_header(form, length.value_or(static_cast<std::uint32_t>(payload.size())));
  return std::string(head.begin(), head.end()) + std::string(payload);
}

// Builds an address in Linux's abstract namespace, which a zero first byte in sun_path selects.
// The copy is unchecked, so a name may have at most 107 bytes, the 108 of sun_path less that zero.
sockaddr_un abstract_address(const std::string& name, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // In an abstract name the passed length decides where the name ends, and trailing zeros would
  // count as part of it. A 10-byte name gives 2 + 1 + 10 = 13, not sizeof(addr).
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return addr;
}

// Returns a descriptor the caller must close, or -1 when nobody listens, which tests also use as a
// probe. Success means only that the connection is queued at the listener, not that it was
// accepted.
int connect_to(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_un addr = abstract_address(socket, len);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket of this process sitting on the name (a squatter, as far as the guard can tell).
int bind_name(const std::string& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_un addr = abstract_address(socket, len);
  // Binding fails while another socket holds the name. Abstract names leave no file, so closing
  // the descriptor is all it takes to free the name.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes as a same-uid client; the answer, or none when the peer closed without one.
std::optional<std::uint32_t> raw_exchange(const std::string& socket, std::string_view bytes) {
  int fd = connect_to(socket);
  if (fd < 0) return std::nullopt;
  // An oversized message is refused at its header; the rest may meet a closed socket.
  [[maybe_unused]] ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  // The half-close just above tells the peer that no more bytes will come, while the answer can
  // still be read on the same socket.
  std::array<std::uint8_t, 4> answer{};
  std::size_t got = 0;
  pollfd p{fd, POLLIN, 0};
  // A stream may deliver the four bytes in pieces, so reading goes on until all are there. The 5
  // seconds apply to each wait, not to the whole exchange.
  while (got < 4 && ::poll(&p, 1, 5000) == 1) {
    ssize_t r = ::read(fd, answer.data() + got, 4 - got);
    // Zero is a close by the peer and a negative value a read error, such as a reset; both end the
    // exchange.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  // A partly received answer counts as none.
  if (got != 4) return std::nullopt;
  return decode_u32(answer);
}

TEST(SingleInstanceMessage, PayloadFormsAndFraming) {
  std::vector<std::string> args{"/usr/bin/pellacrest", "pellacrest://pair?a=1|b", "--hidden"};
  std::string payload = forward_payload("/home/p", args);
  // The s suffix keeps the embedded NULs; a plain literal would be compared only up to the first
  // one. NUL stands between the parts, with none after the last.
  EXPECT_EQ(payload, "/home/p\0/usr/bin/pellacrest\0pellacrest://pair?a=1|b\0--hidden"s);
  auto back = parse_forwarded(kFormNul, payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->working_folder, "/home/p");
  EXPECT_EQ(back->args, args) << "a \"|\" survives the NUL form";

  // An empty `expect` means the form is refused, whereas an empty payload in a known form is valid
  // and gives an empty folder and no arguments. In the first row the bar form ends at the NUL, so
  // "tail|more" is dropped. In the third, the stray bytes 0xff and 0xc3 turn into U+FFFD.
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
    // The assertion above showed both sides agree, so a refused form has nothing left to compare.
    if (!got) continue;
    EXPECT_EQ(got->working_folder, c.expect->first);
    EXPECT_EQ(got->args, c.expect->second);
  }
  // Folder and arguments that are not UTF-8 are repaired before sending.
  std::vector<std::string> bad{"a\xff"};
  EXPECT_EQ(forward_payload("\xfe", bad), "\xef\xbf\xbd\0a\xef\xbf\xbd"s);

  // Four different length bytes make a wrong byte order visible: the header holds form and length
  // as little-endian 32-bit values, so 0x01020304 is stored as 04 03 02 01.
  auto head = encode_header(kFormNul, 0x01020304);
  EXPECT_EQ(std::vector<std::uint8_t>(head.begin(), head.end()),
            (std::vector<std::uint8_t>{0x07, 0x06, 0, 0, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(decode_header(head).form, kFormNul);
  EXPECT_EQ(decode_header(head).length, 0x01020304u);
}

// Covers the choice of folder, the socket name derived from it, and which existing folders are
// accepted. The check_folder call in the middle also prepares the link cases further down, which
// point at the folder it makes.
TEST(SingleInstanceFolder, TheDataFolderHoldsTheLockAndTheNameAlwaysFits) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  EXPECT_EQ(paths.folder, profile.data() / kId);
  EXPECT_TRUE(paths.data_folder);
  EXPECT_EQ(paths.lock, profile.data() / kId / "com.example.sitest-sim.lock");
  // Without a data folder: the runtime folder, and without that /tmp.
  const std::string run = profile.run().string();
  auto runtime_only = instance_paths(kId, [run](const char* n) -> const char* {
    return std::string_view(n) == "XDG_RUNTIME_DIR" ? run.c_str() : nullptr;
  });
  EXPECT_EQ(runtime_only.folder, profile.run() / kId);
  EXPECT_FALSE(runtime_only.data_folder);
  // This lookup gives the same relative path for every variable asked; a relative folder is passed
  // over, which leads to /tmp with the id and uid in the name.
  auto fallback = instance_paths(kId, [](const char*) -> const char* { return "relative/run"; });
  EXPECT_EQ(fallback.folder, fs::path(fmt::format("/tmp/{}-{}", kId, ::getuid())));

  // One name per uid and folder, short whatever the paths are; the runtime folder plays no part.
  EXPECT_NE(paths.socket, runtime_only.socket);
  EXPECT_EQ(paths.socket, instance_paths(kId, [&](const char* n) -> const char* {
                            // Static, because the returned pointers are read after the lambda has
                            // returned.
                            static const std::string data = profile.data().string(), other = "/run/elsewhere";
                            if (std::string_view(n) == "XDG_DATA_HOME") return data.c_str();
                            return std::string_view(n) == "XDG_RUNTIME_DIR" ? other.c_str() : nullptr;
                          }).socket);
  // The folder alone exceeds 200 bytes and the id has 120, so the name can fit only if it does not
  // contain them in full.
  const std::string deep = (profile.root / std::string(200, 'd')).string();
  auto long_paths = instance_paths(std::string(120, 'x'), [&](const char* n) -> const char* {
    return std::string_view(n) == "XDG_DATA_HOME" ? deep.c_str() : nullptr;
  });
  // One byte of sun_path goes to the leading zero of the abstract address, which leaves 107 of the
  // 108.
  EXPECT_LT(long_paths.socket.size(), sizeof(sockaddr_un::sun_path) - 1);
  EXPECT_NE(long_paths.socket, paths.socket);

  // The data folder is made 0700 when missing.
  EXPECT_EQ(check_folder(paths), std::nullopt);
  // lstat does not follow links, so the mode checked is that of the entry itself.
  struct stat st {};
  ASSERT_EQ(::lstat(paths.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The two kinds of folder follow different rules. A data folder may be readable by others or
  // reached through a link, but not writable by the group or others; a runtime folder is refused
  // for group bits or for being a link. The rows use chmod because the mode given at creation is
  // cut down by the umask.
  struct Case {
    const char* what;
    bool data_folder;
    std::function<void(const fs::path&)> make;
    bool refused;
  } cases[] = {
      {"data folder 0777", true, [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0777); }, true},
      {"data folder writable by the group", true, [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0770); }, true},
      {"data folder a file", true, [](const fs::path& f) { std::ofstream(f) << "x"; }, true},
      {"data folder readable by others", true, [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0755); }, false},
      {"data folder behind a link", true, [&](const fs::path& f) { fs::create_directory_symlink(paths.folder, f); }, false},
      {"runtime folder with group bits", false, [](const fs::path& f) { fs::create_directory(f); ::chmod(f.c_str(), 0750); }, true},
      {"runtime folder a link", false, [&](const fs::path& f) { fs::create_directory_symlink(paths.folder, f); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A second id keeps these cases away from paths.folder, which the link rows use as their
    // target.
    Paths p = c.data_folder ? instance_paths("com.example.other", profile.getenv())
                            : instance_paths("com.example.other", [run](const char* n) -> const char* {
                                return std::string_view(n) == "XDG_RUNTIME_DIR" ? run.c_str() : nullptr;
                              });
    std::error_code ec;
    // Clears the entry so that `make` starts from nothing. On a link this removes the link and
    // leaves its target alone.
    fs::remove_all(p.folder, ec);
    c.make(p.folder);
    auto warning = check_folder(p);
    EXPECT_EQ(warning.has_value(), c.refused) << warning.value_or("");
    // start has to reach the same verdict as check_folder: a refused folder gives neither a guard
    // nor a later copy, so `refused` is what tells it from a lock already held.
    Start s = start(p);
    if (c.refused) {
      ASSERT_TRUE(warning);
      EXPECT_NE(warning->find("not a private folder"), std::string::npos) << *warning;
      EXPECT_FALSE(s.guard);
      EXPECT_FALSE(s.later);
      EXPECT_TRUE(s.refused);
    } else {
      EXPECT_TRUE(s.guard);
    }
    // The guard goes first, so that the lock is released before its file is deleted and the next
    // row starts on the same path.
    s.guard.reset();
    // Removed by name because in the link row the lock lies in the link's target, which remove_all
    // on the link would not touch.
    fs::remove(p.lock, ec);
    fs::remove_all(p.folder, ec);
  }
}

TEST(SingleInstancePeer, LaterCopyForwardsAndExitsOnceTheCallbackRan) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  Start first = start(paths);
  ASSERT_TRUE(first.guard) << first.warning.value_or("");
  MainThread main;
  // Holds the callback back long enough to show in the child's run time: a sender that did not
  // wait for it would finish in under 300 ms.
  main.delay = 300ms;
  Calls calls;
  // Needed before any sender starts: with the guard taken but not serving, a sender only runs into
  // its answer timeout.
  first.guard->serve(main.poster(), calls.callback());

  auto program = testing::peer_program();
  auto run = testing::run_child(program, {"pellacrest://pair?x=1", "a|b", "--hidden"}, profile.env(kId), profile.home());
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "") << "a later copy does nothing of its own";
  EXPECT_GE(run.took, 300ms) << "the answer waits for the callback on the main thread";
  EXPECT_LT(run.took, 1500ms);
  // No wait_for is needed, since the child exits only after the callback has run.
  ASSERT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.seen[0].second, profile.home().string());
  // The program path comes first because Child::spawn puts it in front as argv[0], and the whole
  // argument vector is forwarded.
  EXPECT_EQ(calls.seen[0].first,
            (std::vector<std::string>{program.string(), "pellacrest://pair?x=1", "a|b", "--hidden"}));
  EXPECT_EQ(calls.threads[0], main.id);

  // Two copies one after the other are both taken up.
  auto again = testing::run_child(program, {}, profile.env(kId));
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(calls.count(), 2u);
  first.guard->stop();
  EXPECT_LT(connect_to(paths.socket), 0) << "the first copy's socket goes with it";
}

// A first copy that cannot make its socket (someone sits on the name) still holds the lock for
// its run: a second copy finds it taken instead of starting on the same data folder.
TEST(SingleInstancePeer, AFirstCopyWithoutASocketKeepsTheLock) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  // Has to be bound before start, so that the guard finds the name taken when it tries to make its
  // socket.
  const int squatter = bind_name(paths.socket);
  ASSERT_GE(squatter, 0);
  Start first = start(paths);
  ASSERT_TRUE(first.guard);
  // Guard and warning come together here: the copy runs on as the first one, only without
  // receiving later starts.
  ASSERT_TRUE(first.warning);
  EXPECT_NE(first.warning->find("running without forwarding"), std::string::npos) << *first.warning;
  MainThread main;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());

  // A second start within this process is enough, because the lock also conflicts between two
  // opens by the same process.
  Start second = start(paths);
  EXPECT_TRUE(second.later);
  EXPECT_FALSE(second.guard);
  first.guard->stop();
  ::close(squatter);
  EXPECT_FALSE(start(paths).later) << "stop releases the lock";
}

// A HOME long enough that a socket path under it could never fit, and no runtime folder: the
// later copy's link still reaches the first.
TEST(SingleInstancePeer, ALongHomeWithoutARuntimeFolderStillForwards) {
  TempProfile profile;
  fs::path home = profile.root / "h";
  // Pads the path to exactly 40 bytes. With /tmp as the temp folder it has 27 so far and gets 13
  // more; it must not be longer than 40 already, as the count is unsigned.
  home += std::string(40 - home.native().size(), 'o');
  ASSERT_EQ(home.native().size(), 40u);
  fs::create_directories(home);
  std::vector<std::string> env{"HOME=" + home.string(), fmt::format("PELLACREST_SI_ID={}", kId)};
  // Leaving these out of `env` would not be enough, since the child would then inherit the values
  // of the test's own environment.
  const std::vector<std::string> drop{"XDG_RUNTIME_DIR", "XDG_DATA_HOME"};
  auto program = testing::peer_program();
  auto first = Child::spawn(program, {}, env, drop);
  // The second copy may start only once the first has reported itself; otherwise either could win
  // the lock.
  ASSERT_TRUE(first.wait_output("first\n")) << first.finish().err;
  EXPECT_TRUE(fs::exists(home / ".local/share" / kId / "com.example.sitest-sim.lock"));

  // wait, unlike finish, leaves standard input open, so this copy has to end on its own and not
  // because its input closed.
  auto later = Child::spawn(program, {"pellacrest://pair?v=1&h=long-home"}, env, drop).wait();
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(later.err, "");
  // Closing its input ends the first copy, and its output is read after it has exited, so the
  // forwarded start is already in it.
  auto done = first.finish();
  // The closing bracket in the pattern requires the link to be the last argument in the printed
  // list.
  EXPECT_NE(done.out.find(R"("pellacrest://pair?v=1&h=long-home"])"), std::string::npos) << done.out << done.err;
}

// Two starts of one user whose runtime folders differ meet on the data folder's lock: the
// second hands its start over and never runs on the held folder.
TEST(SingleInstancePeer, TwoRuntimeFoldersOneDataFolderOneCopy) {
  TempProfile profile;
  fs::path other_run = profile.root / "run2";
  fs::create_directory(other_run);
  fs::permissions(other_run, fs::perms::owner_all, fs::perm_options::replace);
  auto program = testing::peer_program();
  auto first = Child::spawn(program, {}, profile.env(kId));
  ASSERT_TRUE(first.wait_output("first\n")) << first.finish().err;
  auto env = profile.env(kId);
  env.push_back("XDG_RUNTIME_DIR=" + other_run.string());
  auto later = Child::spawn(program, {"pellacrest://room?r=2"}, env).wait();
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_EQ(later.out, "") << "the second copy never ran as a first one";
  auto done = first.finish();
  EXPECT_NE(done.out.find(R"("pellacrest://room?r=2"])"), std::string::npos) << done.out;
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
  // The connections send nothing and stay open until the forwarded start is over. Were they served
  // in turn, that start would have to sit through their deadlines first.
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_to(paths.socket);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(50ms);  // all twelve accepted and waiting
  auto run = testing::run_child(testing::peer_program(), {"--hidden"}, profile.env(kId));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_LT(run.took, 1000ms);
  // The twelve silent connections add no calls; the one counted is the peer's.
  EXPECT_EQ(calls.count(), 1u);
  for (int fd : idle) ::close(fd);
  first.guard->stop();
}

// A later copy that reaches nobody says so and exits non-zero: its link went nowhere.
TEST(SingleInstancePeer, NoListenerOrNoAnswerGivesOneWarningAndANonZeroExit) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  // Comes first because it creates the folder; opening the lock file below would fail without it.
  ASSERT_EQ(check_folder(paths), std::nullopt);
  // A copy that holds the lock but has no socket yet.
  int lock = ::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock belongs to this descriptor, and closing it further down lets the later start in this
  // test become the first copy.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  auto run = testing::run_child(testing::peer_program(), {"pellacrest://room?r=1"}, profile.env(kId));
  EXPECT_EQ(run.code, 3);
  EXPECT_EQ(run.err,
            "single_instance detected an existing instance mutex, but the target window was not found within "
            "1000ms\n");
  // Forty attempts have 39 gaps, 39 × 25 = 975 ms, so the bound of 900 holds whether or not a
  // pause follows the last attempt.
  EXPECT_GE(run.took, 900ms) << "40 attempts 25 ms apart";
  ::close(lock);

  // Until the lock holder serves, nobody is answered.
  Start first = start(paths);
  ASSERT_TRUE(first.guard);
  std::vector<std::string> args{"/p"};
  // The connection succeeds but no answer comes, so the message differs from the one above. Error
  // 110 is ETIMEDOUT on Linux.
  auto warned = forward(paths, "/", args, Timings{.answer_timeout = 300ms});
  EXPECT_EQ(warned, "single_instance failed to forward arguments to the running instance within 300ms (error 110)");
}

TEST(SingleInstancePeer, AKilledFirstCopyLeavesTheNextStartFirst) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  auto program = testing::peer_program();
  auto killed = Child::spawn(program, {}, profile.env(kId));
  // Makes sure the copy holds the lock before it is killed; killed earlier, it would prove nothing
  // about the release.
  ASSERT_TRUE(killed.wait_output("first\n"));
  // ChildRun gives a death by signal as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(killed.finish(SIGKILL).code, 128 + SIGKILL);
  EXPECT_LT(connect_to(paths.socket), 0) << "kill -9 leaves no socket behind";

  auto next = Child::spawn(program, {}, profile.env(kId));
  ASSERT_TRUE(next.wait_output("first\n")) << "the lock died with its holder";
  auto later = testing::run_child(program, {"pellacrest://room?n=2"}, profile.env(kId));
  EXPECT_EQ(later.code, 0);
  EXPECT_EQ(later.err, "");
  auto done = next.finish();
  EXPECT_EQ(done.code, 0);
  EXPECT_NE(done.out.find(R"("pellacrest://room?n=2"])"), std::string::npos) << done.out;
}

TEST(SingleInstanceServe, OnlyWholeBoundedMessagesReachTheCallback) {
  TempProfile profile;
  auto paths = instance_paths(kId, profile.getenv());
  // The deadline is set to 500 ms so that the timing check at the end can tell it from a long
  // wait.
  Start first = start(paths, Timings{.read_deadline = 500ms});
  ASSERT_TRUE(first.guard);
  MainThread main;
  Calls calls;
  first.guard->serve(main.poster(), calls.callback());

  // `calls_after` is a running total, so the order of the rows matters. The first row sends a
  // single byte and is refused for its announced length alone. An unknown form is answered as
  // handled although it causes no call, while messages cut short get no answer.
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
    // Can be read at once: raw_exchange returns after the answer, which follows the callback, or
    // after the connection has closed.
    EXPECT_EQ(calls.count(), c.calls_after);
  }
  EXPECT_EQ(calls.seen[0].first, (std::vector<std::string>{"/p", "pellacrest://room?x"}));
  // The 1 MiB payload contains no NUL, so all of it is the folder and no arguments remain.
  EXPECT_EQ(calls.seen[1].first.size(), 0u);
  EXPECT_EQ(calls.seen[1].second.size(), kMaxPayload);

  // A client that sends nothing holds the server only until the read deadline.
  int idle = connect_to(paths.socket);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_exchange(paths.socket, frame(kFormNul, "/w")), kAnswerHandled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
  ::close(idle);
}

// Gives a value only when the process runs as root and the account exists, because changing to
// another user id needs root.
std::optional<std::pair<uid_t, gid_t>> nobody() {
  passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr || ::getuid() != 0) return std::nullopt;
  return std::pair{pw->pw_uid, pw->pw_gid};
}

// The user id is changed last, as giving up root first would take away the right to change the
// groups. On failure the child exits with 90, so it neither goes on as root nor returns into the
// test runner.
void become(std::pair<uid_t, gid_t> user) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(user.second) != 0 || ::setuid(user.first) != 0) ::_exit(90);
}

// A child ended by a signal gives -1, which cannot pass for an exit code of 0.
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
  // An abstract socket has no file mode: only the credential check stands in the way.

  std::string message = frame(kFormNul, "/\0/p\0pellacrest://pair?evil"s);
  // Threads of the guard and MainThread are running, but only the calling thread exists in the
  // child, where a lock held by another would stay locked. The message is therefore built before
  // the fork, and the child leaves through _exit.
  pid_t pid = ::fork();
  if (pid == 0) {
    become(*user);
    int fd = connect_to(paths.socket);
    // The exit codes tell the outcomes apart: 2 for no connection, 1 for a full answer, 0 for none
    // within three seconds.
    if (fd < 0) ::_exit(2);
    [[maybe_unused]] ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char answer[4];
    pollfd p{fd, POLLIN, 0};
    ::_exit(::poll(&p, 1, 3000) == 1 && ::read(fd, answer, 4) == 4 ? 1 : 0);
  }
  EXPECT_EQ(wait_exit(pid), 0) << "connected, and closed without an answer";
  // Shows that the server still works after the foreign client, and accounts for the single call
  // counted below.
  EXPECT_EQ(raw_exchange(paths.socket, frame(kFormNul, "/own")), kAnswerHandled);
  ASSERT_EQ(calls.count(), 1u) << "the foreign message never reached the callback";
  EXPECT_EQ(calls.seen[0].second, "/own");
}

TEST(SingleInstanceForeign, AnotherUsersListenerIsToldNothing) {
  auto user = nobody();
  REQUIRE_PEER(user, "root and the user nobody, to run a listener as another user");
  TempProfile profile;
  // The foreign user sits on the name before the first copy of this user starts.
  Paths paths = instance_paths(kId, profile.getenv());
  // The child reports through this pipe once it listens; forward must not run before that, or it
  // would find no listener at all.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    become(*user);
    int s = bind_name(paths.socket);
    // 250 and 251 lie above the highest byte count reported, so a failed setup cannot be taken for
    // received data.
    if (s < 0) ::_exit(251);
    [[maybe_unused]] ssize_t w = ::write(ready[1], "r", 1);
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) ::_exit(250);
    int c = ::accept(s, nullptr, nullptr);
    // The total leaves as the exit code, capped at 200, because an exit status keeps only eight
    // bits: 256 received bytes would otherwise read as 0.
    std::size_t total = 0;
    char buf[256];
    pollfd q{c, POLLIN, 0};
    // Ends when the client closes or stays silent for two seconds. An exit code of 0 therefore
    // means that a client did connect and sent nothing.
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
  // One attempt is enough, since the listener is known to be up.
  auto warned = forward(paths, "/", args, Timings{.attempts = 1});
  ASSERT_TRUE(warned);
  // To the sender, a listener owned by another user counts the same as no listener.
  EXPECT_NE(warned->find("not found"), std::string::npos) << *warned;
  EXPECT_EQ(wait_exit(pid), 0) << "not one byte reached the foreign listener";
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
}  // namespace pellacrest::platform::single_instance
