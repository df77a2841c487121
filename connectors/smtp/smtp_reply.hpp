// SMTP reply syntax: an incremental reader of (multi-line) replies over a byte buffer, and the
// EHLO capability list. Protocol syntax only; the connection lives in smtp_client.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellacrest::connectors {

struct SmtpReply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;  // the text after "ddd-" / "ddd " of each line, in order

  // 2 for 2xx and so on.
  int reply_class() const { return code / 100; }
  bool positive() const { return code >= 200 && code < 400; }
  // The lines joined by single spaces, as the failure description carries it.
  std::string text() const;
};

// Bounds that keep a hostile server from growing the buffer without end.
struct SmtpReplyLimits {
  std::size_t max_line_bytes = 4096;  // RFC 5321 asks for 512; some servers are longer
  std::size_t max_lines = 256;
};

struct SmtpReplyNeedMore {};
struct SmtpReplyError {
  std::string message;
};
struct SmtpReplyParsed {
  SmtpReply reply;
  std::size_t consumed = 0;  // bytes of the buffer the reply took, line ends included
};
using SmtpReplyParse = std::variant<SmtpReplyNeedMore, SmtpReplyParsed, SmtpReplyError>;

// Reads one reply at a time from the front of a buffer that grows at its end. It keeps the
// lines read so far and where it stopped looking for a line end, so every byte is looked at
// once however the reply is cut into reads. Lines end with CRLF (a bare LF is accepted);
// every line of a multi-line reply must carry the same code.
class SmtpReplyReader {
 public:
  explicit SmtpReplyReader(SmtpReplyLimits limits = {}) : limits_(limits) {}

  // `buffer` starts where the last parsed reply ended (the caller drops its consumed bytes)
  // and holds at least what earlier calls saw. After a parsed reply or an error the reader
  // starts over.
  SmtpReplyParse next(std::string_view buffer);

 private:
  SmtpReplyLimits limits_;
  SmtpReply reply_;
  std::size_t line_start_ = 0;  // where the line being read begins
  std::size_t scanned_ = 0;     // bytes of the buffer already searched for a line end
};

// Parses one reply from the front of `buffer` (a fresh reader's answer).
SmtpReplyParse parse_smtp_reply(std::string_view buffer, const SmtpReplyLimits& limits = {});

// The extensions a server announced in its EHLO answer (keywords upper-cased).
struct SmtpCapabilities {
  std::set<std::string> keywords;         // STARTTLS, SMTPUTF8, 8BITMIME, AUTH, ...
  std::set<std::string> auth_mechanisms;  // PLAIN, LOGIN, XOAUTH2, ... (upper-cased)

  bool has(std::string_view keyword) const;
  bool has_auth(std::string_view mechanism) const;
};

// The first line of an EHLO answer is the server's greeting name; every later line is one
// extension. Both "AUTH PLAIN" and the old "AUTH=PLAIN" forms are read.
SmtpCapabilities parse_ehlo_capabilities(const SmtpReply& reply);

}  // namespace pellacrest::connectors
