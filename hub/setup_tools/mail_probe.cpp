/*
 * Tests an IMAP and an SMTP endpoint side by side and reports how far each conversation got.
 * setup_email_test_settings holds one probe slot for both, and mail_server_probe races each run
 * against a deadline. Inside a run, probe_steps walks the stages in a fixed order and fills one
 * MailProbeResult in place, leaving at the first failure so that earlier findings stay in it.
 * Conversation does the line reading and writing on the same stream before and after the TLS
 * handshake. Failures travel as short code strings, which probe_result_json puts into the answer.
 */
#include "hub/setup_tools/mail_probe.hpp"

#include <openssl/x509_vfy.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <vector>

#include "connectors/tls/tls_config.hpp"
#include "core/ascii.hpp"
#include "core/unicode.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;
using connectors::MailStream;
using connectors::StreamError;
using connectors::StreamErrorKind;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::size_t kLineCap = 2049;  // 2048 bytes and the LF
constexpr std::size_t kSmtpReplyLines = 64;
// Untagged lines count too, so the tagged answer must be among the first 16 lines.
constexpr std::size_t kStarttlsAnswerLines = 16;

// A failed step: the probe's error code.
using Step = std::expected<void, std::string>;
template <class T>
using StepOf = std::expected<T, std::string>;

// For failed reads only: a peer that hangs up or sends an overlong line was reached but did not
// talk as expected. Failed writes and connects know just "timeout" and "host_unreachable".
std::string io_code(const StreamError& e) {
  switch (e.kind) {
    case StreamErrorKind::timed_out:
      return "timeout";
    case StreamErrorKind::closed:
    case StreamErrorKind::truncated:
    case StreamErrorKind::overlong:
      return "unexpected_greeting";
    default:
      return "host_unreachable";
  }
}

// One entry in `texts` per line of the reply, without the code; `code` comes from the last line
// alone.
struct SmtpReply {
  int code = 0;
  std::vector<std::string> texts;
};

// Borrows the stream, which must outlive it. Each read or write sets the step timeout again, so a
// long reply may take many steps in all; the deadline in mail_server_probe bounds the sum.
class Conversation {
 public:
  Conversation(MailStream& stream, std::chrono::milliseconds step) : stream_(stream), step_(step) {}

  core::Task<Step> send(std::string_view bytes) {
    stream_.set_timeout(step_);
    auto written = co_await stream_.write_all(core::as_bytes(bytes));
    if (!written) co_return std::unexpected(written.error().kind == StreamErrorKind::timed_out ? "timeout"
                                                                                              : "host_unreachable");
    co_return Step{};
  }

  // One line without its LF and one trailing CR, as valid UTF-8.
  core::Task<StepOf<std::string>> read_line() {
    stream_.set_timeout(step_);
    auto line = co_await stream_.read_line(kLineCap);
    if (!line) co_return std::unexpected(io_code(line.error()));
    std::string_view bytes(*line);
    // Counts on a successful read ending in its LF, so there is a byte to remove even for a blank
    // line.
    bytes.remove_suffix(1);
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    co_return core::to_valid_utf8(bytes);
  }

