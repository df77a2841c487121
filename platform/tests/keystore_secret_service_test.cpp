/*
 * Exercises the Secret Service key store from two sides. Apart from the check of the deadline
 * setting, the SecretServiceKeyStore tests at the end pick a kind of session bus and pass on a
 * filter, and the inner tests it selects do the real work there. Those compare the store's answers
 * with what secret-tool, a separate client, sees, or with the time a mute peer lets pass. Store
 * calls queue on a key-store thread, so the timing tests leave a call hanging on it and then check
 * how a wait limit, the deadline and the quit release callers and thread.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/keystore/secret_service_key_store.hpp"
#include "platform/tests/keystore_peer.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/threads.hpp"

namespace pellacrest::platform {
namespace {

using testing_peer::Bus;
constexpr std::string_view service = "com.example.pellacrest-test";

// The redirection is appended to the command, so in a pipeline it covers the last program. The
// exit status is dropped and a failed popen gives an empty string, so callers have to judge by the
// text.
std::string run(const std::string& command) {
  std::string out;
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  std::array<char, 1024> buffer{};
  // fgets takes at most 1023 characters per turn; a longer line arrives in pieces that are joined
  // again in out.
  while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
    out += buffer.data();
  }
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

// Items that secret-tool finds for the attributes (each item's listing starts with "[/").
int items_seen(const std::string& attributes) {
  // The attributes go into the shell line unquoted, so "service x account y" becomes two name and
  // value pairs.
  const std::string out = run("secret-tool search --all " + attributes);
  int n = 0;
  // Requiring the newline keeps a "[/" in the middle of a line from counting. The first listing
  // has no newline before it, so the test after the loop adds it: "[/a]\nlabel = x\n[/b]\n" gives
  // one here and one there, 2 in all.
  for (std::size_t at = out.find("\n[/"); at != std::string::npos; at = out.find("\n[/", at + 1)) ++n;
  if (out.rfind("[/", 0) == 0) ++n;
  return n;
}

core::Bytes binary_key() {
  core::Bytes key(32);
  // The product wraps at 256: index 6 gives 222, index 7 gives 259 and is stored as 3. The key
  // thus holds bytes above 0x7f that are no valid text. Index 0 is zero by the formula already;
  // the zero at index 5 sits inside the key, where C string handling would cut it short.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37);
  key[5] = 0;  // zero bytes must survive the round trip
  return key;
}

// --- run by the outer tests below, each inside its own private session bus ---

TEST(KeyringPeer, RoundTripOfABinarySecret) {
  ONLY_INSIDE_KEYRING_PEER();
  SecretServiceKeyStore store;
  // The outer result says whether the store answered, the inner optional whether there is an
  // entry. A missing entry is therefore a success without a value, not an error.
  auto none = store.get(service, "acct-1");
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(store.set(service, "acct-1", binary_key()));
  auto found = store.get(service, "acct-1");
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(core::Bytes((*found)->view().begin(), (*found)->view().end()), binary_key());
  // This counts the entries of all accounts under the service, so it holds only while no other
  // test has left one there. The tests below leave "twice" and "locked" behind, so on a shared bus
  // this test has to run before them.
  EXPECT_EQ(items_seen(std::string("service ") + std::string(service)), 1);

  // Another account under the same service is another entry.
  auto other = store.get(service, "acct-2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());

  // Setting the same account again has to replace the item. A second item with the same attributes
  // would make every later get of this account fail as ambiguous.
  ASSERT_TRUE(store.set(service, "acct-1", core::Bytes(32, 0xaa)));
  EXPECT_EQ(items_seen(std::string("service ") + std::string(service)), 1);
  found = store.get(service, "acct-1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(core::Bytes((*found)->view().begin(), (*found)->view().end()), core::Bytes(32, 0xaa));

  ASSERT_TRUE(store.delete_entry(service, "acct-1"));
  EXPECT_EQ(items_seen(std::string("service ") + std::string(service)), 0);
  EXPECT_TRUE(store.delete_entry(service, "acct-1")) << "deleting a missing entry succeeds";
  none = store.get(service, "acct-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// With two matches the store cannot know which secret is meant, so get reports a failure instead
// of picking one, and set refuses to overwrite either.
TEST(KeyringPeer, TwoMatchingItemsAreAFailureNotAChoice) {
  ONLY_INSIDE_KEYRING_PEER();
  SecretServiceKeyStore store;
  ASSERT_TRUE(store.set(service, "twice", core::Bytes(32, 1)));
  // A second item that also carries our attributes (plus one more), as another program could make.
  run("printf x | secret-tool store --label=dup xdg:schema com.brightmantle.pellacrest.KeyStoreEntry"
      " service " + std::string(service) + " account twice extra 1");
  // run drops the exit status of secret-tool, so this count is what proves that the duplicate
  // exists before the refusals are tested.
  ASSERT_EQ(items_seen("account twice"), 2);

  auto got = store.get(service, "twice");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, KeyStoreFailureKind::failed);
  EXPECT_EQ(got.error().text, "more than one key store entry matches");
  auto set = store.set(service, "twice", core::Bytes(32, 2));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text, "more than one key store entry matches");
  // Delete must report a failure as well; which items remain afterwards is not checked here.
  EXPECT_FALSE(store.delete_entry(service, "twice"));
}

TEST(KeyringPeer, ALockedCollectionIsUnreachableNeverNoEntry) {
  ONLY_INSIDE_KEYRING_PEER();
  SecretServiceKeyStore store(std::chrono::seconds(10));
  // The entry has to be stored while the collection is still open. It gives the loop below one
  // name that exists and one that does not.
  ASSERT_TRUE(store.set(service, "locked", core::Bytes(32, 3)));
  const std::string locked =
      run("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
          "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
          "array:objpath:/org/freedesktop/secrets/collection/login");
  // The arrays in the printed reply show that the Lock call was answered. That the lock took
  // effect is shown by the refused gets below.
  ASSERT_NE(locked.find("array"), std::string::npos) << locked;

  // No display: the unlock prompt cannot be shown, so it is dismissed (or times out).
  for (const std::string account : {"locked", "absent"}) {
    const auto started = std::chrono::steady_clock::now();
    // Both names must get the same answer. If a locked collection answered "no entry" for either,
    // a caller that creates a key when none is found would make a second one.
    auto got = store.get(service, account);
    ASSERT_FALSE(got) << account << " answered as if the collection were open";
    EXPECT_EQ(got.error().kind, KeyStoreFailureKind::unreachable) << got.error().text;
    EXPECT_TRUE(got.error().text.starts_with("key store not accessible: ")) << got.error().text;
    // The store's own deadline is 10 seconds, so 15 leaves room for a prompt that is not dismissed
    // and has to run into that deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  }
  auto set = store.set(service, "new", core::Bytes(32, 4));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, KeyStoreFailureKind::unreachable) << set.error().text;
}

TEST(KeyringPeer, NamesTheServiceCannotHold) {
  ONLY_INSIDE_KEYRING_PEER();
  SecretServiceKeyStore store;
  // The byte 0xff occurs in no valid UTF-8 text, and D-Bus strings must be UTF-8. The kind is
  // failed, not unreachable, because the name is at fault and waiting for the service would not
  // help.
  auto bad = store.get(service, "bad\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, KeyStoreFailureKind::failed);
  EXPECT_EQ(bad.error().text, "key store attribute invalid: account");
  // The service name is acceptable here and the account of 2000 letters is not, so the message has
  // to name the account attribute.
  auto long_one = store.set(service, std::string(2000, 'a'), core::Bytes(32, 1));
  ASSERT_FALSE(long_one);
  EXPECT_EQ(long_one.error().text, "key store attribute too long: account");
}

TEST(KeyringPeerWithoutService, EveryOperationIsUnreachable) {
  ONLY_INSIDE_KEYRING_PEER();
  SecretServiceKeyStore store;
  auto got = store.get(service, "acct");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, KeyStoreFailureKind::unreachable);
  // Two outer tests run this, one on a bus without a Secret Service and one without a bus. Only
  // the start of the message is compared, since the platform's own words after it can differ.
  EXPECT_TRUE(got.error().text.starts_with("key store platform failure: ")) << got.error().text;
  auto set = store.set(service, "acct", core::Bytes(32, 1));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, KeyStoreFailureKind::unreachable);
  auto removed = store.delete_entry(service, "acct");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind, KeyStoreFailureKind::unreachable);
}

// A Secret Service that takes the bus name and never answers a call.
class StalledService {
 public:
  StalledService() {
    // The script takes the name but exports no object and runs no main loop, so calls sent to it
    // stay unanswered. Its 600 seconds of sleep outlast the longest store deadline used here, 60
    // seconds.
    pid_ = testing::spawn_program(
        {"/usr/bin/python3", "-c",
         "import dbus, time\n"
         "dbus.SessionBus().request_name('org.freedesktop.secrets')\n"
         "time.sleep(600)\n"});
    // The program is started before Python has asked for the name, so the constructor polls, with
    // up to 100 pauses of 50 ms, about 5 seconds. It does not report a name that never appears; a
    // test that depends on it can assert owned().
    for (int i = 0; i < 100 && !owned(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The death of the process closes its bus connection, which releases the name, and waitpid reaps
  // the child so that no zombie stays behind.
  ~StalledService() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The question goes to the bus itself, not to the owner of the name, which would not answer.
  static bool owned() {
    return run("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
               .find("boolean true") != std::string::npos;
  }

 private:
  pid_t pid_;
};

using Clock = std::chrono::steady_clock;

TEST(KeyringPeerStalled, AServiceThatNeverAnswersFailsAfterTheDeadline) {
  ONLY_INSIDE_KEYRING_PEER();
  StalledService stalled;
  ASSERT_TRUE(StalledService::owned());
  SecretServiceKeyStore store(std::chrono::milliseconds(1500));
  const auto started = Clock::now();
  auto got = store.get(service, "acct");
  const auto took = Clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, KeyStoreFailureKind::unreachable);
  EXPECT_EQ(got.error().text, "key store not accessible: the key store did not answer in time");
  // The lower bound shows that the call waited for its 1500 ms instead of failing at once; 100 ms
  // are left for timer differences. The upper bound is wide because a loaded machine may wake the
  // caller late.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST(KeyringPeerStalled, AWaitLimitAndQuitLeaveNoCallerBlocked) {
  ONLY_INSIDE_KEYRING_PEER();
  StalledService stalled;
  // With a deadline of 60 seconds, any return within the few seconds allowed below must come from
  // the wait limit or from the quit.
  SecretServiceKeyStore store(std::chrono::seconds(60));

  // A caller under a wait limit goes on; the call it started keeps the key-store thread busy.
  auto started = Clock::now();
  {
    // The limit is a point in time, not a duration, and applies to calls made while this object is
    // in scope.
    KeyStoreWaitLimit limit(started + std::chrono::milliseconds(300));
    auto got = store.set(service, "acct", core::Bytes(32, 7));
    ASSERT_FALSE(got);
    // The text differs from the deadline's "did not answer in time", because here just the caller
    // gives up while the call itself goes on.
    EXPECT_EQ(got.error().text, "key store not accessible: the key store has not answered yet");
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));

  // A caller without a limit waits behind it, until quit closes the key store.
  auto waiting = std::async(std::launch::async, [&store] { return store.get(service, "acct"); });
  // Half a second without a result shows that the second caller is blocked behind the first call,
  // so the release below is caused by the quit.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  started = Clock::now();
  {
    // While this object exists the key store counts as closed: the waiting get is woken, and the
    // delete_entry made inside the scope is refused without reaching the stalled service.
    KeyStoreClosed closed;
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    auto got = waiting.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "key store not accessible: the program is quitting");
    auto refused = store.delete_entry(service, "acct");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "key store not accessible: the program is quitting");
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2));
}

// The quit ends the key-store thread while a call is under way on it: the call is cancelled and
// the thread joined well within the quit's second. A later call starts a new one.
TEST(KeyringPeerStalled, TheQuitJoinsTheThreadWithACallUnderWay) {
  ONLY_INSIDE_KEYRING_PEER();
  StalledService stalled;
  SecretServiceKeyStore store(std::chrono::seconds(60));
  {
    // The limit frees the test after 300 ms but leaves the call hanging on the key-store thread,
    // which is the state the quit has to deal with.
    KeyStoreWaitLimit limit(Clock::now() + std::chrono::milliseconds(300));
    ASSERT_FALSE(store.get(service, "acct"));
  }
  // The thread and the deadline watcher of its call (named after the thread that made it).
  EXPECT_EQ(testing::threads_named(kKeyStoreThreadName), 2);
  const auto started = Clock::now();
  EXPECT_TRUE(key_store_thread_end(std::chrono::seconds(1)));
  // Staying under 900 ms shows that the thread was ended by the cancellation, not abandoned when
  // the allowed second ran out.
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(testing::threads_named(kKeyStoreThreadName), 0);

  {
    // The same store is used again. Ending the thread is not final, unlike the refusals while a
    // KeyStoreClosed is held.
    KeyStoreWaitLimit limit(Clock::now() + std::chrono::milliseconds(300));
    ASSERT_FALSE(store.get(service, "acct"));
  }
  EXPECT_EQ(testing::threads_named(kKeyStoreThreadName), 2);
  EXPECT_TRUE(key_store_thread_end(std::chrono::seconds(1)));
  EXPECT_EQ(testing::threads_named(kKeyStoreThreadName), 0);
}

// A session bus that takes connections, lets them authenticate and then answers nothing: a call
// waits in GLib's greeting to the bus, which no cancellation reaches.
class SilentBus {
 public:
  // The process id in the name keeps test processes that run at the same time from binding the
  // same socket.
  SilentBus() : path_(std::filesystem::temp_directory_path() / ("pellacrest-silent-bus-" + std::to_string(::getpid()))) {
    // The script plays the server side of D-Bus authentication. A bare AUTH EXTERNAL gets DATA,
    // the client's DATA line gets OK, and BEGIN ends the talk. The break on BEGIN skips the
    // continue of the for-else, so the script leaves the read loop and accepts the next client.
    // Connections are kept in held, because Python would close a dropped socket and the client
    // would see an end instead of silence.
    pid_ = testing::spawn_program({"/usr/bin/python3", "-c",
                                   "import socket, sys, time\n"
                                   "s = socket.socket(socket.AF_UNIX)\n"
                                   "s.bind(sys.argv[1])\n"
                                   "s.listen(8)\n"
                                   "held = []\n"
                                   "while True:\n"
                                   "    c, _ = s.accept()\n"
                                   "    held.append(c)\n"
                                   "    buf = b''\n"
                                   "    while True:\n"
                                   "        data = c.recv(4096)\n"
                                   "        if not data:\n"
                                   "            break\n"
                                   "        buf += data.lstrip(b'\\0') if not buf else data\n"
                                   "        lines = buf.split(b'\\r\\n')\n"
                                   "        buf = lines.pop()\n"
                                   "        for line in lines:\n"
                                   "            if line == b'BEGIN':\n"
                                   "                break\n"
                                   "            if line.startswith(b'AUTH EXTERNAL ') or line.startswith(b'DATA'):\n"
                                   "                c.sendall(b'OK 0123456789abcdef0123456789abcdef\\r\\n')\n"
                                   "            elif line == b'AUTH EXTERNAL':\n"
                                   "                c.sendall(b'DATA\\r\\n')\n"
                                   "            elif line == b'NEGOTIATE_UNIX_FD':\n"
                                   "                c.sendall(b'AGREE_UNIX_FD\\r\\n')\n"
                                   "            else:\n"
                                   "                c.sendall(b'REJECTED EXTERNAL\\r\\n')\n"
                                   "        else:\n"
                                   "            continue\n"
                                   "        break\n",
                                   path_.string()});
    // bind creates the socket file, so its appearance is the sign to go on, awaited for about 5
    // seconds at most.
    for (int i = 0; i < 100 && !std::filesystem::exists(path_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~SilentBus() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A killed process cannot remove its socket file, and a later bind to the same path would fail
    // while the file exists.
    std::filesystem::remove(path_);
  }
  bool listening() const { return std::filesystem::exists(path_); }
  std::string address() const { return "unix:path=" + path_.string(); }

 private:
  std::filesystem::path path_;
  pid_t pid_;
};

// A call that its cancellation does not end still ends at the quit and at its deadline, a moment
// after the cancel: nothing of the key store outlives the quit.
TEST(KeyringPeerSilentBus, ACallDeafToItsCancellationEndsAtTheQuitAndTheDeadline) {
  ONLY_INSIDE_KEYRING_PEER();
  SilentBus bus;
  ASSERT_TRUE(bus.listening());
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);

  SecretServiceKeyStore store(std::chrono::seconds(60));
  // Taken before the call opens its connection, as the baseline for what a started program would
  // inherit.
  const auto before = testing::child_descriptors();
  {
    KeyStoreWaitLimit limit(Clock::now() + std::chrono::milliseconds(300));
    auto got = store.get(service, "acct");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "key store not accessible: the key store has not answered yet");
  }
  EXPECT_EQ(testing::threads_named(kKeyStoreThreadName), 2) << "the call still waits for the bus";
  EXPECT_EQ(testing::child_descriptors(), before) << "the call's connection stays out of started programs";
  auto started = Clock::now();
  // The greeting ignores the cancellation, yet the end must still succeed within its second and
  // take the call's watcher thread along.
  EXPECT_TRUE(key_store_thread_end(std::chrono::seconds(1)));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(900));
  EXPECT_EQ(testing::threads_named(kKeyStoreThreadName), 0);

  // No wait limit is set this time, so the store's own 500 ms deadline has to end the call. The
  // bounds below allow 50 ms of timer difference before it and one second after it for the cancel
  // to prove useless.
  SecretServiceKeyStore short_lived(std::chrono::milliseconds(500));
  started = Clock::now();
  auto got = short_lived.get(service, "acct");
  const auto took = Clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "key store not accessible: the key store did not answer in time");
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::milliseconds(1500));
  EXPECT_TRUE(key_store_thread_end(std::chrono::seconds(1)));
}

TEST(SecretServiceKeyStore, TheDeadlineComesFromTheSetting) {
  struct Case {
    const char* value;
    std::chrono::milliseconds expected;
  };
  // The value is read as whole milliseconds. Zero does not mean "no waiting", and "12s" is refused
  // as a whole instead of being read as 12; both give the default of 30 seconds, as an unset
  // variable does.
  for (const Case& c : {Case{nullptr, std::chrono::seconds(30)}, Case{"2500", std::chrono::milliseconds(2500)},
                        Case{"0", std::chrono::seconds(30)}, Case{"12s", std::chrono::seconds(30)}}) {
    if (c.value == nullptr) {
      ::unsetenv(kKeyStoreTimeoutVariable.data());
    } else {
      ::setenv(kKeyStoreTimeoutVariable.data(), c.value, 1);
    }
    // The setting is read anew on each call, otherwise the second row would still see the 30
    // seconds of the first.
    EXPECT_EQ(keystore_reply_deadline(), c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kKeyStoreTimeoutVariable.data());
}

// --- the tests CTest runs ---

TEST(SecretServiceKeyStore, AgainstGnomeKeyring) {
  // "command -v" prints a path when the program is found and nothing when it is not, so empty
  // output means it is missing.
  REQUIRE_PEER(!run("command -v secret-tool").empty(), "secret-tool (package libsecret-tools)");
  // The dot in the filter matters: without it the pattern would also select the KeyringPeerStalled
  // tests and the others that share the prefix.
  testing_peer::expect_peer_passes(Bus::keyring, "KeyringPeer.*");
}

TEST(SecretServiceKeyStore, WithoutASecretService) {
  testing_peer::expect_peer_passes(Bus::no_secret_service, "KeyringPeerWithoutService.*");
}

TEST(SecretServiceKeyStore, AServiceThatNeverAnswers) {
  // The bus must have no Secret Service of its own, because StalledService has to become the owner
  // of that name.
  testing_peer::expect_peer_passes(Bus::no_secret_service, "KeyringPeerStalled.*");
}

TEST(SecretServiceKeyStore, ABusThatNeverAnswers) {
  // No bus is provided, since the inner test puts the address of its SilentBus into the
  // environment itself.
  testing_peer::expect_peer_passes(Bus::no_bus, "KeyringPeerSilentBus.*");
}

TEST(SecretServiceKeyStore, WithoutASessionBus) {
  testing_peer::expect_peer_passes(Bus::no_bus, "KeyringPeerWithoutService.*");
}

}  // namespace
}  // namespace pellacrest::platform
