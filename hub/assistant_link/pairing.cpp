/*
 * Issues pairing codes, exchanges a code for a stored client with its own token, and removes such
 * clients again. The one waiting code lives in the link state behind the link lock:
 * assistant_link_pair_code_new puts it there and assistant_pair uses it up through
 * assistant_pair_code_check_at. Store work runs through run_blocking, with the link lock not held
 * across it. Failures come back as JSON answers with an error code.
 */
#include "hub/assistant_link/pairing.hpp"

#include <fmt/format.h>

#include "core/app_error.hpp"
#include "core/encoding.hpp"
#include "core/unicode.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/assistant_link/assistant_link.hpp"
#include "hub/assistant_link/random_label.hpp"
#include "hub/error_codes.hpp"
#include "hub/setup_tools/setup_proposals.hpp"
#include "hub/store/settings_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Names the bridge by this program's own command line; says the session is paired only when it is.
std::string pair_use(std::string_view command, bool session_paired) {
  std::string use = "Keep the token in this program's settings as the header Authorization: Bearer <token> (or "
                    "PELLACREST_HUB_TOKEN for ";
  use += command;
  use += ").";
  if (session_paired) use += " This session is paired already.";
  return use;
}

Json failure(const char* code, std::string_view message) {
  return core::command_failure_json(core::app_error_new(code, message));
}

Json invalid(std::string_view message) { return core::command_failure_json(app_error_invalid_request(message)); }

// White space and "-" removed, so "1234 5678" and "1234-5678" read as typed.
std::optional<std::string> read_code(const Json& arguments) {
  auto it = arguments.find("code");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  std::string digits;
  std::string_view rest = text;
  while (!rest.empty()) {
    // Works by whole UTF-8 characters, so white space of several bytes is dropped too. Invalid
    // bytes are kept and then fail the digit test below.
    auto decoded = core::decode_utf8(rest);
    const std::string_view piece = rest.substr(0, decoded->length);
    rest.remove_prefix(decoded->length);
    if (decoded->valid && (decoded->scalar == U'-' || core::is_white_space(decoded->scalar))) continue;
    digits.append(piece);
  }
  // Counts bytes: eight full-width digits take 24 and are refused, while "1234-5678" leaves
  // exactly eight.
  if (digits.size() != 8) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return digits;
}

std::optional<std::string> read_name(const Json& arguments) {
  auto it = arguments.find("clientName");
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string_view name = core::trim_white_space(it->get_ref<const std::string&>());
  // The length counts Unicode scalars after trimming, not bytes, so 64 letters of two bytes each
  // still fit. A name of white space alone has length 0 and is refused.
  const std::size_t length = core::scalar_count(name);
  if (length < 1 || length > 64 || core::has_control_scalar(name)) return std::nullopt;
  return std::string(name);
}

// Every byte pair is combined before the result is looked at.
bool same_code(std::string_view stored, std::string_view given) {
  if (stored.size() != 8 || given.size() != 8) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    // A differing bit stays set in diff, so the loop runs through all eight places wherever the
    // first difference lies.
    diff |= static_cast<unsigned char>(stored[i] ^ given[i]);
  }
  return diff == 0;
}

}  // namespace

std::optional<Json> assistant_pair_code_check_at(AssistantLinkState& link, std::string_view given, std::uint64_t now) {
  auto& waiting = link.pairing_code;
  if (!waiting) return failure("pair_code_missing", "no pairing code is waiting: ask the person to show one in the Hub");
  // A used code stays in place until a new one replaces it, so a second try hears "used" and not
  // "missing".
  if (waiting->used) {
    return failure("pair_code_used", "this pairing code was already used: ask the person for a new one");
  }
  // The moment of expiry itself already counts as expired.
  if (now >= waiting->expires_at_ms) {
    waiting.reset();
    return failure("pair_code_expired", "the pairing code expired: ask the person for a new one");
  }
  if (!same_code(waiting->code, given)) {
    waiting->attempts += 1;
    // Four wrong tries leave the count at 1 to 4; the fifth makes it 5, which is over 4, and drops
    // the code. That try still answers "pair_code_wrong", and the next one finds no code waiting.
    if (waiting->attempts > kPairWrongTriesAllowed) waiting.reset();
    return failure("pair_code_wrong", "this is not the code the Hub shows");
  }
  // The code is spent before anything is stored, so if a later step of assistant_pair fails, the
  // person has to show a new one.
  waiting->used = true;
  return std::nullopt;
}

std::string pairing_code_from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  std::uint64_t n = 0;
  // Starts at byte 7 so that byte 0 ends up lowest. With 0x39, 0x05 and six zero bytes, n is
  // 0x0539, or 1337, and the code is "00001337".
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[static_cast<std::size_t>(i)];
  return fmt::format("{:08}", n % 100000000u);
}

