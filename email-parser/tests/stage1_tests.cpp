/*
 * Runs the first parsing stage from raw mail bytes to a ParsedStage1 and checks that the parts
 * agree with each other: new text, placeholders, header signals, reference ids and thread key.
 * Most tests read a stored mail with fixture and pass it through parse. Others build a ParsedMime
 * by hand to check reply address and reference rules alone. The last two compare serialised
 * results, first between threads and then with the output of the developer tool.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "email-parser/stage1/stage1.hpp"
#include "email-parser/stage1/stage1_json.hpp"
#include "email-parser/tests/stage1_run_process.hpp"

namespace pellacrest::email_parser {
namespace {

std::string fixture_path(const std::string& name) { return std::string(PELLACREST_TEST_DATA) + "/stage1/" + name; }

// Binary mode keeps the line endings exactly as stored, which matters because the raw bytes are
// parsed and hashed. A file that cannot be opened gives an empty string, which the parser refuses,
// so the failure shows up in parse.
std::string fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Some callers pass a temporary string for raw and use the result after it is gone, so a
// ParsedStage1 must not point into the input.
ParsedStage1 parse(const std::string& raw, std::string_view account = "acct-1", std::string_view host = "") {
  auto r = email_parse_stage1(core::as_bytes(raw), account, host);
  EXPECT_TRUE(r.has_value());
  // The check above does not stop the test, so a refused mail yields an empty result here instead
  // of dereferencing a missing value.
  return r ? std::move(*r) : ParsedStage1{};
}

TEST(Stage1Test, ReplyWithQuoteAndSignature) {
  const std::string raw = fixture("reply_quote_signature.eml");
  ParsedStage1 p = parse(raw, "acct-1", "imap.mailhost.example");
  EXPECT_EQ(p.new_part.new_text,
            "Thanks Ann, order 4471203 is confirmed.\n"
            "The invoice is at https://portal.partner.example/inv/4471203.\n"
            "Questions to billing@partner.example");
  EXPECT_TRUE(p.new_part.quote_cut);
  EXPECT_TRUE(p.new_part.signature_cut);
  EXPECT_EQ(p.new_part.new_part_end, p.new_part.new_text.size());
  EXPECT_TRUE(p.new_part.full_text.ends_with("> Thanks, Ann"));

  // Masked over the new part only: the quoted lines' text never reaches the set.
  EXPECT_EQ(p.placeholders.masked,
            "Thanks Ann, order 4471203 is confirmed.\nThe invoice is at [[LINK_1]].\nQuestions to [[EMAIL_1]]");
  // The number occurs twice in the new text but is listed once; its second occurrence lies inside
  // the link, which is masked as a whole.
  EXPECT_EQ(p.placeholders.numbers, std::vector<std::string>{"4471203"});

  EXPECT_EQ(p.header_signals.dmarc, AuthVerdict::pass);
  EXPECT_EQ(p.header_signals.auth_trusted_by, "mx2.mailhost.example");
  EXPECT_FALSE(p.dsn.has_value());
  EXPECT_TRUE(p.content_signals.thread_reply);
  EXPECT_FALSE(p.content_signals.reply_to_mismatch);
  EXPECT_EQ(p.threading.ids,
            (std::vector<std::string>{"order-4471203@example.com", "thread-root@example.com", "Reply.77@Partner.example"}));
  // The key is derived from the mail's own id and the sender address with their case unchanged, so
  // the expected call must use the same spelling.
  EXPECT_EQ(p.thread_key, thread_key_derive("acct-1", "Reply.77@Partner.example", "Bea@Partner.example",
                                            p.message.date_ms));
  EXPECT_EQ(p.message.date_ms, 1717492500000);
}

TEST(Stage1Test, MessageIdRule) {
  const std::string with_id = fixture("reply_quote_signature.eml");
  auto mime = parse(with_id).message;
  // The parser's reading, case kept.
  EXPECT_EQ(stage1_message_id(mime, core::as_bytes(with_id)), "Reply.77@Partner.example");

  std::string raw = fixture("no_message_id.eml");
  ParsedStage1 p = parse(raw);
  std::string id = stage1_message_id(p.message, core::as_bytes(raw));
  // The prefix "raw-sha256:" has 11 characters and a SHA-256 digest has 64 hex digits, 75
  // together. The search below starts at 11 to look at the digits only.
  ASSERT_EQ(id.size(), 75u);
  EXPECT_TRUE(id.starts_with("raw-sha256:"));
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 11), std::string::npos);
  EXPECT_EQ(stage1_message_id(parse(raw).message, core::as_bytes(raw)), id);
  EXPECT_EQ(p.thread_key, thread_key_derive("acct-1", id, "ann@example.com", p.message.date_ms));

  std::string changed = raw;
  // Changes a single byte and keeps the length, so only a hash over the content can tell the two
  // mails apart. The fixture must contain "Hello Bob", because the position found is used as an
  // index directly.
  changed[changed.find("Hello Bob")] = 'J';
  ParsedStage1 q = parse(changed);
  EXPECT_NE(stage1_message_id(q.message, core::as_bytes(changed)), id);
  EXPECT_NE(q.thread_key, p.thread_key);
  // The same message in another account gets another key.
  EXPECT_NE(parse(raw, "acct-2").thread_key, p.thread_key);
  EXPECT_EQ(parse(raw).thread_key, p.thread_key);
}

TEST(Stage1Test, UnreadableMessageGetsThePlaceholder) {
  ParsedStage1 p = parse(fixture("unreadable.eml"));
  ASSERT_TRUE(p.message.unreadable);
  EXPECT_EQ(p.new_part.new_text, kUnreadablePlaceholder);
  EXPECT_EQ(p.new_part.full_text, kUnreadablePlaceholder);
  // Also fixes the length of the placeholder text at 76, so rewording it means changing this
  // number.
  EXPECT_EQ(p.new_part.new_part_end, 76u);
  EXPECT_FALSE(p.new_part.quote_cut || p.new_part.signature_cut || p.new_part.interleaved);
  EXPECT_EQ(p.placeholders.masked, kUnreadablePlaceholder);
  EXPECT_TRUE(p.placeholders.links.empty());
  EXPECT_TRUE(p.placeholders.emails.empty());
}

TEST(Stage1Test, MessageWithoutFromStillGetsAKey) {
  const std::string raw = "To: bob@example.com\r\nSubject: anonymous\r\nMessage-ID: <anon-1@x>\r\n\r\nhi\r\n";
  ParsedStage1 p = parse(raw);
  EXPECT_FALSE(p.message.from.has_value());
  // Neither sender nor date is present, so both are passed as nullopt, and the key still rests on
  // the account and the id without its angle brackets.
  EXPECT_EQ(p.thread_key, thread_key_derive("acct-1", "anon-1@x", std::nullopt, std::nullopt));
}

TEST(Stage1Test, RefusedInput) {
  auto r = email_parse_stage1(core::as_bytes(std::string_view("")), "acct-1", "imap.example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, EmailParseError::Kind::NotRfc5322);
  EXPECT_EQ(r.error().message(), "input is not a valid RFC 5322 message");
  // The error is built by hand to show that this kind appends its detail to the message. The extra
  // parentheses are needed because braces do not keep a comma from splitting macro arguments.
  EXPECT_EQ((EmailParseError{EmailParseError::Kind::SerializeFailed, "disk full"}).message(),
            "failed to serialize stage-1 result: disk full");
}

MailAddress addr(const char* address, std::optional<const char*> name = std::nullopt) {
  MailAddress a{address, std::nullopt};
  if (name) a.name = *name;
  return a;
}

// Reply-To is used only if it contains an at sign; otherwise From is taken, or nothing. The
// differs flag is separate from that choice: an unusable "desk" still counts as different.
// Addresses are compared without regard to case, but the result keeps the spelling of Reply-To.
TEST(Stage1Test, CanonicalReplyAddress) {
  struct Case {
    const char* name;
    std::optional<MailAddress> from, reply_to;
    std::optional<MailAddress> reply_address;
    bool differs;
  };
  const std::vector<Case> cases = {
      {"reply-to wins", addr("ann@x.example"), addr("desk@x.example", "Desk"), addr("desk@x.example", "Desk"), true},
      {"reply-to without at sign", addr("ann@x.example", "Ann"), addr("desk"), addr("ann@x.example", "Ann"), true},
      {"differ only in case", addr("Ann@X.example"), addr("ann@x.EXAMPLE"), addr("ann@x.EXAMPLE"), false},
      {"reply-to without from", std::nullopt, addr("desk@x.example"), addr("desk@x.example"), true},
      {"reply-to without at sign, no from", std::nullopt, addr("desk"), std::nullopt, true},
      {"from only", addr("ann@x.example"), std::nullopt, addr("ann@x.example"), false},
      {"neither", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedMime m;
    m.from = c.from;
    m.reply_to = c.reply_to;
    EXPECT_EQ(canonical_reply_address(m), c.reply_address);
    EXPECT_EQ(canonical_reply_to_differs(m), c.differs);
  }
}

// In-Reply-To comes first, then References in order. Spaces and angle brackets are stripped, even
// doubled ones, empty ids are dropped and a repeated id keeps its first place, so seven entries
// become three.
TEST(Stage1Test, ReferenceIds) {
  ParsedMime m;
  m.in_reply_to = " <one@x> ";
  m.references = {"one@x", "<<two@x>>", "  ", "<>", "one@x", "three@x"};
  EXPECT_EQ(reference_ids(m), (std::vector<std::string>{"one@x", "two@x", "three@x"}));
  EXPECT_TRUE(reference_ids(ParsedMime{}).empty());
}

TEST(Stage1Test, ParallelParsesAgree) {
  const std::vector<std::string> raws = {fixture("reply_quote_signature.eml"), fixture("no_message_id.eml"),
                                         fixture("unreadable.eml")};
  std::vector<std::string> expected;
  // The expected texts are made before any thread starts, so they come from undisturbed single
  // runs.
  for (const std::string& raw : raws) expected.push_back(*parsed_stage1_serialize(parse(raw)));
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Starting each thread at a different offset makes different mails be parsed at the same
        // time; with three inputs, threads 0, 1 and 2 begin with mails 0, 1 and 2.
        std::size_t i = (t + static_cast<std::size_t>(round)) % raws.size();
        auto r = email_parse_stage1(core::as_bytes(raws[i]), "acct-1", "");
        // Each thread counts only in its own slot, so no lock is needed, and the counts are read
        // after all joins.
        if (!r || *parsed_stage1_serialize(*r) != expected[i]) ++mismatches[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

TEST(Stage1Test, DeveloperToolPrintsTheResult) {
  testing::ProcessResult ok = testing::run_process(
      {PELLACREST_EML_TOOL, "--account", "acct-1", "--imap-host", "imap.mailhost.example",
       fixture_path("reply_quote_signature.eml")});
  // Must stop the test on failure, because parsing incomplete output as JSON would throw.
  ASSERT_EQ(ok.status, 0);
  // The ordered type keeps members as written; the default JSON type sorts them by key, and the
  // order check below would then say nothing about the tool.
  auto json = nlohmann::ordered_json::parse(ok.out);
  ParsedStage1 p = parse(fixture("reply_quote_signature.eml"), "acct-1", "imap.mailhost.example");
  EXPECT_EQ(json, parsed_stage1_json(p));
  std::vector<std::string> members;
  for (const auto& [key, value] : json.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"message", "thread_key", "threading", "new_part", "placeholders",
                                               "header_signals", "dsn", "content_signals"}));
  EXPECT_EQ(json["new_part"]["new_text"], p.new_part.new_text);
  EXPECT_EQ(ok.out, *parsed_stage1_serialize(p) + "\n");

  // The process id in the name keeps test runs at the same time from sharing the file.
  std::string empty = (std::filesystem::temp_directory_path() / ("pellacrest-eml-empty-" + std::to_string(getpid()))).string();
  std::ofstream(empty).close();
  // Exit status 1 means the file was read but is not a mail; 2 covers a file that does not exist
  // and a call without a path. A failed expectation does not end the test, so the temporary file
  // is still removed.
  EXPECT_EQ(testing::run_process({PELLACREST_EML_TOOL, empty}).status, 1);
  std::filesystem::remove(empty);
  EXPECT_EQ(testing::run_process({PELLACREST_EML_TOOL, fixture_path("missing.eml")}).status, 2);
  EXPECT_EQ(testing::run_process({PELLACREST_EML_TOOL}).status, 2);
}

}  // namespace
}  // namespace pellacrest::email_parser
