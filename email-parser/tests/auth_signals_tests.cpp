/*
 * Checks how a message's header block is turned into authentication verdicts, list and automation
 * markers, and a hint for later filtering. Rows supply header fields, which a helper completes
 * into a whole message and another parses with an optional IMAP host. Whether an
 * Authentication-Results field counts depends on the server it names, judged against the first
 * Received field, the IMAP host and a provider table; the hint then builds on the verdicts that
 * counted. The last tests cover the JSON form and the domain, server id and provider lookups
 * underneath.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "email-parser/auth/header_signals.hpp"

namespace pellacrest::email_parser {
namespace {

using V = AuthVerdict;

// The given fields come first and keep their order, which matters because the parser treats the
// first Received and the first Authentication-Results field specially. An entry may hold a folded
// field with its own line breaks inside; just the final CRLF is added here.
std::string message(const std::vector<std::string>& headers) {
  std::string out;
  for (const std::string& h : headers) out += h + "\r\n";
  out += "From: a@sender.example\r\nSubject: hi\r\n\r\nbody\r\n";
  return out;
}

// The raw text lives just for this call, while the tests read the result afterwards, so the
// returned signals must not point into it.
HeaderSignals parse(const std::vector<std::string>& headers, std::optional<std::string_view> host) {
  std::string raw = message(headers);
  return header_signals_parse(core::as_bytes(raw), host);
}

// The by host is written with capitals and a trailing dot on purpose: it must still match
// mx1.mailhost.example in the rows below. The field is folded, so the parser has to join the lines
// before it can find the by clause.
const std::string kReceived =
    "Received: from out.sender.example (out.sender.example [192.0.2.7])\r\n"
    "\tby MX1.Mailhost.Example. (Postfix) with ESMTPS id 4A1; Mon, 3 Jun 2024 10:00:00 +0000";

// An empty verdict means that no trusted field gave a result for that method. trusted_by is the
// first trusted server when several fields contribute. ignored is true when fields were present
// but none was trusted; a skipped field above a trusted one leaves it false.
struct AuthCase {
  const char* name;
  std::vector<std::string> headers;
  std::optional<std::string_view> imap_host;
  std::optional<V> spf, dkim, dmarc;
  std::optional<std::string> trusted_by;
  bool ignored;
};

TEST(HeaderSignalsTest, AuthenticationResultsTrustAndVerdicts) {
  const std::vector<AuthCase> cases = {
      {"written by the first Received host",
       {kReceived, "Authentication-Results: mx1.mailhost.example; spf=pass smtp.mailfrom=sender.example; "
                   "dkim=pass header.d=sender.example; dmarc=pass"},
       std::nullopt, V::pass, V::pass, V::pass, "mx1.mailhost.example", false},
      {"same organisational domain as the Received host",
       {kReceived, "Authentication-Results: mailhost.example; spf=fail"},
       std::nullopt, V::fail, std::nullopt, std::nullopt, "mailhost.example", false},
      {"subdomain of the Received host's organisation",
       {kReceived, "Authentication-Results: auth.eu.mailhost.example; dkim=softfail"},
       std::nullopt, std::nullopt, V::softfail, std::nullopt, "auth.eu.mailhost.example", false},
      {"another server is ignored",
       {kReceived, "Authentication-Results: mx.attacker.example; spf=pass; dkim=pass; dmarc=pass"},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"a look-alike suffix without a dot is not the organisation",
       {kReceived, "Authentication-Results: evilmailhost.example; spf=pass"},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"forged field ignored, the trusted one below it counts",
       {kReceived, "Authentication-Results: mx.attacker.example; dmarc=pass",
        "Authentication-Results: mx1.mailhost.example; dmarc=fail"},
       std::nullopt, std::nullopt, std::nullopt, V::fail, "mx1.mailhost.example", false},
      {"first result per method wins across trusted fields",
       {kReceived, "Authentication-Results: mx1.mailhost.example; dkim=pass header.d=a.example",
        "Authentication-Results: mx2.mailhost.example; spf=fail; dkim=fail"},
       std::nullopt, V::fail, V::pass, std::nullopt, "mx1.mailhost.example", false},
      {"temperror and neutral are other, capitals still read",
       {kReceived, "Authentication-Results: mx1.mailhost.example; SPF=PASS; dkim=temperror; dmarc=neutral"},
       std::nullopt, V::pass, V::other, V::other, "mx1.mailhost.example", false},
      {"verdicts are read after the server id only",
       {kReceived, "Authentication-Results: mx1.mailhost.example;\r\n  spf=none"},
       std::nullopt, V::none, std::nullopt, std::nullopt, "mx1.mailhost.example", false},
      {"the IMAP host's organisation is trusted",
       {"Authentication-Results: mx.corp-mail.example; dmarc=pass"},
       "imap.corp-mail.example", std::nullopt, std::nullopt, V::pass, "mx.corp-mail.example", false},
      {"provider row: Gmail's server name",
       {"Authentication-Results: mx.google.com; dkim=pass header.i=@sender.example; spf=softfail"},
       "imap.gmail.com", V::softfail, V::pass, std::nullopt, "mx.google.com", false},
      {"provider row: unnamed first field for the Microsoft account",
       {"Authentication-Results: spf=pass (sender IP is 192.0.2.7) smtp.mailfrom=sender.example; dkim=fail"},
       "Outlook.Office365.com", V::pass, V::fail, std::nullopt, "outlook.office365.com", false},
      {"provider row: unnamed field in second place is ignored",
       {"Authentication-Results: mx.attacker.example; spf=fail",
        "Authentication-Results: spf=pass smtp.mailfrom=sender.example"},
       "outlook.office365.com", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"unnamed first field without the Microsoft row is ignored",
       {"Authentication-Results: spf=pass smtp.mailfrom=sender.example"},
       "imap.gmail.com", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"first Received without a by clause: no Received host at all",
       {"Received: from out.sender.example with LMTP", kReceived,
        "Authentication-Results: mx1.mailhost.example; spf=pass"},
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
      {"no Authentication-Results field",
       {kReceived}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sources of trust go through this one call: the Received field inside the headers and
    // the IMAP host beside them. Rows with no host therefore test the Received route alone.
    HeaderSignals s = parse(c.headers, c.imap_host);
    EXPECT_EQ(s.spf, c.spf);
    EXPECT_EQ(s.dkim, c.dkim);
    EXPECT_EQ(s.dmarc, c.dmarc);
    EXPECT_EQ(s.auth_trusted_by, c.trusted_by);
    EXPECT_EQ(s.auth_results_ignored, c.ignored);
  }
}

// The expected hint is the outcome of a fixed priority, so a row may carry markers for several
// hints at once.
struct HintCase {
  const char* name;
  std::vector<std::string> headers;
  PrefilterHint hint;
};

// Suspicious authentication is decided first, then list markers, then automation, and
// human_candidate is what remains. A dmarc failure is enough by itself, even beside a List-Id.
// Without a dmarc result, spf and dkim must both fail: spf=fail with dkim=pass stays
// human_candidate. A dmarc pass overrides both failures.
TEST(HeaderSignalsTest, PrefilterHint) {
  // The server named here is trusted just when the row also includes kReceived, because these rows
  // are parsed without an IMAP host. The row that leaves kReceived out relies on this to show that
  // its failing verdicts have no effect.
  auto ar = [](const std::string& results) {
    return "Authentication-Results: mx1.mailhost.example; " + results;
  };
  const std::vector<HintCase> cases = {
      {"dmarc absent, spf and dkim fail", {kReceived, ar("spf=fail; dkim=fail")}, PrefilterHint::auth_suspicious},
      {"dmarc fail alone", {kReceived, ar("dmarc=fail"), "List-Id: <x.example>"}, PrefilterHint::auth_suspicious},
      {"only spf fails", {kReceived, ar("spf=fail; dkim=pass")}, PrefilterHint::human_candidate},
      {"dmarc pass outweighs spf and dkim fail",
       {kReceived, ar("spf=fail; dkim=fail; dmarc=pass"), "List-Unsubscribe: <mailto:u@x.example>"},
       PrefilterHint::likely_newsletter},
      {"forged failing verdicts are not read", {ar("spf=fail; dkim=fail; dmarc=fail")}, PrefilterHint::human_candidate},
      {"list markers before automation", {"List-Id: <news.x.example>", "Auto-Submitted: auto-generated"},
       PrefilterHint::likely_newsletter},
      {"precedence list alone", {"Precedence: List"}, PrefilterHint::likely_newsletter},
      {"precedence bulk", {"Precedence:  bulk "}, PrefilterHint::likely_automated},
      {"last recognised precedence wins", {"Precedence: junk", "Precedence: first-class"},
       PrefilterHint::likely_automated},
      {"auto-submitted", {"Auto-Submitted: auto-replied"}, PrefilterHint::likely_automated},
      {"auto-submitted no in capitals", {"Auto-Submitted: NO"}, PrefilterHint::human_candidate},
      {"auto-submitted empty", {"Auto-Submitted:   "}, PrefilterHint::human_candidate},
      {"auto response suppress, any value", {"X-Auto-Response-Suppress: "}, PrefilterHint::likely_automated},
      {"plain message", {}, PrefilterHint::human_candidate},
  };
  for (const HintCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing no host keeps the provider table out of the result, so the hint follows from the
    // headers alone.
    EXPECT_EQ(parse(c.headers, std::nullopt).prefilter_hint, c.hint);
  }
}

TEST(HeaderSignalsTest, MarkerFields) {
  HeaderSignals s = parse({"Precedence: normal", "List-Unsubscribe: <https://x.example/u>",
                           "Auto-Submitted: no", "X-Auto-Response-Suppress: All"},
                          std::nullopt);
  // The value normal is not one the parser recognises, so the field reads as absent instead of
  // being passed on.
  EXPECT_FALSE(s.precedence.has_value());
  EXPECT_TRUE(s.has_list_unsubscribe);
  EXPECT_FALSE(s.has_list_id);
  // The value no says that a person sent the message, so the presence of the field is not enough
  // to set the flag.
  EXPECT_FALSE(s.auto_submitted);
  EXPECT_TRUE(s.x_auto_response_suppress);

  // A field whose value is not UTF-8 counts as absent, also for the ignored flag.
  HeaderSignals bad = parse({"List-Id: <list.\xff.example>", "Authentication-Results: x\xfe; spf=pass"},
                            std::nullopt);
  EXPECT_FALSE(bad.has_list_id);
  // Had the broken field been read, it would have named an untrusted server and set this flag.
  EXPECT_FALSE(bad.auth_results_ignored);
}

// Input that carries no signals and input with no bytes at all both give a default record, so
// callers get a result to compare and not an error.
TEST(HeaderSignalsTest, UntrustedAndRefusedInputGiveDefaults) {
  const std::string fixed = "Subject: Test\r\n\r\nHello there.\r\n";
  ASSERT_EQ(fixed.size(), 31u);
  HeaderSignals s = header_signals_untrusted(core::as_bytes(fixed));
  EXPECT_EQ(s, HeaderSignals{});
  EXPECT_EQ(header_signals_parse(core::ByteView(), "imap.gmail.com"), HeaderSignals{});
}

// The whole text is compared, so the order of the fields is part of the contract. Absent verdicts
// and an absent precedence are written as null, whereas auth_trusted_by is left out entirely when
// there is no trusted server, as the two expected texts show.
TEST(HeaderSignalsTest, CompactJson) {
  std::string raw = message({"Authentication-Results: other.example; spf=pass", "Precedence: bulk"});
  // The untrusted reading takes no verdict from any Authentication-Results field: spf=pass is
  // present, yet spf is null and the ignored flag is true. Other markers, such as precedence, are
  // still read.
  EXPECT_EQ(header_signals_serialize(header_signals_untrusted(core::as_bytes(raw))),
            R"({"spf":null,"dkim":null,"dmarc":null,"has_list_unsubscribe":false,"has_list_id":false,)"
            R"("precedence":"bulk","auto_submitted":false,"x_auto_response_suppress":false,)"
            R"("prefilter_hint":"likely_automated","auth_results_ignored":true})");

  HeaderSignals trusted = parse({kReceived, "Authentication-Results: mx1.mailhost.example; dkim=pass"}, std::nullopt);
  EXPECT_EQ(header_signals_serialize(trusted),
            R"({"spf":null,"dkim":"pass","dmarc":null,"has_list_unsubscribe":false,"has_list_id":false,)"
            R"("precedence":null,"auto_submitted":false,"x_auto_response_suppress":false,)"
            R"("prefilter_hint":"human_candidate","auth_trusted_by":"mx1.mailhost.example",)"
            R"("auth_results_ignored":false})");
}

TEST(HeaderSignalsTest, OrgDomain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mail.shop.co.uk", "shop.co.uk"},
      {"a.b.example.com", "example.com"},
      {"mx.example.com.au", "example.com.au"},
      {"deep.mx.example.de", "example.de"},
      {"www.example.io", "example.io"},   // io: the second-level label is no common one
      {"x.example.museum", "example.museum"},
      {"  MX1.Example.ORG.  ", "example.org"},
      {"example.com", "example.com"},
      {"localhost", "localhost"},
      {"[192.0.2.1]", "192.0.2.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"[2001:db8::1]", "2001:db8::1"},
  };
  for (const auto& [host, org] : cases) EXPECT_EQ(org_domain(host), org) << host;
}

// A server id is the first word before the semicolon, without a version number after it. A word
// that is really a result, such as spf=pass, gives no id, and neither does one made of dots alone,
// since nothing is left once they are trimmed.
TEST(HeaderSignalsTest, AuthServerIdAndProviderRows) {
  EXPECT_EQ(auth_server_id(" MX.Google.com. ; spf=pass"), "mx.google.com");
  EXPECT_EQ(auth_server_id("mx.example.org 1; dkim=pass"), "mx.example.org");
  EXPECT_EQ(auth_server_id("spf=pass smtp.mailfrom=x"), std::nullopt);
  EXPECT_EQ(auth_server_id("  ; spf=pass"), std::nullopt);
  EXPECT_EQ(auth_server_id("..."), std::nullopt);

  ASSERT_NE(mail_provider_for_host(" IMAP.gmail.com. "), nullptr);
  EXPECT_EQ(mail_provider_for_host("imap.gmail.com")->name, "gmail");
  EXPECT_EQ(mail_provider_for_host("eu.imap.fastmail.com")->name, "fastmail");
  EXPECT_TRUE(mail_provider_for_host("outlook.office365.com")->trust_first_unnamed);
  // A subdomain of a listed host matches, but just at a dot: eu.imap.fastmail.com finds its row,
  // while notimap.gmail.com merely ends in the same letters and finds none.
  EXPECT_EQ(mail_provider_for_host("notimap.gmail.com"), nullptr);
  EXPECT_EQ(mail_provider_for_host("imap.example.org"), nullptr);
}

}  // namespace
}  // namespace pellacrest::email_parser
