/*
 * Checks how an SMTP failure becomes an SmtpOutcome and how that outcome travels on. A failure is
 * classified by its stage, its reply code and its text; the outcome is then written as a detail
 * string that starts with smtp_failure, carried inside a ConnectorError and read back from there.
 * The tests take these steps one by one, mostly as tables of input and expected result. They also
 * fix where information is lost on the way, as with temporary refusals, and which texts must not
 * be read as an outcome.
 */
#include <gtest/gtest.h>

#include "connectors/smtp/smtp_outcome.hpp"

namespace pellacrest::connectors {
namespace {

using O = SmtpOutcome;
using S = SmtpStage;

// Stage comes before status, status before enhanced, and recipient stands last. A missing enhanced
// code leaves out its whole piece, while an empty recipient is still written as "recipient=".
TEST(SmtpOutcomeDetail, WritesPiecesInFixedOrder) {
  struct Case {
    SmtpOutcome outcome;
    const char* detail;
  };
  const Case cases[] = {
      {O::host_unreachable(true), "smtp_failure host_unreachable timed_out"},
      {O::host_unreachable(false), "smtp_failure host_unreachable"},
      {O::tls_failed(), "smtp_failure tls_failed"},
      {O::session_refused(554), "smtp_failure session_refused status=554"},
      {O::temporarily_refused(S::rcpt, 451, "4.7.1"),
       "smtp_failure temporarily_refused stage=rcpt status=451 enhanced=4.7.1"},
      {O::temporarily_refused(S::connect, 421, std::nullopt),
       "smtp_failure temporarily_refused stage=connect status=421"},
      {O::recipient_refused("b@example.org", 550, "5.1.1"),
       "smtp_failure recipient_refused status=550 enhanced=5.1.1 recipient=b@example.org"},
      {O::recipient_refused("", 550, std::nullopt), "smtp_failure recipient_refused status=550 recipient="},
      {O::connection_lost(S::data), "smtp_failure connection_lost stage=data"},
      {O::may_have_been_sent(), "smtp_failure may_have_been_sent"},
      {O::smtp_auth_disabled_by_admin(), "smtp_failure smtp_auth_disabled_by_admin"},
  };
  for (const auto& c : cases) EXPECT_EQ(smtp_outcome_detail(c.outcome), c.detail);
}

// Writing and reading must be inverse for outcomes with and without an enhanced code, and for an
// empty recipient.
TEST(SmtpOutcomeDetail, ReadsBackEveryOutcome) {
  const SmtpOutcome all[] = {
      O::host_unreachable(true),      O::host_unreachable(false),
      O::tls_failed(),                O::smtp_auth_failed(),
      O::smtp_auth_disabled_by_admin(), O::session_refused(554),
      O::temporarily_refused(S::mail, 452, "4.3.1"),
      O::sender_refused(553, "5.6.7"), O::sender_refused(550, std::nullopt),
      O::recipient_refused("x@y.org", 550, "5.1.1"), O::recipient_refused("", 551, std::nullopt),
      O::message_refused(554, "5.6.0"), O::connection_lost(S::starttls),
      O::may_have_been_sent(),
  };
  for (const auto& o : all) {
    SCOPED_TRACE(smtp_outcome_detail(o));
    // Embedded in a longer display text, as the connector errors carry it.
    EXPECT_EQ(smtp_outcome_from_detail("smtp: could not connect; " + smtp_outcome_detail(o)), o);
  }
}

// An outcome is returned only when its name is known and the values it needs are present and
// valid. Otherwise the result is nullopt and not a partly filled outcome.
TEST(SmtpOutcomeDetail, RefusesIncompleteOrUnknownDetails) {
  const char* none[] = {
      "no marker here",
      "smtp_failure",
      "smtp_failure    ",
      "smtp_failure sender_refused",                       // needs a status
      "smtp_failure connection_lost stage=lunch",          // stage not in the table
      "smtp_failure temporarily_refused status=451",       // needs a stage
      "smtp_failure session_refused status=70000",         // not a 16-bit number
      "smtp_failure session_refused status=-1",
      "smtp_failure carrier_pigeon status=550",
  };
  for (const char* text : none) EXPECT_EQ(smtp_outcome_from_detail(text), std::nullopt) << text;
}

// The text after the marker is read word by word. In the first case status is set to 550, "hello"
// is skipped, and the second status replaces the first, which leaves 553.
TEST(SmtpOutcomeDetail, LaterWordsReplaceEarlierAndUnknownWordsAreIgnored) {
  EXPECT_EQ(smtp_outcome_from_detail("smtp_failure sender_refused status=550 hello status=553 enhanced=5.6.7"),
            O::sender_refused(553, "5.6.7"));
  // A recipient with white space is cut at the first space.
  EXPECT_EQ(smtp_outcome_from_detail(smtp_outcome_detail(O::recipient_refused("a b@c.org", 550, std::nullopt))),
            O::recipient_refused("a", 550, std::nullopt));
}

// The code must be the first word after the "): " that closes the reply number. It needs three
// numeric parts and a leading 4 or 5 in these cases; a fourth part, an empty part or a four-digit
// last part makes the whole code invalid and is not cut down to a valid one.
TEST(SmtpEnhancedCode, AcceptsOnlyTheThreePartForm) {
  struct Case {
    const char* description;
    std::optional<std::string> enhanced;
  };
  const Case cases[] = {
      {"permanent error (535): 5.7.139 Authentication unsuccessful", "5.7.139"},
      {"permanent error (550): 5.1.1 <b@x.org>: user unknown", "5.1.1"},
      {"transient error (451): 4.7.1 try later", "4.7.1"},
      {"permanent error (535): 5.7.1390 nope", std::nullopt},
      {"permanent error (550): 5.7 two parts", std::nullopt},
      {"permanent error (550): 3.1.1 wrong class", std::nullopt},
      {"permanent error (550): 5..1", std::nullopt},
      {"permanent error (550): 5.1.1.1", std::nullopt},
      {"permanent error (550): user unknown 5.1.1", std::nullopt},
      {"5.2.2 mailbox full", "5.2.2"},  // no "): " at all: the whole text is read
  };
  for (const auto& c : cases) EXPECT_EQ(smtp_enhanced_code(c.description), c.enhanced) << c.description;
}

// The same reply code means different things at different stages: 554 refuses the session at
// connect and the message after DATA. The 4xx replies here become temporary refusals that keep
// their stage, so that a later attempt can be told from a final refusal.
TEST(ClassifySmtpError, RepliesByStage) {
  struct Case {
    SmtpStage stage;
    std::uint16_t code;
    const char* text;
    SmtpOutcome expected;
  };
  // The administrator case needs both the reply code 535 and the exact enhanced code 5.7.139.
  // Changing either one, to 534 or to 5.7.1390, gives the ordinary authentication failure. A
  // refused session keeps its reply code but drops the enhanced code, as the first case shows with
  // 5.3.2.
  const Case cases[] = {
      {S::connect, 554, "5.3.2 no service", O::session_refused(554)},
      {S::starttls, 554, "", O::session_refused(554)},
      {S::connect, 421, "4.3.2 closing", O::temporarily_refused(S::connect, 421, "4.3.2")},
      {S::rcpt, 451, "4.7.1 greylisted", O::temporarily_refused(S::rcpt, 451, "4.7.1")},
      {S::auth, 535, "5.7.139 Authentication unsuccessful", O::smtp_auth_disabled_by_admin()},
      {S::auth, 535, "5.7.3 bad credentials", O::smtp_auth_failed()},
      {S::auth, 535, "5.7.1390 bad", O::smtp_auth_failed()},
      {S::auth, 534, "5.7.139 wrong code", O::smtp_auth_failed()},
      {S::mail, 553, "5.1.8 bad sender", O::sender_refused(553, "5.1.8")},
      {S::rcpt, 550, "5.1.1 unknown", O::recipient_refused("b@example.org", 550, "5.1.1")},
      {S::data, 554, "no valid recipients", O::message_refused(554, std::nullopt)},
      {S::message, 552, "5.3.4 too big", O::message_refused(552, "5.3.4")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The recipient is passed at every stage, but only the refusal at rcpt carries it in the
    // expected outcome.
    EXPECT_EQ(classify_smtp_error(c.stage, SmtpFailure::from_reply(c.code, c.text), "b@example.org"), c.expected);
  }
}

// With no reply code to go by, the stage and the kind of failure decide. During connect an I/O
// error means an unreachable host, unless its text points to TLS or a certificate; from mail to
// data it means a lost connection.
TEST(ClassifySmtpError, FailuresWithoutReplyByStage) {
  struct Case {
    SmtpStage stage;
    SmtpFailure failure;
    SmtpOutcome expected;
  };
  // A refusal made without a reply depends on what was missing: no STARTTLS counts as a TLS
  // failure, and no shared authentication mechanism counts as failed authentication. At the
  // message stage each kind of failure listed gives may_have_been_sent, because the server could
  // have accepted the text before the failure.
  const Case cases[] = {
      {S::connect, SmtpFailure::io_error("Connection refused"), O::host_unreachable(false)},
      {S::connect, SmtpFailure::io_error("read: timed out", true), O::host_unreachable(true)},
      {S::connect, SmtpFailure::io_error("TLS alert received"), O::tls_failed()},
      {S::connect, SmtpFailure::io_error("certificate verify failed"), O::tls_failed()},
      // The host answered, but nothing it said can be read: the server failed, not the network.
      {S::connect, SmtpFailure::malformed_reply("SMTP reply has too many lines"), O::connection_lost(S::connect)},
      {S::connect, SmtpFailure::malformed_reply("unexpected reply 354 to the greeting"), O::connection_lost(S::connect)},
      {S::auth, SmtpFailure::tls_error("bad record mac"), O::tls_failed()},
      {S::starttls, SmtpFailure::refused("no STARTTLS"), O::tls_failed()},
      {S::starttls, SmtpFailure::io_error("connection reset"), O::connection_lost(S::starttls)},
      {S::auth, SmtpFailure::refused("no compatible authentication mechanism"), O::smtp_auth_failed()},
      {S::auth, SmtpFailure::io_error("connection reset"), O::connection_lost(S::auth)},
      // "tls" in the text only matters while the session is being set up.
      {S::auth, SmtpFailure::io_error("tls session closed"), O::connection_lost(S::auth)},
      {S::mail, SmtpFailure::malformed_reply("garbage"), O::connection_lost(S::mail)},
      {S::rcpt, SmtpFailure::io_error("connection closed by the server"), O::connection_lost(S::rcpt)},
      {S::data, SmtpFailure::io_error("broken pipe"), O::connection_lost(S::data)},
      {S::message, SmtpFailure::io_error("connection closed by the server"), O::may_have_been_sent()},
      {S::message, SmtpFailure::io_error("timed out", true), O::may_have_been_sent()},
      // A TLS failure after the text was sent is no proof that it was not taken.
      {S::message, SmtpFailure::tls_error("decryption failed or bad record mac"), O::may_have_been_sent()},
      {S::message, SmtpFailure::malformed_reply("garbage"), O::may_have_been_sent()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.description);
    EXPECT_EQ(classify_smtp_error(c.stage, c.failure), c.expected);
  }
}

TEST(ClassifySmtpError, TextNotWrittenToTheFinalDot) {
  // The server cannot have taken the message: a refusal read meanwhile is reported with its
  // code, and no failure is "may have been sent".
  struct Case {
    SmtpFailure failure;
    SmtpOutcome expected;
  };
  // The first three failures would be may_have_been_sent at this stage if the text were complete.
  // Here even a TLS error becomes a lost connection and not tls_failed.
  const Case cases[] = {
      {SmtpFailure::io_error("Connection reset by peer"), O::connection_lost(S::message)},
      {SmtpFailure::io_error("timed out", true), O::connection_lost(S::message)},
      {SmtpFailure::tls_error("bad record mac"), O::connection_lost(S::message)},
      {SmtpFailure::from_reply(554, "5.7.1 rejected"), O::message_refused(554, "5.7.1")},
      {SmtpFailure::from_reply(451, "4.3.0 later"), O::temporarily_refused(S::message, 451, "4.3.0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure.description);
    // The table is const, so the flag is set on a copy.
    SmtpFailure f = c.failure;
    // This flag alone separates a message that cannot have been accepted from one whose fate is
    // unknown, so it has to be set before classifying.
    f.text_incomplete = true;
    EXPECT_EQ(classify_smtp_error(S::message, f), c.expected);
  }
}

}  // namespace
}  // namespace pellacrest::connectors

namespace pellacrest::connectors {
namespace {

TEST(SmtpOutcomeErrors, CarriedOutAndReadBack) {
  // Covers the different ways out: transport errors, protocol errors and the plain authentication
  // error, which holds no detail text and is still read back as smtp_auth_failed.
  const SmtpOutcome all[] = {
      SmtpOutcome::host_unreachable(true), SmtpOutcome::host_unreachable(false), SmtpOutcome::tls_failed(),
      SmtpOutcome::smtp_auth_failed(), SmtpOutcome::smtp_auth_disabled_by_admin(), SmtpOutcome::session_refused(554),
      SmtpOutcome::sender_refused(553, "5.6.7"), SmtpOutcome::recipient_refused("b@x.org", 550, "5.1.1"),
      SmtpOutcome::message_refused(554, std::nullopt), SmtpOutcome::connection_lost(SmtpStage::rcpt),
      SmtpOutcome::may_have_been_sent(),
  };
  for (const auto& o : all) {
    SCOPED_TRACE(smtp_outcome_detail(o));
    EXPECT_EQ(connector_error_smtp_outcome(smtp_outcome_to_connector_error(o)), o);
  }
  // A temporary refusal leaves as RateLimited, from which nothing is read back.
  const auto limited = smtp_outcome_to_connector_error(
      SmtpOutcome::temporarily_refused(SmtpStage::rcpt, 451, "4.7.1"));
  // The stage, the code 451 and the enhanced code 4.7.1 are all dropped in this error, so there is
  // nothing left to rebuild the outcome from.
  EXPECT_EQ(limited, ConnectorError::rate_limited("smtp", std::nullopt));
  EXPECT_EQ(connector_error_smtp_outcome(limited), std::nullopt);
}

// Transport errors put a readable sentence before the detail, and the protocol error carries the
// detail alone. The detail has to stay complete at the end of the text, because the outcome is
// read back from it.
TEST(SmtpOutcomeErrors, DisplayTexts) {
  // The timeout flag shows twice, as "(timed out)" for the reader and as the word timed_out for
  // parsing. Without it the sentence says "(no greeting)" and the word is left out.
  EXPECT_EQ(smtp_outcome_to_connector_error(SmtpOutcome::host_unreachable(true)).display(),
            "network/transport error: smtp: could not connect (timed out); smtp_failure host_unreachable timed_out");
  EXPECT_EQ(smtp_outcome_to_connector_error(SmtpOutcome::host_unreachable(false)),
            ConnectorError::transport("smtp: could not connect (no greeting); smtp_failure host_unreachable"));
  EXPECT_EQ(smtp_outcome_to_connector_error(SmtpOutcome::tls_failed()),
            ConnectorError::transport("smtp TLS: certificate or handshake failed; smtp_failure tls_failed"));
  EXPECT_EQ(smtp_outcome_to_connector_error(SmtpOutcome::smtp_auth_failed()), ConnectorError::auth_failed("smtp"));
  EXPECT_EQ(smtp_outcome_to_connector_error(SmtpOutcome::sender_refused(553, "5.6.7")),
            ConnectorError::protocol("smtp", "smtp_failure sender_refused status=553 enhanced=5.6.7"));
}

// For authentication and protocol errors the provider decides first: with "imap" even a valid
// smtp_failure detail is ignored. Transport errors are built from a text alone, so there the
// marker is the only sign.
TEST(SmtpOutcomeErrors, OnlySmtpProvidersCarryOutcomes) {
  EXPECT_EQ(connector_error_smtp_outcome(ConnectorError::auth_failed("imap")), std::nullopt);
  EXPECT_EQ(connector_error_smtp_outcome(ConnectorError::protocol("imap", "smtp_failure tls_failed")), std::nullopt);
  EXPECT_EQ(connector_error_smtp_outcome(ConnectorError::protocol("smtp", "smtp_failure recipient_refused status=550 recipient=a@b.org")),
            SmtpOutcome::recipient_refused("a@b.org", 550, std::nullopt));
  // Any Transport text that holds a complete outcome is read, whoever wrote it.
  EXPECT_EQ(connector_error_smtp_outcome(ConnectorError::transport("x smtp_failure connection_lost stage=mail")),
            SmtpOutcome::connection_lost(SmtpStage::mail));
  // A transport text without the marker gives nothing, although it also describes a failed
  // connection.
  EXPECT_EQ(connector_error_smtp_outcome(ConnectorError::transport("imap connect timed out")), std::nullopt);
  EXPECT_EQ(connector_error_smtp_outcome(ConnectorError::rate_limited("smtp", 30)), std::nullopt);
}

}  // namespace
}  // namespace pellacrest::connectors
