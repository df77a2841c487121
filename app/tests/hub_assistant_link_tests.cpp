// The hub window's assistant link commands through the dispatcher on an opened hub, and the
// whole road of an assistant program: the SDK's stdio client starting `pellacrest mcp-stdio`,
// which reaches the link on its fixed port 14211 inside a network namespace of its own.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/tests/hub_command_rig.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/assistant_link/pairing.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "hub/setup_tools/setup_tools_catalogue.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/tests/assistant_link_test_support.hpp"
#include "tests/support/coprocess.hpp"
#include "tests/support/loopback_connect.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::app {
namespace {

using testing::failure_json;
using testing::OpenedHubRig;
namespace fs = std::filesystem;

// The chat caller stands for proposals that do not come from a paired program; the tests expect
// them to stay pending through revocation and switching off.
const hub::SetupCaller kChat = hub::SetupCaller::chat();

using hub::link_test::shaped;

// Gives each test a freshly opened hub and helpers that look past the command answers, into the
// store and the emitted events, so a test can tell what was saved from what was merely reported.
class LinkCommands : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so these tests do not depend on the fixed one. It
  // has to be set before the link is switched on, since the listener takes its port from these
  // limits.
  void SetUp() override { hub::assistant_link_lock(*rig.state)->limits.port = 0; }

  // Takes Json and not bool so that a test can also send null.
  Json set(Json enabled) { return rig.ok("vadu_assistant_link_set", Json{{"enabled", std::move(enabled)}}); }

  // Empty means that no setting was ever saved, which differs from a saved false. A failed read
  // returns empty too, but marks the test as failed first.
  std::optional<bool> saved_setting() {
    auto row = hub::hub_setting_get<hub::StoredLinkSetting>(*rig.store, hub::setting_key_assistant_link);
    EXPECT_TRUE(row);
    if (!row || !*row) return std::nullopt;
    return (*row)->enabled;
  }

  // A pending proposal of the caller; answers its id.
  std::string propose(const hub::SetupCaller& caller, int n) {
    // Runs the coroutine to its end on the calling thread. The number n goes into the proposed
    // values, so two proposals of one caller can differ, as the stranger's 1 and 2 do below.
    auto made = rig.runtime.block_on(hub::setup_proposal_create(
        rig.state, caller, "line_policy", Json{{"enabled", true}, {"n", n}}, Json::object(), std::nullopt));
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    // A failure gives an empty id, so the test goes on to its later checks instead of reading a
    // missing value.
    return made ? made->value("proposalId", std::string()) : std::string();
  }

  // state, then the error code when there is one.
  std::string proposal(const std::string& id) {
    // Reads the store and not an answer. Typical results are "pending" and "expired
    // client_revoked"; a failed read and an unknown id both give "(none)".
    auto p = hub::store_setup_proposal_get(*rig.store, id);
    if (!p || !*p) return "(none)";
    return (*p)->state + ((*p)->error_code ? " " + *(*p)->error_code : "");
  }

  // Keeps the expiry events in the order they were emitted. Creating a proposal may emit on the
  // same channel, so the state is what selects them.
  std::vector<Json> expiry_events() {
    std::vector<Json> out;
    for (const Json& e : rig.emitted("vadu://setup-proposal"))
      if (e.value("state", "") == "expired") out.push_back(e);
    return out;
  }

  // Googletest builds a new fixture object per test, so the store, the link and the events start
  // empty each time.
  OpenedHubRig rig;
};

