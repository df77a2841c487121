// The hub window's memory over a long session: 200 threads opened one after another, each with
// its reply form, and back to the list each time. The page's web process must end within 50 MB
// of where it started once the page is warm (its resident size, read from /proc).
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "app/tests/frontend_hub_support.hpp"

namespace pellacrest::app::frontend {
namespace {

constexpr int kThreads = 200;
constexpr long kAllowedGrowthKb = 50 * 1024;

// The resident size of each WebKit web process running with `home` as their HOME, in kB.
std::map<pid_t, long> web_processes(const fs::path& home) {
  std::map<pid_t, long> out;
  for (pid_t pid : processes_of(home, [](const fs::path& exe) { return exe.filename() == "WebKitWebProcess"; })) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) out[pid] = std::stol(line.substr(6));
  }
  return out;
}

std::string figures(const std::map<pid_t, long>& rss) {
  std::string out;
  for (const auto& [pid, kb] : rss) out += " " + std::to_string(pid) + ":" + std::to_string(kb / 1024) + "MiB";
  return out;
}

class FrontendHubMemory : public ::testing::Test {};

TEST_F(FrontendHubMemory, TwoHundredThreadsOneAfterAnother) {
  REQUIRE_PEER(mail_peers(), kMailPeers);
  run_flow("FrontendHubMemory.DISABLED_Flow");
}

TEST_F(FrontendHubMemory, DISABLED_Flow) {
  RunningDovecot dovecot;
  ASSERT_TRUE(dovecot.running) << "tests/peers/dovecot.sh failed to start Dovecot";
  Flow flow;
  auto smtpd = smtpd_peer(dovecot, flow.root() / "peers/sent");
  ASSERT_TRUE(smtpd->ready());
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(dovecot.maildir() / sub);
  std::string paragraph;
  for (int i = 0; i < 40; ++i) paragraph += "A line of an ordinary message that a person reads and answers. ";
  pellacrest::testing::deliver(dovecot, "", 1, kThreads, [&](std::uint32_t uid, std::int64_t) {
    return fmt::format("From: Sender {0} <sender{0}@example.com>\r\nTo: alice@example.org\r\nSubject: Topic number {0}\r\n"
                       "Date: {1}\r\nMessage-ID: <topic-{0}@example.com>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                       "Hello Alice,\r\n\r\n{2}\r\n\r\n> quoted earlier text\r\n> more of it\r\n",
                       uid, pellacrest::testing::rfc822_date(pellacrest::testing::now_s() - kThreads + uid), paragraph);
  });

  ASSERT_TRUE(flow.start());
  HubWindow hub(flow);
  ASSERT_TRUE(hub.open()) << flow.log();
  const Json settings = {{"label", "Alice"}, {"senderAddress", "alice@example.org"},
                         {"imap", {{"host", "127.0.0.1"}, {"port", dovecot.imaps_port}, {"security", "tls"},
                                   {"folder", "INBOX"}, {"username", "alice"}}},
                         {"smtp", {{"host", "127.0.0.1"}, {"port", smtpd->port()}, {"security", "starttls"}, {"username", "alice"}}},
                         {"extraCaPem", dovecot.ca_pem}};
  const Json connected = hub.invoke("vadu_connect_email", {{"settings", settings},
                                                           {"secret", {{"imapPassword", "secret"}, {"smtp", {{"mode", "sameAsImap"}}}}}});
  ASSERT_NE(connected.value("ok", true), false) << connected.dump();

  // Every thread stored, whatever folder triage chose; their ids by the list command.
  std::vector<std::string> ids;
  ASSERT_TRUE(dt::wait_until([&] {
    ids.clear();
    for (const char* folder : {"human_inbox", "needs_review", "folder_newsletter", "folder_transactional", "quarantine_spam"}) {
      Json cursor;
      for (int page = 0; page < 50; ++page) {
        Json args = {{"destination", folder}};
        if (!cursor.is_null()) args["cursor"] = cursor;
        const Json a = hub.invoke("vadu_list_threads", args);
        for (const auto& th : a.value("threads", Json::array())) ids.push_back(th.value("threadId", ""));
        if (!a.value("hasMore", false)) break;
        cursor = a.value("cursor", Json());
      }
    }
    return ids.size() >= static_cast<std::size_t>(kThreads);
  }, 120s, 1s)) << ids.size() << " threads stored";

  // The engine refuses more than 100 history entries in 10 s (a SecurityError from pushState) and
  // each visit makes two, so visits start at most every 250 ms, still far quicker than anyone reads.
  auto next_visit = std::chrono::steady_clock::now();
  auto open_thread = [&](const std::string& id) {
    std::this_thread::sleep_until(next_visit);
    next_visit = std::chrono::steady_clock::now() + 250ms;
    const Json pushed = flow.js("history.pushState(null, '', '/vadu/thread/' + encodeURIComponent(arguments[0]));"
                                "dispatchEvent(new PopStateEvent('popstate')); return true;", Json::array({id}));
    EXPECT_EQ(pushed, Json(true)) << id << ": the page did not take the navigation";
    bool ok = flow.wait_for("document.getElementById('newPart') !== null && document.querySelector('#messages article') !== null &&"
                            "document.getElementById('viewTitle').textContent.startsWith('Topic number')", 30s);
    EXPECT_TRUE(ok) << id << ": " << flow.text("#main");
    return ok && hub.click("#back") && flow.wait_for("document.getElementById('threads') !== null", 30s);
  };
  const auto loaded = web_processes(flow.root());
  // Warm: the page's code, caches and first collections settle before the start figure.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(open_thread(ids[i]));
  std::this_thread::sleep_for(3s);
  const auto start = web_processes(flow.root());
  ASSERT_FALSE(start.empty()) << "no web process of the program found";

  for (int i = 0; i < kThreads; ++i) ASSERT_TRUE(open_thread(ids[i])) << "thread " << i;
  std::this_thread::sleep_for(3s);
  const auto end = web_processes(flow.root());
  std::cout << "web processes (pid:RSS) with the list loaded:" << figures(loaded) << "\nafter 10 threads (the start):"
            << figures(start) << "\nafter " << kThreads
            << " threads:" << figures(end) << "\n";
  for (const auto& [pid, kb] : start) {
    auto it = end.find(pid);
    if (it == end.end()) continue;
    EXPECT_LE(it->second - kb, kAllowedGrowthKb) << "web process " << pid << " grew from " << kb / 1024 << " MiB to "
                                                 << it->second / 1024 << " MiB";
  }
  EXPECT_EQ(flow.console_errors(), "");
}

}  // namespace
}  // namespace pellacrest::app::frontend
