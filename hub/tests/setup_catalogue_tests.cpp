// The tool catalogue against a copy written out by hand, the chat's reduction of it, and its
// schemas under Ajv's draft-07 and 2020-12 validators (strict): they compile, and on a table of
// examples per tool they accept whatever the tools' readers accept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_write.hpp"
#include "hub/setup_tools/setup_tools_catalogue.hpp"
#include "hub/tests/setup_test_support.hpp"
#include "tests/support/node.hpp"
#include "tests/support/peer.hpp"

namespace pellacrest::hub {
namespace {

namespace fs = std::filesystem;
using setup_test::Json;

// The endpoint schema for the two labels.
#define ENDPOINT(label)                                                                                         \
  R"({"type":"object","description":"The )" label R"( server.","properties":{"host":{"type":"string",)"      \
  R"("description":"Host name or IP address."},"port":{"type":"integer","minimum":1,"maximum":65535},)"      \
  R"("security":{"type":"string","enum":["tls","starttls"],"description":"tls = encrypted from the first )"  \
  R"(byte (IMAP 993, SMTP 465); starttls = plain connect, then STARTTLS (IMAP 143, SMTP 587)."}},)"          \
  R"("required":["host","port","security"],"additionalProperties":false})"

// An ordinary literal that the compiler joins with the raw ones around it, so its words land
// inside a JSON string. It must therefore hold no quote or backslash. It ends without a space, so
// text that follows it has to bring its own.
#define NOTE                                                                                                   \
  "It only PROPOSES: nothing changes until the person confirms the proposal in the Pellacrest Hub window. "  \
  "Never ask the person for a password or a key: they type it in the Hub window only."

// Shared by the four tools that make proposals. They are not read-only, because a proposal gets
// stored, and not destructive, because nothing changes until a person confirms.
#define PROPOSAL_ANNOTATIONS \
  R"({"readOnlyHint":false,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false})"

// This must be the exact output of the compact writer, so no space or line break may stand between
// JSON tokens. The blank source lines lie outside the literals and add nothing. One literal uses
// the delimiter `~` because its text contains `(no login)"`, whose closing bracket and quote would
// end a plain raw literal early. Backslashes in raw literals stay as they are and serve as JSON
// escapes, as around "Sent with Pellacrest".
const std::string kCatalogue =
    R"([{"name":"hub_status","title":"Hub status","description":"The state of the Pellacrest Hub on this )"
    R"(computer: the connected e-mail accounts (address, provider, health, last sync, unread and skipped )"
    R"(counts), whether the Hub started, the AI options (which slots are active; never a key), the )"
    R"(Pellacrest line policy and the local assistant connection. No mail content.",)"
    R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},)"

    R"({"name":"email_find_settings","title":"Find e-mail server settings","description":"The IMAP and SMTP )"
    R"(server settings the Hub's own provider table gives for an e-mail address (host, port, security, user )"
    R"(name form, and whether the provider needs an app password), or the error unknown_provider. Makes no )"
    R"(network call.","inputSchema":{"type":"object","properties":{"address":{"type":"string",)"
    R"("description":"The e-mail address."}},"required":["address"],"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},)"

    R"~({"name":"email_test_settings","title":"Test e-mail servers (no login)","description":"Connects to the )~"
    R"(IMAP and SMTP servers named and reports, for each, whether it answers, its greeting, the TLS handshake )"
    R"(and whether its certificate is trusted. It never logs in and takes no password.",)"
    R"("inputSchema":{"type":"object","properties":{"address":{"type":"string","description":"The e-mail )"
    R"(address the servers are for."},"imap":)" ENDPOINT("incoming (IMAP)") R"(,"smtp":)" ENDPOINT(
        "outgoing (SMTP)") R"(,"extraCaPem":{"type":"string","description":"Optional: the certificate (PEM) of )"
    R"(a private server or of its certificate authority. Never a private key."}},)"
    R"("required":["address","imap","smtp"],"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":true}},)"

    R"({"name":"email_propose_account","title":"Propose connecting an e-mail account","description":)"
    R"("Proposes connecting an e-mail account by IMAP and SMTP with these settings and answers a proposalId. )" NOTE
    R"( Check the result with proposal_status.","inputSchema":{"type":"object","properties":{"address":)"
    R"({"type":"string","description":"The e-mail address (also the sender address)."},"displayName":)"
    R"({"type":"string","description":"Optional label of the account in the Hub (at most 64 characters)."},)"
    R"("imap":)" ENDPOINT("incoming (IMAP)") R"(,"smtp":)" ENDPOINT("outgoing (SMTP)") R"(,"username":)"
    R"({"type":"string","description":"Optional login name for both servers; the address when absent."},)"
    R"("extraCaPem":{"type":"string","description":"Optional certificate (PEM) of a private server or its )"
    R"(authority."},"folder":{"type":"string","description":"Optional IMAP folder to sync; INBOX when )"
    R"(absent."}},"required":["address","imap","smtp"],"additionalProperties":false},"annotations":)" PROPOSAL_ANNOTATIONS
    R"(},)"

    R"({"name":"email_propose_disconnect","title":"Propose disconnecting an e-mail account","description":)"
    R"("Proposes disconnecting a connected account (its stored mail and its password are removed from the Hub )"
    R"(when the person confirms). )" NOTE R"(","inputSchema":{"type":"object","properties":{"channelAccountId":)"
    R"({"type":"string","description":"The account's channelAccountId from hub_status."}},)"
    R"("required":["channelAccountId"],"additionalProperties":false},"annotations":)" PROPOSAL_ANNOTATIONS R"(},)"

    R"({"name":"line_propose_policy","title":"Propose the Pellacrest line setting","description":"Proposes )"
    R"(switching the line \"Sent with Pellacrest\" at the end of sent e-mails on or off. )" NOTE
    R"(","inputSchema":{"type":"object","properties":{"enabled":{"type":"boolean"}},"required":["enabled"],)"
    R"("additionalProperties":false},"annotations":)" PROPOSAL_ANNOTATIONS R"(},)"

    R"({"name":"ai_propose_settings","title":"Propose the Hub's AI settings","description":"Proposes the )"
    R"(Hub's AI configuration (sorting slot `decision` and translation slot `generative`), WITHOUT any key. )"
    R"(decision.type: disabled | orvane_local | talsk | gemini_decision (with base_url and model). )"
    R"(generative.type: disabled | local_open_ai_compat (base_url, model) | byok (kind: open_ai | anthropic | )"
    R"(gemini | deep_seek | open_router | deep_l | custom_open_ai_compat, model, base_url only for )"
    R"(custom_open_ai_compat). A provider key is typed by the person in the Hub's AI settings. )" NOTE
    R"(","inputSchema":{"type":"object","properties":{"decision":{"type":"object"},"generative":)"
    R"({"type":"object"},"user_preferred_lang":{"type":"string","description":"Language tag such as en or )"
    R"(pt-BR."},"team_queues":{"type":"array","items":{"type":"string"}},"timeout_ms":{"type":"integer",)"
    R"("minimum":1000,"maximum":120000}},"required":["user_preferred_lang"],"additionalProperties":false},)"
    R"("annotations":)" PROPOSAL_ANNOTATIONS R"(},)"

    R"({"name":"proposal_status","title":"Proposal status","description":"The state of one of your proposals: )"
    R"(pending, confirmed, applied, failed (with the error code), rejected or expired; for an account, the )"
    R"(result of its first login test.","inputSchema":{"type":"object","properties":{"proposalId":)"
    R"({"type":"string"}},"required":["proposalId"],"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}},)"

    R"({"name":"proposals_list","title":"Your proposals","description":"Your pending and recent proposals.",)"
    R"("inputSchema":{"type":"object","properties":{},"additionalProperties":false},)"
    R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":false,"openWorldHint":false}}])";