// Follows the switch through refusal, on, on again, off and a pending reset, comparing the answer
// with the saved setting along the way.
TEST_F(LinkCommands, SwitchingOnAndOff) {
  EXPECT_EQ(rig.ok("vadu_assistant_link_set"), failure_json("invalid_request", "enabled must be true or false"));
  EXPECT_EQ(set(nullptr), failure_json("invalid_request", "enabled must be true or false"));
  // The string "true" is stopped by the dispatcher, while a missing or null value reaches the body
  // and gets its own refusal.
  EXPECT_FALSE(rig.hub("vadu_assistant_link_set", Json{{"enabled", "true"}}).resolved) << "an argument error";
  EXPECT_EQ(saved_setting(), std::nullopt) << "no refusal saves anything";

  Json on = set(true);
  ASSERT_EQ(on["ok"], true) << on.dump();
  // The limit was 0, so this is the port the system picked, and the URL and both addresses below
  // have to agree with it.
  const std::uint16_t port = on["port"].get<std::uint16_t>();
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["listening"], true);
  EXPECT_EQ(on["url"], "http://127.0.0.1:" + p + "/mcp");
  // The IPv4 and IPv6 loopback addresses share a single port number.
  EXPECT_EQ(on["addresses"], Json::array({"127.0.0.1:" + p, "[::1]:" + p}));
  EXPECT_EQ(on["pairing"], Json({{"active", false}}));
  // The link resolves to the running executable, which here is the test binary.
  EXPECT_EQ(on["stdioCommand"], Json::array({fs::read_symlink("/proc/self/exe").string(), "mcp-stdio"}));
  EXPECT_EQ(saved_setting(), true);

  // On while on: the same listener answers.
  const std::string task = hub::assistant_link_lock(*rig.state)->listener->task_name;
  EXPECT_EQ(set(true), on);
  // An unchanged task name shows that the listener was kept and not quietly replaced by another.
  EXPECT_EQ(hub::assistant_link_lock(*rig.state)->listener->task_name, task);
  EXPECT_EQ(rig.ok("vadu_assistant_link_get"), on);

  Json off = set(false);
  EXPECT_EQ(off["listening"], false);
  EXPECT_EQ(off["port"], 0) << "the configured port";
  EXPECT_EQ(off["addresses"], Json::array());
  EXPECT_EQ(saved_setting(), false);
  // Polls for up to five seconds, so the socket may close a little after the answer. A probe that
  // still connects is closed at once, so the polling does not pile up descriptors.
  EXPECT_TRUE(pellacrest::testing::wait_until(
      [port] {
        const int fd = pellacrest::testing::loopback_connect(port);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      },
      std::chrono::seconds(5)))
      << "nothing listens any more";

  rig.state->reset_pending = true;
  // Null would normally be an invalid request. Getting restart_required instead shows that the
  // pending reset is checked before the argument.
  EXPECT_EQ(set(nullptr), failure_json("restart_required", "the hub's local data is erased at the next start"));
  for (const char* command : {"vadu_assistant_link_get", "vadu_assistant_link_pair", "vadu_assistant_link_revoke"}) {
    EXPECT_EQ(rig.ok(command), failure_json("restart_required", "the hub's local data is erased at the next start"))
        << command;
  }
  rig.state->reset_pending = false;
}

// Occupies a port first and then points the link at it, replacing the 0 from SetUp. The failed
// start is saved as off, yet the reason stays visible in the status until a later start succeeds.
TEST_F(LinkCommands, PortInUseIsSavedOffUntilAStartWorks) {
  const int held = pellacrest::testing::loopback_listen(0);
  ASSERT_GE(held, 0);
  const std::uint16_t port = pellacrest::testing::local_port_of(held);
  hub::assistant_link_lock(*rig.state)->limits.port = port;

  EXPECT_EQ(set(true), failure_json("port_in_use", "the local assistant connection cannot listen on port " +
                                                       std::to_string(port) + ": address in use"));
  // What was asked for was on; saved is what was reached.
  EXPECT_EQ(saved_setting(), false);
  // Reads twice to show that looking at the status does not use up the error.
  for (int i = 0; i < 2; ++i) {
    Json status = rig.ok("vadu_assistant_link_get");
    EXPECT_EQ(status["listening"], false);
    EXPECT_EQ(status["errorCode"], "port_in_use");
  }
  ::close(held);
  // The port is free again and the limit still names it, so this start must succeed and clear the
  // old error.
  Json on = set(true);
  EXPECT_EQ(on["listening"], true) << on.dump();
  EXPECT_FALSE(on.contains("errorCode"));
  EXPECT_FALSE(rig.ok("vadu_assistant_link_get").contains("errorCode"));
}

