/*
 * Speaks the client side of SMTP, one command and reply at a time, over a transport it owns.
 * Received bytes gather in buffer_, and reader_ finds one reply at a time there, so surplus bytes
 * wait for the next read. EHLO fills caps_, which authenticate consults, so the greeting and EHLO
 * must come before it; STARTTLS resets caps_ and repeats EHLO. Replies of 400 and above become
 * failures with the server's code and text, while a lower code of the wrong class is reported as
 * malformed where the class is checked.
 */
#include "connectors/smtp/smtp_client.hpp"

#include <boost/asio/awaitable.hpp>

#include "core/encoding.hpp"

namespace pellacrest::connectors {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::string b64(std::string_view s) { return core::base64_encode(core::as_bytes(s)); }

// Callers have already turned codes of 400 and above into failures, so this catches the rest: with
// wanted 2, a 250 passes and a 334 fails.
SmtpResult<SmtpReply> expect_class(SmtpReply reply, int wanted, std::string_view what) {
  if (reply.reply_class() == wanted) return reply;
  return std::unexpected(SmtpFailure::malformed_reply(
      std::string("unexpected reply ") + std::to_string(reply.code) + " to " + std::string(what)));
}

}  // namespace

SmtpClient::SmtpClient(std::unique_ptr<SmtpTransport> transport) : transport_(std::move(transport)) {}

// Parses before reading, because an earlier read may already have brought the whole reply; waiting
// for more bytes then could block for nothing.
awaitable<SmtpResult<SmtpReply>> SmtpClient::read_reply() {
  std::uint8_t chunk[4096];
  while (true) {
    auto parsed = reader_.next(buffer_);
    if (auto* done = std::get_if<SmtpReplyParsed>(&parsed)) {
      // Removes just the parsed reply. What remains matters to starttls, which refuses leftover
      // bytes.
      buffer_.erase(0, done->consumed);
      co_return std::move(done->reply);
    }
    if (auto* err = std::get_if<SmtpReplyError>(&parsed))
      co_return std::unexpected(SmtpFailure::malformed_reply(err->message));
    auto n = co_await transport_->read_some(chunk);
    if (!n) co_return std::unexpected(n.error());
    // A read of zero bytes is the end of the stream, an error even when part of a reply has
    // arrived.
    if (*n == 0) co_return std::unexpected(SmtpFailure::io_error("connection closed by the server"));
    buffer_.append(reinterpret_cast<const char*>(chunk), *n);
  }
}

// Takes the line without its CRLF. Codes below 400 come back as success, including 334 and 354, so
// callers must judge the class themselves. The awaitable starts only when awaited, so the text
// behind the view must live until then; callers here await it in the same expression.
awaitable<SmtpResult<SmtpReply>> SmtpClient::command(std::string_view line) {
  std::string out(line);
  out += "\r\n";
  if (auto w = co_await transport_->write_all(out); !w) co_return std::unexpected(w.error());
  auto reply = co_await read_reply();
  if (!reply) co_return reply;
  if (reply->code >= 400) co_return std::unexpected(SmtpFailure::from_reply(reply->code, reply->text()));
  co_return reply;
}

// The server speaks first in SMTP, so this reads without sending and must run before any command.
awaitable<SmtpResult<SmtpReply>> SmtpClient::read_greeting() {
  auto reply = co_await read_reply();
  if (!reply) co_return reply;
  if (reply->code >= 400) co_return std::unexpected(SmtpFailure::from_reply(reply->code, reply->text()));
  co_return expect_class(std::move(*reply), 2, "the greeting");
}

awaitable<SmtpResult<void>> SmtpClient::ehlo(std::string_view client_name) {
  auto reply = co_await command(std::string("EHLO ") + std::string(client_name));
  if (!reply) co_return std::unexpected(reply.error());
  auto ok = expect_class(std::move(*reply), 2, "EHLO");
  if (!ok) co_return std::unexpected(ok.error());
  // Reached only after a 2xx reply; a failed EHLO leaves the earlier capabilities in place.
  caps_ = parse_ehlo_capabilities(*ok);
  co_return SmtpResult<void>{};
}

awaitable<SmtpResult<void>> SmtpClient::starttls(std::string_view client_name) {
  auto reply = co_await command("STARTTLS");
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->reply_class() != 2)
    co_return std::unexpected(SmtpFailure::malformed_reply("unexpected reply to STARTTLS"));
  // Anything the server sent after its 220 arrived in the clear and must not be read as if
  // it came over TLS.
  if (!buffer_.empty())
    co_return std::unexpected(SmtpFailure::tls_error("unexpected data after the STARTTLS reply"));
  // What the server offered before TLS no longer counts. Resetting before the handshake means a
  // failure there or in the second EHLO does not leave the old list behind.
  caps_ = SmtpCapabilities{};
  if (auto hs = co_await transport_->start_tls(); !hs) co_return std::unexpected(hs.error());
  co_return co_await ehlo(client_name);
}

