// The setup chat on a hub opened on a temporary folder, with the model played by the scripted
// stand-in tests/peers/ai_providers.py (--script): the turn in the native families and in the
// JSON protocol, its limits and failures, the slot states, the text checks, one turn at a time,
// the reset, and the pure pieces (history, tool results for the model, names, cuts).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "ai/settings/ai_settings.hpp"
#include "ai/tests/recorded_requests.hpp"
#include "connectors/tests/smtp_peer.hpp"
#include "core/app_error.hpp"
#include "core/unicode.hpp"
#include "hub/ai_state/ai_hub.hpp"
#include "hub/setup_chat/setup_chat.hpp"
#include "hub/setup_tools/setup_tools_catalogue.hpp"
#include "hub/store/settings_store.hpp"
#include "hub/tests/setup_test_support.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/wait_until.hpp"

namespace pellacrest::hub {
namespace {

using namespace std::chrono_literals;
using connectors::testing::PeerProcess;
using setup_test::Json;

constexpr const char* kKey = "sk-test-key";

// How a family lays out what the model was sent.
enum class Family { completions, anthropic, gemini };

// Reduces a request to a shape shared by the families, so one set of checks serves them all. Texts
// and results are separate lists: the order within each is kept, but not how they were
// interleaved.
struct Seen {
  std::string system;
  std::vector<std::string> tools;
  std::vector<std::pair<std::string, std::string>> texts;  // role ("user"/"assistant"), text
  std::vector<Json> results;                               // tool results, in order
};

// A tool result may travel as JSON text inside a string or as a plain value. Text that does not
// parse comes back unchanged instead of throwing, so a check on it fails with the text in view.
Json parsed(const Json& v) {
  if (!v.is_string()) return v;
  auto p = Json::parse(v.get<std::string>(), nullptr, false);
  return p.is_discarded() ? v : p;
}

// The body is const, so a member read with [] must exist. Members that a request may lack go
// through value() or contains() first.
Seen seen_of(const Json& body, Family family) {
  Seen s;
  if (family == Family::completions) {
    for (const auto& m : body["messages"]) {
      const std::string role = m["role"];
      if (role == "system") s.system = m["content"];
      if (role == "tool") s.results.push_back(parsed(m["content"]));
      // Content that is not a string, such as null beside tool calls, adds no text.
      if ((role == "user" || role == "assistant") && m["content"].is_string()) s.texts.emplace_back(role, m["content"]);
    }
    for (const auto& t : body.value("tools", Json::array())) s.tools.push_back(t["function"]["name"]);
  } else if (family == Family::anthropic) {
    s.system = body.value("system", "");
    for (const auto& m : body["messages"]) {
      // Plain string content is a text. In an array of blocks only the tool_result blocks are
      // collected, so text blocks in such a message do not show up in texts.
      if (m["content"].is_string()) {
        s.texts.emplace_back(m["role"], m["content"]);
        continue;
      }
      for (const auto& c : m["content"])
        if (c["type"] == "tool_result") s.results.push_back(parsed(c["content"]));
    }
    for (const auto& t : body.value("tools", Json::array())) s.tools.push_back(t["name"]);
  } else {
    if (body.contains("systemInstruction")) s.system = body["systemInstruction"]["parts"][0]["text"];
    for (const auto& c : body["contents"]) {
      for (const auto& p : c["parts"]) {
        // Any role other than "user" is recorded as "assistant", which lets the checks compare
        // roles without knowing the family's own word.
        if (p.contains("text")) s.texts.emplace_back(c["role"] == "user" ? "user" : "assistant", p["text"]);
        // Here the result is already a JSON value, so it needs no parsed().
        if (p.contains("functionResponse")) s.results.push_back(p["functionResponse"]["response"]["content"]);
      }
    }
    if (body.contains("tools"))
      for (const auto& d : body["tools"][0]["functionDeclarations"]) s.tools.push_back(d["name"]);
  }
  return s;
}

// The name doubles as the "kind" saved in the settings, except "local", which use() treats apart.
// The protocol is the one the turn is expected to report.
struct Kind {
  const char* name;
  Family family;
  const char* protocol;
};
const Kind kLocal{"local", Family::completions, "json"};
const Kind kOpenAi{"open_ai", Family::completions, "native"};
const Kind kAnthropic{"anthropic", Family::anthropic, "native"};
const Kind kGemini{"gemini", Family::gemini, "native"};

Json tool(const std::string& name, Json args = Json::object()) { return Json{{"name", name}, {"arguments", std::move(args)}}; }
// One scripted model answer that asks for tools. Empty text is left out of the entry, so the
// script tells a bare tool call from one with words beside it.
Json calls(std::vector<Json> tools, std::string text = "") {
  Json entry = {{"tools", std::move(tools)}};
  if (!text.empty()) entry["text"] = text;
  return entry;
}
Json says(std::string text) { return Json{{"text", std::move(text)}}; }

// Makes proposal_status fail with unknown_proposal, which gives a turn one tool call that fails.
const std::string kUnknownId = "sp_00000000000000000000000000000000";

class SetupChatTest : public setup_test::SetupHubTest {
 protected:
  void SetUp() override {
    SetupHubTest::SetUp();
    REQUIRE_PEER(connectors::testing::run_command({"/usr/bin/python3", "-c", "import http.server"}) == 0,
                 "/usr/bin/python3 (package python3)");
  }

