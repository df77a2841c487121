#include "email-parser/content/content_signals.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/unicode.hpp"
#include "email-parser/auth/header_signals.hpp"
#include "email-parser/pattern.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

// The patterns run without a UTF-8 check, so a record built by hand with broken bytes is repaired
// first; the MIME walk's own texts are valid and pass through unchanged.
std::string valid_text(std::string_view text) {
  return core::is_valid_utf8(text) ? std::string(text) : core::to_valid_utf8(text);
}

const Pattern& link_host_pattern() {
  static const Pattern p(R"re((?i)\bhttps?://(?:[^/\s@"'<>]+@)?([a-z0-9][a-z0-9.\-]*[a-z0-9]))re");
  return p;
}
const Pattern& anchor_pattern() {
  static const Pattern p(
      R"re((?is)<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>(.*?)</a\s*>)re");
  return p;
}
const Pattern& tag_pattern() {
  static const Pattern p(R"re((?s)<[^>]*>)re");
  return p;
}
const Pattern& shown_address_pattern() {
  static const Pattern p(
      R"re((?i)^(?:https?://(?:[^/\s@]+@)?|(www\.))([a-z0-9](?:[a-z0-9\-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9\-]*[a-z0-9])?)+)(?::\d+)?(?:[/?#]\S*)?$)re");
  return p;
}
const Pattern& machine_local_part_pattern() {
  static const Pattern p(
      R"re((?i)^(?:(?:no[-_.]?reply|do[-_.]?not[-_.]?reply|notifications?|notify|mailer-daemon|postmaster|bounces?|billing|invoices?|orders?|receipts?|shipping|automated|alerts?)(?:[-_.+].*)?|[a-z0-9._+-]*[-_.](?:no[-_.]?reply|do[-_.]?not[-_.]?reply))$)re");
  return p;
}
const Pattern& credential_pattern() {
  static const Pattern p(R"re((?ix)
      (?:confirm|verify|validate)\s+your\s+(?:password|account|identity|card|login|details|bank|credentials)
    | (?:enter|provide|update|send|type|give\s+us|reply\s+with|share)\s+(?:us\s+)?your\s+
        (?:password|card|login|bank|credentials|pin|cvv|cvc|security\s+code|one[-\s]time\s+code|full\s+card)
    | (?:enter|provide|send|confirm)\s+(?:the\s+)?(?:card\s+number|credit\s+card\s+details|cvv|cvc)
    | account\s+(?:will\s+be|has\s+been)\s+(?:\S+\s+){0,3}?(?:suspended|closed|locked|blocked|disabled)
    | passwort\s+(?:bestätigen|eingeben)
    | (?:geben|bestätigen|aktualisieren)\s+sie\s+(?:\S+\s+){0,2}?ihre?\s+(?:kartennummer|kartendaten|passwort|pin|zugangsdaten)
    | konto\s+(?:wird|wurde)\s+(?:\S+\s+){0,4}?(?:gesperrt|geschlossen|deaktiviert)
    | (?:confirmați|introduceți|actualizați|trimiteți)\s+(?:parola|numărul\s+cardului|datele\s+cardului|codul\s+pin)
    | contul\s+(?:va\s+fi|a\s+fost)\s+(?:suspendat|blocat)
    | (?:confirmez|saisissez|entrez|indiquez)\s+votre\s+(?:mot\s+de\s+passe|numéro\s+de\s+carte|code\s+pin)
    | (?:confirme|introduzca|ingrese)\s+su\s+(?:contraseña|número\s+de\s+tarjeta)
  )re");
  return p;
}

// Every alternative of credential_pattern holds one of these words, and a hit counts only with
// one of its companions among the few words before (or after) it, which that alternative holds
// there too: "your" follows its verb by at most three words ("give us us your"), "card" and
// "cvv" theirs by three and two, "account" has "will be" or "has been" next, "konto" "wird" or
// "wurde". No word here has an "s" or a "k", the only ASCII letters a caseless match may take
// from outside ASCII (U+017F, U+212A), so every match holds them in ASCII and the pattern need
// only look around each counted hit; keep them in step with the pattern.
struct CredentialWord {
  std::string_view word;
  int before_words = 0;  // companions searched in this many words before the hit
  std::vector<std::string_view> before;
  int after_words = 0;  // and in this many after it
  std::vector<std::string_view> after;
};

const std::array<CredentialWord, 13>& credential_words() {
  static const std::array<CredentialWord, 13> words = {{
      {"your", 3, {"confirm", "verify", "validate", "enter", "provide", "update", "end", "type", "give", "reply", "hare"}, 0, {}},
      {"card", 3, {"enter", "provide", "end", "confirm", "introduce", "actualiza", "trimite"}, 0, {}},
      {"cv", 2, {"enter", "provide", "end", "confirm"}, 0, {}},
      {"account", 0, {}, 2, {"be"}},
      {"wort", 0, {}, 0, {}},
      {"ihr", 0, {}, 0, {}},
      {"onto", 0, {}, 1, {"wird", "wurde"}},
      {"parola", 0, {}, 0, {}},
      {"codul", 0, {}, 0, {}},
      {"contul", 0, {}, 0, {}},
      {"votre", 0, {}, 0, {}},
      {"contra", 2, {"confirm", "introduzca", "ingre"}, 0, {}},
      {"tarjeta", 0, {}, 0, {}},
  }};
  return words;
}

// No alternative spans more than 4 whitespace-separated words before the word it holds, nor more
// than 6 after it ("account will be a b c suspended"); the window keeps a margin over both.
constexpr int kWindowWords = 8;

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Where the window around [at, end) starts: back over the rest of its word and `words` more.
std::size_t window_begin(std::string_view text, std::size_t at, int words) {
  for (int passed = 0;; ++passed) {
    while (at > 0 && !ascii_space(text[at - 1])) --at;
    if (passed == words || at == 0) return at;
    while (at > 0 && ascii_space(text[at - 1])) --at;
  }
}

std::size_t window_end(std::string_view text, std::size_t at, int words) {
  for (int passed = 0;; ++passed) {
    while (at < text.size() && !ascii_space(text[at])) ++at;
    if (passed == words || at == text.size()) return at;
    while (at < text.size() && ascii_space(text[at])) ++at;
  }
}

bool holds_any(std::string_view text, const std::vector<std::string_view>& words) {
  for (std::string_view w : words)
    if (text.find(w) != std::string_view::npos) return true;
  return false;
}

// A hit of `w` at [at, stop) of the lowered text with its companions where they must be.
bool counted_hit(std::string_view lowered, const CredentialWord& w, std::size_t at, std::size_t stop) {
  if (w.before_words > 0) {
    const std::size_t b = window_begin(lowered, at, w.before_words);
    if (!holds_any(lowered.substr(b, at - b), w.before)) return false;
  }
  if (w.after_words > 0) {
    const std::size_t e = window_end(lowered, stop, w.after_words);
    if (!holds_any(lowered.substr(stop, e - stop), w.after)) return false;
  }
  return true;
}

// The pattern runs only over the words around each counted hit of a prefilter word (the
// windows merged where they overlap), so its cost follows the hits, not the length of the text.
// Matches have no anchors or look-around, so a match in a window is one in the text; the window
// bounds above make every match of the text lie in the window of a counted hit it holds. The
// windows end at ASCII white space; the pattern's \s takes more (UCP), which only widens them.
bool credential_request(const std::string& text) {
  const std::string valid = valid_text(text);
  const std::string lowered = core::ascii_lower(valid);
  std::vector<std::pair<std::size_t, std::size_t>> hits;
  for (const CredentialWord& w : credential_words()) {
    for (std::size_t at = lowered.find(w.word); at != std::string::npos; at = lowered.find(w.word, at + 1)) {
      if (counted_hit(lowered, w, at, at + w.word.size())) hits.emplace_back(at, at + w.word.size());
    }
  }
  if (hits.empty()) return false;
  std::sort(hits.begin(), hits.end());
  const std::string_view view(valid);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool open = false;
  for (const auto& [at, stop] : hits) {
    const std::size_t b = window_begin(view, at, kWindowWords);
    const std::size_t e = window_end(view, stop, kWindowWords);
    if (open && b <= end) {
      end = std::max(end, e);
      continue;
    }
    if (open && credential_pattern().search(view.substr(begin, end - begin))) return true;
    begin = b;
    end = e;
    open = true;
  }
  return credential_pattern().search(view.substr(begin, end - begin));
}

std::string replace_all_text(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool imitates(std::string_view host, std::string_view f) {
  std::string f_dot = std::string(f) + ".";
  std::string dot_f = "." + std::string(f);
  std::string f_dash = std::string(f) + "-";
  std::string dash_f = "-" + std::string(f);
  return host.starts_with(f_dot) || host.find(dot_f) != std::string_view::npos ||
         host.find(f_dash) != std::string_view::npos || host.find(dash_f) != std::string_view::npos;
}

bool lookalike(const ParsedMime& message, const std::string& f) {
  std::vector<std::string> hosts;
  auto collect = [&](std::string_view text) {
    for (const Match& m : link_host_pattern().find_all(text)) {
      std::string host = core::ascii_lower(m.group(text, 1));
      if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
    }
  };
  collect(valid_text(message.text));
  if (message.html) collect(valid_text(*message.html));
  for (const std::string& host : hosts) {
    if (org_domain(host) == f) continue;
    if (imitates(host, f)) return true;
  }
  return false;
}

bool deceptive(std::string_view html) {
  for (const Match& a : anchor_pattern().find_all(html)) {
    std::string_view raw_href;
    for (std::size_t g = 1; g <= 3; ++g) {
      if (a.has(g)) {
        raw_href = a.group(html, g);
        break;
      }
    }
    std::string href_owned = replace_all_text(raw_href, "&amp;", "&");
    std::string_view href = core::trim_white_space(href_owned);
    auto target = link_host_pattern().find(href);
    if (!target || target->begin() != 0) continue;
    std::string target_host = core::ascii_lower(target->group(href, 1));

    std::string shown_owned = replace_all_text(tag_pattern().replace_all(a.group(html, 4), ""), "&nbsp;", " ");
    std::string_view shown = core::trim_white_space(shown_owned);
    auto s = shown_address_pattern().find(shown);
    if (!s) continue;
    std::string shown_host = core::ascii_lower(s->group(shown, 2));
    if (s->has(1)) shown_host = "www." + shown_host;
    if (org_domain(shown_host) != org_domain(target_host)) return true;
  }
  return false;
}

// "content-type: text/calendar" anywhere in the raw bytes, ASCII case-insensitive. Reading the
// bytes as repaired text changes no ASCII byte and the field is ASCII, so the raw bytes answer as
// their repair would. Only the colons are visited (memchr finds them), and base64 has none.
bool has_calendar_field(std::string_view raw) {
  constexpr std::string_view field = "content-type: text/calendar";
  constexpr std::size_t colon = 12;  // the colon's place in the field
  for (std::size_t at = raw.find(':', colon); at != std::string_view::npos; at = raw.find(':', at + 1)) {
    if (core::iequals_ascii(raw.substr(at - colon, field.size()), field)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> address_domain(std::string_view address) {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view d = core::trim_white_space(address.substr(at + 1));
  while (!d.empty() && d.back() == '>') d.remove_suffix(1);
  if (d.empty()) return std::nullopt;
  return core::ascii_lower(d);
}

ContentSignals content_signals(const ParsedMime& message, core::ByteView raw) {
  ContentSignals out;

  std::optional<std::string> f;
  if (message.from) {
    if (auto domain = address_domain(message.from->address)) f = org_domain(*domain);
  }
  if (f) {
    if (message.reply_to) {
      if (auto rd = address_domain(message.reply_to->address)) out.reply_to_mismatch = org_domain(*rd) != *f;
    }
    // g++ 12 reports an overlap in a string concatenation inlined from lookalike() that cannot happen.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    out.lookalike_link = lookalike(message, *f);
#pragma GCC diagnostic pop
  }
  if (message.html) out.deceptive_link = deceptive(valid_text(*message.html));

  std::string joined = message.subject.value_or(std::string());
  joined.push_back('\n');
  joined.append(message.text);
  out.credential_request = credential_request(joined);

  if (message.from) {
    std::string_view local = message.from->address;
    local = core::trim_white_space(local.substr(0, local.find('@')));
    out.machine_sender = machine_local_part_pattern().search(core::to_valid_utf8(local));
  }

  out.calendar_invite = has_calendar_field(core::as_chars(raw)) ||
                        std::any_of(message.attachments.begin(), message.attachments.end(),
                                    [](const MimeAttachment& a) { return a.mime_type == "text/calendar"; });
  out.thread_reply = message.in_reply_to.has_value() || !message.references.empty();
  return out;
}

}  // namespace pellacrest::email_parser