// The xoauth2 kind has no fallback. Any other kind uses PLAIN when offered, then LOGIN, and is
// refused without sending anything if neither is.
awaitable<SmtpResult<void>> SmtpClient::authenticate(const SmtpAuth& auth) {
  if (auth.kind == SmtpAuth::Kind::xoauth2) {
    if (!caps_.has_auth("XOAUTH2"))
      co_return std::unexpected(SmtpFailure::refused("no compatible authentication mechanism"));
    // The \x01 bytes separate the fields. The first stands in its own literal because a hex escape
    // takes every hex digit that follows, and the 'a' of "auth" would be one.
    const std::string initial = b64("user=" + auth.username + "\x01" + "auth=Bearer " + auth.secret + "\x01\x01");
    auto reply = co_await command("AUTH XOAUTH2 " + initial);
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->code == 334) {
      // The server sent its error details as a challenge; an empty answer gets the final reply.
      reply = co_await command("");
      if (!reply) co_return std::unexpected(reply.error());
    }
    // A second 334 ends here as a malformed reply, so the exchange cannot go on endlessly.
    auto ok = expect_class(std::move(*reply), 2, "AUTH XOAUTH2");
    if (!ok) co_return std::unexpected(ok.error());
    co_return SmtpResult<void>{};
  }
  if (caps_.has_auth("PLAIN")) {
    // The layout is an empty authorization identity, NUL, user name, NUL, secret: "ann" and "pw"
    // make 7 bytes before base64. The NULs are built by count because a "\0" literal would convert
    // to an empty string.
    const std::string initial = b64(std::string(1, '\0') + auth.username + std::string(1, '\0') + auth.secret);
    auto reply = co_await command("AUTH PLAIN " + initial);
    if (!reply) co_return std::unexpected(reply.error());
    // A 334 means the server wants the response on a line of its own, so the same text is sent
    // again without the command.
    if (reply->code == 334) {
      reply = co_await command(initial);
      if (!reply) co_return std::unexpected(reply.error());
    }
    auto ok = expect_class(std::move(*reply), 2, "AUTH PLAIN");
    if (!ok) co_return std::unexpected(ok.error());
    co_return SmtpResult<void>{};
  }
  // LOGIN takes two prompts, user name first and secret second. Only the 334 code is tested; the
  // prompt text is ignored.
  if (caps_.has_auth("LOGIN")) {
    auto reply = co_await command("AUTH LOGIN");
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->code != 334) co_return std::unexpected(SmtpFailure::malformed_reply("unexpected reply to AUTH LOGIN"));
    reply = co_await command(b64(auth.username));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->code != 334) co_return std::unexpected(SmtpFailure::malformed_reply("unexpected reply to AUTH LOGIN"));
    reply = co_await command(b64(auth.secret));
    if (!reply) co_return std::unexpected(reply.error());
    auto ok = expect_class(std::move(*reply), 2, "AUTH LOGIN");
    if (!ok) co_return std::unexpected(ok.error());
    co_return SmtpResult<void>{};
  }
  co_return std::unexpected(SmtpFailure::refused("no compatible authentication mechanism"));
}

awaitable<SmtpResult<SmtpReply>> SmtpClient::mail_from(std::string_view reverse_path,
                                                      const std::vector<std::string>& params) {
  std::string line = "MAIL FROM:<" + std::string(reverse_path) + ">";
  for (const auto& p : params) line += " " + p;
  auto reply = co_await command(line);
  if (!reply) co_return reply;
  co_return expect_class(std::move(*reply), 2, "MAIL FROM");
}

// Handles one recipient per call; any 2xx counts as accepted, so 251 passes like 250.
awaitable<SmtpResult<SmtpReply>> SmtpClient::rcpt_to(std::string_view recipient) {
  auto reply = co_await command("RCPT TO:<" + std::string(recipient) + ">");
  if (!reply) co_return reply;
  co_return expect_class(std::move(*reply), 2, "RCPT TO");
}

// Does not check the class, so telling 354 from other codes below 400 is left to the caller.
awaitable<SmtpResult<SmtpReply>> SmtpClient::data() { co_return co_await command("DATA"); }

// Belongs after data(), once the server has asked for the text. The final reply is read only when
// the whole text, with its closing dot, has been written.
awaitable<SmtpResult<SmtpReply>> SmtpClient::send_message(std::string_view message) {
  if (auto w = co_await transport_->write_all(smtp_dot_stuff(message)); !w) {
    SmtpFailure failure = w.error();
    // Tells the caller that the write of the text did not complete, which a failure reply after a
    // full write does not say.
    failure.text_incomplete = true;
    // A server that refuses the text answers and closes while it is still arriving; its reply
    // is queued ahead of the reset, so read it under the same deadline.
    if (!failure.timed_out) {
      // A refusal read here replaces the write error because it carries the server's reason. Any
      // other result keeps the original error, and after a timeout no read is tried.
      auto reply = co_await read_reply();
      if (reply && reply->code >= 400) {
        SmtpFailure refused = SmtpFailure::from_reply(reply->code, reply->text());
        refused.text_incomplete = true;
        co_return std::unexpected(std::move(refused));
      }
    }
    co_return std::unexpected(std::move(failure));
  }
  auto reply = co_await read_reply();
  if (!reply) co_return reply;
  if (reply->code >= 400) co_return std::unexpected(SmtpFailure::from_reply(reply->code, reply->text()));
  co_return reply;
}

awaitable<SmtpResult<SmtpReply>> SmtpClient::noop() { co_return co_await command("NOOP"); }

awaitable<SmtpResult<SmtpReply>> SmtpClient::quit() { co_return co_await command("QUIT"); }

// Doubles each dot that begins a line, so no text line can be taken for the closing one: "a\r\n.b"
// becomes "a\r\n..b\r\n.\r\n".
std::string smtp_dot_stuff(std::string_view message) {
  std::string out;
  // The extra room is only an estimate to save reallocations; 6400 bytes reserve 6508, and more
  // dots still fit by growing.
  out.reserve(message.size() + message.size() / 64 + 8);
  // Starts true so that a dot as the very first character is doubled too.
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = (c == '\n');
  }
  // The closing dot needs its own line. Text already ending in CRLF gets no second one, which
  // would add a blank line; an empty message becomes "\r\n.\r\n".
  if (!(out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0)) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace pellacrest::connectors