  // Starts the stand-in with this script and aims every provider kind at it.
  void serve(const Json& script) {
    const auto script_path = hub.home.path() / "script.json";
    std::ofstream(script_path) << script.dump();
    // The new process is started before the assignment ends the old one, so the two overlap for a
    // moment and the port can change. Whatever is built from base() has to be built again after
    // this.
    peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
        "/usr/bin/python3", connectors::testing::source_dir() + "/tests/peers/ai_providers.py", "--record",
        record_path(), "--script", script_path.string()});
    ASSERT_TRUE(peer_->ready());
    const std::string b = base();
    endpoints_ = {b + "openai/", b + "anthropic/", b + "gemini/", b + "deepseek/", b + "openrouter/", b + "paid", b + "free"};
    hub_ai_state(state()).wiring.lock_ignoring_poison()->endpoints = &endpoints_;
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(peer_->port()) + "/script/"; }
  std::string record_path() const { return (hub.home.path() / "requests.jsonl").string(); }

  // The key alone does not make the slot ready: it stays pending until apply() saves settings, so
  // this has to come first.
  void set_key(const std::string& key = kKey) {
    auto set = ai_slot_key_set(state(), Json{{"slot", "generative"}, {"key", key}}, 1);
    ASSERT_TRUE(set) << set.error().message;
  }
  // Writes the whole configuration each time, with the decision slot disabled, so nothing from an
  // earlier apply() carries over in the generative part.
  void apply(const Json& generative) {
    const Json config = {{"decision", {{"type", "disabled"}}}, {"generative", generative}, {"user_preferred_lang", "en"}};
    auto applied = ai_settings_apply(state(), Json{{"config", config}}, 1);
    ASSERT_TRUE(applied) << applied.error().message;
  }
  // The generative slot on the stand-in: a local endpoint (no key) or a provider with its key.
  void use(const Kind& kind) {
    if (std::string_view(kind.name) == "local") {
      apply(Json{{"type", "local_open_ai_compat"}, {"base_url", base() + "v1"}, {"model", "m-1"}});
      return;
    }
    set_key();
    apply(Json{{"type", "byok"}, {"kind", kind.name}, {"model", "m-1"}});
  }

  // The text is Json rather than a string so that a test can send null or a number. A failure is
  // turned into JSON too, so tests read success and failure from the same kind of value.
  Json send(Json text, SetupChatLimits limits = {}) {
    auto r = runtime.block_on(setup_chat_turn(hub.state, Json{{"text", std::move(text)}}, limits));
    return r ? *r : core::command_failure_json(r.error());
  }
  Json answer_of(core::Task<SetupResult> task) {
    auto r = runtime.block_on(std::move(task));
    return r ? *r : core::command_failure_json(r.error());
  }

  // The model calls the stand-in saw, in order.
  std::vector<Json> bodies() const {
    // Only POST requests count as model calls, and no record file means no calls. The file gathers
    // requests over several turns, so tests that count a later turn's calls remove it first.
    std::vector<Json> out;
    if (!std::filesystem::exists(record_path())) return out;
    for (const auto& r : ai::testing::read_recorded_requests(record_path()))
      if (r["method"] == "POST") out.push_back(Json::parse(r["body"].get<std::string>()));
    return out;
  }
  std::vector<std::pair<std::uint64_t, StoredChatMessage>> stored() {
    auto list = store_setup_chat_list(*state().store);
    EXPECT_TRUE(list);
    return list ? *list : std::vector<std::pair<std::uint64_t, StoredChatMessage>>{};
  }
  // Writes straight to the store, past the text checks and the model, to prepare earlier messages
  // cheaply.
  void store_message(std::string role, std::string text) {
    ASSERT_TRUE(store_setup_chat_append(*state().store, StoredChatMessage{std::move(role), std::move(text), 1, Json::object()}, 1000));
  }

