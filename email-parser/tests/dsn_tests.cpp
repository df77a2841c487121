/*
 * Runs raw mail through mime_extract and dsn_detect and compares the DsnInfo that comes back, or
 * its absence, with what is expected. Input is read from fixture files or put together by two
 * builders: report for multipart/report messages and plain for free-text ones, both of which
 * convert line ends to CRLF. Where whole DsnInfo values are compared, one wrong field fails the
 * case and the printer shows both sides. The last test calls the normalizing and attribution
 * helpers directly, without a message.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "email-parser/dsn/dsn.hpp"
#include "email-parser/mime/mime_extract.hpp"

namespace pellacrest::email_parser {

// GoogleTest finds this through argument-dependent lookup, so it has to stay outside the unnamed
// namespace below, where that lookup would not see it and failures would print as raw bytes.
void PrintTo(const DsnInfo& d, std::ostream* os) {
  // An absent value prints as "-", which keeps it apart from a present but empty string.
  auto o = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  *os << "{" << d.kind << " id=" << o(d.bounced_message_id) << " rcpt=" << o(d.recipient)
      << " status=" << o(d.status) << " mta=" << o(d.reporting_mta) << " "
      << bounce_category_text(d.category) << "}";
}

namespace {

using C = BounceCategory;

// Binary mode keeps the file's line endings byte for byte. A file that cannot be opened gives an
// empty string, not an error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(PELLACREST_TEST_DATA) + "/dsn/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An empty result stands for two outcomes: mime_extract failed, or dsn_detect found no bounce. The
// raw bytes are passed along with the parsed form because detection takes both.
std::optional<DsnInfo> detect(const std::string& raw) {
  auto mime = mime_extract(core::as_bytes(raw));
  if (!mime) return std::nullopt;
  return dsn_detect(*mime, core::as_bytes(raw));
}

DsnInfo info(const char* kind, std::optional<std::string> id, std::optional<std::string> rcpt,
             std::optional<std::string> status, std::optional<std::string> mta, C category) {
  // The four optional strings share one type, so swapping two of them would still compile. Their
  // order here must follow the order DsnInfo takes them in.
  return DsnInfo{kind, std::move(id), std::move(rcpt), std::move(status), std::move(mta), category};
}

TEST(DsnTest, StandardReportFixtures) {
  EXPECT_EQ(detect(fixture("rfc3464_simple.eml")),
            info("rfc3464", "199407022110.RAA11981@cs.utk.edu", "louis@larry.slip.umd.edu", "4.0.0",
                 "cs.utk.edu", C::other));
  // The delayed recipient comes first; the first failed one is read. The bounced id comes from
  // a folded Message-ID line of the returned headers.
  EXPECT_EQ(detect(fixture("rfc3464_multi_recipient.eml")),
            info("rfc3464", "9407081320.AA13167@cs.utk.edu", "arathib@vnet.ibm.com", "5.0.0",
                 "cs.utk.edu", C::other));
  // The expected answer is no value at all, not a DsnInfo with empty fields; that is how a notice
  // that is not a bounce is told apart.
  EXPECT_EQ(detect(fixture("rfc3464_delayed.eml")), std::nullopt);
}

TEST(DsnTest, PlainBounceFixture) {
  EXPECT_EQ(detect(fixture("exim_plain.eml")),
            info("plain", "quote-42@example.org", "nobody-here@target.example", "5.1.1", "mx.example.org",
                 C::mailbox_not_found));
}

// A delivery report around one per-recipient group.
std::string report(const std::string& recipient_group, const std::string& extra_headers = "",
                   const std::string& per_message = "Reporting-MTA: dns; MX.Report.Example.\n") {
  // The line break added after per_message makes the empty line between the per-message fields and
  // the recipient group, so per_message must end with a line break of its own. The spaces inside
  // the Message-ID brackets are deliberate input: the id is expected back without them.
  std::string text =
      "From: Mail Delivery Subsystem <MAILER-DAEMON@bounce.example>\n"
      "Subject: Returned mail\n" + extra_headers +
      "Content-Type: multipart/report; report-type=Delivery-Status; boundary=\"B\"\n\n"
      "--B\nContent-Type: text/plain\n\nThe message could not be delivered.\n\n"
      "--B\nContent-Type: message/delivery-status\n\n" + per_message + "\n" + recipient_group +
      "\n--B\nContent-Type: message/rfc822\n\nFrom: me@sender.example\nMessage-ID: < orig-1@sender.example >\n"
      "Subject: x\n\nbody\n--B--\n";
  // Puts a CR before each LF. The text above must hold bare LFs only, since an existing CRLF would
  // turn into CR CR LF.
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

TEST(DsnTest, StandardReportGroups) {
  // Rows with bounce set to false stop before the field checks, so their recipient, status and
  // category are only placeholders. The flag comes last with a default so that the other rows can
  // leave it out.
  struct Case {
    const char* name;
    std::string group;
    std::optional<std::string> recipient, status;
    C category;
    bool bounce = true;
  };
  // Without an Action, a Final-Recipient plus status 5.1.1 counts as a failure, but 4.4.7 does
  // not; an explicit "delayed" wins even over 5.1.1. For "2.0.0 4.2.2" the first code is skipped
  // and the second gives mailbox_full. "5.01.01" is kept as written but maps to other. The
  // diagnostic row folds "Mailbox is full" over two lines, so the phrase is whole only after
  // unfolding.
  const std::vector<Case> cases = {
      {"no Action, status 5.1.1 with Final-Recipient", "Final-Recipient: rfc822; <a@x.example>\nStatus: 5.1.1\n",
       "a@x.example", "5.1.1", C::mailbox_not_found},
      {"no Action, status 4.4.7", "Final-Recipient: rfc822; a@x.example\nStatus: 4.4.7\n", {}, {}, C::other, false},
      {"no Action, no Final-Recipient", "Original-Recipient: rfc822; a@x.example\nStatus: 5.1.1\n", {}, {}, C::other,
       false},
      {"delayed", "Final-Recipient: rfc822; a@x.example\nAction: delayed\nStatus: 5.1.1\n", {}, {}, C::other, false},
      {"status with a comment", "Final-Recipient: rfc822;b@x.example\nAction: Failed\nStatus: 5.1.1 (bad mailbox)\n",
       "b@x.example", "5.1.1", C::mailbox_not_found},
      {"policy refusal", "Final-Recipient: rfc822;b@x.example\nAction: failed\nStatus: 5.7.1\n", "b@x.example",
       "5.7.1", C::rejected},
      {"full mailbox from the diagnostic",
       "Final-Recipient: rfc822;b@x.example\nAction: failed\nStatus: 5.0.0\nDiagnostic-Code: smtp; 552 Mailbox is\n"
       " full\n",
       "b@x.example", "5.0.0", C::mailbox_full},
      {"leading zeros map to nothing", "Final-Recipient: rfc822;b@x.example\nAction: failed\nStatus: 5.01.01\n",
       "b@x.example", "5.01.01", C::other},
      {"class 2 code passed over", "Final-Recipient: rfc822;b@x.example\nAction: failed\nStatus: 2.0.0 4.2.2\n",
       "b@x.example", "4.2.2", C::mailbox_full},
      {"Original-Recipient without at sign", "Original-Recipient: rfc822;postmaster\nAction: failed\nStatus: 5.4.4\n",
       {}, "5.4.4", C::domain_not_found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DsnInfo> d = detect(report(c.group));
    // A mismatch ends the whole test here, so later rows do not run; it also guards the
    // dereferences below.
    ASSERT_EQ(d.has_value(), c.bounce);
    // Expectation and result agree by now, so an empty result is a row that should give no bounce.
    if (!d) continue;
    EXPECT_EQ(d->kind, "rfc3464");
    EXPECT_EQ(d->recipient, c.recipient);
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->category, c.category);
    // The report says "MX.Report.Example."; the expected value is in lower case and has lost the
    // final dot.
    EXPECT_EQ(d->reporting_mta, "mx.report.example");
    EXPECT_EQ(d->bounced_message_id, "orig-1@sender.example");
  }
}

TEST(DsnTest, ReportingMtaFallsBackToTheSenderDomain) {
  auto d = detect(report("Final-Recipient: rfc822;b@x.example\nAction: failed\n", "", "Arrival-Date: today\n"));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->reporting_mta, "bounce.example");
  EXPECT_EQ(d->status, std::nullopt);
}

// A plain bounce: header lines, an empty line, a body.
std::string plain(const std::string& headers, const std::string& body) {
  // The headers argument must end with a line break; the one added here then forms the empty line
  // that starts the body.
  std::string text = headers + "\n" + body;
  std::string crlf;
  for (char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  return crlf;
}

TEST(DsnTest, PlainBounces) {
  // A sender of this kind does not make a bounce by itself: the "Just saying hi." row uses it and
  // expects nothing.
  const std::string daemon = "From: MAILER-DAEMON@mx.sender.example\n";
  const std::string failure_body =
      "Delivery to the following recipient failed permanently:\n\n    lost@far.example\n\n"
      "550 5.1.1 The email account that you tried to reach does not exist.\n";
  struct Case {
    const char* name;
    std::string raw;
    std::optional<DsnInfo> expected;
  };
  // The subject can settle a doubtful body. Under "Undeliverable", text about further tries is
  // still read as a failure, while "delayed" or "Warning" in the subject turns away even
  // failure_body. A bare 550 gives no status, so that field stays empty while the category comes
  // from the wording. A Message-ID in the notification's own header is never taken as the bounced
  // id, which is why the first row expects none.
  const std::vector<Case> cases = {
      {"daemon, indented recipient, no bounce subject",
       plain(daemon + "Subject: Your message\nMessage-ID: <n1@mx.sender.example>\n", failure_body),
       info("plain", {}, "lost@far.example", "5.1.1", "mx.sender.example", C::mailbox_not_found)},
      {"delay warning from a daemon", plain(daemon + "Subject: Status\n",
                                            "Delivery is delayed. 451 4.4.1 we will continue to try\n"),
       std::nullopt},
      {"delay text under a bounce subject",
       plain(daemon + "Subject: Undeliverable: hello\n",
             "The server will continue to try but: 550 user unknown <gone@far.example>\n"),
       info("plain", {}, "gone@far.example", {}, "mx.sender.example", C::mailbox_not_found)},
      {"bounce subject saying delayed", plain(daemon + "Subject: Undelivered Mail (delayed)\n", failure_body),
       std::nullopt},
      {"bounce subject with a warning", plain(daemon + "Subject: Warning: could not be delivered\n", failure_body),
       std::nullopt},
      {"daemon text without any failure evidence", plain(daemon + "Subject: Hello\n", "Just saying hi.\n"),
       std::nullopt},
      {"ordinary sender, bounce subject, no X-Failed-Recipients",
       plain("From: ann@friend.example\nSubject: Undeliverable: lunch\n", failure_body), std::nullopt},
      {"postmaster with two failed recipients",
       plain("From: postmaster@mx.sender.example\nX-Failed-Recipients: first@far.example, second@far.example\n"
             "Subject: failure notice\n",
             "Mailbox is full: quota exceeded\n"),
       info("plain", {}, "first@far.example", {}, "mx.sender.example", C::mailbox_full)},
      {"the daemon's own address is skipped",
       plain("From: Mail Delivery System <postmaster@mx.sender.example>\nSubject: Returned mail\n",
             "Report from <POSTMASTER@mx.sender.example>: delivery to <real@far.example> failed.\n"
             "Host or domain name not found\n"),
       info("plain", {}, "real@far.example", {}, "mx.sender.example", C::domain_not_found)},
      {"copy part holds only the notification's own id",
       plain(daemon + "Subject: Mail delivery failed\nMessage-ID: <self-7@mx.sender.example>\n",
             "550 5.7.1 refused <x@far.example>\n------ This is a copy of the message\n"
             "Message-ID: <self-7@mx.sender.example>\n"),
       info("plain", {}, "x@far.example", "5.7.1", "mx.sender.example", C::rejected)},
      {"id from the copy part, not the human part",
       plain(daemon + "Subject: Mail delivery failed\n",
             "Message-ID: <human-7>\n550 5.2.2 <x@far.example>\nOriginal message follows\n"
             "> Message-Id: <copied@sender.example>\n"),
       info("plain", "copied@sender.example", "x@far.example", "5.2.2", "mx.sender.example", C::mailbox_full)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the optionals covers both kinds of row, since an empty expectation matches only an
    // empty result.
    EXPECT_EQ(detect(c.raw), c.expected);
  }
}

TEST(DsnTest, OrdinaryMailIsTurnedAway) {
  // The body alone would pass for a failure, with 550, 5.1.1 and an address, but neither the
  // sender nor the subject marks a bounce.
  EXPECT_EQ(detect(plain("From: ann@friend.example\nSubject: delivery trouble?\n",
                         "Our delivery failed: 550 5.1.1 user unknown <x@y.example>\n")),
            std::nullopt);
  // The marker only counts inside the first 16384 bytes and still needs a report structure.
  std::string late = plain("From: ann@friend.example\nSubject: notes\n",
                           std::string(20000, 'a') + "\nreport-type=delivery-status\n");
  // The 20000 filler bytes push the marker past the 16384-byte window.
  EXPECT_EQ(detect(late), std::nullopt);
  std::string mention = plain("From: ann@friend.example\nSubject: notes\n",
                              "write report-type=\"delivery-status\" in the header\n");
  // This time the marker is well inside the window, but it is only body text and the message has
  // no report parts.
  EXPECT_EQ(detect(mention), std::nullopt);
}

TEST(DsnTest, Helpers) {
  // Outer spaces and repeated brackets are all removed, not just one pair.
  EXPECT_EQ(normalize_message_id("  <<a@b>> "), "a@b");
  EXPECT_EQ(normalize_address(" Ann <Ann@Example.ORG> "), "ann@example.org");
  // The closing bracket comes before the opening one, so there is no pair to cut out and the text
  // comes back unchanged.
  EXPECT_EQ(normalize_address("x> and <a@b"), "x> and <a@b");
  EXPECT_EQ(normalize_address("BOB@X.example"), "bob@x.example");

  DsnInfo d = info("plain", "id@x", "a@b", {}, {}, C::other);
  EXPECT_TRUE(dsn_is_attributable(d));
  // An id of nothing but spaces counts as missing.
  d.bounced_message_id = "  ";
  EXPECT_FALSE(dsn_is_attributable(d));
  // The id is restored first, so the next check can fail only because of the recipient, which has
  // no at sign.
  d.bounced_message_id = "id@x";
  d.recipient = "postmaster";
  EXPECT_FALSE(dsn_is_attributable(d));
}

}  // namespace
}  // namespace pellacrest::email_parser
