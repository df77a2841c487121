/*
 * Cuts server replies out of a growing receive buffer and turns the EHLO answer into capabilities.
 * The reader keeps its position and the lines collected so far between calls, so the caller passes
 * the same buffer with more bytes appended until a reply or an error comes back; either one resets
 * the reader.
 */
#include "connectors/smtp/smtp_reply.hpp"

#include "core/ascii.hpp"

namespace pellacrest::connectors {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string SmtpReply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ' ';
    out += lines[i];
  }
  return out;
}

// While more input is needed, bytes must not be dropped from the front of the buffer, because
// line_start_ and scanned_ are offsets into it.
SmtpReplyParse SmtpReplyReader::next(std::string_view buffer) {
  auto fail = [this](const char* message) -> SmtpReplyParse {
    *this = SmtpReplyReader(limits_);
    return SmtpReplyError{message};
  };
  while (true) {
    const auto lf = buffer.find('\n', scanned_);
    if (lf == std::string_view::npos) {
      // The next call searches only the new bytes. The limit applies to the unfinished line too,
      // so a line that never ends is still refused.
      scanned_ = buffer.size();
      if (buffer.size() - line_start_ > limits_.max_line_bytes) return fail("SMTP reply line too long");
      return SmtpReplyNeedMore{};
    }
    std::string_view line = buffer.substr(line_start_, lf - line_start_);
    if (line.size() > limits_.max_line_bytes) return fail("SMTP reply line too long");
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_start_ = scanned_ = lf + 1;

    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]))
      return fail("malformed SMTP reply line");
    const auto code = static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 +
                                                 (line[2] - '0'));
    // 599 passes; 099 and 600 do not.
    if (code < 100 || line[0] > '5') return fail("malformed SMTP reply code");
    bool last = true;
    if (line.size() > 3) {
      if (line[3] == '-')
        last = false;
      else if (line[3] != ' ')
        return fail("malformed SMTP reply line");
    }
    if (reply_.lines.empty())
      reply_.code = code;
    else if (code != reply_.code)
      return fail("SMTP reply lines carry different codes");
    reply_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
    // "250-SIZE" continues the reply, while "250 OK" and a bare "250" end it. The result takes the
    // lines and the offset just past the reply before the reset clears them.
    if (last) {
      SmtpReplyParsed done{std::move(reply_), line_start_};
      *this = SmtpReplyReader(limits_);
      return done;
    }
    // Checked after the last line has returned, so a reply of exactly max_lines lines is accepted.
    if (reply_.lines.size() >= limits_.max_lines) return fail("SMTP reply has too many lines");
  }
}

SmtpReplyParse parse_smtp_reply(std::string_view buffer, const SmtpReplyLimits& limits) {
  return SmtpReplyReader(limits).next(buffer);
}

bool SmtpCapabilities::has(std::string_view keyword) const {
  return keywords.contains(std::string(keyword));
}

bool SmtpCapabilities::has_auth(std::string_view mechanism) const {
  return auth_mechanisms.contains(std::string(mechanism));
}

SmtpCapabilities parse_ehlo_capabilities(const SmtpReply& reply) {
  SmtpCapabilities caps;
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    std::string_view line = reply.lines[i];
    std::vector<std::string_view> words;
    std::size_t p = 0;
    while (p < line.size()) {
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      std::size_t s = p;
      while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;
      if (p > s) words.push_back(line.substr(s, p - s));
    }
    if (words.empty()) continue;
    std::string keyword = core::ascii_upper(words[0]);
    // "AUTH=LOGIN PLAIN" yields LOGIN here and PLAIN in the loop below, both under the keyword
    // AUTH.
    if (keyword.starts_with("AUTH=")) {
      caps.auth_mechanisms.insert(keyword.substr(5));
      keyword = "AUTH";
    }
    if (keyword == "AUTH")
      for (std::size_t w = 1; w < words.size(); ++w) caps.auth_mechanisms.insert(core::ascii_upper(words[w]));
    caps.keywords.insert(std::move(keyword));
  }
  return caps;
}

}  // namespace pellacrest::connectors