  std::unique_ptr<PeerProcess> peer_;
  // The hub is given a pointer to this member, not a copy, so it must stay in place while turns
  // run.
  ai::AiEndpoints endpoints_;
};

// Names come in the order the object holds them, so comparing the list pins the order of the
// members as well as their presence.
std::vector<std::string> member_names(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

std::vector<std::string> catalogue_names() {
  std::vector<std::string> out;
  for (const auto& e : setup_tools_catalogue()) out.push_back(e["name"]);
  return out;
}

// Three script entries make three model calls: the first answer asks for proposals_list, the
// second for proposal_status, and the third is text without a tool, which ends the turn.
TEST_F(SetupChatTest, ATurnRunsToolsAndAnswersInEveryFamily) {
  for (const Kind& kind : {kLocal, kOpenAi, kAnthropic, kGemini}) {
    SCOPED_TRACE(kind.name);
    // Clears the previous family's requests, otherwise the count of three below would include
    // them.
    std::filesystem::remove(record_path());
    serve(Json::array({calls({tool("proposals_list")}), calls({tool("proposal_status", {{"proposalId", kUnknownId}})}),
                       says("Nothing is waiting.")}));
    use(kind);
    const Json answer = send("What is waiting for me?");
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_EQ(member_names(answer), (std::vector<std::string>{"ok", "reply", "proposals", "toolCalls", "limitReached",
                                                              "protocol", "messages"}));
    EXPECT_EQ(answer["reply"], "Nothing is waiting.");
    // The failed proposal_status is only noted with its errorCode. The turn goes on and the model
    // still gets to answer.
    EXPECT_EQ(answer["toolCalls"].dump(),
              R"([{"name":"proposals_list","ok":true},{"name":"proposal_status","ok":false,"errorCode":"unknown_proposal"}])");
    EXPECT_EQ(answer["protocol"], kind.protocol);
    EXPECT_EQ(answer["limitReached"], false);
    ASSERT_EQ(answer["messages"].size(), 2u);
    EXPECT_EQ(answer["messages"][0]["role"], "user");
    EXPECT_EQ(answer["messages"][0]["text"], "What is waiting for me?");
    EXPECT_EQ(answer["messages"][1]["text"], "Nothing is waiting.");
    EXPECT_EQ(answer["messages"][1]["toolCalls"], answer["toolCalls"]);

    const std::vector<Json> sent = bodies();
    ASSERT_EQ(sent.size(), 3u);
    const Seen first = seen_of(sent[0], kind.family);
    const Seen second = seen_of(sent[1], kind.family);
    const Seen third = seen_of(sent[2], kind.family);
    if (std::string_view(kind.protocol) == "native") {
      EXPECT_EQ(first.system, kSetupChatSystemText);
      EXPECT_EQ(first.tools, catalogue_names());
      // The second request goes out after one tool has run, so it holds just that one result.
      ASSERT_EQ(second.results.size(), 1u);
      EXPECT_EQ(second.results[0]["ok"], true);
    } else {
      // The JSON protocol: the tools and the limit are stated in the system text; the model's
      // own JSON text comes back before each result.
      EXPECT_TRUE(first.system.starts_with(std::string(kSetupChatSystemText) + "\n\nTools.")) << first.system;
      EXPECT_NE(first.system.find("at most 6 per message of the person"), std::string::npos);
      // Each search starts where the last one matched, so the tools must be listed in catalogue
      // order and not merely be present.
      std::size_t at = 0;
      for (const auto& name : catalogue_names()) {
        at = first.system.find("\n- " + name + ":", at);
        EXPECT_NE(at, std::string::npos) << name;
      }
      EXPECT_TRUE(first.tools.empty());
      // The three texts are the person's question, the model's own JSON call and the tool result.
      // The result is sent back under the role "user", as this protocol has no separate role for
      // tools.
      ASSERT_EQ(second.texts.size(), 3u);
      EXPECT_EQ(second.texts[1].first, "assistant");
      EXPECT_EQ(Json::parse(second.texts[1].second).dump(), R"({"tool":"proposals_list","arguments":{}})");
      EXPECT_EQ(second.texts[2].first, "user");
      EXPECT_TRUE(second.texts[2].second.starts_with("TOOL_RESULT proposals_list\n{\"ok\":true")) << second.texts[2].second;
      EXPECT_TRUE(third.texts.back().second.starts_with("TOOL_RESULT proposal_status\n")) << third.texts.back().second;
    }
    EXPECT_EQ(first.texts.back(), (std::pair<std::string, std::string>{"user", "What is waiting for me?"}));
    // Two removed rows confirm that only the question and the reply were kept, not the tool
    // traffic. It also gives the next family an empty history.
    ASSERT_EQ(runtime.block_on(setup_chat_reset_all(hub.state))->value("removed", 0), 2);
  }
}

// Needs the proposing tools; until they are built the turn only shows that they are missing.
TEST_F(SetupChatTest, AProposalIsCollectedOnceAndNamedInTheNextHistory) {
  const Json args = {{"address", "anna@example.org"},
                     {"imap", {{"host", "127.0.0.1"}, {"port", 993}, {"security", "tls"}}},
                     {"smtp", {{"host", "127.0.0.1"}, {"port", 465}, {"security", "tls"}}}};
  for (const Kind& kind : {kLocal, kOpenAi, kAnthropic, kGemini}) {
    SCOPED_TRACE(kind.name);
    std::filesystem::remove(record_path());
    // The same proposal is made twice with equal arguments. The turn must report three tool calls
    // but a single proposal id. The fifth entry answers the second turn.
    serve(Json::array({calls({tool("hub_status")}), calls({tool("email_propose_account", args)}),
                       calls({tool("email_propose_account", args)}), says("Confirm it in the Hub window."),
                       says("Still there.")}));
    use(kind);
    const Json answer = send("Connect anna@example.org please");
    ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
    ASSERT_EQ(answer["proposals"].size(), 1u) << answer.dump();
    const std::string id = answer["proposals"][0];
    EXPECT_EQ(answer["toolCalls"].size(), 3u);

    // The third request is the one sent after the first email_propose_account, so its last result
    // belongs to that call.
    const Seen after = seen_of(bodies()[2], kind.family);
    // In the JSON protocol the result is text with a "TOOL_RESULT name" line first, so the JSON
    // starts after the first line break.
    const Json result = std::string_view(kind.protocol) == "json"
                            ? Json::parse(after.texts.back().second.substr(after.texts.back().second.find('\n') + 1))
                            : after.results.back();
    // An allowed list, not a required one: any other member reaching the model, such as the
    // proposal's arguments, fails here.
    for (const auto& name : member_names(result)) {
      EXPECT_TRUE(name == "ok" || name == "proposalId" || name == "kind" || name == "state" || name == "expiresAtMs" ||
                  name == "alreadyPending" || name == "next")
          << name;
    }
    EXPECT_EQ(send("Is it there?").value("ok", false), true);
    const Seen next = seen_of(bodies().back(), kind.family);
    ASSERT_GE(next.texts.size(), 3u);
    // The last text is the new question, so the one before it is the earlier reply. The model
    // learns the id from the line added to it, as the tool results of the earlier turn are not
    // replayed as such.
    EXPECT_EQ(next.texts[next.texts.size() - 2].second,
              "Confirm it in the Hub window.\n(Proposals made in this answer: " + id + ")");
    (void)runtime.block_on(setup_chat_reset_all(hub.state));
  }
}

TEST_F(SetupChatTest, ToolAndModelCallLimits) {
  // Seven calls in one answer: six run, the seventh is refused, and the next answer ends the turn.
  serve(Json::array({calls(std::vector<Json>(7, tool("proposals_list")), "Looking."),
                     calls({tool("proposals_list")}, "More?")}));
  use(kOpenAi);
  Json answer = send("list them");
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  // The refused seventh call is not listed among the tool calls of the answer, though the model
  // does get a result for it.
  EXPECT_EQ(answer["toolCalls"].size(), 6u);
  EXPECT_EQ(answer["limitReached"], true);
  // The second answer asks for a tool again, but the limit is already reached: that tool is not
  // run, no third request is made, and the text beside the call becomes the reply.
  EXPECT_EQ(answer["reply"], "More?");
  std::vector<Json> sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  const Seen second = seen_of(sent[1], Family::completions);
  // Each of the seven calls gets a result, the refused one included, because a provider expects
  // every tool call to be answered.
  ASSERT_EQ(second.results.size(), 7u);
  EXPECT_EQ(second.results[6].dump(),
            R"({"ok":false,"error_code":"tool_limit","message":"at most 6 tool calls per message of the person: )"
            R"(this one did not run; answer the person now"})");

  // A model that never stops calling tools ends after eight calls.
  std::filesystem::remove(record_path());
  serve(Json::array({calls({tool("proposals_list")})}));
  SetupChatLimits many_tools;
  // Raised well above eight so that the limit on model calls ends the turn, not the limit on
  // tools.
  many_tools.tool_calls = 20;
  answer = send("again", many_tools);
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(bodies().size(), 8u);
  // Eight requests with one call each give eight tool runs, so the tool asked for in the last
  // answer still runs.
  EXPECT_EQ(answer["toolCalls"].size(), 8u);
  EXPECT_EQ(answer["limitReached"], true);
}

