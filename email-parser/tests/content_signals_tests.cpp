/*
 * Checks the flags derived from a parsed message's content: mismatched reply addresses, misleading
 * links, requests for credentials, machine senders, calendar invites and replies. Most tests fill
 * in a ParsedMime by hand with just the fields that matter, so a flag can be traced to one input.
 * The raw message bytes are a second input beside that record and matter for the calendar checks.
 * Domains are compared by organisation, so subdomains of one owner count as the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "email-parser/content/content_signals.hpp"
#include "email-parser/mime/mime_extract.hpp"

namespace pellacrest::email_parser {
namespace {

// Everything but the sender stays at its default, so flags that need a subject, text or HTML have
// nothing to work on until a test adds it.
ParsedMime from(std::string address) {
  ParsedMime m;
  m.from = MailAddress{std::move(address), std::nullopt};
  return m;
}

ContentSignals signals(const ParsedMime& m, std::string_view raw = "") {
  return content_signals(m, core::as_bytes(raw));
}

TEST(ContentSignalsTest, ReplyToMismatch) {
  struct Case {
    const char* from;
    std::optional<const char*> reply_to;
    bool mismatch;
  };
  const std::vector<Case> cases = {
      {"news@mail.shop.example", "help@shop.example", false},  // same organisation
      {"news@shop.co.uk", "team@other.co.uk", true},
      {"ann@bank.example", "ann@bank-secure.example", true},
      {"ann@bank.example", std::nullopt, false},
      {"ann@bank.example", "no-at-sign", false},
      {"no-at-sign", "x@other.example", false},  // no sender organisation
  };
  for (const Case& c : cases) {
    ParsedMime m = from(c.from);
    if (c.reply_to) m.reply_to = MailAddress{*c.reply_to, std::nullopt};
    EXPECT_EQ(signals(m).reply_to_mismatch, c.mismatch) << c.from << " / " << c.reply_to.value_or("-");
  }
}

// In the row comments F is the sender's domain, here paybank.example. A link is a lookalike when
// its host contains F next to a dot or hyphen but belongs to another organisation:
// secure.paybank.example.evil.example belongs to evil.example. User info before the @ is not part
// of the host, and a name that appears just in the path does not count.
TEST(ContentSignalsTest, LookalikeLinks) {
  struct Case {
    const char* link_text;
    bool in_html;
    bool lookalike;
  };
  const std::vector<Case> cases = {
      {"https://paybank.example.attacker.example/login", false, true},  // F then "."
      {"see http://secure.paybank.example.evil.example/x", false, true},  // "." F further on
      {"https://paybank.example-verify.example", false, true},  // F then "-"
      {"<a href=\"https://login-paybank.example.net/\">x</a>", true, true},  // "-" then F
      {"https://user@paybank.example.evil.example/", false, true},  // user info is skipped
      {"https://www.paybank.example/account", false, false},  // same organisation
      {"https://unrelated.example/paybank", false, false},
      {"no link here", false, false},
  };
  for (const Case& c : cases) {
    ParsedMime m = from("service@paybank.example");
    if (c.in_html) {
      m.html = c.link_text;
    } else {
      m.text = c.link_text;
    }
    EXPECT_EQ(signals(m).lookalike_link, c.lookalike) << c.link_text;
  }
  ParsedMime anonymous;
  anonymous.text = "https://paybank.example.attacker.example/";
  // Without a sender there is no F to search for, so the same kind of link is not reported.
  EXPECT_FALSE(signals(anonymous).lookalike_link);
}

TEST(ContentSignalsTest, DeceptiveLinks) {
  struct Case {
    const char* html;
    bool deceptive;
  };
  const std::vector<Case> cases = {
      {"<a href=\"https://collect.attacker.example/p\">www.paybank.example</a>", true},
      {"<p>Go <A class=x HREF='https://attacker.example/'>https://paybank.example/login</A></p>", true},
      {"<a href=https://attacker.example/>  <b>www.paybank.example/login</b>&nbsp;</a>", true},
      {"<a href=\"https://collect.attacker.example/p\">Log in</a>", false},
      {"<a href=\" javascript:go('https://attacker.example')\">www.paybank.example</a>", false},
      {"<a href=\"mailto:x@attacker.example\">www.paybank.example</a>", false},
      {"<a href=\"https://login.paybank.example/?a=1&amp;b=2\">www.paybank.example</a>", false},
      {"<a href=\"https://attacker.example/\">www.paybank.example and more</a>", false},
      {"<a href=\"https://a.example/\">Log in</a> <a href=\"https://b.example/\">www.c.example</a>", true},
      {"<a href=\"https://b.example/\">c.example</a>", false},
  };
  for (const Case& c : cases) {
    ParsedMime m;
    m.html = c.html;
    EXPECT_EQ(signals(m).deceptive_link, c.deceptive) << c.html;
  }
  ParsedMime text_only;
  text_only.text = "<a href=\"https://attacker.example/\">www.paybank.example</a>";
  // The same markup in the plain text part is not parsed as a link.
  EXPECT_FALSE(signals(text_only).deceptive_link);
}

TEST(ContentSignalsTest, CredentialRequests) {
  struct Case {
    std::optional<const char*> subject;
    const char* text;
    bool request;
  };
  // The LONG S literal is split in two because a hex escape takes in every hex digit that follows,
  // and the e of "end" is one. The report row has verify, your and account, but not in a phrase
  // that asks for credentials.
  const std::vector<Case> cases = {
      {"Please verify your account", "", true},
      {std::nullopt, "Ihr Konto wurde vorübergehend gesperrt.", true},
      {std::nullopt, "Por favor, introduzca su contraseña.", true},
      {std::nullopt, "Reply with your full card number", true},
      {std::nullopt, "Your account has been temporarily locked", true},
      {std::nullopt, "Veuillez confirmez votre mot de passe", true},
      {std::nullopt, "Vă rugăm introduceți parola", true},
      {"Please confirm your", "password today", true},  // joined across subject and text
      // One row for each remaining alternative, in capitals or with the letters a caseless
      // match takes from outside ASCII (KELVIN SIGN, LONG S).
      {std::nullopt, "ENTER THE CARD NUMBER below", true},
      {std::nullopt, "please \xC5\xBF" "end CVV now", true},
      {std::nullopt, "Passwort eingeben", true},
      {std::nullopt, "Bitte geben Sie jetzt Ihre Kartennummer ein", true},
      {std::nullopt, "Das \xE2\x84\xAAonto wird morgen gesperrt", true},
      {std::nullopt, "Trimiteți codul pin", true},
      {std::nullopt, "Contul a fost blocat", true},
      {std::nullopt, "Ingrese su número de tarjeta", true},
      {"Quarterly report", "Please verify the figures in your account statement.", false},
      {std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    ParsedMime m;
    if (c.subject) m.subject = *c.subject;
    m.text = c.text;
    EXPECT_EQ(signals(m).credential_request, c.request) << c.subject.value_or("") << " | " << c.text;
  }
}

// The pattern looks only around the words that can start it; a phrase deep in a long text full
// of those words, at its widest or split by odd white space, is still found.
TEST(ContentSignalsTest, CredentialRequestsDeepInLongText) {
  // The filler repeats your, card and account, words that can belong to a match, without ever
  // forming one; the row with an empty phrase proves that.
  std::string filler;
  while (filler.size() < 40000) filler += "thanks for your note about the card game and the account of it; ";
  struct Case {
    const char* phrase;
    bool request;
  };
  // The limit is tested from both sides: three words between "be" and "suspended" still match,
  // four do not.
  const std::vector<Case> cases = {
      {"", false},
      {"Your account will be very soon quietly suspended", true},  // six words after "account"
      {"Bitte geben Sie jetzt sofort Ihre Zugangsdaten ein", true},    // four before "Ihre"
      {"please verify\n\n\t   your\r\npassword", true},
      {"please verify\xC2\xA0your password", true},  // NO-BREAK SPACE is white space too
      {"Your account will be one two three four suspended", false},  // one word too many
      {"give us your thoughts on the card", false},
  };
  for (const Case& c : cases) {
    // A phrase at the very start or end has text on one side alone, so the search around a word
    // must stop correctly at both edges.
    for (const bool at_end : {true, false}) {
      ParsedMime m;
      m.subject = "Weekly notes";
      // The filler ends in a space, so the phrase starts a new word there; in the other order a
      // space has to be added.
      m.text = at_end ? filler + c.phrase : std::string(c.phrase) + " " + filler;
      EXPECT_EQ(signals(m).credential_request, c.request) << c.phrase << (at_end ? " (at the end)" : " (first)");
    }
  }
}

// The part before the @ decides, without regard to case. A +tag is dropped, so billing+eu counts
// as billing, and news-noreply counts through its ending. billingteam does not, since the known
// word must stand by itself. An address with no @ is taken whole.
TEST(ContentSignalsTest, MachineSenders) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"no-reply@x.example", true},  {"noreply@x.example", true},    {"billing+eu@x.example", true},
      {"news-noreply@x.example", true}, {"Alerts@x.example", true},   {"do_not_reply@x.example", true},
      {"billingteam@x.example", false}, {"ann.smith@x.example", false}, {"postmaster", true},
  };
  for (const auto& [address, machine] : cases) {
    EXPECT_EQ(signals(from(address)).machine_sender, machine) << address;
  }
}

TEST(ContentSignalsTest, CalendarInvitesAndReplies) {
  const std::string nested =
      "From: a@x.example\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/plain\r\n\r\nhi\r\n--b\r\nContent-Type: TEXT/CALENDAR; method=REQUEST\r\n\r\n"
      "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n--b--\r\n";
  ParsedMime m;
  // The record is empty, so the flag can come just from the raw bytes, where the calendar part
  // sits inside a multipart body with its type in capitals.
  EXPECT_TRUE(signals(m, nested).calendar_invite);

  // An invalid byte right before the field, and the field at either end of a long text.
  EXPECT_TRUE(signals(m, "X: \xFF\xC3" "Content-Type: text/calendar\r\n").calendar_invite);
  for (bool at_end : {false, true}) {
    std::string text = at_end ? std::string(65536, 'x') + "Content-Type: text/calendar"
                              : "content-type: text/calendar\r\n" + std::string(65536, ':');
    EXPECT_TRUE(signals(m, text).calendar_invite) << at_end;
    // Both positions hit the second letter of the field name: index 65537 follows the 65536 filler
    // characters and the C. With that one letter changed the flag must go off, which shows that it
    // was this field that set it.
    text[at_end ? 65537 : 1] = '_';
    EXPECT_FALSE(signals(m, text).calendar_invite) << at_end;
  }

  const std::string no_space = "Content-Type:text/calendar\r\n\r\nBEGIN:VCALENDAR\r\n";
  // Without a space after the colon the raw search finds nothing, so the attachment added below
  // must set the flag through its type.
  EXPECT_FALSE(signals(m, no_space).calendar_invite);
  MimeAttachment invite;
  invite.mime_type = "text/calendar";
  m.attachments.push_back(invite);
  EXPECT_TRUE(signals(m, no_space).calendar_invite);

  // Either field alone marks a reply, so a message that has lost one of them is still recognised.
  ParsedMime reply;
  reply.in_reply_to = "a@x";
  EXPECT_TRUE(signals(reply).thread_reply);
  ParsedMime referenced;
  referenced.references = {"r@x"};
  EXPECT_TRUE(signals(referenced).thread_reply);
}

// A hand-built empty record and a minimal message that went through the real extractor must agree.
// The assertion before the last check keeps it from dereferencing a failed parse.
TEST(ContentSignalsTest, EmptyMessageSetsNothing) {
  EXPECT_EQ(signals(ParsedMime{}), ContentSignals{});
  const std::string raw = "Subject: x\r\n\r\n";
  auto parsed = mime_extract(core::as_bytes(raw));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(signals(*parsed, raw), ContentSignals{});
}

// A record filled by hand can hold bytes that are not UTF-8, including a sequence cut off at the
// end of the subject. The checks must still finish and find what stands before the damage.
TEST(ContentSignalsTest, BrokenUtf8InAHandBuiltRecord) {
  ParsedMime m = from("service@paybank.example");
  m.text = "https://paybank.example.evil.example/\xff\xfe";
  m.html = "<a href=\"https://attacker.example/\">www.paybank.example\xc3</a>";
  m.subject = "verify your password\xe2\x82";
  ContentSignals s = signals(m);
  EXPECT_TRUE(s.lookalike_link);
  EXPECT_FALSE(s.deceptive_link);  // the broken byte becomes U+FFFD, so the shown text is no address
  EXPECT_TRUE(s.credential_request);
}

TEST(ContentSignalsTest, AddressDomain) {
  EXPECT_EQ(address_domain("Ann <ann@Mail.Example.ORG>>"), "mail.example.org");
  EXPECT_EQ(address_domain("a@b@c.example "), "c.example");
  EXPECT_EQ(address_domain("ann@"), std::nullopt);
  EXPECT_EQ(address_domain("ann"), std::nullopt);
}

}  // namespace
}  // namespace pellacrest::email_parser
