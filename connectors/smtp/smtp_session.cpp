/*
 * Opens an SMTP connection to one account's server, secures and authenticates it, and uses it
 * either for a NOOP check or to submit one message. Both smtp_check and smtp_submit start with
 * smtp_connect, which hands back a connection whose client owns a transport over the shared mail
 * stream. Stream errors become SmtpFailure values in the transport, and the session code then
 * turns them into an outcome according to the stage reached. Time-outs are tested before that
 * classification, because their meaning depends on how far the dialogue had gone. The time-out is
 * set anew ahead of the later steps, so a slow step does not eat into the next one.
 */
#include "connectors/smtp/smtp_session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "connectors/net/mail_stream.hpp"
#include "connectors/tls/tls_config.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// The time-out case alone passes the extra true; the session code tests failure.timed_out before
// it classifies anything. The switch has no default, so a compiler can warn when a new error kind
// is left out.
SmtpFailure to_smtp_failure(const StreamError& e) {
  switch (e.kind) {
    case StreamErrorKind::timed_out:
      return SmtpFailure::io_error("timed out", true);
    case StreamErrorKind::closed:
    // Both endings get one fixed text, so the stream's own wording is dropped here, unlike in the
    // TLS and overlong cases.
    case StreamErrorKind::truncated:
      return SmtpFailure::io_error("connection closed by the server");
    case StreamErrorKind::tls:
    case StreamErrorKind::invalid_name:
    case StreamErrorKind::unexpected_data:
      return SmtpFailure::tls_error(e.text);
    case StreamErrorKind::overlong:
      return SmtpFailure::malformed_reply(e.text);
    case StreamErrorKind::io:
    case StreamErrorKind::not_connected:
      break;
  }
  return SmtpFailure::io_error(e.text);
}

// The shared mail stream as the SMTP client's transport.
class MailStreamTransport final : public SmtpTransport {
 public:
  // Keeps its own TLS settings and host because start_tls() may run well after construction, once
  // the server has agreed to STARTTLS.
  MailStreamTransport(MailStream stream, TlsClientConfig tls, std::string host)
      : stream_(std::move(stream)), tls_(std::move(tls)), host_(std::move(host)) {}

  awaitable<SmtpResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto r = co_await stream_.read_some(into);
    if (!r) co_return std::unexpected(to_smtp_failure(r.error()));
    co_return *r;
  }
  awaitable<SmtpResult<void>> write_all(std::string_view bytes) override {
    // The bytes are only viewed, so the caller must keep them alive until the awaited write has
    // finished.
    auto r = co_await stream_.write_all(core::as_bytes(bytes));
    if (!r) co_return std::unexpected(to_smtp_failure(r.error()));
    co_return SmtpResult<void>{};
  }
  awaitable<SmtpResult<void>> start_tls() override {
    auto r = co_await stream_.start_tls(tls_, host_);
    if (!r) co_return std::unexpected(to_smtp_failure(r.error()));
    co_return SmtpResult<void>{};
  }
  std::vector<std::uint8_t> peer_certificate_der() const override {
    // With no peer certificate the result is empty, and the pin check then compares against empty
    // bytes.
    return stream_.peer_certificate_der().value_or(core::Bytes{});
  }
  void close() override { stream_.close(); }
  void set_timeout(std::chrono::milliseconds limit) override { stream_.set_timeout(limit); }

 private:
  MailStream stream_;
  TlsClientConfig tls_;
  std::string host_;
};

// Turns the configured time-out into a usable step limit: 0 becomes 1 ms, 30000 stays 30000, and
// anything above 365 days (31536000000 ms) is cut to that. The cap comes before the cast, so a
// huge unsigned value cannot turn negative.
std::chrono::milliseconds step_of(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(timeout_ms == 0 ? 1 : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                             timeout_ms, 1000ull * 3600 * 24 * 365)));
}

// Non-pinned accounts use the IMAP root set, which skips an OS root that does not load
// instead of failing every connection of the account over it.
std::expected<TlsClientConfig, SmtpOutcome> smtp_tls_for(const SmtpConfig& config, const ExtraTrust& trust) {
  // With a pin the parameters are built from the already loaded trust. The reason for a failure is
  // not carried on; both branches report tls_failed.
  if (trust.pinned) {
    auto params = smtp_tls_parameters(config.host, trust);
    if (!params) return std::unexpected(SmtpOutcome::tls_failed());
    return std::move(*params);
  }
  // The optional holds a view into config.extra_ca_pem, so config must stay unchanged while it is
  // in use.
  std::optional<std::string_view> extra;
  if (config.extra_ca_pem) extra = *config.extra_ca_pem;
  auto cfg = tls_client_config(extra, config.host);
  if (!cfg) return std::unexpected(SmtpOutcome::tls_failed());
  return std::move(*cfg);
}

