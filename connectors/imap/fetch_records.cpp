/*
 * Turns what a fetch left behind into the plain values a pass reports. Skip codes are folded into
 * a few reasons, and a bare header block goes through the MIME parser to give an envelope for a
 * message whose body was of no use. The skip list is then joined by UID with the sink's envelopes
 * and delivered keys. Nothing here touches the connection or changes the sink.
 */
#include <limits>

#include <fmt/format.h>

#include "connectors/imap/fetch.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/mime_extract.hpp"

namespace pellacrest::connectors {

namespace {

// Absent and all-blank text both come out as absent, so a header that is there but empty cannot
// make an envelope count as filled.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = core::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

std::string_view skip_code_reason(std::string_view code) {
  // Reasons are accepted as well as codes, so mapping a value twice changes nothing; an unknown
  // code falls through to fetch_failed.
  if (code == "malformed_or_too_large" || code == "too_large") return "too_large";
  if (code == "parse_failed" || code == "unreadable_mime" || code == "unparsable") return "unparsable";
  return "fetch_failed";
}

std::int64_t fetch_received_at_ms(std::optional<std::int64_t> internal_date_ms, std::uint32_t uid,
                                  std::optional<std::int64_t> date_ms, std::int64_t now_ms) {
  if (internal_date_ms) {
    // Server dates are whole seconds; the UID spreads messages of one second apart in order.
    // A server's date can sit at the top of the range, where the spread saturates.
    if (*internal_date_ms % 1000 == 0) {
      const auto spread = static_cast<std::int64_t>(uid % 1000);
      // Compares with the maximum less the spread, because adding first could overflow a signed
      // value. A date of 1700000000000 with UID 12345 gives 1700000000345.
      if (*internal_date_ms > std::numeric_limits<std::int64_t>::max() - spread)
        return std::numeric_limits<std::int64_t>::max();
      return *internal_date_ms + spread;
    }
    return *internal_date_ms;
  }
  if (date_ms && *date_ms >= 0) return *date_ms;
  return now_ms;
}

std::optional<SkippedEnvelope> imap_header_summary(core::ByteView header) {
  core::Bytes block(header.begin(), header.end());
  auto ends_with = [&](std::string_view tail) {
    return block.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), block.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  // The parser gets a block that ends in a blank line: one that stops after a single line end
  // gains one more, one with no line end gains two.
  if (!ends_with("\r\n\r\n") && !ends_with("\n\n")) {
    std::string_view pad = ends_with("\n") ? "\r\n" : "\r\n\r\n";
    block.insert(block.end(), pad.begin(), pad.end());
  }
  auto mime = email_parser::mime_extract(block);
  if (!mime) return std::nullopt;
  SkippedEnvelope envelope;
  if (mime->from) {
    envelope.from = trimmed(mime->from->address);
    envelope.from_name = trimmed(mime->from->name);
  }
  envelope.subject = trimmed(mime->subject);
  envelope.message_id = trimmed(mime->message_id);
  if (mime->date_ms && *mime->date_ms >= 0) envelope.date_ms = mime->date_ms;
  if (!envelope.from && !envelope.from_name && !envelope.subject && !envelope.date_ms && !envelope.message_id) {
    return std::nullopt;
  }
  return envelope;
}

std::vector<SkippedMessage> skipped_messages_build(const FetchSink& sink) {
  std::vector<SkippedMessage> out;
  out.reserve(sink.skips.size());
  for (const FetchSkip& skip : sink.skips) {
    SkippedMessage m;
    m.id = fmt::format("{}", skip.uid);
    m.reason = std::string(skip_code_reason(skip.code));
    if (auto e = sink.envelopes.find(skip.uid); e != sink.envelopes.end()) m.envelope = e->second;
    if (auto k = sink.delivered_keys.find(skip.uid); k != sink.delivered_keys.end()) m.delivered_key = k->second;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace pellacrest::connectors