#undef ENDPOINT
#undef NOTE
#undef PROPOSAL_ANNOTATIONS

TEST(SetupCatalogue, EqualsTheCopyWrittenOutByHand) {
  const Json catalogue = setup_tools_catalogue();
  const std::string ours = core::json_write_compact(catalogue);
  // Entry by entry first, so a difference names its tool.
  const Json expected = Json::parse(kCatalogue);
  // The sizes have to agree before the loop, which indexes both arrays by the same `i`.
  ASSERT_EQ(catalogue.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(core::json_write_compact(catalogue[i]), core::json_write_compact(expected[i])) << expected[i]["name"];
  }
  // Here the hand-written text is compared as it stands, without passing through the parser. This
  // holds its spacing and escapes to the writer's form, which the entry-by-entry check cannot see
  // because both sides were written by the same function.
  EXPECT_EQ(ours, kCatalogue);
  // A second call must give the same text, so building the catalogue may not depend on an earlier
  // call.
  EXPECT_EQ(core::json_write_compact(setup_tools_catalogue()), ours);
}

// The chat takes three members of an entry, and its `schema` is the entry's `inputSchema`
// unchanged. A change to a tool's schema therefore reaches the chat without a second edit.
TEST(SetupCatalogue, ChatDefinitionsKeepNameDescriptionAndSchema) {
  const Json catalogue = setup_tools_catalogue();
  for (const Json& entry : catalogue) {
    const ai::AssistantTool tool = setup_tool_chat_definition(entry);
    EXPECT_EQ(tool.name, entry["name"]);
    EXPECT_EQ(tool.description, entry["description"]);
    EXPECT_EQ(tool.schema, entry["inputSchema"]);
  }
  // A member of the wrong type is treated like a missing one: the number 7 as name gives an empty
  // string, just as the absent description does, and an absent schema gives null. Nothing is
  // thrown.
  const ai::AssistantTool odd = setup_tool_chat_definition(Json{{"name", 7}, {"title", "t"}});
  EXPECT_EQ(odd.name, "");
  EXPECT_EQ(odd.description, "");
  EXPECT_TRUE(odd.schema.is_null());
}

