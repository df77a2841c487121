// The headers a reply carries: In-Reply-To and References from the thread's stored messages,
// the thread root put in front of the References, the Message-ID made from the dispatch lock,
// and the checks that keep text from a received mail or the front end out of raw header values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors/smtp/message_builder.hpp"
#include "hub/store/hub_store.hpp"

namespace pellacrest::hub {

inline constexpr std::size_t kReferencesKept = 10;

// A bare msg-id fit for In-Reply-To and References: at most 250 characters of printable ASCII
// without white space, "<" or ">", holding exactly one "@" with text on both sides.
bool plain_message_id(std::string_view bare_id);

// 1 to 128 characters of RFC 5322 dot-atom-text: the local part of our Message-ID.
bool dispatch_lock_valid(std::string_view lock_id);

// Every control character (below U+0020, U+007F, U+0080 to U+009F) becomes a space, so a
// subject stays one line whatever a received Subject decoded to.
std::string subject_one_line(std::string_view subject);

struct ThreadingHeaders {
  std::optional<std::string> in_reply_to;  // bare
  std::vector<std::string> references;     // bare, oldest first
};

// In-Reply-To: the newest usable id of the thread's messages for drafting; References: their
// usable ids oldest first without repeats, cut to the oldest and the 9 newest. Ids that are not
// plain msg-ids are skipped. A key that does not split, or a store failure, gives neither. Blocking.
ThreadingHeaders reply_threading_headers(hub::SqliteHubStore& store, std::string_view thread_key);

// With an In-Reply-To naming a stored message of the account whose thread id is a plain msg-id
// (not "dsn:", not the In-Reply-To, not among the References): a copy with "<root>" as the first
// References entry. Otherwise none. Blocking.
std::optional<connectors::OutgoingEmail> thread_root_reference_add(hub::SqliteHubStore& store,
                                                                   const connectors::OutgoingEmail& email);

// "<" lock "@" domain ">": the domain after the sender address's last "@" (the whole address
// without one), the SMTP host when that is empty. The same text the message builder writes.
std::string outgoing_message_id_header(std::string_view sender_address, std::string_view smtp_host,
                                       std::string_view lock_id);

}  // namespace pellacrest::hub
