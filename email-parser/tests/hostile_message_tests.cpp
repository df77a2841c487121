// Messages built to exhaust the parser: address groups nested past any stack, header blocks of
// millions of tiny fields, MIME nesting far past GMime's limit.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "email-parser/mime/gmime_message.hpp"
#include "email-parser/mime/message_bounds.hpp"
#include "email-parser/mime/parse_stack.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "tests/support/peak_rss.hpp"

namespace pellacrest::email_parser {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  // Reserving the full size avoids regrowing and copying, which matters for the 60 MB input built
  // further down.
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Two levels give "g:g:a@b;;": balanced groups around a single address.
std::string nested_groups(std::size_t levels) { return repeat("g:", levels) + "a@b" + repeat(";", levels); }

// Runs fn on a thread with exactly `stack_bytes` of stack.
void on_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  // A failed ASSERT returns from on_thread only, not from the calling test. Callers therefore
  // start their results as false or empty and check them afterwards.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // The lambda captures nothing, so it converts to the plain function pointer pthread_create
  // needs; the callable travels through the void pointer instead.
  auto body = [](void* f) -> void* {
    (*static_cast<const std::function<void()>*>(f))();
    return nullptr;
  };
  // The const_cast only gets the address through a void pointer; body casts it back to const
  // before calling.
  ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_attr_destroy(&attr);
  // Joining before returning keeps fn, and the caller's locals it captures by reference, alive
  // while the thread uses them.
  pthread_join(thread, nullptr);
}

// A failed parse becomes an empty result. Messages that go past the bounds are still expected to
// return a value, with message.unreadable set, so the tests assert that one is present.
std::optional<ParsedStage1> stage1(const std::string& raw) {
  auto r = email_parse_stage1(core::as_bytes(raw), "acct-1", "imap.example.com");
  if (!r) return std::nullopt;
  return std::move(*r);
}

// "Name: g:g:…a@b;;…" must leave the message readable and give no address from that field.
TEST(HostileMessage, NestedGroupsOnASmallStack) {
  struct Row {
    const char* field;
    const char* normal;  // the other, normal address field
  };
  // The second field must differ from the first so that one ordinary address remains; hence From
  // is paired with To.
  const std::vector<Row> rows = {{"To", "From"},          {"From", "To"},    {"Cc", "From"},
                                 {"Reply-To", "From"},    {"Bcc", "From"},   {"Sender", "From"},
                                 {"Resent-From", "From"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // At 40000 levels the value is 120,003 bytes: 80,000 for the openings, 3 for the address and
    // 40,000 for the semicolons.
    std::string raw = std::string(row.field) + ": " + nested_groups(40000) + "\r\n" + row.normal +
                      ": Nora <nora@example.com>\r\nSubject: Quarterly numbers\r\n\r\n"
                      "The numbers are attached.\r\n";
    // GMime alone, without a hop to a bigger stack: the blanking is what keeps it within bounds.
    bool parsed = false;
    on_thread(1 << 20, [&] { parsed = MimeMessage::parse(core::as_bytes(raw)).has_value(); });
    EXPECT_TRUE(parsed);
    std::optional<ParsedStage1> p;
    // The same 1 MiB stack, now through the full stage 1 path.
    on_thread(1 << 20, [&] { p = stage1(raw); });
    ASSERT_TRUE(p);
    const ParsedMime& m = p->message;
    EXPECT_EQ(m.subject, "Quarterly numbers");
    EXPECT_EQ(m.text, "The numbers are attached.\n");
    EXPECT_FALSE(m.unreadable);
    // Addresses from all the lists are pooled, so a stray "a@b" fails the comparison whichever
    // list it ends up in.
    std::vector<std::string> all;
    for (const auto* list : {&m.to, &m.cc, &m.reply_to_list}) {
      for (const MailAddress& a : *list) all.push_back(a.address);
    }
    if (m.from) all.push_back(m.from->address);
    EXPECT_EQ(all, std::vector<std::string>{"nora@example.com"});
  }
}

std::string nested_multiparts(std::size_t levels, std::string_view innermost,
                              std::string head = "From: a@example.com\r\nSubject: deep\r\n") {
  // The head must not end with an empty line, because the first Content-Type still belongs to its
  // header block. Each level opens a boundary that is never closed, so the nesting ends only with
  // the input, and innermost starts with the headers of the deepest part.
  std::string raw = std::move(head);
  for (std::size_t i = 0; i < levels; ++i) {
    raw += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" +
           std::to_string(i) + "\r\n";
  }
  raw += innermost;
  return raw;
}

// The worst the bounds let through runs inline (no hop) on a stack just over kParseStackNeed.
TEST(HostileMessage, WorstAcceptedMessageFitsTheParseStack) {
  // The deepest accepted group nesting goes into twelve address fields, once in the outer header
  // and once in the embedded message, so address nesting is met on top of full MIME depth.
  std::string groups = nested_groups(kMaxAddressGroupDepth);
  std::string fields;
  for (const char* name : {"From", "To", "Cc", "Bcc", "Reply-To", "Sender", "Resent-From", "Resent-To",
                           "Resent-Cc", "Resent-Bcc", "Resent-Reply-To", "Resent-Sender"}) {
    fields += std::string(name) + ": " + groups + "\r\n";
  }
  // GMime's full depth: the embedded message takes two of its levels.
  std::string raw = nested_multiparts(
      kMaxMimeDepth - 2, "Content-Type: message/rfc822\r\n\r\n" + fields + "Content-Type: text/plain\r\n\r\ninner text\r\n",
      fields + "Subject: deep\r\n");
  // A refused message would prove nothing about stack use, so acceptance is checked first.
  ASSERT_FALSE(message_bounds(core::as_bytes(raw)).refusal);
  std::optional<ParsedStage1> p;
  bool inline_run = false;
  // The extra 256 KiB leaves room for the frames outside the parse itself.
  on_thread(kParseStackNeed + (256 << 10), [&] {
    pthread_t self = pthread_self();
    // on_parse_stack hands back the id of the thread its callable ran on. Equal ids mean no hop
    // took place, so the stage1 call below really is measured on this stack.
    inline_run = pthread_equal(on_parse_stack([] { return pthread_self(); }), self) != 0;
    p = stage1(raw);
  });
  EXPECT_TRUE(inline_run);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->message.from);
  // At the accepted depth the field is still read and its address kept, unlike the 40000-level
  // fields above.
  EXPECT_EQ(p->message.from->address, "a@b");
  ASSERT_EQ(p->message.to.size(), 1u);
  EXPECT_EQ(p->message.to[0].address, "a@b");
  ASSERT_EQ(p->message.attachments.size(), 1u);  // the embedded message, written out
  EXPECT_EQ(p->message.attachments[0].mime_type, "message/rfc822");
}