// Takes a pairing code from request to use, then revokes the client and checks what is removed
// with it.
TEST_F(LinkCommands, PairingCodesAndRevocation) {
  EXPECT_EQ(rig.ok("vadu_assistant_link_pair"),
            failure_json("link_off", "switch the assistant connection on before pairing"));
  ASSERT_EQ(set(true)["ok"], true);
  Json first = rig.ok("vadu_assistant_link_pair");
  Json second = rig.ok("vadu_assistant_link_pair");
  ASSERT_TRUE(shaped(second["code"].get<std::string>(), "", 8, hub::link_test::kDigits)) << second.dump();
  // The expiry shown belongs to the second code, because a new request replaces the code before
  // it.
  EXPECT_EQ(rig.ok("vadu_assistant_link_get")["pairing"],
            Json({{"active", true}, {"expiresAtMs", second["expiresAtMs"]}}));
  // Two random eight-digit codes can be equal, if rarely. The old code would then be the right
  // one, so the check is skipped.
  if (first["code"] != second["code"]) {
    Json wrong = rig.runtime.block_on(
        hub::assistant_pair(rig.state, Json{{"code", first["code"]}, {"clientName", "Old code"}}, std::nullopt));
    EXPECT_EQ(wrong, failure_json("pair_code_wrong", "this is not the code the Hub shows"));
  }
  // This also shows that the one wrong attempt above did not spend the current code.
  Json paired = rig.runtime.block_on(
      hub::assistant_pair(rig.state, Json{{"code", second["code"]}, {"clientName", "Program"}}, std::nullopt));
  ASSERT_EQ(paired["ok"], true) << paired.dump();
  const std::string id = paired["clientId"];

  // The id is trimmed first, so blanks alone count as missing.
  EXPECT_EQ(rig.ok("vadu_assistant_link_revoke", Json({{"clientId", "  "}})),
            failure_json("invalid_request", "clientId is required"));
  EXPECT_EQ(rig.ok("vadu_assistant_link_revoke"), failure_json("invalid_request", "clientId is required"));
  // An id of the right shape, "ac_" and 64 characters, that belongs to nobody: the refusal comes
  // from the lookup and not from the form.
  EXPECT_EQ(rig.ok("vadu_assistant_link_revoke", Json({{"clientId", "ac_" + std::string(64, '0')}})),
            failure_json("unknown_client", "no paired program with this id"));
  EXPECT_EQ(rig.ok("vadu_assistant_link_get")["clients"].size(), 1u);

  // Its sessions and window go with it; another program's stay.
  const std::string other_session = *hub::assistant_session_new(*rig.state, "2025-11-25");
  const std::string own_session = *hub::assistant_session_new(*rig.state, "2025-11-25");
  // Binds one session to the paired client and one to another id, so the revocation has something
  // to remove and something it must leave.
  hub::assistant_session_bind(*rig.state, own_session, id);
  hub::assistant_session_bind(*rig.state, other_session, "ac_other");
  // Asking for permission once opens a rate window under this key; without it the later check for
  // its absence would prove nothing.
  ASSERT_TRUE(hub::assistant_rate_allow(*rig.state, "client:" + id, 60));
  ASSERT_TRUE(hub::assistant_rate_allow(*rig.state, "client:ac_other", 60));

  // The space and the tab around the id are trimmed, so this is the valid id and the revocation
  // goes through.
  EXPECT_EQ(rig.ok("vadu_assistant_link_revoke", Json({{"clientId", " " + id + "\t"}})), Json({{"ok", true}}));
  EXPECT_EQ(rig.ok("vadu_assistant_link_get")["clients"], Json::array());
  // The guard lives to the end of the test, so commands that need this lock have to come before
  // it.
  auto link = hub::assistant_link_lock(*rig.state);
  EXPECT_FALSE(link->sessions.contains(own_session));
  EXPECT_TRUE(link->sessions.contains(other_session));
  EXPECT_FALSE(link->rate_windows.contains("client:" + id));
  EXPECT_TRUE(link->rate_windows.contains("client:ac_other"));
}

