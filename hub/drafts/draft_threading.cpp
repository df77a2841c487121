/*
 * Builds and vets the header text a reply carries, so that ids and subjects from stored mail can
 * go into raw header lines. Stored ids are brought to a bare form and tested by plain_message_id;
 * those that fail are skipped, not repaired. reply_threading_headers works from the thread's
 * messages, while thread_root_reference_add takes a composed mail and looks up the message it
 * answers. A store failure gives no headers or no copy instead of an error.
 */
#include "hub/drafts/draft_threading.hpp"

#include <algorithm>

#include "hub/drafts/drafts.hpp"
#include "hub/email/email_text.hpp"
#include "core/unicode.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace {

constexpr std::size_t kMessageIdMax = 250;
constexpr std::size_t kLockMax = 128;

// The dot is left out because its position matters, so dispatch_lock_valid handles it. "@" is
// absent too, so a lock cannot put a second one into the Message-ID.
bool is_atext(char c) {
  static constexpr std::string_view kExtra = "!#$%&'*+-/=?^_`{|}~";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kExtra.find(c) != std::string_view::npos;
}

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// The usable bare form of a stored id, or none.
std::optional<std::string> usable_id(std::string_view stored) {
  std::string bare = trim_then_check(stored);
  if (!plain_message_id(bare)) return std::nullopt;
  return bare;
}

// Tries the id trimmed, bare and in angle brackets, and returns the first hit. A lookup that fails
// counts as no match, so the next form is still tried.
std::optional<hub::CanonicalMessage> replied_to(hub::SqliteHubStore& store, std::string_view account,
                                                std::string_view in_reply_to) {
  const std::string trimmed(core::trim_white_space(in_reply_to));
  const std::string bare = trim_then_check(in_reply_to);
  for (const std::string& candidate : {trimmed, bare, "<" + bare + ">"}) {
    if (candidate.empty()) continue;
    auto found = hub::store_message_by_external_id(store, account, candidate);
    if (found && *found) return std::move(**found);
  }
  return std::nullopt;
}

}  // namespace

bool plain_message_id(std::string_view id) {
  if (id.empty() || id.size() > kMessageIdMax) return false;
  if (std::count(id.begin(), id.end(), '@') != 1 || id.front() == '@' || id.back() == '@') return false;
  // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above 0x7E.
  return std::all_of(id.begin(), id.end(), [](char c) { return c > 0x20 && c < 0x7F && c != '<' && c != '>'; });
}

bool dispatch_lock_valid(std::string_view lock) {
  if (lock.empty() || lock.size() > kLockMax || lock.front() == '.' || lock.back() == '.') return false;
  // Dots may only separate non-empty atoms: "k1.a" passes, "k1..a" and ".k1" do not.
  if (lock.find("..") != std::string_view::npos) return false;
  return std::all_of(lock.begin(), lock.end(), [](char c) { return c == '.' || is_atext(c); });
}

std::string subject_one_line(std::string_view subject) {
  std::string out;
  out.reserve(subject.size());
  std::string_view rest = subject;
  while (!rest.empty()) {
    const auto d = core::decode_utf8(rest);
    // Each control character gives its own space, so a CR LF pair becomes two spaces. Bytes that
    // do not decode are copied unchanged.
    if (d->valid && is_control(d->scalar)) {
      out += ' ';
    } else {
      out.append(rest.substr(0, d->length));
    }
    rest.remove_prefix(d->length);
  }
  return out;
}

ThreadingHeaders reply_threading_headers(hub::SqliteHubStore& store, std::string_view thread_key) {
  ThreadingHeaders out;
  if (!thread_key_split(thread_key)) return out;
  auto messages = draft_thread_messages(store, thread_key);
  if (!messages) return out;
  // Newest first: the first usable id answers In-Reply-To.
  for (const auto& m : *messages) {
    if (auto id = usable_id(m.external_message_id)) {
      out.in_reply_to = std::move(*id);
      break;
    }
  }
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    auto id = usable_id(it->external_message_id);
    if (!id || std::find(out.references.begin(), out.references.end(), *id) != out.references.end()) continue;
    out.references.push_back(std::move(*id));
  }
  if (out.references.size() > kReferencesKept) {
    // With 13 ids, index 0 stays, 1 to 3 go and 4 to 12 stay. The size check above is needed: with
    // fewer than 10 ids the range would run backwards.
    out.references.erase(out.references.begin() + 1, out.references.end() - (kReferencesKept - 1));
  }
  return out;
}

std::optional<connectors::OutgoingEmail> thread_root_reference_add(hub::SqliteHubStore& store,
                                                                   const connectors::OutgoingEmail& email) {
  if (!email.in_reply_to) return std::nullopt;
  auto parent = replied_to(store, email.channel_account_id, *email.in_reply_to);
  if (!parent) return std::nullopt;
  const std::string root = trim_then_check(parent->thread_id);
  if (!plain_message_id(root) || root.starts_with("dsn:") || root == trim_then_check(*email.in_reply_to)) {
    return std::nullopt;
  }
  for (const auto& r : email.references)
    if (trim_then_check(r) == root) return std::nullopt;
  connectors::OutgoingEmail copy = email;
  copy.references.insert(copy.references.begin(), "<" + root + ">");
  return copy;
}

std::string outgoing_message_id_header(std::string_view sender_address, std::string_view smtp_host,
                                       std::string_view lock_id) {
  const auto at = sender_address.rfind('@');
  std::string_view domain = at == std::string_view::npos ? sender_address : sender_address.substr(at + 1);
  if (domain.empty()) domain = smtp_host;
  std::string out = "<";
  out.append(lock_id).append("@").append(domain).append(">");
  return out;
}

}  // namespace pellacrest::hub