TEST_F(SetupChatTest, ModelFailuresBeforeAndAfterATool) {
  struct Case {
    Json script;
    std::string expected;  // the failure code, or "ok:" + the errorCode
  };
  // The dividing line is whether a tool has run. Before that, a model failure fails the command
  // and keeps nothing. After it, the turn succeeds with an errorCode and both messages are kept,
  // so the record of the tool call is not lost.
  const Case cases[] = {
      {Json::array({Json{{"empty", true}}}), "empty_answer"},
      {Json::array({Json{{"status", 401}}}), "auth_failed"},
      {Json::array({calls({tool("proposals_list")}), Json{{"status", 500}}}), "ok:provider_error"},
      {Json::array({calls({tool("proposals_list")}), Json{{"empty", true}}}), "ok:empty_answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.dump());
    serve(c.script);
    use(kOpenAi);
    const Json answer = send("hello");
    if (c.expected.starts_with("ok:")) {
      EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
      EXPECT_EQ(answer.value("errorCode", ""), c.expected.substr(3));
      EXPECT_EQ(answer["messages"].size(), 2u);
      EXPECT_EQ(answer["messages"][1]["errorCode"], c.expected.substr(3));
      EXPECT_EQ(stored().size(), 2u);
      (void)runtime.block_on(setup_chat_reset_all(hub.state));
    } else {
      // Comparing the whole dump also rules out extra members in the failure.
      EXPECT_EQ(answer.dump(), setup_test::Json({{"ok", false},
                                                 {"error_code", c.expected},
                                                 {"message", "the AI did not answer: " + c.expected}})
                                   .dump());
      EXPECT_TRUE(stored().empty());
    }
  }
}

TEST_F(SetupChatTest, AShortenedTurnEndsWithTimeout) {
  // The first answer takes 300 ms against a turn limit of 100 ms, so the time is over before a
  // second request can be made and "late" is never asked for. The turn still answers ok, with
  // "timeout" as its errorCode.
  serve(Json::array({Json{{"delay_ms", 300}, {"tools", Json::array({tool("proposals_list")})}}, says("late")}));
  use(kOpenAi);
  SetupChatLimits limits;
  limits.turn = 100ms;
  const Json answer = send("hello", limits);
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer.value("errorCode", ""), "timeout");
  EXPECT_EQ(bodies().size(), 1u);
}

