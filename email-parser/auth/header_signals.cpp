/*
 * Reads the sender-related header fields of one message into a HeaderSignals and renders that as
 * JSON. header_signals_from walks the fields once, in message order, noting list and automation
 * markers, the host of the first Received field and the Authentication-Results values. Only after
 * the walk does trust() judge each of those values against the provider row and the local hosts,
 * since the Received host must be known first. Verdicts are then read from the accepted values,
 * and decide_hint runs last because it needs everything gathered before it.
 */
#include "email-parser/auth/header_signals.hpp"

#include <arpa/inet.h>
#include <gmime/gmime.h>

#include <array>
#include <vector>

#include "core/ascii.hpp"
#include "core/json_write.hpp"
#include "core/unicode.hpp"
#include "email-parser/mime/gmime_message.hpp"
#include "email-parser/mime/parse_stack.hpp"
#include "email-parser/pattern.hpp"
#include "email-parser/text_ops.hpp"

namespace pellacrest::email_parser {
namespace {

constexpr std::array<std::string_view, 2> kGmailImap{"imap.gmail.com", "imap.googlemail.com"};
constexpr std::array<std::string_view, 1> kGmailAuth{"mx.google.com"};
constexpr std::array<std::string_view, 4> kMicrosoftImap{
    "outlook.office365.com", "imap-mail.outlook.com", "imap.outlook.com", "outlook.office.com"};
constexpr std::array<std::string_view, 1> kMicrosoftAuth{"protection.outlook.com"};
constexpr std::array<std::string_view, 3> kYahooImap{"imap.mail.yahoo.com", "imap.aol.com",
                                                     "imap.ymail.com"};
constexpr std::array<std::string_view, 1> kYahooAuth{"mail.yahoo.com"};
constexpr std::array<std::string_view, 2> kIcloudImap{"imap.mail.me.com", "imap.mail.icloud.com"};
constexpr std::array<std::string_view, 2> kIcloudAuth{"icloud.com", "me.com"};
constexpr std::array<std::string_view, 2> kFastmailImap{"imap.fastmail.com", "imap.fastmail.fm"};
constexpr std::array<std::string_view, 2> kFastmailAuth{"messagingengine.com", "fastmail.com"};
constexpr std::array<std::string_view, 4> kGmxImap{"imap.gmx.net", "imap.gmx.com", "imap.web.de",
                                                   "imap.mail.com"};
constexpr std::array<std::string_view, 5> kGmxAuth{"gmx.net", "gmx.com", "gmx.de", "web.de",
                                                   "mail.com"};

// The rows hold spans over the arrays above, which have static storage, so a row pointer stays
// usable for the whole run. Hosts and server ids are compared in lower case, so entries must be
// lower case and without a trailing dot.
const std::array<MailProviderRow, 6> kProviders{{
    {"gmail", kGmailImap, kGmailAuth, false},
    {"microsoft", kMicrosoftImap, kMicrosoftAuth, true},
    {"yahoo", kYahooImap, kYahooAuth, false},
    {"icloud", kIcloudImap, kIcloudAuth, false},
    {"fastmail", kFastmailImap, kFastmailAuth, false},
    {"gmx", kGmxImap, kGmxAuth, false},
}};

const Pattern& received_by_pattern() {
  static const Pattern p(R"re((?i)(?:^|[\s;(])by\s+\[?([a-z0-9][a-z0-9.\-:]*[a-z0-9])\]?)re");
  return p;
}

const Pattern& method_result_pattern() {
  static const Pattern p(R"re((?i)\b(spf|dkim|dmarc)\s*=\s*([a-z]+)\b)re");
  return p;
}

std::string_view strip_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// True for a real subdomain only: "a.mx.google.com" matches "mx.google.com", "notmx.google.com"
// does not. Equal strings give false, so callers test equality themselves. The size test comes
// first to keep the index from wrapping below zero.
bool ends_with_dot_suffix(std::string_view s, std::string_view suffix) {
  return s.size() > suffix.size() && s.ends_with(suffix) && s[s.size() - suffix.size() - 1] == '.';
}

// Trim, strip trailing dots, ASCII lower case.
std::string normalize_host(std::string_view host) {
  return core::ascii_lower(strip_trailing_dots(core::trim_white_space(host)));
}

// Expects a lower-case word. Results such as "neutral" or "temperror" become other, which
// decide_hint counts neither as a pass nor as a fail.
AuthVerdict verdict_of(std::string_view word) {
  if (word == "pass") return AuthVerdict::pass;
  if (word == "fail") return AuthVerdict::fail;
  if (word == "softfail") return AuthVerdict::softfail;
  if (word == "none") return AuthVerdict::none;
  return AuthVerdict::other;
}

// The value is a view into the caller's list of field values, so that list must not grow or go
// away while this is in use. With has_id set, the text before the first ";" is the server id and
// holds no results.
struct TrustedValue {
  std::string_view value;
  std::string name;
  bool has_id = false;
};

// Decides whether one Authentication-Results value counts, and under which name. The index is the
// value's place among all collected values, accepted or not.
std::optional<TrustedValue> trust(std::string_view value, std::size_t index,
                                  std::optional<std::string_view> imap_host,
                                  const MailProviderRow* provider,
                                  const std::vector<std::string>& local_hosts) {
  std::optional<std::string> id = auth_server_id(value);
  if (id) {
    if (provider != nullptr) {
      for (std::string_view server : provider->auth_servers) {
        if (*id == server || ends_with_dot_suffix(*id, server)) return TrustedValue{value, *id, true};
      }
    }
    for (const std::string& raw_host : local_hosts) {
      std::string h = normalize_host(raw_host);
      // A first Received field without a readable "by" host arrives here as an empty string and
      // can vouch for nothing.
      if (h.empty()) continue;
      std::string o = org_domain(h);
      // With local host "imap.example.co.uk" the organisation is "example.co.uk", so the id
      // "mx1.example.co.uk" is accepted.
      if (*id == h || *id == o || ends_with_dot_suffix(*id, o)) return TrustedValue{value, *id, true};
    }
    // An id that matches nobody ends the matter; the fallback below is only for values that carry
    // no id.
    return std::nullopt;
  }
  // Only the topmost value can qualify without an id. As there is none to report, the IMAP host
  // stands in as the name.
  if (index == 0 && provider != nullptr && provider->trust_first_unnamed && imap_host) {
    return TrustedValue{value, core::ascii_lower(*imap_host), false};
  }
  return std::nullopt;
}

// The order of the tests is the priority: failed authentication outranks list markers, and those
// outrank automation markers. A message with both List-Id and "Precedence: bulk" is therefore
// likely_newsletter.
PrefilterHint decide_hint(const HeaderSignals& s) {
  auto is = [](const std::optional<AuthVerdict>& v, AuthVerdict want) { return v && *v == want; };
  // A DMARC pass overrides failures of SPF and DKIM. Without it, a DMARC fail is enough alone,
  // while SPF and DKIM must both fail; softfail does not count as a fail.
  if (!is(s.dmarc, AuthVerdict::pass) &&
      (is(s.dmarc, AuthVerdict::fail) || (is(s.dkim, AuthVerdict::fail) && is(s.spf, AuthVerdict::fail)))) {
    return PrefilterHint::auth_suspicious;
  }
  if (s.has_list_unsubscribe || s.has_list_id) return PrefilterHint::likely_newsletter;
  if (s.auto_submitted || s.x_auto_response_suppress ||
      (s.precedence && (*s.precedence == "bulk" || *s.precedence == "junk"))) {
    return PrefilterHint::likely_automated;
  }
  // "bulk" and "junk" have returned above, so for a parsed message this is "list".
  if (s.precedence) return PrefilterHint::likely_newsletter;
  return PrefilterHint::human_candidate;
}

}  // namespace

std::string_view auth_verdict_text(AuthVerdict verdict) {
  switch (verdict) {
    case AuthVerdict::pass: return "pass";
    case AuthVerdict::fail: return "fail";
    case AuthVerdict::softfail: return "softfail";
    case AuthVerdict::none: return "none";
    case AuthVerdict::other: return "other";
  }
  return "other";
}

std::string_view prefilter_hint_text(PrefilterHint hint) {
  switch (hint) {
    case PrefilterHint::human_candidate: return "human_candidate";
    case PrefilterHint::likely_newsletter: return "likely_newsletter";
    case PrefilterHint::likely_automated: return "likely_automated";
    case PrefilterHint::auth_suspicious: return "auth_suspicious";
  }
  return "human_candidate";
}

HeaderSignals header_signals_parse(core::ByteView raw, std::optional<std::string_view> imap_host) {
  if (raw.empty()) return {};  // no message; GMime also warns on an empty buffer
  // The parsed message lives only inside the lambda; the result owns its strings and can outlast
  // it.
  return on_parse_stack([&] {
    auto message = MimeMessage::parse(raw);
    return message ? header_signals_from(*message, imap_host) : HeaderSignals{};
  });
}

HeaderSignals header_signals_from(const MimeMessage& message, std::optional<std::string_view> imap_host) {
  HeaderSignals out;
  std::optional<std::string> received_by;  // set once the first Received field was seen
  std::vector<std::string> auth_values;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.message()));
  int count = headers != nullptr ? g_mime_header_list_get_count(headers) : 0;
  for (int k = 0; k < count; ++k) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, k);
    const char* name_c = g_mime_header_get_name(header);
    // The raw value still has its leading space and folding line breaks, which is why the branches
    // below trim it or search it with patterns that accept white space.
    const char* value_c = g_mime_header_get_raw_value(header);
    if (name_c == nullptr) continue;
    std::string_view name(name_c);
    std::string_view value = value_c != nullptr ? std::string_view(value_c) : std::string_view();
    // The patterns run without a UTF-8 check of their own, so a field with broken bytes is dropped
    // whole and does not even set a flag.
    if (!core::is_valid_utf8(value)) continue;
    if (core::iequals_ascii(name, "received")) {
      if (received_by) continue;
      // Filled before the search, so a first Received field without a match still closes the slot.
      // Later Received fields come from earlier hops and must not stand in for the receiving
      // server.
      received_by.emplace();
      if (auto m = received_by_pattern().find(value)) {
        *received_by = core::ascii_lower(strip_trailing_dots(m->group(value, 1)));
      }
    } else if (core::iequals_ascii(name, "authentication-results")) {
      auth_values.emplace_back(value);
    } else if (core::iequals_ascii(name, "list-unsubscribe")) {
      out.has_list_unsubscribe = true;
    } else if (core::iequals_ascii(name, "list-id")) {
      out.has_list_id = true;
    } else if (core::iequals_ascii(name, "precedence")) {
      std::string word = core::ascii_lower(core::trim_white_space(value));
      // Other words leave the field unset; of several recognised ones, the last wins. decide_hint
      // relies on the lower case.
      if (word == "bulk" || word == "list" || word == "junk") out.precedence = std::move(word);
    } else if (core::iequals_ascii(name, "auto-submitted")) {
      std::string_view v = core::trim_white_space(value);
      if (!v.empty() && !core::iequals_ascii(v, "no")) out.auto_submitted = true;
    } else if (core::iequals_ascii(name, "x-auto-response-suppress")) {
      out.x_auto_response_suppress = true;
    }
  }

  std::vector<std::string> local_hosts;
  if (imap_host) local_hosts.emplace_back(*imap_host);
  if (received_by) local_hosts.push_back(*received_by);
  const MailProviderRow* provider = imap_host ? mail_provider_for_host(*imap_host) : nullptr;

  std::vector<TrustedValue> trusted;
  for (std::size_t i = 0; i < auth_values.size(); ++i) {
    if (auto t = trust(auth_values[i], i, imap_host, provider, local_hosts)) {
      trusted.push_back(std::move(*t));
    }
  }
  if (!trusted.empty()) {
    for (const TrustedValue& t : trusted) {
      std::string_view text = t.value;
      if (t.has_id) {
        std::size_t semi = text.find(';');
        // Skips the server id so that its text is not searched for results; an id with no ";"
        // after it leaves nothing to read.
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
      }
      for (const Match& m : method_result_pattern().find_all(text)) {
        std::string method = core::ascii_lower(m.group(text, 1));
        AuthVerdict verdict = verdict_of(core::ascii_lower(m.group(text, 2)));
        std::optional<AuthVerdict>& slot =
            method == "spf" ? out.spf : (method == "dkim" ? out.dkim : out.dmarc);
        // The first verdict for a method wins, across all accepted values in message order:
        // "dkim=pass; dkim=fail" gives pass.
        if (!slot) slot = verdict;
      }
    }
    // Names the first accepted value, even when a later one supplied the verdicts.
    out.auth_trusted_by = trusted.front().name;
    out.auth_results_ignored = false;
  } else {
    out.auth_results_ignored = !auth_values.empty();
  }
  out.prefilter_hint = decide_hint(out);
  return out;
}