TEST(HostileMessage, BoundsAtTheirEdges) {
  auto fields = [](std::size_t n) {
    // n fields in all: From, Subject and n - 2 tiny ones.
    return "From: a@example.com\r\nSubject: s\r\n" + repeat("X: y\r\n", n - 2) + "\r\nbody text\r\n";
  };
  const std::string leaf = "Content-Type: text/plain\r\n\r\nbody text\r\n";
  struct Row {
    const char* name;
    std::string raw;
    bool unreadable;
    // An upper limit on elapsed time. The deepest row gets only a fifth of the others' allowance.
    int max_ms;
  };
  // Each limit is tried at its value and one past it. The row names spell out 10,000 and 10,001,
  // so they need changing along with kMaxHeaderBlockFields.
  const std::vector<Row> rows = {
      {"10,000 fields", fields(kMaxHeaderBlockFields), false, 5000},
      {"10,001 fields", fields(kMaxHeaderBlockFields + 1), true, 5000},
      {"nesting at the cap", nested_multiparts(kMaxMimeDepth, leaf), false, 5000},
      {"one level more", nested_multiparts(kMaxMimeDepth + 1, leaf), true, 5000},
      {"300,000 levels", nested_multiparts(300000, leaf), true, 1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The steady clock does not jump when the system time is changed.
    auto start = std::chrono::steady_clock::now();
    std::optional<ParsedStage1> p = stage1(row.raw);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(p);
    EXPECT_LT(ms.count(), row.max_ms);
    EXPECT_EQ(p->message.unreadable, row.unreadable);
    // A refused message gives the placeholder in place of its body.
    EXPECT_EQ(p->new_part.new_text, row.unreadable ? kUnreadablePlaceholder : "body text");
    // The sender must survive even when the body is refused.
    EXPECT_EQ(p->message.from ? p->message.from->address : "", "a@example.com");
  }
}

TEST(HostileMessage, AddressNestingSkipsQuotesAndComments) {
  struct Row {
    const char* value;
    std::size_t groups;
    std::size_t comments;
  };
  // A colon counts as a group only outside quotes and comments. In the second row the escaped
  // quotes do not end the string, so "x:" is skipped and only "list:" counts. An unclosed comment
  // still counts as one and swallows its colon, and surplus semicolons leave the last row at 2.
  const std::vector<Row> rows = {
      {R"("Team: Sales" <a@b>)", 0, 0},
      {R"("say \"x:\"" <a@b>, list: c@d;)", 1, 0},
      {"a@b (note: ((deep)) here)", 0, 3},
      {"(unclosed: comment", 0, 1},
      {"x: y: z@w;; ; ;", 2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    AddressNesting n = address_field_nesting(row.value);
    EXPECT_EQ(n.groups, row.groups);
    EXPECT_EQ(n.comments, row.comments);
  }
}

// One GMime parse serves the walk, the header signals and the bounce reading.
TEST(HostileMessage, OneGmimeParsePerMessage) {
  const std::string multipart =
      "From: Ann <ann@example.com>\r\nTo: bo@example.com\r\nSubject: hi\r\n"
      "Content-Type: multipart/alternative; boundary=\"x\"\r\n\r\n"
      "--x\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
      "--x\r\nContent-Type: text/html\r\n\r\n<p>hello</p>\r\n--x--\r\n";
  const std::string bounce =
      "From: Mail Delivery System <MAILER-DAEMON@mx.example.com>\r\nTo: ann@example.com\r\n"
      "Subject: Undelivered Mail Returned to Sender\r\n"
      "Content-Type: multipart/report; report-type=delivery-status; boundary=\"r\"\r\n\r\n"
      "--r\r\nContent-Type: text/plain\r\n\r\nThe mail could not be delivered.\r\n"
      "--r\r\nContent-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.com\r\n\r\n"
      "Final-Recipient: rfc822; bo@example.net\r\nAction: failed\r\nStatus: 5.1.1\r\n"
      "--r\r\nContent-Type: text/rfc822-headers\r\n\r\nMessage-ID: <orig@example.com>\r\n--r--\r\n";
  for (const std::string* raw : {&multipart, &bounce}) {
    // The counter keeps running across parses, so only the difference says what this message cost.
    std::uint64_t before = gmime_parse_count();
    std::optional<ParsedStage1> p = stage1(*raw);
    EXPECT_EQ(gmime_parse_count() - before, 1u);
    ASSERT_TRUE(p);
    // Comparing addresses tells which of the two messages this is; only the bounce may give a dsn.
    EXPECT_EQ(p->dsn.has_value(), raw == &bounce);
  }
}

// Each case runs in a fresh process so its peak resident size is its own.
void hostile_case(std::string_view name) {
  // An unknown name runs nothing and reports no "ok" value, which the parent test needs.
  if (name == "tiny_fields") {
    // 60 MB of "X: y" fields between the envelope's fields.
    std::string raw = "Subject: many fields\r\nFrom: a@example.com\r\n" + repeat("X: y\r\n", 10'000'000) +
                      "Message-ID: <tiny@example.com>\r\n\r\nbody\r\n";
    // Reported once the message is built, so its 60 MB are already in memory before parsing
    // starts.
    pellacrest::testing::report_hostile_baseline();
    auto start = std::chrono::steady_clock::now();
    std::optional<ParsedStage1> p = stage1(raw);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    pellacrest::testing::report_hostile_peak();
    // Subject stands before the ten million tiny fields and Message-ID after them, so both are
    // found only if the envelope is read across the whole block.
    bool ok = p && p->message.unreadable && p->new_part.new_text == kUnreadablePlaceholder &&
              p->message.subject == "many fields" && p->message.message_id == "tiny@example.com";
    pellacrest::testing::report_hostile_value("ok", ok ? "1" : "0");
    pellacrest::testing::report_hostile_value("ms", std::to_string(ms.count()));
  }
}

// GoogleTest skips suites with the DISABLED_ prefix in a normal run; this one is meant for the
// child process, which gets its case name from outside.
TEST(DISABLED_Hostile, Run) {
  const std::string name = pellacrest::testing::hostile_case();
  ASSERT_FALSE(name.empty());
  hostile_case(name);
}

TEST(HostileMessage, SixtyMegabytesOfTinyFieldsInBoundedTimeAndMemory) {
  const pellacrest::testing::ChildRun r = pellacrest::testing::run_hostile_case("tiny_fields");
  ASSERT_TRUE(r.started);
  ASSERT_EQ(r.exit_code, 0);
  // The child reports its checks as a value instead of asserting them, so they are judged here.
  EXPECT_EQ(r.values.at("ok"), "1");
  // The value is in milliseconds despite the accessor's name, which makes the limit ten seconds.
  EXPECT_LT(r.value_kb("ms"), 10000);
  // A peak of zero would slip under the upper limit without anything having been measured.
  EXPECT_GT(r.peak_kb(), 0);
  // The limit is 1,048,576 KiB, which is 1 GiB.
  EXPECT_LT(r.peak_kb(), 1 << 20) << "peak " << r.peak_kb() << " KiB";
}

}  // namespace
}  // namespace pellacrest::email_parser