TEST_F(SetupChatTest, LongRepliesKeptMessagesAndTheHistoryBudget) {
  const std::string long_reply(8001, 'r');
  serve(Json::array({says(long_reply), says("ok")}));
  use(kOpenAi);
  const Json answer = send("hello");
  ASSERT_EQ(answer.value("ok", false), true) << answer.dump();
  // The reply is cut to 8000 characters and the ellipsis comes on top, so the result has 8001. The
  // stored message is the cut one as well.
  EXPECT_EQ(answer["reply"], std::string(8000, 'r') + "\u2026");
  EXPECT_EQ(stored().back().second.text, answer["reply"]);
  (void)runtime.block_on(setup_chat_reset_all(hub.state));

  // 59 earlier messages and one turn: the newest 50 remain. Six of 5000 characters each: the
  // history holds the newest four (20000), the fifth would pass 24000.
  for (int i = 0; i < 53; ++i) store_message(i % 2 ? "assistant" : "user", "old " + std::to_string(i));
  // The letters run from a to f, one per message, so the first character of a text tells which
  // message it was.
  for (int i = 0; i < 6; ++i) store_message(i % 2 ? "assistant" : "user", std::string(4999, 'a' + i) + "!");
  std::filesystem::remove(record_path());
  EXPECT_EQ(send("and now?").value("ok", false), true);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows.back().second.text, "ok");
  const Seen first = seen_of(bodies().at(0), Family::completions);
  // Four earlier messages and the new question. The oldest that fits is the one made of c; adding
  // b would bring the history to 25000 characters.
  ASSERT_EQ(first.texts.size(), 5u);
  EXPECT_EQ(first.texts[0].second, std::string(4999, 'c') + "!");
  EXPECT_EQ(first.texts[4].second, "and now?");
}