// With no IMAP host no provider row applies, so a value counts only if its id matches the "by"
// host of the first Received field or that host's organisation.
HeaderSignals header_signals_untrusted(core::ByteView raw) {
  return header_signals_parse(raw, std::nullopt);
}

nlohmann::ordered_json header_signals_json(const HeaderSignals& s) {
  auto verdict = [](const std::optional<AuthVerdict>& v) {
    // A missing verdict is written as null, because a default-constructed JSON value is null; the
    // key is always present.
    return v ? nlohmann::ordered_json(std::string(auth_verdict_text(*v))) : nlohmann::ordered_json();
  };
  // The ordered type keeps insertion order, so the order of these assignments is the order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["spf"] = verdict(s.spf);
  j["dkim"] = verdict(s.dkim);
  j["dmarc"] = verdict(s.dmarc);
  j["has_list_unsubscribe"] = s.has_list_unsubscribe;
  j["has_list_id"] = s.has_list_id;
  j["precedence"] = s.precedence ? nlohmann::ordered_json(*s.precedence) : nlohmann::ordered_json();
  j["auto_submitted"] = s.auto_submitted;
  j["x_auto_response_suppress"] = s.x_auto_response_suppress;
  j["prefilter_hint"] = std::string(prefilter_hint_text(s.prefilter_hint));
  if (s.auth_trusted_by) j["auth_trusted_by"] = *s.auth_trusted_by;
  j["auth_results_ignored"] = s.auth_results_ignored;
  return j;
}

