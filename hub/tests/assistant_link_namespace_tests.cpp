// The link on its fixed port 14211, in a network namespace of its own so parallel test runs
// never meet there: a port held by another socket, the addresses bound, racing starts, a
// loopback without ::1, the quit path freeing the port, and a started program inheriting no
// socket of the link.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include "hub/runtime/hub_tasks.hpp"
#include "hub/tests/assistant_link_test_support.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::hub {
namespace {

using link_test::Json;
using link_test::RawClient;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The sockets among a process's open files.
int socket_count(pid_t pid) {
  // The process has to be running when this is called: a descriptor directory that cannot be
  // opened gives the end iterator, so the count is 0. A descriptor that closes between the listing
  // and the link read gives an empty path and is not counted.
  int n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(entry.path(), link_ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

// Only starts the test below, by its full name, inside the namespace. The DISABLED_ prefix keeps
// that one out of an ordinary run, where the fixed port would be shared with other processes.
TEST(AssistantLinkNamespace, FixedPortInAPrivateNetwork) {
  REQUIRE_PEER(testing::private_network_available(),
               "a private network namespace (unshare --net from util-linux and ip from iproute2, run as root)");
  EXPECT_EQ(testing::run_in_private_network("AssistantLinkNamespace.DISABLED_Inside"), 0)
      << "the run inside the namespace failed (its output is above)";
}

// The blocks share one rig and depend on their order: the failed start leaves the link off, the
// next block switches it on, the child and peer blocks need it running, and the last one shuts the
// hub down, so nothing that needs the link can follow it.
TEST(AssistantLinkNamespace, DISABLED_Inside) {
  link_test::LinkRig rig(false);
  auto& hub = rig.hub;
  ASSERT_EQ(assistant_link_lock(*hub)->limits.port, 0);
  // Has to come before the first start; the rig was built without starting because its own
  // setting, port 0, lets the system choose.
  assistant_link_lock(*hub)->limits.port = 14211;

  {
    SCOPED_TRACE("held by another socket");
    const int held = testing::loopback_listen(14211);
    ASSERT_GE(held, 0);
    auto started = rig.runtime.block_on(assistant_link_start(hub));
    ASSERT_FALSE(started);
    EXPECT_STREQ(started.error().code, "port_in_use");
    EXPECT_EQ(started.error().message, "the local assistant connection cannot listen on port 14211: address in use");
    Json status = rig.runtime.block_on(assistant_link_status(hub));
    EXPECT_EQ(status["enabled"], false);
    EXPECT_EQ(status["listening"], false);
    // While off, the status names the configured port, and the failed start stays readable in
    // errorCode.
    EXPECT_EQ(status["port"], 14211);
    EXPECT_EQ(status["addresses"], Json::array());
    EXPECT_EQ(status["errorCode"], "port_in_use");
    ::close(held);
  }
  {
    SCOPED_TRACE("freed");
    ASSERT_TRUE(rig.runtime.block_on(assistant_link_start(hub)));
    Json status = rig.runtime.block_on(assistant_link_status(hub));
    EXPECT_EQ(status["addresses"], Json::array({"127.0.0.1:14211", "[::1]:14211"}));
    EXPECT_FALSE(status.contains("errorCode"));
    EXPECT_EQ(status["url"], "http://127.0.0.1:14211/mcp");
    RawClient v6(14211, true);
    ASSERT_TRUE(v6.connected());
    v6.send("GET /mcp HTTP/1.1\r\nHost: [::1]:14211\r\n\r\n");
    EXPECT_EQ(link_test::parse_reply(v6.read_all(5s)).status, 405);
  }
  {
    SCOPED_TRACE("a started program inherits no socket of the link");
    RawClient waiting(14211);  // an accepted connection the link holds while the program starts
    ASSERT_TRUE(waiting.connected());
    // Only the request line goes out, with no end of headers, so the link keeps the connection
    // open, waiting for the rest.
    waiting.send("POST /mcp HTTP/1.1\r\n");
    // Time for the link to accept the connection; until then it is no descriptor of this process
    // and could not be inherited.
    std::this_thread::sleep_for(200ms);
    const pid_t child = testing::spawn_program({"/bin/sleep", "3"});
    ASSERT_GT(child, 0);
    // Close-on-exec descriptors go at the exec, not at the fork, so the count waits for the new
    // program. It sleeps 3 s and is still there to be counted.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(socket_count(child), 0);
    ::kill(child, SIGTERM);
    testing::wait_program(child);
  }
  {
    SCOPED_TRACE("two racing starts");
    // With the link still running, both starts would find a listener and nothing would race.
    assistant_link_stop(*hub);
    auto first = std::async(std::launch::async, [&rig] { return rig.runtime.block_on(assistant_link_start(rig.hub)); });
    auto second = std::async(std::launch::async, [&rig] { return rig.runtime.block_on(assistant_link_start(rig.hub)); });
    // Both callers must see success: the later one has to settle for the listener of the earlier
    // one and not report its port as in use.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    Json status = rig.runtime.block_on(assistant_link_status(hub));
    EXPECT_EQ(status["enabled"], true);
    EXPECT_FALSE(status.contains("errorCode"));
    EXPECT_EQ(link_test::http_exchange(14211, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:14211\r\n\r\n").status, 405)
        << "the one listener answers";
  }
  {
    SCOPED_TRACE("no ::1 on the loopback");
    assistant_link_stop(*hub);
    // Only the namespace's own loopback loses the address. The start must then succeed on IPv4
    // alone.
    ASSERT_EQ(testing::run_program({"ip", "-6", "addr", "del", "::1/128", "dev", "lo"}), 0);
    ASSERT_TRUE(rig.runtime.block_on(assistant_link_start(hub)));
    EXPECT_EQ(rig.runtime.block_on(assistant_link_status(hub))["addresses"], Json::array({"127.0.0.1:14211"}));
    testing::run_program({"ip", "-6", "addr", "add", "::1/128", "dev", "lo"});
  }
  {
    SCOPED_TRACE("a peer that is not on the loopback");
    // Lets a local socket use a source address outside 127/8 while it still reaches 127.0.0.1.
    ASSERT_EQ(testing::run_program({"ip", "addr", "add", "10.61.0.9/32", "dev", "lo"}), 0);
    for (const char* source : {"10.61.0.9", "127.0.0.2"}) {
      SCOPED_TRACE(source);
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      // Binding before the connect fixes the address the link sees as its peer; the port stays 0,
      // so the system picks one.
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(14211);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The kernel completes the handshake before the link can look at the peer, so connecting
      // succeeds for both sources and a refusal shows only in the answer.
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      const std::string get = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:14211\r\n\r\n";
      (void)::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
      const std::string answer = testing::read_to_close(fd);
      if (std::string_view(source) == "127.0.0.2") {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 405 ")) << "all of 127/8 is the loopback";
      } else {
        EXPECT_EQ(answer, "") << "closed without a byte";
      }
    }
    testing::run_program({"ip", "addr", "del", "10.61.0.9/32", "dev", "lo"});
  }
  {
    SCOPED_TRACE("the quit path frees the port at once and closes the probe slots");
    // Holds all free slots until the block ends, so no slot comes back by release and only the
    // closing can wake the waiter.
    std::vector<core::AsyncSemaphore::Permit> taken;
    while (auto permit = hub->probe_slots.try_acquire()) taken.push_back(std::move(*permit));
    // Runs on its own thread because block_on does not return before the shutdown below.
    auto waiting = std::async(std::launch::async, [&rig, &hub] {
      return rig.runtime.block_on(hub->probe_slots.acquire()).has_value();
    });
    // Time for the acquire to start waiting, so the shutdown meets a real waiter.
    std::this_thread::sleep_for(100ms);
    hub_shutdown(*hub);
    EXPECT_FALSE(waiting.get()) << "a probe waiting for a slot gets none";
    EXPECT_TRUE(hub->probe_slots.is_closed());
    EXPECT_FALSE(assistant_link_port(*hub));
    const int again = testing::loopback_listen(14211, true);
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
  }
}

}  // namespace
}  // namespace pellacrest::hub
