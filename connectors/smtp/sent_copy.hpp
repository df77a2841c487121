// Where the copy of a sent message goes: providers that file copies themselves, the folders of
// a LIST reply, and the choice of the sent folder (\Sent first, else well-known names).
// Pure functions; the IMAP exchange itself is in send_session.hpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/connector_config.hpp"
#include "connectors/imap/imap_protocol.hpp"

namespace pellacrest::connectors {

// The fate of the copy of one accepted message; the order of the kinds is part of the interface.
struct SentCopyOutcome {
  enum class Kind : std::uint8_t { Stored, TurnedOff, ProviderKept, NoSentFolder, Failed };
  Kind kind = Kind::Failed;
  std::string folder;      // Stored
  std::string error_text;  // Failed: the ConnectorError's display text

  static SentCopyOutcome stored(std::string folder) { return {Kind::Stored, std::move(folder), {}}; }
  static SentCopyOutcome turned_off() { return {Kind::TurnedOff, {}, {}}; }
  static SentCopyOutcome provider_kept() { return {Kind::ProviderKept, {}, {}}; }
  static SentCopyOutcome no_sent_folder() { return {Kind::NoSentFolder, {}, {}}; }
  static SentCopyOutcome failed(std::string text) { return {Kind::Failed, {}, std::move(text)}; }
  bool operator==(const SentCopyOutcome&) const = default;
};

// The mail domains whose SMTP servers file a copy of every message they send.
inline constexpr std::string_view kSentCopyProviderDomains[] = {"gmail.com", "googlemail.com", "outlook.com",
                                                                "office365.com", "agentmail.to"};

// The folder names tried, in this order, when no folder carries \Sent.
inline constexpr std::string_view kSentFolderNames[] = {
    "Sent",         "Sent Items",         "Sent Messages",      "Sent Mail",
    "Gesendet",     "Gesendete Objekte",  "Gesendete Elemente", "Enviados",
    "Elementos enviados", "Posta inviata", "Verzonden items",   "Trimise"};

// True when the IMAP host (ASCII lower-cased) is a provider domain or below one.
bool provider_files_sent_copy(const ImapConfig& config);

struct ListedMailbox {
  std::string name;  // as the server wrote it (modified UTF-7 is not decoded)
  std::optional<char> delimiter;
  bool sent = false;
  bool noselect = false;
  bool operator==(const ListedMailbox&) const = default;
};

std::vector<ListedMailbox> parse_list_reply(const ImapReply& reply);

// The first selectable \Sent folder; else, by the table order of kSentFolderNames, the first
// selectable folder whose last hierarchy component has that name (ASCII case ignored).
std::optional<ListedMailbox> choose_sent_folder(const std::vector<ListedMailbox>& folders);

}  // namespace pellacrest::connectors
