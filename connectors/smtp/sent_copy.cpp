/*
 * Decides whether a sent message needs a copy and which folder takes it, from the configuration
 * and a LIST reply already received. The host test comes first and can make the rest needless.
 * Otherwise the reply is turned into ListedMailbox entries, and the choice is made from their
 * flags and names.
 */
#include "connectors/smtp/sent_copy.hpp"

#include "core/ascii.hpp"
#include "core/bytes.hpp"
#include "core/unicode.hpp"

namespace pellacrest::connectors {

namespace {

// With delimiter '.', "INBOX.Sent" gives "Sent"; without a delimiter the whole name counts. The
// view points into m.name, so m must outlive it.
std::string_view last_component(const ListedMailbox& m) {
  if (!m.delimiter) return m.name;
  const auto at = m.name.rfind(*m.delimiter);
  if (at == std::string::npos) return m.name;
  return std::string_view(m.name).substr(at + 1);
}

}  // namespace

bool provider_files_sent_copy(const ImapConfig& config) {
  const std::string host = core::ascii_lower(config.host);
  for (std::string_view domain : kSentCopyProviderDomains) {
    if (host == domain) return true;
    // The dot test keeps matches on label borders: "imap.gmail.com" matches "gmail.com",
    // "notgmail.com" does not. The size test keeps the index from wrapping below zero.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

// Lines that do not parse are skipped rather than reported, so the result may be empty. The loop
// uses an index because a name sent as a literal sits in the following item.
std::vector<ListedMailbox> parse_list_reply(const ImapReply& reply) {
  std::vector<ListedMailbox> out;
  for (std::size_t i = 0; i < reply.items.size(); ++i) {
    const auto* line = std::get_if<ImapLine>(&reply.items[i]);
    if (!line) continue;
    std::string_view text = line->text;
    if (text.size() < 7 || !core::iequals_ascii(text.substr(0, 7), "* LIST ")) continue;
    std::string_view rest = text.substr(7);
    if (!rest.starts_with('(')) continue;
    const auto close = rest.find(')');
    if (close == std::string_view::npos) continue;

    ListedMailbox entry;
    std::string_view attrs = rest.substr(1, close - 1);
    std::size_t p = 0;
    while (p < attrs.size()) {
      while (p < attrs.size() && core::is_ascii_white_space(attrs[p])) ++p;
      // Trailing white space leaves an empty attribute here, which matches neither flag.
      std::size_t s = p;
      while (p < attrs.size() && !core::is_ascii_white_space(attrs[p])) ++p;
      std::string_view attr = attrs.substr(s, p - s);
      if (core::iequals_ascii(attr, "\\Sent")) entry.sent = true;
      if (core::iequals_ascii(attr, "\\Noselect")) entry.noselect = true;
    }

    rest = rest.substr(close + 1);
    rest = core::ascii_trim_start(rest);
    if (rest.starts_with('"')) {
      // A quoted "/" gives '/', an escaped backslash gives one backslash, and an empty pair of
      // quotes leaves the delimiter unset, as NIL does.
      if (rest.size() >= 2 && rest[1] != '"') {
        if (rest[1] == '\\') {
          if (rest.size() >= 3) entry.delimiter = rest[2];
        } else {
          entry.delimiter = rest[1];
        }
      }
      // Skip the quoted delimiter.
      std::size_t q = 1;
      bool closed = false;
      while (q < rest.size()) {
        // Skipping two characters keeps an escaped quote from ending the string. If q runs past
        // the end, closed stays false and the line is dropped.
        if (rest[q] == '\\') {
          q += 2;
          continue;
        }
        if (rest[q] == '"') {
          closed = true;
          break;
        }
        ++q;
      }
      if (!closed) continue;
      rest = rest.substr(q + 1);
    } else if (rest.starts_with("NIL")) {
      rest = rest.substr(3);
    } else {
      continue;
    }

    const std::string_view name = core::ascii_trim(rest);
    if (imap_literal_size(name)) {
      if (i + 1 >= reply.items.size()) continue;
      const auto* literal = std::get_if<ImapLiteral>(&reply.items[i + 1]);
      ++i;  // the next item is consumed either way
      if (!literal) continue;
      entry.name = core::to_valid_utf8(core::as_chars(literal->bytes));
    } else if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      std::string_view inner = name.substr(1, name.size() - 2);
      for (std::size_t k = 0; k < inner.size(); ++k) {
        // A backslash yields the character after it; one at the very end is kept as it is.
        if (inner[k] == '\\' && k + 1 < inner.size()) ++k;
        entry.name += inner[k];
      }
    } else if (!name.empty()) {
      entry.name = std::string(name);
    } else {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The wanted names form the outer loop, so their rank beats the server's order: from "Enviados",
// "Sent" the choice is "Sent". A \Sent folder that is also \Noselect is passed over.
std::optional<ListedMailbox> choose_sent_folder(const std::vector<ListedMailbox>& folders) {
  for (const auto& f : folders)
    if (f.sent && !f.noselect) return f;
  for (std::string_view wanted : kSentFolderNames)
    for (const auto& f : folders)
      if (!f.noselect && core::iequals_ascii(last_component(f), wanted)) return f;
  return std::nullopt;
}

}  // namespace pellacrest::connectors
