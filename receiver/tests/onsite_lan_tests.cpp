/*
 * Checks how the receiver ranks and lists the LAN addresses a phone could reach it on. The ranking
 * tests feed literal candidates to rank_lan_addresses() and lan_ip_rank(), so they need no
 * network. The namespace test runs onsite_lan_addresses() against real interfaces: a forked child
 * builds them in its own network namespace and sends the listing through a pipe, and the parent
 * compares it. The child's exit code separates a missing permission from a failed setup.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "receiver/onsite/server/lan.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/spawn.hpp"

namespace pellacrest::receiver {
namespace {

LanCandidate cand(std::string name, std::string ip, bool loopback = false) { return {std::move(name), std::move(ip), loopback, 0}; }

TEST(OnsiteLan, RankingCases) {
  struct Case {
    const char* what;
    std::vector<LanCandidate> in;
    std::vector<LanAddress> out;
  } cases[] = {
      {"rank before adapter preference",
       {cand("Ethernet", "10.0.0.5"), cand("Wi-Fi", "192.168.1.20")},
       {{"192.168.1.20", "Wi-Fi", false}, {"10.0.0.5", "Ethernet", false}}},
      {"virtual adapters last",
       {cand("vEthernet (WSL)", "192.168.80.1"), cand("Wi-Fi", "10.1.2.3")},
       {{"10.1.2.3", "Wi-Fi", false}, {"192.168.80.1", "vEthernet (WSL)", true}}},
      {"172.16/12 and 100.64/10 ranges",
       {cand("eth0", "100.128.1.1"), cand("eth0", "172.15.0.4"), cand("eth0", "100.64.1.1"), cand("eth0", "172.16.0.4")},
       {{"172.16.0.4", "eth0", false}, {"100.64.1.1", "eth0", false}, {"100.128.1.1", "eth0", false},
        {"172.15.0.4", "eth0", false}}},
      {"preferred adapter, then system order",
       {cand("Local Area Connection", "192.168.1.2"), cand("Ethernet 2", "192.168.1.3"), cand("Office", "192.168.1.4")},
       {{"192.168.1.3", "Ethernet 2", false}, {"192.168.1.2", "Local Area Connection", false},
        {"192.168.1.4", "Office", false}}},
      {"link-local, loopback and repeats dropped",
       {cand("lo", "127.0.0.1", true), cand("eth0", "169.254.3.3"), cand("eth0", "10.0.0.9"), cand("wlan0", "10.0.0.9")},
       {{"10.0.0.9", "eth0", false}}},
      {"Linux interface names",
       {cand("docker0", "172.17.0.1"), cand("br-1a2b", "172.18.0.1"), cand("tun0", "10.8.0.2"), cand("enp3s0", "10.0.0.2"),
        cand("wlp2s0", "10.0.0.3")},
       {{"10.0.0.2", "enp3s0", false}, {"10.0.0.3", "wlp2s0", false}, {"10.8.0.2", "tun0", true},
        {"172.17.0.1", "docker0", true}, {"172.18.0.1", "br-1a2b", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(rank_lan_addresses(c.in), c.out) << c.what;
  // The values sit on range edges: 172.31 is the last second octet inside 172.16/12 and 172.32 the
  // first outside, while 100.63 and 100.127 bracket the lower and upper edge of 100.64/10. An
  // octet that is not a number or is too large gets the last rank, 4.
  for (const auto& [ip, rank] : std::vector<std::pair<std::string, int>>{
           {"192.168.0.1", 0}, {"10.0.0.1", 1}, {"172.31.9.9", 2}, {"172.32.0.1", 4}, {"172.x.0.1", 4},
           {"100.127.0.1", 3}, {"100.63.0.1", 4}, {"172.65536.0.1", 4}, {"8.8.8.8", 4}}) {
    EXPECT_EQ(lan_ip_rank(ip), rank) << ip;
  }
}

// Interfaces made in a network namespace of a child process: veth pairs named as real adapters.
TEST(OnsiteLan, ListsTheInterfacesOfANamespace) {
  REQUIRE_PEER(pellacrest::testing::on_path("ip") && ::geteuid() == 0, "root and the ip command (package iproute2)");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The pipe exists before the fork so that both processes inherit its two ends.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child's own output would only interleave with the test's.
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) ::dup2(null_fd, fd);
    // Exit codes are the child's only verdict: 77 means no namespace could be made, 78 that an ip
    // command failed. _exit() keeps the child from running the test framework's own exit handling.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(77);
    auto ip = [](std::vector<std::string> args) {
      args.insert(args.begin(), "ip");
      if (pellacrest::testing::run_program(args) != 0) ::_exit(78);
    };
    ip({"link", "set", "lo", "up"});
    const std::vector<std::pair<std::string, std::vector<std::string>>> links = {
        {"eth0", {"192.168.1.20/24", "169.254.3.3/16"}},
        {"veth0", {"192.168.1.30/24"}},
        {"wlan0", {"10.1.2.3/8"}},
        {"enp3s0", {"172.16.0.4/16", "172.15.0.4/16", "100.64.1.1/10"}},
        {"eth1", {"192.168.2.2/24"}},
    };
    for (const auto& [name, addresses] : links) {
      ip({"link", "add", name, "type", "veth", "peer", "name", name + "p"});
      // eth1's peer stays down: eth1 is up without a carrier.
      if (name != "eth1") ip({"link", "set", name + "p", "up"});
      ip({"link", "set", name, "up"});
      for (const auto& a : addresses) ip({"addr", "add", a, "dev", name});
    }
    // Carrier comes up a moment after the peer.
    for (int i = 0; i < 100; ++i) {
      // Polls for up to about two seconds. If six never appear, the child still sends what it has
      // and the parent's comparison shows the difference.
      if (onsite_lan_addresses().size() >= 6) break;
      ::usleep(20000);
    }
    std::string text;
    for (const auto& a : onsite_lan_addresses()) text += a.ip + " " + a.name + " " + (a.is_virtual ? "1" : "0") + "\n";
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  // Reads to end of file before waitpid(), so the child cannot block on a full pipe. The end
  // arrives only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  REQUIRE_PEER(WEXITSTATUS(status) != 77, "permission to make a network namespace");
  ASSERT_EQ(WEXITSTATUS(status), 0) << "an ip command failed";
  EXPECT_EQ(text,
            "192.168.1.20 eth0 0\n"
            "10.1.2.3 wlan0 0\n"
            "172.16.0.4 enp3s0 0\n"
            "100.64.1.1 enp3s0 0\n"
            "172.15.0.4 enp3s0 0\n"
            "192.168.1.30 veth0 1\n");
}

// An empty list passes too: only the names that are returned are checked.
TEST(OnsiteLan, HostNames) {
  for (const auto& name : onsite_host_names()) EXPECT_FALSE(name.empty());
}

}  // namespace
}  // namespace pellacrest::receiver