std::string header_signals_serialize(const HeaderSignals& signals) {
  return core::json_write_compact(header_signals_json(signals));
}

std::string org_domain(std::string_view host) {
  std::string_view h = core::trim_white_space(host);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  std::string name = core::ascii_lower(strip_trailing_dots(h));

  unsigned char buffer[16];
  if (inet_pton(AF_INET, name.c_str(), buffer) == 1 || inet_pton(AF_INET6, name.c_str(), buffer) == 1) {
    return name;
  }
  // The labels are views into name, which must stay unchanged until the result is built.
  std::vector<std::string_view> labels;
  std::string_view rest = name;
  while (true) {
    std::size_t dot = rest.find('.');
    labels.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // Also guarantees at least three labels, so subtracting keep below cannot wrap.
  if (labels.size() < 3) return name;
  static constexpr std::array<std::string_view, 9> kSecondLevel{"co", "com", "org", "net", "ac",
                                                                "gov", "edu", "ne", "or"};
  std::size_t keep = 2;
  std::string_view last = labels[labels.size() - 1];
  std::string_view second = labels[labels.size() - 2];
  // "mail.example.co.uk" ends in "uk" after "co", so three labels stay: "example.co.uk".
  // "mail.example.de" keeps two: "example.de".
  if (last.size() == 2) {
    for (std::string_view s : kSecondLevel) {
      if (second == s) keep = 3;
    }
  }
  std::string out;
  for (std::size_t i = labels.size() - keep; i < labels.size(); ++i) {
    if (!out.empty()) out.push_back('.');
    out.append(labels[i]);
  }
  return out;
}

std::optional<std::string> auth_server_id(std::string_view value) {
  std::size_t semi = value.find(';');
  std::string_view head = core::trim_white_space(semi == std::string_view::npos ? value : value.substr(0, semi));
  std::vector<std::string_view> words = split_white_space(head);
  if (words.empty()) return std::nullopt;
  // Only the first word is the id, so a version after it is dropped: "mx.example.org 1; spf=pass"
  // gives "mx.example.org".
  std::string id = core::ascii_lower(strip_trailing_dots(words.front()));
  // A "=" means the value opened with a result such as "spf=pass" and so names no server.
  if (id.empty() || id.find('=') != std::string::npos) return std::nullopt;
  return id;
}

// Takes a bare host name without a port, in any letter case; subdomains of a listed host match
// too. Gives null for an unknown provider.
const MailProviderRow* mail_provider_for_host(std::string_view host) {
  std::string h = normalize_host(host);
  for (const MailProviderRow& row : kProviders) {
    for (std::string_view name : row.imap_hosts) {
      if (h == name || ends_with_dot_suffix(h, name)) return &row;
    }
  }
  return nullptr;
}

}  // namespace pellacrest::email_parser