  // Collects lines until one has no "-" after its code. "250-a" then "250 STARTTLS" gives code 250
  // and texts "a" and "STARTTLS"; a reply still unfinished after 64 lines is refused.
  core::Task<StepOf<SmtpReply>> read_smtp_reply() {
    SmtpReply reply;
    for (std::size_t n = 0; n < kSmtpReplyLines; ++n) {
      auto line = co_await read_line();
      if (!line) co_return std::unexpected(line.error());
      const std::string& l = *line;
      // The length test must come first, as it guards the three indexes. The casts are needed
      // because isdigit is undefined for negative char values.
      if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
          !std::isdigit(static_cast<unsigned char>(l[1])) || !std::isdigit(static_cast<unsigned char>(l[2]))) {
        co_return std::unexpected("unexpected_greeting");
      }
      // A bare "250" or "250-" yields an empty text, so `texts` still has one entry per line.
      reply.texts.push_back(l.size() > 4 ? l.substr(4) : std::string());
      // A line of just three digits also ends the reply.
      if (l.size() < 4 || l[3] != '-') {
        // "220" becomes 2 * 100 + 2 * 10 + 0 = 220.
        reply.code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
        co_return reply;
      }
    }
    co_return std::unexpected("unexpected_greeting");
  }

  // The greeting; PREAUTH is refused where STARTTLS is still to come.
  core::Task<Step> greeting(MailProtocol protocol, bool preauth_allowed) {
    if (protocol == MailProtocol::smtp) {
      auto reply = co_await read_smtp_reply();
      if (!reply) co_return std::unexpected(reply.error());
      if (reply->code != 220) co_return std::unexpected("unexpected_greeting");
      co_return Step{};
    }
    auto line = co_await read_line();
    if (!line) co_return std::unexpected(line.error());
    if (core::istarts_with_ascii(*line, "* OK")) co_return Step{};
    if (core::istarts_with_ascii(*line, "* PREAUTH")) {
      // PREAUTH means the session is already authenticated, and IMAP permits STARTTLS only before
      // that, so the upgrade could not follow.
      if (preauth_allowed) co_return Step{};
      co_return std::unexpected("preauth_refused");
    }
    co_return std::unexpected("unexpected_greeting");
  }

  // Whether the server accepted STARTTLS; failures of reads and writes end the probe.
  core::Task<StepOf<bool>> ask_starttls(MailProtocol protocol) {
    if (protocol == MailProtocol::imap) {
      if (auto sent = co_await send("a1 STARTTLS\r\n"); !sent) co_return std::unexpected(sent.error());
      for (std::size_t n = 0; n < kStarttlsAnswerLines; ++n) {
        auto line = co_await read_line();
        if (!line) co_return std::unexpected(line.error());
        // Lines without our tag, such as "* CAPABILITY", are skipped. The tag must come back in
        // lower case as sent, while the OK after it may be in either case: "a1 ok" gives true, "a1
        // NO" gives false.
        if (line->starts_with("a1 ")) co_return core::istarts_with_ascii(*line, "A1 OK");
      }
      co_return std::unexpected("unexpected_greeting");
    }
    if (auto sent = co_await send("EHLO [127.0.0.1]\r\n"); !sent) co_return std::unexpected(sent.error());
    auto ehlo = co_await read_smtp_reply();
    if (!ehlo) co_return std::unexpected(ehlo.error());
    if (ehlo->code != 250) co_return std::unexpected("unexpected_greeting");
    bool offered = false;
    for (const std::string& text : ehlo->texts)
      if (core::iequals_ascii(core::trim_white_space(text), "STARTTLS")) offered = true;
    // Without the keyword in the EHLO reply the command is not sent at all.
    if (!offered) co_return false;
    if (auto sent = co_await send("STARTTLS\r\n"); !sent) co_return std::unexpected(sent.error());
    auto answer = co_await read_smtp_reply();
    co_return answer && answer->code == 220;
  }

  // Sends the goodbye without waiting for an answer and drops the outcome, so a failure here
  // cannot change a result already reached.
  core::Task<void> farewell(MailProtocol protocol) {
    (void)co_await send(protocol == MailProtocol::imap ? "a9 LOGOUT\r\n" : "QUIT\r\n");
  }

 private:
  MailStream& stream_;
  std::chrono::milliseconds step_;
};

// The steps in order; `r` holds what was learnt when one fails.
core::Task<void> probe_steps(MailProtocol protocol, const ProbeEndpoint& endpoint, std::chrono::milliseconds step,
                             const std::optional<std::string>& pem, MailProbeResult& r) {
  // "[::1]" names the address inside the brackets.
  std::string host = endpoint.host;
  // The size test also keeps front() and back() away from an empty host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::optional<std::string_view> extra;
  // `extra` is a view into `pem`, which therefore has to stay alive for the whole probe;
  // probe_record's frame owns it.
  if (pem) extra = *pem;
  // The extra roots are checked on their own, before any connection, so that a bad PEM gets its
  // own code instead of "tls_failed".
  if (!connectors::tls_extra_ca_roots(extra, host)) {
    r.error_code = "certificate_invalid";
    co_return;
  }
  auto config = connectors::tls_client_config(extra, host);
  if (!config) {
    r.error_code = "tls_failed";
    co_return;
  }
  if (!connectors::is_tls_server_name(host)) {
    r.error_code = "host_unreachable";
    co_return;
  }
  MailStream stream(co_await boost::asio::this_coro::executor);
  stream.set_timeout(step);
  if (auto connected = co_await stream.connect(host, endpoint.port); !connected) {
    r.error_code = connected.error().kind == StreamErrorKind::timed_out ? "timeout" : "host_unreachable";
    co_return;
  }
  // Stays true whatever fails later, which tells a server that answers badly from one that cannot
  // be reached.
  r.reachable = true;
  Conversation talk(stream, step);
  if (endpoint.starttls) {
    if (auto greeted = co_await talk.greeting(protocol, false); !greeted) {
      r.error_code = greeted.error();
      co_return;
    }
    r.greeting = "ok";
    auto accepted = co_await talk.ask_starttls(protocol);
    if (!accepted) {
      r.error_code = accepted.error();
      co_return;
    }
    // An IMAP server that answers the command with NO lands here as well as an SMTP server that
    // does not list it.
    if (!*accepted) {
      r.starttls = "not_offered";
      co_await talk.farewell(protocol);
      r.error_code = "starttls_not_offered";
      co_return;
    }
    r.starttls = "ok";
  }
  stream.set_timeout(step);
  if (auto shaken = co_await stream.start_tls(*config, host); !shaken) {
    r.tls = "failed";
    if (shaken.error().kind == StreamErrorKind::timed_out) {
      r.error_code = "timeout";
    } else {
      auto [word, code] = probe_tls_error_code(shaken.error());
      r.certificate = std::move(word);
      r.error_code = std::move(code);
    }
    co_return;
  }
  r.tls = "ok";
  r.certificate = config->verification() == connectors::TlsClientConfig::Verification::pinned ? "pinned" : "trusted";
  // With TLS from the first byte the greeting arrives only after the handshake. After STARTTLS it
  // has been read already and the server sends no second one, so waiting for it would time out.
  if (!endpoint.starttls) {
    if (auto greeted = co_await talk.greeting(protocol, true); !greeted) {
      r.error_code = greeted.error();
      co_return;
    }
    r.greeting = "ok";
  }
  co_await talk.farewell(protocol);
}