// Two events end proposals: revoking a client expires its own, and switching the link off expires
// those of the remaining programs. The chat's proposal survives both. The error code in the store
// tells the two causes apart.
TEST_F(LinkCommands, PairedProgramsProposalsExpire) {
  ASSERT_EQ(set(true)["ok"], true);
  Json code = rig.ok("vadu_assistant_link_pair");
  Json paired = rig.runtime.block_on(
      hub::assistant_pair(rig.state, Json{{"code", code["code"]}, {"clientName", "Program"}}, std::nullopt));
  const std::string id = paired["clientId"];
  const auto program = hub::SetupCaller::paired(id, "Program");
  // This caller never went through pairing; its proposals are tied to the id alone, so revoking
  // the other client must not touch them.
  const auto stranger = hub::SetupCaller::paired("ac_" + std::string(64, 'b'), "Stranger");
  const std::string own = propose(program, 1);
  const std::string strangers = propose(stranger, 1);
  const std::string chats = propose(kChat, 1);

  ASSERT_EQ(rig.ok("vadu_assistant_link_revoke", Json({{"clientId", id}})), Json({{"ok", true}}));
  EXPECT_EQ(proposal(own), "expired client_revoked");
  EXPECT_EQ(proposal(strangers), "pending");
  EXPECT_EQ(proposal(chats), "pending");
  // Compares the whole list, so an extra event for the stranger or the chat would fail here.
  EXPECT_EQ(expiry_events(), std::vector<Json>{Json({{"id", own}, {"state", "expired"}})});

  ASSERT_EQ(set(false)["ok"], true);
  EXPECT_EQ(proposal(strangers), "expired link_off");
  EXPECT_EQ(proposal(chats), "pending");
  // Off while off still expires what a program made since, and saves "off".
  const std::string later = propose(stranger, 2);
  // The link is already off, so this call cannot take a shortcut for "no change": the new proposal
  // still has to expire.
  ASSERT_EQ(set(false)["ok"], true);
  EXPECT_EQ(proposal(later), "expired link_off");
  EXPECT_EQ(proposal(chats), "pending");
  EXPECT_EQ(saved_setting(), false);
  // One event for each expired proposal: the program's own, the stranger's first and the
  // stranger's later one.
  EXPECT_EQ(expiry_events().size(), 3u);
  const auto delivered = rig.delivered("vadu://setup-proposal");
  EXPECT_NE(std::find(delivered.begin(), delivered.end(), Json({{"id", later}, {"state", "expired"}})), delivered.end());
}

// ---- the road of an assistant program, on port 14211 in a network namespace ----

bool road_peers() {
  // The order matters: the package is looked up once Node itself was found. Setpriv is needed to
  // run the foreign listener as another user.
  return pellacrest::testing::private_network_available() && !pellacrest::testing::find_node().empty() &&
         pellacrest::testing::node_package_installed("@modelcontextprotocol/sdk") && fs::exists("/usr/bin/python3") &&
         fs::exists("/usr/bin/setpriv");
}

// Starts the inner test by name inside the new namespace and judges it by its exit status. There
// the fixed port cannot collide with a hub or another test on the machine. The DISABLED_ prefix of
// the inner test keeps googletest from running it in an ordinary pass.
TEST(AssistantLinkRoad, InAPrivateNetwork) {
  REQUIRE_PEER(road_peers(),
               "root with unshare, ip, setpriv, /usr/bin/python3 and node with @modelcontextprotocol/sdk");
  EXPECT_EQ(pellacrest::testing::run_in_private_network("AssistantLinkRoad.DISABLED_Inside"), 0)
      << "the run inside the namespace failed (its output is above)";
}