// One example: the verdict both drafts must give and, for the tools whose readers are built,
// the reader's (none: not judged here).
struct Example {
  std::string tool;
  Json args;
  bool schema;
  std::optional<bool> reader;
};

// Builds the table from a few valid argument objects, changing one thing at a time, so a refusal
// can be traced to that change. The shared objects are const and the helpers work on copies, so no
// row affects another.
std::vector<Example> examples() {
  const Json imap = {{"host", "imap.example.org"}, {"port", 993}, {"security", "tls"}};
  const Json smtp = {{"host", "smtp.example.org"}, {"port", 587}, {"security", "starttls"}};
  const Json test = {{"address", "ann@example.org"}, {"imap", imap}, {"smtp", smtp}};
  // The pointer reaches nested members, as in `/imap/port`. A last member that does not exist yet
  // is created, so the same helper changes a value or adds an unexpected one such as `/imap/user`.
  auto edit = [](Json base, const std::string& pointer, Json value) {
    base[Json::json_pointer(pointer)] = std::move(value);
    return base;
  };
  // Removes a top-level member by its plain name. Unlike `edit`, it takes no pointer.
  auto without = [](Json base, const std::string& name) {
    base.erase(name);
    return base;
  };
  // The parts add up to 64 + 1 + 63 + 1 + 63 + 1 + 58 + 4 = 255 characters. The local part has 64
  // and no domain label has more than 63, so the total length alone is out of range.
  const std::string address_255 = std::string(64, 'l') + "@" + std::string(63, 'd') + "." + std::string(63, 'e') +
                                  "." + std::string(58, 'f') + ".org";
  const Json account = {{"address", "ann@example.org"}, {"imap", imap}, {"smtp", smtp}};
  // Adds the four optional members of `email_propose_account`, so one row covers its complete
  // schema.
  Json account_full = account;
  account_full["displayName"] = "Work";
  account_full["username"] = "ann";
  account_full["extraCaPem"] = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
  account_full["folder"] = "INBOX";
  // `user_preferred_lang` is the one required member of this tool. `decision` is there so that
  // rows can replace it.
  const Json ai = {{"user_preferred_lang", "en"}, {"decision", {{"type", "disabled"}}}};
  // Rows with true and then false mark where a reader is stricter than its schema. JSON Schema
  // counts 993.0 as an integer because it has no fraction, but the reader refuses the floating
  // point form. A host of blanks is a string to the schema, which also sets no length limit for
  // the address. The opposite pair, false and then true, is not allowed and fails the test below.
  // `folder` is valid for proposing an account but not for testing one, and port 0 and timeout 999
  // lie just below their minimums.
  return {
      {"hub_status", Json::object(), true, true},
      {"hub_status", Json{{"verbose", true}}, false, false},
      {"proposals_list", Json::object(), true, true},
      {"proposals_list", Json{{"all", true}}, false, false},
      {"proposal_status", Json{{"proposalId", "sp_00000000000000000000000000000000"}}, true, true},
      {"proposal_status", Json::object(), false, false},
      {"proposal_status", Json{{"proposalId", 7}}, false, false},
      {"proposal_status", Json{{"proposalId", "sp_1"}, {"state", "pending"}}, false, false},
      {"email_test_settings", test, true, true},
      {"email_test_settings", edit(test, "/extraCaPem", account_full["extraCaPem"]), true, true},
      {"email_test_settings", edit(test, "/folder", "INBOX"), false, false},
      {"email_test_settings", without(test, "smtp"), false, false},
      {"email_test_settings", edit(test, "/imap/user", "ann"), false, false},
      {"email_test_settings", edit(test, "/imap/port", 0), false, false},
      {"email_test_settings", edit(test, "/smtp/security", "TLS"), false, false},
      {"email_test_settings", edit(test, "/imap/port", 993.0), true, false},
      {"email_test_settings", edit(test, "/imap/host", "   "), true, false},
      {"email_test_settings", edit(test, "/address", address_255), true, false},
      {"email_find_settings", Json{{"address", "ann@example.org"}}, true, true},
      {"email_find_settings", Json::object(), false, false},
      {"email_find_settings", Json{{"address", "ann@example.org"}, {"imap", imap}}, false, false},
      {"email_propose_account", account, true, true},
      {"email_propose_account", account_full, true, true},
      {"email_propose_account", without(account, "imap"), false, false},
      {"email_propose_account", edit(account, "/password", "x"), false, std::nullopt},
      {"email_propose_account", edit(account, "/smtp/port", 0), false, false},
      {"email_propose_account", edit(account, "/imap/security", "TLS"), false, false},
      {"email_propose_disconnect", Json{{"channelAccountId", "ch_1"}}, true, true},
      {"email_propose_disconnect", Json::object(), false, false},
      {"line_propose_policy", Json{{"enabled", false}}, true, true},
      {"line_propose_policy", Json{{"enabled", "true"}}, false, false},
      {"ai_propose_settings", ai, true, true},
      {"ai_propose_settings", edit(ai, "/team_queues", Json::array({"billing"})), true, true},
      {"ai_propose_settings", without(ai, "user_preferred_lang"), false, false},
      {"ai_propose_settings", edit(ai, "/timeout_ms", 999), false, false},
      // The AI settings reader takes a slot without fields as its bare type name; not judged here.
      {"ai_propose_settings", edit(ai, "/decision", "disabled"), false, std::nullopt},
  };
}