// Takes its arguments by value because probe_steps only holds references to them across its
// suspensions; this frame keeps them alive.
core::Task<MailProbeResult> probe_record(MailProtocol protocol, ProbeEndpoint endpoint, std::chrono::milliseconds step,
                                         std::optional<std::string> pem) {
  MailProbeResult r;
  co_await probe_steps(protocol, endpoint, step, pem, r);
  co_return r;
}

}  // namespace

// X509_V_OK means the handshake broke for a reason other than the certificate, hence "not_checked"
// and "tls_failed". Every other value is a refused certificate, with "invalid" for those that have
// no word of their own.
std::pair<std::string, std::string> probe_tls_error_code(const StreamError& error) {
  switch (error.verify_result) {
    case X509_V_OK:
      return {"not_checked", "tls_failed"};
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return {"expired", "certificate_refused"};
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return {"not_valid_yet", "certificate_refused"};
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return {"untrusted_issuer", "certificate_refused"};
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return {"name_mismatch", "certificate_refused"};
    case X509_V_ERR_APPLICATION_VERIFICATION:
      return {"pin_mismatch", "certificate_refused"};
    default:
      return {"invalid", "certificate_refused"};
  }
}

// The deadline covers the whole run: with a step of 10 s it ends after 40 s, even if each single
// line arrived in time.
core::Task<MailProbeResult> mail_server_probe(MailProtocol protocol, ProbeEndpoint endpoint,
                                              std::chrono::milliseconds step, std::optional<std::string> pem) {
  auto run = probe_record(protocol, std::move(endpoint), step, std::move(pem));
  // The loser is cancelled: a probe past the deadline is dropped with its connection.
  auto bounded = std::move(run) || core::sleep_for(4 * step);
  auto outcome = co_await std::move(bounded);
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  // A late probe reports a fresh result, so `reachable` is false and the greeting "none" even if
  // the connection had been made.
  MailProbeResult late;
  late.error_code = "timeout";
  co_return late;
}

// The host is shown as it was given, brackets included. "ok" is derived from the absence of an
// error code, so any path that fails must set one.
Json probe_result_json(const MailProbeResult& r, const ProbeEndpoint& endpoint) {
  Json out = Json::object();
  out["host"] = endpoint.host;
  out["port"] = endpoint.port;
  out["security"] = endpoint.starttls ? "starttls" : "tls";
  out["reachable"] = r.reachable;
  out["greeting"] = r.greeting;
  out["tls"] = r.tls;
  out["certificate"] = r.certificate;
  out["ok"] = !r.error_code.has_value();
  if (r.starttls) out["starttls"] = *r.starttls;
  if (r.error_code) out["errorCode"] = *r.error_code;
  return out;
}

// The permit lives in this frame until the answer is built. Probe failures come back as values, so
// one server's failure does not cancel the other probe.
core::Task<SetupResult> setup_email_test_settings(HubStateHandle hub, EmailTestPlan plan) {
  auto permit = co_await hub->probe_slots.acquire();
  if (!permit) co_return std::unexpected(core::app_error_new("internal_error", "the probe slots are closed"));
  auto imap = mail_server_probe(MailProtocol::imap, plan.imap, plan.step_timeout, plan.extra_ca_pem);
  auto smtp = mail_server_probe(MailProtocol::smtp, plan.smtp, plan.step_timeout, plan.extra_ca_pem);
  auto both = std::move(imap) && std::move(smtp);
  auto [imap_result, smtp_result] = co_await std::move(both);
  Json out = Json::object();
  // Says that the test ran, not that the servers passed; each server's own "ok" is inside its
  // part.
  out["ok"] = true;
  out["loginAttempted"] = false;
  out["imap"] = probe_result_json(imap_result, plan.imap);
  out["smtp"] = probe_result_json(smtp_result, plan.smtp);
  co_return out;
}

}  // namespace pellacrest::hub