Json assistant_link_pair_code_new(HubState& hub) {
  if (auto ready = hub_store_handles(hub); !ready) return core::command_failure_json(ready.error());
  auto bytes = random_label_32(link_label::pairing_code);
  if (!bytes) return failure("internal_error", "no random source");
  std::string code = pairing_code_from_bytes(*bytes);
  const std::uint64_t now = hub_now_ms(hub);
  auto link = assistant_link_lock(hub);
  if (!link->listener) return failure("link_off", "switch the assistant connection on before pairing");
  const std::uint64_t expires = now + kPairCodeLifetimeMs;
  // Replaces any code still waiting, with a fresh count of tries. At now = 1000000 it expires at
  // 1300000, five minutes later.
  link->pairing_code = LinkPairingCode{code, expires, 0, false};
  Json out = Json::object();
  out["ok"] = true;
  out["code"] = std::move(code);
  out["expiresAtMs"] = expires;
  return out;
}

// The arguments are checked in full before the code is compared, so a malformed call does not
// count as a wrong try.
core::Task<Json> assistant_pair(HubStateHandle hub, Json arguments, std::optional<std::string> session_id) {
  if (!arguments.is_object()) co_return invalid("the arguments must be an object");
  for (const auto& [key, value] : arguments.items()) {
    if (key != "code" && key != "clientName") co_return invalid("pair takes only code and clientName");
  }
  auto code = read_code(arguments);
  if (!code) co_return invalid("code must be the 8 digits the Hub shows");
  auto name = read_name(arguments);
  if (!name) co_return invalid("clientName must be 1 to 64 printable characters");

  const std::uint64_t now = hub_now_ms(*hub);
  // One hold of the lock for the check and the use, so two programs racing with one code
  // cannot both pair.
  std::optional<Json> refused = assistant_pair_code_check_at(*assistant_link_lock(*hub), *code, now);
  // The lock was a temporary of the statement above and is already released, so it is not held
  // across the store calls that follow.
  if (refused) co_return std::move(*refused);

  auto list = [&hub]() { return store_assistant_clients_list(*hub->store); };
  auto clients = co_await hub->runtime->run_blocking(list);
  if (!clients) co_return core::command_failure_json(hub_error_code(clients.error(), "storage_error"));
  // With 19 clients stored one more may pair; with 20 it is refused. The message spells the number
  // out, so it must change along with kPairedClientLimit.
  if (clients->size() >= kPairedClientLimit) {
    co_return failure("too_many_clients", "20 programs are paired: the person removes one in the Hub first");
  }

  auto id_bytes = random_label_32(link_label::client_id);
  auto token_bytes = random_label_32(link_label::client_token);
  if (!id_bytes || !token_bytes) co_return failure("internal_error", "no random source");
  StoredAssistantClient client;
  client.client_id = "ac_" + core::hex_lower(core::ByteView(*id_bytes));
  client.name = *name;
  client.paired_at_ms = now;
  client.last_used_at_ms = now;
  const std::optional<std::string> token = "hlk_" + core::base64url_encode(core::ByteView(*token_bytes));
  auto insert = [&hub, &client, &token, now]() { return store_assistant_client_insert(*hub->store, client, token, now); };
  auto inserted = co_await hub->runtime->run_blocking(insert);
  if (!inserted) co_return core::command_failure_json(hub_error_code(inserted.error(), "storage_error"));

  // Bound only after the insert succeeded, so the session never points to a client that was not
  // stored. Without a session id the result is false, and the program has to send its token.
  const bool session_paired = session_id && assistant_session_bind(*hub, *session_id, client.client_id);

  Json out = Json::object();
  out["ok"] = true;
  out["clientId"] = client.client_id;
  out["clientName"] = client.name;
  out["token"] = *token;
  out["sessionPaired"] = session_paired;
  out["use"] = pair_use(assistant_stdio_command_text(*hub), session_paired);
  co_return out;
}

// The row goes first, so the token stops matching before the sessions and the call window are
// cleared.
core::Task<Json> assistant_link_revoke(HubStateHandle hub, std::optional<std::string> client_id) {
  if (auto ready = hub_store_handles(*hub); !ready) co_return core::command_failure_json(ready.error());
  std::string id;
  if (client_id) id = core::trim_white_space(*client_id);
  // An absent id and a blank one end up the same here.
  if (id.empty()) co_return invalid("clientId is required");
  auto remove = [&hub, &id]() { return store_assistant_client_delete(*hub->store, id); };
  auto deleted = co_await hub->runtime->run_blocking(remove);
  if (!deleted) co_return core::command_failure_json(hub_error_code(deleted.error(), "storage_error"));
  if (!*deleted) co_return failure("unknown_client", "no paired program with this id");
  {
    // The block ends the hold of the lock before the co_await below.
    auto link = assistant_link_lock(*hub);
    assistant_prune_client(link->sessions, id);
    link->rate_windows.erase("client:" + id);
  }
  co_await setup_proposals_expire_for_source(hub, "client:" + id, "client_revoked");
  co_return Json{{"ok", true}};
}

}  // namespace pellacrest::hub
