/*
 * Turns message headers into hashed keys that group mail into conversations. threading_signals
 * collects the bare ids and hashes the normalized subject together with the sorted participants,
 * while the two thread key functions hash the parts they are given. The byte layout of each hashed
 * text is the contract: changing a separator, the folding or the order changes the keys, which
 * then no longer equal those computed before.
 */
#include "email-parser/threading/threading.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/digest.hpp"
#include "email-parser/pattern.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

// Matches one prefix with the white space around it; normalize_subject repeats it for stacked
// prefixes. The static is built on the first call and shared afterwards.
const Pattern& reply_prefix() {
  static const Pattern p(R"((?i)^\s*(?:re|fwd?|aw|wg|sv|r[ăa]sp|tr|r)\s*:\s*)");
  return p;
}

const Pattern& white_space_run() {
  static const Pattern p(R"(\s+)");
  return p;
}

std::string hex_of(std::string_view text) { return sha256_hex(sha256_digest(text)); }

// White space goes first, as brackets can only be stripped at the ends: " <one@x> " gives "one@x".
// The result is a view into the argument.
std::string_view bare_id(std::string_view id) {
  return core::str_trim_angle_brackets(core::trim_white_space(id));
}

// Runs of ASCII white space as one space: what the white-space pattern does to ASCII text.
std::string collapse_ascii_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (char c : text) {
    bool blank = c == ' ' || (c >= 0x09 && c <= 0x0D);
    if (!blank) out.push_back(c);
    else if (!in_run) out.push_back(' ');
    in_run = blank;
  }
  return out;
}

// Every white space character outside ASCII, to any definition (Unicode's White_Space, the
// pattern engine's \s, \h and \v), is encoded with one of these lead bytes: U+0085 and U+00A0,
// U+1680 and U+180E, U+2000 to U+205F, U+3000. Text without them has only ASCII white space.
bool may_hold_wide_space(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b == 0xC2 || b == 0xE1 || b == 0xE2 || b == 0xE3) return true;
  }
  return false;
}

}  // namespace

// The views below point into `valid`, so it has to live until the result is built. "Re: Fwd: AW:
// x" takes three rounds of the loop and leaves "x".
std::string normalize_subject(std::string_view subject) {
  core::Utf8Text valid(subject);
  std::string_view rest = valid.view();
  // Every prefix starts with one of these letters after the blanks.
  while (lead_may_be(ascii_lead(rest), "rfawst")) {
    auto m = reply_prefix().match_at(rest);
    // An empty match would remove nothing and loop forever.
    if (!m || m->end() == 0) break;
    rest.remove_prefix(m->end());
  }
  std::string_view trimmed = core::trim_white_space(rest);
  if (!may_hold_wide_space(trimmed)) return collapse_ascii_blanks(trimmed);
  return white_space_run().replace_all(trimmed, " ");
}

ThreadingSignals threading_signals(const ParsedMime& message) {
  ThreadingSignals out;
  auto add = [&out](std::string_view id) {
    std::string_view bare = bare_id(id);
    if (bare.empty()) return;
    // Compares bare forms, so "<two@x>" in both References and In-Reply-To is kept once, at its
    // first place.
    if (std::find(out.ids.begin(), out.ids.end(), bare) == out.ids.end()) {
      out.ids.emplace_back(bare);
    }
  };
  for (const std::string& id : message.references) add(id);
  if (message.in_reply_to) add(*message.in_reply_to);
  if (message.message_id) add(*message.message_id);

  std::vector<std::string> participants;
  if (message.from) participants.push_back(core::ascii_lower(message.from->address));
  for (const MailAddress& a : message.to) participants.push_back(core::ascii_lower(a.address));
  for (const MailAddress& a : message.cc) participants.push_back(core::ascii_lower(a.address));
  // std::unique drops only adjacent repeats, so the sort must come first; it also makes the key
  // independent of header order.
  std::sort(participants.begin(), participants.end());
  participants.erase(std::unique(participants.begin(), participants.end()), participants.end());

  // A missing subject and an empty one give the same key text, which starts with the bar.
  std::string key = message.subject ? normalize_subject(*message.subject) : std::string();
  key.push_back('|');
  for (std::size_t i = 0; i < participants.size(); ++i) {
    if (i > 0) key.push_back(',');
    key.append(participants[i]);
  }
  out.subject_participants_key = hex_of(key);
  return out;
}

std::string thread_key_derive(std::string_view channel_account_id, std::string_view message_id,
                              std::optional<std::string_view> sender_address,
                              std::optional<std::int64_t> date_ms) {
  std::string inner = sender_address ? core::ascii_lower(core::trim_white_space(*sender_address)) : std::string();
  inner.push_back('|');
  // No date adds nothing, so an absent date ("|") differs from date 0 ("|0").
  if (date_ms) inner.append(fmt::format("{}", *date_ms));
  std::string short_key = hex_of(inner).substr(0, 16);
  std::string outer;
  // 18 is the two bars plus the 16 hex digits of the short key.
  outer.reserve(channel_account_id.size() + message_id.size() + 18);
  outer.append(channel_account_id).append("|").append(message_id).append("|").append(short_key);
  return hex_of(outer);
}

std::string thread_key_of(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a).append("|").append(b);
  return hex_of(joined);
}

}  // namespace pellacrest::email_parser