// Listens on 127.0.0.1:14211 as whoever runs it, says "ready", and for each connection
// prints how many bytes it received before the client closed or went quiet for a second.
constexpr const char* kSquatter = R"(
import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for _ in range(100):
    try:
        s.bind(("127.0.0.1", 14211))
        break
    except OSError:
        time.sleep(0.05)
s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(1.0)
    n = 0
    try:
        while True:
            d = c.recv(65536)
            if not d:
                break
            n += len(d)
    except socket.timeout:
        pass
    c.close()
    print(n, flush=True)
)";

// Joins the bytes of the regular files below the folder. A file is appended in one piece, so a
// text that lies within one is found by a plain search of the result; a file that cannot be opened
// adds nothing.
std::string everything_under(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Plays one long story in which later steps rely on earlier ones. Run A pairs and stays open, run
// B starts with the token, the client is revoked, the link goes off and on, and the token is
// searched for wherever it might have been left. Last, a stranger holds the port. The hub runs in
// this process, while the bridge and the Node client are processes of their own.
TEST(AssistantLinkRoad, DISABLED_Inside) {
  OpenedHubRig rig;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The real program is expected in the same folder as the test binary.
  const std::string program = (self.parent_path() / "pellacrest").string();
  std::vector<Json> statuses;
  // Keeps a copy of each status for the token search near the end. The lambda returns by value, so
  // the results stay valid when the vector grows.
  auto get = [&] { return statuses.emplace_back(rig.ok("vadu_assistant_link_get")); };

  // The port limit is left alone here, unlike in the fixture, so the link must come up on its
  // fixed port.
  Json on = rig.ok("vadu_assistant_link_set", Json{{"enabled", true}});
  EXPECT_EQ(on["addresses"], Json::array({"127.0.0.1:14211", "[::1]:14211"})) << on.dump();
  EXPECT_EQ(on["stdioCommand"], Json::array({self.string(), "mcp-stdio"}));
  // The hub runs in this test binary; its texts name the program a real hub would be.
  hub::assistant_link_lock(*rig.state)->stdio_program = program;
  Json code = rig.ok("vadu_assistant_link_pair");
  const std::string digits = code["code"];
  ASSERT_EQ(digits.size(), 8u) << code.dump();
  EXPECT_EQ(get()["pairing"], Json({{"active", true}, {"expiresAtMs", code["expiresAtMs"]}}));

  pellacrest::testing::Coprocess node({pellacrest::testing::find_node(),
                                       std::string(PELLACREST_SOURCE_DIR) + "/tests/node/mcp_stdio_road.mjs",
                                       pellacrest::testing::node_modules_dir().string(), program});
  ASSERT_TRUE(node.started());
  // Sends one line of JSON and waits up to 60 seconds for one line back. Parsing does not throw: a
  // missing or broken line becomes a discarded value, which then fails the comparison at the
  // caller.
  auto ask = [&node](Json command) {
    node.send(command.dump() + "\n");
    const std::string line = node.line(std::chrono::seconds(60));
    return Json::parse(line, nullptr, false);
  };
  // Builds the error as the SDK client reports it, with the code repeated in front of the bridge's
  // own message.
  auto sdk_error = [](std::string_view message) {
    return Json{{"error", {{"code", -32000}, {"message", "MCP error -32000: " + std::string(message)}}}};
  };
  // Takes the names from the catalogue itself, so renaming a tool does not break this test but
  // changing their number does.
  Json nine = Json::array();
  for (const auto& tool : hub::setup_tools_catalogue()) nine.push_back(tool["name"]);
  ASSERT_EQ(nine.size(), 9u);

  // Run A, without a token: pairs in its session, and the SDK refetches the tools there.
  EXPECT_EQ(ask({{"op", "open"}, {"run", "A"}}), Json({{"ok", true}}));
  EXPECT_EQ(ask({{"op", "tools"}, {"run", "A"}}), Json({{"tools", Json::array({"pair"})}}));
  // Sends the code as a person might type it, in two groups: 12345678 becomes "1234 5678". The
  // space must not matter.
  Json paired = ask({{"op", "call"}, {"run", "A"}, {"tool", "pair"},
                     {"args", {{"code", digits.substr(0, 4) + " " + digits.substr(4)}, {"clientName", "Road test"}}}});
  const std::string token = paired["result"].value("token", std::string());
  ASSERT_FALSE(token.empty()) << paired.dump();
  EXPECT_EQ(ask({{"op", "changed"}, {"run", "A"}}), Json({{"tools", nine}}));
  Json listed = ask({{"op", "call"}, {"run", "A"}, {"tool", "proposals_list"}});
  EXPECT_EQ(listed["result"]["ok"], true) << listed.dump();
  Json after = get();
  ASSERT_EQ(after["clients"].size(), 1u) << after.dump();
  const std::string client_id = after["clients"][0]["id"];
  EXPECT_TRUE(shaped(client_id, "ac_", 64, hub::link_test::kLowerHex)) << client_id;
  EXPECT_EQ(after["clients"][0]["name"], "Road test");
  // The code was used up by the pairing, so it is no longer offered.
  EXPECT_EQ(after["pairing"], Json({{"active", false}}));

  // Run B with the token, spaces around it: the nine tools at once.
  EXPECT_EQ(ask({{"op", "open"}, {"run", "B"}, {"token", " " + token + " "}}), Json({{"ok", true}}));
  EXPECT_EQ(ask({{"op", "tools"}, {"run", "B"}}), Json({{"tools", nine}}));
  // Gathers what the bridges wrote to stderr, so that the token can be searched for there as well.
  std::string bridge_errors = ask({{"op", "close"}, {"run", "B"}}).value("stderr", std::string());

  // The pair answer names the bridge's command line; run as named, with the token, it answers.
  const std::string use = paired["result"].value("use", std::string());
  const std::string before = "PELLACREST_HUB_TOKEN for ";
  const auto from = use.find(before);
  const auto to = use.find(")", from);
  // If the opening words are missing, the second search starts at npos and fails too, so this one
  // check guards the substring below.
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << use;
  EXPECT_EQ(use.substr(from + before.size(), to - from - before.size()), program + " mcp-stdio");
  EXPECT_TRUE(use.ends_with("This session is paired already.")) << use;
  {
    // Runs the command line from the answer without the SDK, to show that it works as printed.
    // Input is closed before the answers are read, so the bridge must finish both requests after
    // the end of input and then exit with 0.
    pellacrest::testing::Coprocess named({program, "mcp-stdio"}, {"PELLACREST_HUB_TOKEN=" + token});
    named.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n"
               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
    named.close_input();
    const Json init = Json::parse(named.line(std::chrono::seconds(30)), nullptr, false);
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18") << init.dump();
    const Json tools = Json::parse(named.line(std::chrono::seconds(30)), nullptr, false);
    EXPECT_EQ(tools["result"]["tools"].size(), 9u) << tools.dump();
    EXPECT_EQ(named.wait(), 0);
  }

  EXPECT_EQ(rig.ok("vadu_assistant_link_revoke", Json({{"clientId", client_id}})), Json({{"ok", true}}));
  EXPECT_EQ(get()["clients"], Json::array());

  // Run C with the revoked token cannot start; run A, open all along, is unpaired again.
  EXPECT_EQ(ask({{"op", "open"}, {"run", "C"}, {"token", token}}),
            sdk_error("this token is not (or no longer) paired with the Hub: pair again"));
  // Run A holds no token of its own, yet the revocation reaches its open session and asks for a
  // new pairing.
  EXPECT_EQ(ask({{"op", "call"}, {"run", "A"}, {"tool", "proposals_list"}}),
            sdk_error("not paired: ask the person for the pairing code the Hub shows and call pair"));

  // Switched off, the bridge answers by itself and lives on; switched on, it is served again.
  ASSERT_EQ(rig.ok("vadu_assistant_link_set", Json({{"enabled", false}}))["listening"], false);
  EXPECT_EQ(ask({{"op", "tools"}, {"run", "A"}}),
            sdk_error("the Pellacrest Hub is not open, or its assistant connection is switched off"));
  ASSERT_EQ(rig.ok("vadu_assistant_link_set", Json({{"enabled", true}}))["listening"], true);
  // The same bridge process is served again without a restart, but still unpaired, so it sees the
  // pair tool alone.
  EXPECT_EQ(ask({{"op", "tools"}, {"run", "A"}}), Json({{"tools", Json::array({"pair"})}}));
  bridge_errors += ask({{"op", "close"}, {"run", "A"}}).value("stderr", std::string());
  node.close_input();
  EXPECT_EQ(node.wait(), 0);

  // The token was shown once, in the pair result.
  EXPECT_EQ(bridge_errors.find(token), std::string::npos) << bridge_errors;
  // The statuses were collected before and after pairing, so the search covers both.
  for (const Json& status : statuses) EXPECT_EQ(status.dump().find(token), std::string::npos);
  for (const char* event : testing::kHubEvents) {
    for (const Json& payload : rig.emitted(event)) EXPECT_EQ(payload.dump().find(token), std::string::npos) << event;
  }
  EXPECT_EQ(everything_under(rig.home.path()).find(token), std::string::npos) << "the store keeps a blind index";

  // Someone else's listener on the port while the link is off gets no token.
  ASSERT_EQ(rig.ok("vadu_assistant_link_set", Json({{"enabled", false}}))["listening"], false);
  // Runs the listener as a user other than the hub's, which is what the bridge has to notice. The
  // link was switched off first, so that the port is free.
  pellacrest::testing::Coprocess squatter({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                           "/usr/bin/python3", "-c", kSquatter});
  // The script retries its bind up to 100 times, 0.05 s apart, about 5 seconds in all. Waiting for
  // "ready" keeps the bridge from starting before something listens.
  ASSERT_EQ(squatter.line(), "ready");
  const std::string request = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})" "\n";
  const std::string not_open =
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":"the Pellacrest Hub is not open, or its assistant connection is switched off"}})" "\n";
  // Tries the bridge with the real token and with a blank one, which counts as no token. The
  // caller gets the same "not open" error both times; the difference is in what the listener
  // received.
  for (const std::string& variable : {"PELLACREST_HUB_TOKEN=" + token, std::string("PELLACREST_HUB_TOKEN= ")}) {
    SCOPED_TRACE(variable);
    pellacrest::testing::Coprocess bridge({program, "mcp-stdio"}, {variable});
    bridge.send(request);
    bridge.close_input();
    // Compares the whole remaining output, so the bridge must write exactly one answer, carrying
    // the id 7 of the request.
    EXPECT_EQ(bridge.rest(), not_open);
    EXPECT_EQ(bridge.wait(), 0);
    // The listener prints one number per connection when it ends, so reading one line per round
    // keeps the count matched to its bridge.
    const std::string received = squatter.line();
    if (variable.ends_with(" ")) {
      EXPECT_GT(std::stoul(received), request.size()) << "without a token the request reaches it";
    } else {
      // Zero bytes on an accepted connection: with a token set, the bridge connected and then
      // closed without sending even the request.
      EXPECT_EQ(received, "0");
    }
  }
}

}  // namespace
}  // namespace pellacrest::app