class SetupCatalogueSchemas : public setup_test::SetupHubTest {
 protected:
  void SetUp() override {
    // GoogleTest calls the most derived `SetUp` alone, so the base has to be called by hand, and
    // first, because the tests rely on the hub it prepares.
    setup_test::SetupHubTest::SetUp();
    node_ = pellacrest::testing::find_node();
    // Both Node and its ajv package are needed. The package is looked up only once Node has been
    // found.
    REQUIRE_PEER(!node_.empty() && pellacrest::testing::node_package_installed("ajv"),
                 "node with ajv under tests/node/node_modules (run scripts/install-deps)");
  }

  // Whether the tool's own readers take the arguments.
  bool reader_accepts(const Example& e) {
    // This tool is judged by the step that turns its arguments into a plan. A complete call would
    // go on to contact the servers named, which the examples must not do.
    if (e.tool == "email_test_settings") return setup_email_test_plan(state(), e.args).has_value();
    // The tools' own verdicts on their arguments; other failures (no such account) are not about them.
    // A caller of its own each time, so the proposals made here never reach the per-source limit.
    const Json answer = call(e.tool, e.args, SetupCaller::paired("c" + std::to_string(++callers_), "Example"));
    // An answer without `error_code` yields an empty string, which matches none of the codes below
    // and so counts as accepted.
    const std::string code = answer.value("error_code", std::string());
    // These three codes mean that the arguments themselves were refused. Any other failure counts
    // as acceptance: disconnecting `ch_1` is expected to be accepted whether or not such an
    // account exists.
    return code != "invalid_request" && code != "settings_invalid" && code != "ai_config_invalid";
  }