TEST_F(SetupChatTest, TheTextIsCheckedBeforeTheSlot) {
  // The AI slot is off, so a text that passes its checks answers "not_configured".
  const std::string astral = "\U0001F600";
  std::string at_limit;
  // Each of these characters takes four bytes in UTF-8 and two units in UTF-16, so 4000 of them
  // pass only if the limit counts code points.
  for (int i = 0; i < 4000; ++i) at_limit += astral;
  struct Case {
    Json text;
    std::string code;
    std::string message;
  };
  // Outer white space is trimmed before the length is measured, so 4000 letters with spaces around
  // them pass. Tab, line feed and carriage return are allowed inside, other control characters are
  // not. The text with a NUL is built with its length, since a plain literal would end there. An
  // empty message means only the code is checked.
  const Case cases[] = {
      {at_limit, "not_configured", "no AI that can hold the conversation is set in the Hub's AI settings"},
      {at_limit + "x", "invalid_request", "text must be at most 4000 characters"},
      {"  " + std::string(4000, 'x') + " \n", "not_configured", ""},
      {"   ", "invalid_request", "text is required"},
      {nullptr, "invalid_request", "text is required"},
      {5, "invalid_request", "text is required"},
      {"a\tb\nc\rd", "not_configured", ""},
      {std::string("a\0b", 3), "invalid_request", "text must be printable"},
      {"a\x1b[0m", "invalid_request", "text must be printable"},
      {"a\u0085b", "invalid_request", "text must be printable"},
      {"a\u007f", "invalid_request", "text must be printable"},
      {"my password is Tr0ub4dor&3", "secret_in_message",
       "the message looks like it holds a password or a key; it was not sent to the AI and not kept"},
  };
  for (const Case& c : cases) {
    const Json answer = send(c.text);
    EXPECT_EQ(answer.value("error_code", ""), c.code) << c.text.dump().substr(0, 40);
    if (!c.message.empty()) {
      EXPECT_EQ(answer.value("message", ""), c.message);
    }
  }
  const Json secret = send("password:hunter2");
  // The refusal also names the rule that matched, which helps when a harmless text is caught.
  EXPECT_EQ(secret.value("rule", ""), "labelled_secret");
  const Json off = send("hello");
  EXPECT_EQ(off["reason"], "no_generative_slot");
  EXPECT_EQ(off["assistant"].dump(),
            R"({"ready":false,"reason":"no_generative_slot","model":{"type":"disabled","kind":null,"model":null},"hosts":[]})");
  EXPECT_TRUE(stored().empty());
}