// The cast matters where char is signed: byte 0xC3 would otherwise read as -61 and pass for ASCII.
bool has_non_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace

// Does nothing without a client. The QUIT gets a fresh time-out, and its result is dropped so that
// close() runs whether or not the server answers.
awaitable<void> SmtpConnection::end() {
  if (!client) co_return;
  client->transport().set_timeout(step_timeout);
  (void)co_await client->quit();
  client->close();
}

awaitable<std::expected<SmtpConnection, SmtpOutcome>> smtp_connect(const SmtpConfig& config) {
  std::optional<std::string_view> extra;
  if (config.extra_ca_pem) extra = *config.extra_ca_pem;
  // Trust and TLS settings are prepared before a socket exists, so an unusable certificate setting
  // fails without contacting the server.
  auto trust = tls_extra_ca_roots(extra, config.host);
  if (!trust) co_return std::unexpected(SmtpOutcome::tls_failed());
  auto tls = smtp_tls_for(config, *trust);
  if (!tls) co_return std::unexpected(tls.error());

  SmtpConnection conn;
  conn.step_timeout = step_of(config.timeout_ms);

  MailStream stream(co_await asio::this_coro::executor);
  stream.set_timeout(conn.step_timeout);
  // Connect, implicit TLS, greeting and EHLO share one bound.
  auto fail_connect = [](const SmtpFailure& f) {
    // A time-out in any step up to the first EHLO is reported as an unreachable host; other
    // failures are classified under the connect stage, the implicit TLS handshake included.
    return f.timed_out ? SmtpOutcome::host_unreachable(true) : classify_smtp_error(SmtpStage::connect, f);
  };
  if (auto r = co_await stream.connect(config.host, config.port); !r)
    co_return std::unexpected(fail_connect(to_smtp_failure(r.error())));
  // With implicit TLS the handshake comes before the greeting. In STARTTLS mode the greeting and
  // first EHLO travel in plain text.
  if (!config.starttls) {
    if (auto r = co_await stream.start_tls(*tls, config.host); !r)
      co_return std::unexpected(fail_connect(to_smtp_failure(r.error())));
  }
  // The stream moves into the transport, so from here it is reached only through the client. The
  // client lives on the heap, so the reference below stays good when conn is moved.
  conn.client = std::make_unique<SmtpClient>(
      std::make_unique<MailStreamTransport>(std::move(stream), *tls, config.host));
  SmtpClient& client = *conn.client;

  if (auto g = co_await client.read_greeting(); !g) co_return std::unexpected(fail_connect(g.error()));
  if (auto e = co_await client.ehlo(kSmtpClientName); !e) co_return std::unexpected(fail_connect(e.error()));

  if (config.starttls) {
    // There is no fallback to plain text: without the STARTTLS keyword the session ends before
    // AUTH, so no credentials are sent.
    if (!client.capabilities().has("STARTTLS")) {
      co_await conn.end();
      co_return std::unexpected(SmtpOutcome::tls_failed());
    }
    client.transport().set_timeout(conn.step_timeout);
    // A failed upgrade closes at once, without QUIT, since the stream may be stuck between plain
    // text and TLS.
    if (auto s = co_await client.starttls(kSmtpClientName); !s) {
      client.close();
      co_return std::unexpected(s.error().timed_out ? SmtpOutcome::connection_lost(SmtpStage::starttls)
                                                    : classify_smtp_error(SmtpStage::starttls, s.error()));
    }
  }

  // Runs after TLS is up in either mode and before AUTH, so the credentials go out only once the
  // pinned certificate has been matched.
  if (trust->pinned && !certificate_is_pinned(trust->certificates, client.transport().peer_certificate_der())) {
    co_await conn.end();
    co_return std::unexpected(SmtpOutcome::tls_failed());
  }

  SmtpAuth auth;
  auth.kind = config.credentials.kind == MailCredentials::Kind::xoauth2 ? SmtpAuth::Kind::xoauth2
                                                                          : SmtpAuth::Kind::password;
  auth.username = config.credentials.username;
  auth.secret = config.credentials.secret;
  client.transport().set_timeout(conn.step_timeout);
  if (auto a = co_await client.authenticate(auth); !a) {
    // After a time-out the reply is still outstanding, so the socket is closed without another
    // command; a refusal still gets a QUIT.
    if (a.error().timed_out) {
      client.close();
      co_return std::unexpected(SmtpOutcome::connection_lost(SmtpStage::auth));
    }
    co_await conn.end();
    co_return std::unexpected(classify_smtp_error(SmtpStage::auth, a.error()));
  }
  co_return conn;
}