  std::string node_;
  // Raised before use, so the first caller is `c1`, the next `c2` and so on within one test.
  int callers_ = 0;
};

// The catalogue and the examples go to files in the hub's home directory, and a Node script checks
// them with Ajv. It prints one report line on compiling and then one verdict per example, in table
// order. The readers are asked afterwards, in this process.
TEST_F(SetupCatalogueSchemas, BothDraftsCompileEverySchemaAndAcceptWhatTheReadersAccept) {
  const std::vector<Example> table = examples();
  const fs::path dir = hub.home.path();
  const fs::path catalogue_path = dir / "catalogue.json";
  const fs::path examples_path = dir / "examples.jsonl";
  {
    // The block closes the stream at its end, so the file is complete on disk before Node reads
    // it. The next block does the same for the examples.
    std::ofstream out(catalogue_path, std::ios::binary);
    out << core::json_write_compact(setup_tools_catalogue());
  }
  {
    std::ofstream out(examples_path, std::ios::binary);
    // One example per line. The compact form escapes line breaks inside strings, such as those in
    // `extraCaPem`, so an example cannot spread over two lines and shift the verdicts.
    for (const Example& e : table) out << core::json_write_compact(Json{{"tool", e.tool}, {"arguments", e.args}}) << '\n';
  }
  const fs::path script = fs::path(PELLACREST_SOURCE_DIR) / "tests/node/schema_check.mjs";
  using pellacrest::testing::shell_quote;
  // The paths are quoted because they pass through a shell. Error output is merged into the text,
  // so a crash of the script shows up in the message of the size check below.
  const std::string text = pellacrest::testing::capture_stdout(shell_quote(node_) + " " + shell_quote(script.string()) +
                                                               " " + shell_quote(catalogue_path.string()) + " " +
                                                               shell_quote(examples_path.string()) + " 2>&1");
  std::vector<Json> lines;
  std::istringstream in(text);
  // With exceptions turned off, a line that is not JSON becomes a discarded value instead of
  // ending the test here. The size check can then print the whole output.
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
  // One line more than the table, for the report. This also guards the access to `lines[i + 1]`
  // below.
  ASSERT_EQ(lines.size(), table.size() + 1) << text;

  const Json& report = lines[0];
  EXPECT_EQ(report["errors"], Json::array()) << report.dump();
  // JSON arrays compare in order, so both drafts must report the same tools as the catalogue, in
  // its order and with none left out.
  Json names = Json::array();
  for (const Json& entry : setup_tools_catalogue()) names.push_back(entry["name"]);
  EXPECT_EQ(report["compiled"]["draft07"], names);
  EXPECT_EQ(report["compiled"]["draft2020"], names);

  for (std::size_t i = 0; i < table.size(); ++i) {
    const Example& e = table[i];
    const Json& verdict = lines[i + 1];
    const std::string what = e.tool + " " + e.args.dump();
    ASSERT_EQ(verdict["tool"], e.tool) << what;
    EXPECT_EQ(verdict["draft07"], e.schema) << what;
    EXPECT_EQ(verdict["draft2020"], e.schema) << what;
    // A row without a reader verdict ends here. Its two schema verdicts have already been checked.
    if (!e.reader) continue;
    const bool reader = reader_accepts(e);
    EXPECT_EQ(reader, *e.reader) << what;
    // The rule runs one way. A reader may refuse what the schema allows, as with port 993.0, but a
    // client that trusts the schema must never be kept from sending something the tool would take.
    // `e.schema` can stand for both drafts because it was compared with their verdicts just above.
    if (reader) {
      EXPECT_TRUE(e.schema) << "a reader takes what a schema refuses: " << what;
    }
  }
}

}  // namespace
}  // namespace pellacrest::hub