// Secrets a person types are refused before anything leaves: the stand-in model never hears of
// them and the stored chat never holds them; the ordinary turns around them go through.
TEST_F(SetupChatTest, TypedSecretsNeverLeaveAndOrdinaryTurnsDo) {
  serve(Json::array({says("I can help with that.")}));
  use(kOpenAi);
  // The list mixes labels in three languages, a label far from its value, and one text with no
  // label where the grouping of the letters alone must be enough.
  const char* const secrets[] = {
      "app password abcd efgh ijkl mnop",
      "Here it is abcd efgh ijkl mnop thanks",
      "my imap secret: correct horse battery staple",
      "the password for alice is in my notes: Sunshine99",
      "the password? it's Bluebird",
      "my pin is 4821",
      "Das Passwort ist Sommer",
      "mot de passe : soleil",
      "-----BEGIN CERTIFICATE-----\npassword: hunter2\n-----END CERTIFICATE-----",
  };
  for (const char* text : secrets) {
    const Json answer = send(text);
    EXPECT_EQ(answer.value("error_code", ""), "secret_in_message") << text;
    EXPECT_EQ(answer.value("message", ""),
              "the message looks like it holds a password or a key; it was not sent to the AI and not kept");
    EXPECT_TRUE(answer.contains("rule")) << text;
  }
  EXPECT_TRUE(bodies().empty()) << "the model heard nothing";
  EXPECT_TRUE(stored().empty()) << "nothing was kept";

  // These mention a password without giving one. They guard against a check that refuses on the
  // word alone.
  for (const char* text : {"my password is not working", "what is an app password?"}) {
    const Json answer = send(text);
    EXPECT_EQ(answer.value("ok", false), true) << text << answer.dump();
  }
  const auto seen = bodies();
  ASSERT_EQ(seen.size(), 2u);
  std::string log;
  {
    std::ifstream in(record_path());
    // The search runs over the raw record rather than the parsed bodies, so a secret anywhere in
    // what was recorded would be found.
    log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Parts of the secrets are searched, not whole messages, so a shortened or split copy is noticed
  // too.
  for (const char* part : {"abcd efgh", "correct horse", "Sunshine99", "Bluebird", "4821", "Sommer", "soleil", "hunter2"}) {
    EXPECT_EQ(log.find(part), std::string::npos) << part;
  }
  // Shows that typed text does appear in the record in this form; without it, the searches above
  // could pass on a record that holds no texts.
  EXPECT_NE(log.find("my password is not working"), std::string::npos);
  EXPECT_NE(log.find("what is an app password?"), std::string::npos);
  std::vector<std::string> kept;
  for (const auto& [seq, message] : stored()) kept.push_back(message.text);
  EXPECT_EQ(kept, (std::vector<std::string>{"my password is not working", "I can help with that.",
                                            "what is an app password?", "I can help with that."}));
}

TEST_F(SetupChatTest, SlotStates) {
  serve(Json::array({says("hi")}));
  // Folds the status into one string: "ready:" with the protocol, or the reason it is not ready.
  const auto reason = [this] {
    Json status = setup_chat_assistant_status(state());
    return status.value("ready", false) ? "ready:" + status.value("protocol", "") : status.value("reason", "");
  };
  EXPECT_EQ(reason(), "no_generative_slot");

  set_key();
  // A provider with a key and saved settings is still not enough if it can only translate.
  apply(Json{{"type", "byok"}, {"kind", "deep_l"}});
  EXPECT_EQ(reason(), "translation_only");

  use(kOpenAi);
  EXPECT_EQ(reason(), "ready:native");
  const Json status = setup_chat_assistant_status(state());
  // The status names the provider and the model but holds no key.
  EXPECT_EQ(status["model"].dump(), R"({"type":"byok","kind":"open_ai","model":"m-1"})");
  EXPECT_EQ(status["hosts"].size(), 1u);

  // A new key waits for the next saved settings: only a pending key.
  set_key("sk-new-key");
  EXPECT_EQ(reason(), "key_missing");
  // A key bound to another provider.
  {
    // The block limits how long the vault is locked, so the lock is free again when reason() asks
    // for the status.
    auto vault = state().vault.lock_ignoring_poison();
    // The second value names the provider the key belongs to. The slot is set to open_ai, so a key
    // marked for anthropic counts as missing even though the key text is right.
    std::string json = ai::vault_key_out_serialize({kKey, "byok:anthropic|"});
    ASSERT_TRUE((*vault)->put_plaintext("ai:generative", json, 1));
  }
  EXPECT_EQ(reason(), "key_missing");

  // A local endpoint needs no key, so the mismatched key left in the vault no longer matters.
  use(kLocal);
  EXPECT_EQ(reason(), "ready:json");
  // Settings the engines were not rebuilt from: the slot is not active.
  hub_ai_state(state()).flags.write_ignoring_poison()->generative_active = false;
  EXPECT_EQ(reason(), "slot_inactive");
}

TEST_F(SetupChatTest, OneTurnAtATimeAndAResetMidTurn) {
  // The delay keeps the first turn open long enough for the second message and the reset to arrive
  // in the middle of it.
  serve(Json::array({Json{{"delay_ms", 1500}, {"text", "slow answer"}}}));
  use(kOpenAi);
  EXPECT_EQ(answer_of(setup_chat_reset_all(hub.state)).dump(), R"({"ok":true,"removed":0})");
  store_message("user", "earlier");

  // Runs on another thread because send() blocks until its turn is done.
  auto first = std::async(std::launch::async, [this] { return send("first"); });
  ASSERT_TRUE(pellacrest::testing::wait_until([this] { return !bodies().empty(); }, 10s));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(send("second").value("error_code", ""), "chat_busy");
  // The second message must be refused at once, not queued behind the slow answer.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  // Only "earlier" is removed: the question of the running turn is not in the store yet.
  EXPECT_EQ(answer_of(setup_chat_reset_all(hub.state)).dump(), R"({"ok":true,"removed":1})");

  const Json answer = first.get();
  EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
  EXPECT_EQ(answer["reply"], "slow answer");
  // The caller still gets the reply, but a turn that was overtaken by a reset writes nothing, so
  // the emptied chat stays empty.
  EXPECT_EQ(answer["messages"], Json::array());
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(answer_of(setup_chat_snapshot(hub.state))["messages"], Json::array());
}

TEST(SetupChatPieces, HistoryMessagesAndToolResults) {
  // Pins the length in bytes and the number of line breaks, so an edit that changes either has to
  // update these numbers too.
  EXPECT_EQ(kSetupChatSystemText.size(), 860u);
  EXPECT_EQ(std::count(kSetupChatSystemText.begin(), kSetupChatSystemText.end(), '\n'), 4);

  // The details carry an id and a text of their own, to show that they cannot replace the row's
  // values in the message.
  const Json details = {{"proposals", {"sp_1", "sp_2"}}, {"toolCalls", Json::array()}, {"limitReached", false},
                        {"id", 99}, {"text", "hidden"}};
  const StoredChatMessage reply{"assistant", "Done.", 7, details};
  EXPECT_EQ(setup_chat_message_json(3, reply).dump(),
            R"({"id":3,"role":"assistant","text":"Done.","atMs":7,"proposals":["sp_1","sp_2"],"toolCalls":[],"limitReached":false})");

  const std::vector<std::pair<std::uint64_t, StoredChatMessage>> stored = {
      {1, {"user", "first", 1, Json::object()}},
      {2, {"assistant", "   ", 2, Json::object()}},
      {3, {"user", "connect me", 3, Json::object()}},
      {4, reply},
  };
  const auto history = setup_chat_history(stored, 1000);
  // Four rows give three messages, since the blank assistant text is skipped.
  ASSERT_EQ(history.size(), 3u);
  EXPECT_TRUE(history[0].from_person);
  EXPECT_EQ(history[2].text, "Done.\n(Proposals made in this answer: sp_1, sp_2)");
  EXPECT_FALSE(history[2].from_person);
  // The budget counts characters and drops the message that passes it and everything older.
  EXPECT_EQ(setup_chat_history(stored, 59).size(), 2u);
  // The last reply counts 49 characters with its added proposals line and "connect me" counts 10.
  // A budget of 59 therefore holds both, and 58 only the reply.
  EXPECT_EQ(setup_chat_history(stored, 58).size(), 1u);

  // The summary and the args are dropped for a proposing tool, and the other members keep their
  // order.
  const Json proposed = {{"ok", true}, {"proposalId", "sp_1"}, {"kind", "email_account"}, {"state", "pending"},
                         {"summary", "x"}, {"expiresAtMs", 5}, {"args", {{"a", 1}}}, {"next", "confirm"}};
  EXPECT_EQ(chat_tool_result_for_model("email_propose_account", proposed).dump(),
            R"({"ok":true,"proposalId":"sp_1","kind":"email_account","state":"pending","expiresAtMs":5,"next":"confirm"})");
  // A refusal is filtered as well: the field at fault stays, so the model can correct its call,
  // while the id goes.
  const Json refused = {{"ok", false}, {"error_code", "invalid_request"}, {"message", "m"}, {"id", 1}, {"field", "f"}};
  EXPECT_EQ(chat_tool_result_for_model("ai_propose_settings", refused).dump(),
            R"({"ok":false,"error_code":"invalid_request","message":"m","field":"f"})");
  // The same value under a tool that does not propose passes through whole, so the filter depends
  // on the tool's name and not on the shape of the result.
  EXPECT_EQ(chat_tool_result_for_model("proposals_list", proposed), proposed);

  // Up to 64 characters from ASCII letters, digits and the marks . : - _ are shown as they are.
  // Anything else, the empty name included, becomes "invalid_name".
  for (const auto& [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {"hub_status", "hub_status"}, {"a.b:c-d_9", "a.b:c-d_9"}, {"", "invalid_name"}, {"x y", "invalid_name"},
           {std::string(64, 'n'), std::string(64, 'n')}, {std::string(65, 'n'), "invalid_name"}, {"naïve", "invalid_name"}}) {
    EXPECT_EQ(chat_tool_name_check(name), shown) << name;
  }
  // Each letter takes two bytes, so a limit counted in bytes would cut here. At exactly three
  // characters nothing is cut and no ellipsis is added.
  EXPECT_EQ(text_truncate_chars("ééé", 3), "ééé");
  EXPECT_EQ(text_truncate_chars("éééé", 3), "ééé\u2026");
  EXPECT_EQ(setup_tools_for_chat().size(), 9u);
}

}  // namespace
}  // namespace pellacrest::hub