// Failing to connect or log in is an error, but once connected the NOOP alone decides ok. A
// connection lost during the NOOP therefore also reads as "smtp noop rejected".
awaitable<std::expected<SmtpCheck, ConnectorError>> smtp_check(const SmtpConfig& config) {
  auto conn = co_await smtp_connect(config);
  if (!conn) co_return std::unexpected(smtp_outcome_to_connector_error(conn.error()));
  conn->client->transport().set_timeout(conn->step_timeout);
  auto noop = co_await conn->client->noop();
  // The value is tested first, as a failed call has no reply to read. positive() takes 2xx and
  // 3xx, so 250 passes and 421 does not.
  const bool ok = noop.has_value() && noop->positive();
  co_await conn->end();
  co_return SmtpCheck{ok, ok ? "smtp ok" : "smtp noop rejected"};
}

// Runs MAIL, RCPT, DATA and the text in the order SMTP demands. Up to DATA a failure means nothing
// was delivered; once the text is out, an unclear ending becomes may_have_been_sent, so that a
// caller can tell it from a clean refusal.
awaitable<std::expected<std::string, SmtpOutcome>> smtp_submit(const SmtpConfig& config,
                                                               const BuiltMessage& message) {
  auto conn = co_await smtp_connect(config);
  if (!conn) co_return std::unexpected(conn.error());
  SmtpClient& client = *conn->client;
  SmtpTransport& transport = client.transport();

  std::vector<std::string> params;
  // One non-ASCII address, sender or recipient, is enough to need SMTPUTF8 for the whole envelope.
  bool utf8_envelope = has_non_ascii(message.envelope.reverse_path);
  for (const auto& r : message.envelope.recipients) utf8_envelope = utf8_envelope || has_non_ascii(r);
  if (utf8_envelope) {
    if (!client.capabilities().has("SMTPUTF8")) {
      co_await conn->end();
      // This refusal is made locally, before MAIL FROM is sent, in the same form as a sender
      // refusal.
      co_return std::unexpected(SmtpOutcome::sender_refused(553, "5.6.7"));
    }
    params.emplace_back("SMTPUTF8");
  }
  if (has_non_ascii(message.bytes) && client.capabilities().has("8BITMIME")) params.emplace_back("BODY=8BITMIME");

  transport.set_timeout(conn->step_timeout);
  if (auto r = co_await client.mail_from(message.envelope.reverse_path, params); !r) {
    // Returning drops conn, which closes the socket without waiting for a QUIT; the later steps do
    // the same on a time-out.
    if (r.error().timed_out) co_return std::unexpected(SmtpOutcome::connection_lost(SmtpStage::mail));
    co_await conn->end();
    co_return std::unexpected(classify_smtp_error(SmtpStage::mail, r.error()));
  }
  // All or nothing: the first refused recipient ends the submission before DATA. The limit applies
  // per recipient, so ten recipients at 30000 ms may take 300 s in total.
  for (const auto& rcpt : message.envelope.recipients) {
    transport.set_timeout(conn->step_timeout);
    if (auto r = co_await client.rcpt_to(rcpt); !r) {
      if (r.error().timed_out) co_return std::unexpected(SmtpOutcome::connection_lost(SmtpStage::rcpt));
      co_await conn->end();
      co_return std::unexpected(classify_smtp_error(SmtpStage::rcpt, r.error(), rcpt));
    }
  }
  transport.set_timeout(conn->step_timeout);
  auto data = co_await client.data();
  if (!data) {
    if (data.error().timed_out) co_return std::unexpected(SmtpOutcome::connection_lost(SmtpStage::data));
    co_await conn->end();
    co_return std::unexpected(classify_smtp_error(SmtpStage::data, data.error()));
  }
  // Only a 3xx reply such as 354 invites the text; after a 250 here nothing is sent.
  if (data->reply_class() != 3) {
    co_await conn->end();
    co_return std::unexpected(SmtpOutcome::connection_lost(SmtpStage::data));
  }
  transport.set_timeout(conn->step_timeout);
  auto final_reply = co_await client.send_message(message.bytes);
  if (!final_reply) {
    client.close();
    const SmtpFailure& failure = final_reply.error();
    // A time-out leaves delivery open only if the whole text went out. With text_incomplete set,
    // the failure is classified like any other at this stage.
    co_return std::unexpected(failure.timed_out && !failure.text_incomplete
                                  ? SmtpOutcome::may_have_been_sent()
                                  : classify_smtp_error(SmtpStage::message, failure));
  }
  // A final reply that is neither an error nor 2xx, such as 354, does not settle the message's
  // fate, so it is not reported as a refusal.
  if (final_reply->reply_class() != 2) {
    client.close();
    co_return std::unexpected(SmtpOutcome::may_have_been_sent());
  }
  // The message is accepted at this point, so a failing QUIT does not change the answer.
  const std::string code = std::to_string(final_reply->code);
  co_await conn->end();
  co_return code;
}

}  // namespace pellacrest::connectors
