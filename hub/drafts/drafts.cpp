/*
 * Carries out the draft commands: view a draft, add, edit or remove a part, discard. A draft
 * belongs to a thread, or to an account and an address; draft_target_resolve reads which from the
 * arguments, and draft_lookup_key turns it into the key the draft is stored and found under.
 * Changes go through run_draft_change, which holds the drafts lock from load to save, because
 * draft_save writes the whole draft back. The recipient is fixed when the draft is created; later
 * mail only adds a note to the view.
 */
#include "hub/drafts/drafts.hpp"

#include <algorithm>

#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/email_text.hpp"
#include "hub/email/message_view.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/encoding.hpp"
#include "core/json_or_null.hpp"
#include "core/unicode.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(core::now_unix_ms()); }

core::AppError unknown_channel(const std::string& id) { return core::app_error_new("unknown_channel", "no channel " + id); }
core::AppError unknown_thread() {
  return core::app_error_new("unknown_thread", "the thread has no messages on this hub");
}
core::AppError unknown_draft() { return core::app_error_new("unknown_draft", "no such draft on this hub"); }
core::AppError unknown_part() { return core::app_error_new("unknown_part", "no such part in this draft"); }

bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// Holds a value in both cases, which is why recipient_note can dereference the result unchecked.
std::optional<std::string> reply_address(const hub::CanonicalMessage& m) {
  return m.body.reply_to ? m.body.reply_to : std::optional<std::string>(m.sender_handle);
}

// Relies on the list being newest first. The result points into ms, so the list must outlive it;
// null means the list is empty or every message was filtered out.
const hub::CanonicalMessage* newest_incoming(hub::SqliteHubStore& store, const std::vector<hub::CanonicalMessage>& ms) {
  for (const auto& m : ms)
    if (!vadu_message_filtered_out(store, m)) return &m;
  return nullptr;
}

Json part_json(const hub::DraftPart& p) { return Json{{"partId", p.part_id}, {"text", p.text}, {"atMs", p.at_ms}}; }

// Null unless the last attempt is still queued or has failed. A store failure or a missing record
// also reads as null, so the draft can still be shown.
Json last_attempt_json(hub::SqliteHubStore& store, const hub::StoredDraft& d) {
  if (!d.last_attempt_message_id) return nullptr;
  auto meta = hub::store_message_meta_get(store, *d.last_attempt_message_id);
  if (!meta || !*meta || !(*meta)->send_state) return nullptr;
  const hub::SendState s = *(*meta)->send_state;
  if (s != hub::SendState::queued && s != hub::SendState::failed) return nullptr;
  Json out{{"messageId", *d.last_attempt_message_id}, {"sendState", hub::send_state_text(s)}};
  if ((*meta)->error_code) out["errorCode"] = *(*meta)->error_code;
  out["lockKept"] = (*meta)->lock_kept;
  return out;
}

// Tells the user that someone else has written since the recipient was picked. It only reports:
// d.to stays as it is. A store failure drops the note, not the whole view.
std::optional<Json> recipient_note(hub::SqliteHubStore& store, const hub::StoredDraft& d) {
  if (!d.thread_key) return std::nullopt;
  auto messages = draft_thread_messages(store, *d.thread_key);
  if (!messages) return std::nullopt;
  const hub::CanonicalMessage* newer = newest_incoming(store, *messages);
  // The recipient came from this very message, so there is nothing to report. A draft without a
  // source message holds none here, which compares unequal to any id, so it goes on to the address
  // comparison.
  if (newer == nullptr || newer->id == d.recipient_from_message_id) return std::nullopt;
  const std::string address = *reply_address(*newer);
  // A newer message from the address already being answered needs no note.
  if (addresses_match(address, d.to)) return std::nullopt;
  return Json{{"kind", "newer_sender"},
              {"keptRecipient", d.to},
              {"newerSender", address},
              {"newerSenderName", core::json_or_null(newer->sender_name)},
              {"newerMessageId", newer->id}};
}

Json draft_json(hub::SqliteHubStore& store, const hub::StoredDraft& d) {
  Json parts = Json::array();
  for (const auto& p : d.parts) parts.push_back(part_json(p));
  Json out{{"draftId", d.draft_id},
           {"channelAccountId", d.channel_account_id},
           {"threadKey", core::json_or_null(d.thread_key)},
           {"to", d.to},
           {"replyToDiffers", d.reply_to_differs_from.has_value()},
           {"subject", core::json_or_null(d.subject)},
           {"parts", std::move(parts)},
           {"createdAtMs", d.created_at_ms},
           {"updatedAtMs", d.updated_at_ms},
           {"lastAttempt", last_attempt_json(store, d)}};
  // Present only together with "replyToDiffers": true. It holds the sender's own address, while
  // "to" holds the reply address that was used instead.
  if (d.reply_to_differs_from) out["fromAddress"] = *d.reply_to_differs_from;
  if (auto note = recipient_note(store, d)) out["recipientNote"] = std::move(*note);
  return out;
}

// The signature choice and the line a send would add now.
struct Signature {
  std::optional<bool> line_enabled;
  std::optional<std::string> line;
};

// line_enabled passes on the stored choice as loaded, none included; line is what that choice and
// the caller's "signatureLine" give together.
Signature signature_of(hub::SqliteHubStore& store, const Json& args) {
  const std::optional<bool> choice = signature_policy_load(store);
  return Signature{choice, signature_line_effective(choice, arg_text(args, "signatureLine"))};
}

CommandResult view_answer(hub::SqliteHubStore& store, const std::optional<hub::StoredDraft>& draft, const Json& args) {
  const Signature sig = signature_of(store, args);
  return draft_view_json(store, draft, sig.line, sig.line_enabled);
}

// "text": present, a text, not blank, at most 20000 characters; kept untrimmed.
std::expected<std::string, core::AppError> part_text_arg(const Json& args) {
  auto it = args.find("text");
  if (it == args.end() || !it->is_string()) return std::unexpected(app_error_invalid_request("text is required"));
  const std::string& text = it->get_ref<const std::string&>();
  if (core::is_blank(text)) return std::unexpected(app_error_invalid_request("text must not be blank"));
  // The limit counts Unicode scalars, not bytes: 20000 letters "é" pass although they take 40000
  // bytes in UTF-8.
  if (core::scalar_count(text) > kDraftPartMaxChars)
    return std::unexpected(core::app_error_new("draft_too_large", "a part holds at most 20000 characters"));
  return text;
}

// Takes the first message that has a subject, so the newest one in a newest-first list. An
// existing prefix is kept in any letter case: " RE: Offer " gives "RE: Offer", while "Offer" gives
// "Re: Offer". None when no message has a subject.
std::optional<std::string> reply_subject(const std::vector<hub::CanonicalMessage>& messages) {
  for (const auto& m : messages) {
    if (!m.subject) continue;
    std::string subject(core::trim_white_space(*m.subject));
    if (core::istarts_with_ascii(subject, "re:")) return subject;
    return "Re: " + subject;
  }
  return std::nullopt;
}

// Only fills the draft in memory; the caller must save it. A draft to a plain address gets no
// subject here, while a thread draft takes recipient and subject from the thread's messages.
std::expected<hub::StoredDraft, core::AppError> draft_create(hub::SqliteHubStore& store, const DraftTarget& target) {
  hub::StoredDraft d;
  // 13 bytes make up to 26 hex digits after the prefix.
  d.draft_id = "df_" + random_hex_id(13);
  d.channel_account_id = target.channel_account_id;
  d.created_at_ms = d.updated_at_ms = now_ms();
  if (!target.thread_key) {
    d.to = target.to;
    return d;
  }
  auto messages = draft_thread_messages(store, *target.thread_key);
  // A store failure is the store's error, never "no messages".
  if (!messages) return std::unexpected(store_failure(messages.error()));
  // Must come before the pick, which would answer an empty list with an empty recipient. The list
  // leaves out queued and failed sends, so a thread made up only of those ends here too.
  if (messages->empty()) return std::unexpected(unknown_thread());
  ReplyTarget pick = reply_target_pick(store, *messages);
  d.thread_key = target.thread_key;
  d.to = std::move(pick.to);
  d.reply_to_differs_from = std::move(pick.reply_to_differs_from);
  d.recipient_from_message_id = std::move(pick.recipient_from_message_id);
  d.subject = reply_subject(*messages);
  return d;
}

// Reads without creating anything: a thread that has no draft yet answers "draft": null and, in
// "wouldSendTo", the recipient a new draft would get.
CommandResult draft_get_now(HubState& state, const Json& args) {
  auto target = draft_target_resolve(state, args);
  if (!target) return std::unexpected(std::move(target.error()));
  hub::SqliteHubStore& store = *state.store;
  if (target->thread_key) {
    // One message is enough to show that the thread exists. This reads the store directly, so
    // queued and failed sends count here, unlike in draft_thread_messages.
    auto one = hub::store_thread_messages(store, target->channel_account_id, target->thread_id, std::nullopt, 1);
    if (!one) return std::unexpected(store_failure(one.error()));
    if (one->empty()) return std::unexpected(unknown_thread());
  }
  auto draft = hub::store_draft_get_by_thread(store, draft_lookup_key(*target));
  if (!draft) return std::unexpected(store_failure(draft.error()));
  auto answer = view_answer(store, *draft, args);
  // "wouldSendTo" is added only for a thread without a draft; an existing draft already carries
  // its own "to".
  if (!answer || !target->thread_key || *draft) return answer;
  auto messages = draft_thread_messages(store, *target->thread_key);
  // A store failure is treated as an empty list here, so "to" is then an empty string and the rest
  // of the view still gets through.
  ReplyTarget pick = reply_target_pick(store, messages.value_or(std::vector<hub::CanonicalMessage>{}));
  Json would{{"to", pick.to}, {"replyToDiffers", pick.reply_to_differs_from.has_value()}};
  if (pick.reply_to_differs_from) would["fromAddress"] = *pick.reply_to_differs_from;
  (*answer)["wouldSendTo"] = std::move(would);
  return answer;
}

// Loads the draft by "draftId", or finds or creates the one for the target, then appends the part
// and saves. The text is checked before the store is touched, and a new draft is first written by
// draft_save, so an earlier error leaves nothing behind.
CommandResult draft_add_part_now(HubState& state, const Json& args) {
  auto text = part_text_arg(args);
  if (!text) return std::unexpected(std::move(text.error()));
  const std::optional<std::string> subject = arg_text(args, "subject");
  hub::SqliteHubStore& store = *state.store;
  hub::StoredDraft draft;
  // "draftId" wins: when it is given, the target arguments are not read, and an unknown id is an
  // error, not a reason to create a draft.
  if (auto id = arg_text(args, "draftId")) {
    auto loaded = draft_load(store, *id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    draft = std::move(*loaded);
  } else {
    auto target = draft_target_resolve(state, args);
    if (!target) return std::unexpected(std::move(target.error()));
    auto found = hub::store_draft_get_by_thread(store, draft_lookup_key(*target));
    if (!found) return std::unexpected(store_failure(found.error()));
    // One target has one draft, so a second call for the same thread or address adds to the draft
    // already there.
    if (*found) {
      draft = std::move(**found);
    } else {
      auto created = draft_create(store, *target);
      if (!created) return std::unexpected(std::move(created.error()));
      draft = std::move(*created);
    }
  }
  // Tested before appending: with 49 parts the 50th is accepted, with 50 the next is refused.
  if (draft.parts.size() >= kDraftMaxParts)
    return std::unexpected(core::app_error_new("draft_too_large", "a draft holds at most 50 parts"));
  // Only fills a gap. A reply keeps the subject taken from its thread, and a subject given earlier
  // is not replaced.
  if (!draft.subject && subject) draft.subject = subject;
  hub::DraftPart part{"pt_" + random_hex_id(8), std::move(*text), now_ms()};
  // Pushed as a copy because part is used again below, for the timestamp and for the answer.
  draft.parts.push_back(part);
  draft.updated_at_ms = part.at_ms;
  if (auto saved = draft_save(store, draft); !saved) return std::unexpected(std::move(saved.error()));
  auto answer = view_answer(store, draft, args);
  // Returns the new part on its own, so the caller learns its "partId" without searching the
  // draft.
  if (answer) (*answer)["part"] = part_json(part);
  return answer;
}

// Replaces the text in place: the part keeps its id, its position and its own time, and only the
// draft's updated_at_ms moves on.
CommandResult draft_edit_part_now(HubState& state, const Json& args) {
  auto id = draft_id_arg(args);
  if (!id) return std::unexpected(std::move(id.error()));
  auto part_id = arg_text(args, "partId");
  if (!part_id) return std::unexpected(app_error_invalid_request("partId is required"));
  auto text = part_text_arg(args);
  if (!text) return std::unexpected(std::move(text.error()));
  hub::SqliteHubStore& store = *state.store;
  auto draft = draft_load(store, *id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // The iterator points into the loaded draft, so parts must not be added or removed before the
  // text is assigned.
  auto part = std::find_if(draft->parts.begin(), draft->parts.end(),
                           [&](const hub::DraftPart& p) { return p.part_id == *part_id; });
  if (part == draft->parts.end()) return std::unexpected(unknown_part());
  part->text = std::move(*text);
  draft->updated_at_ms = now_ms();
  if (auto saved = draft_save(store, *draft); !saved) return std::unexpected(std::move(saved.error()));
  return view_answer(store, *draft, args);
}

// Removing the last part does not discard the draft: it is saved with no parts and its preview
// becomes null.
CommandResult draft_remove_part_now(HubState& state, const Json& args) {
  auto id = draft_id_arg(args);
  if (!id) return std::unexpected(std::move(id.error()));
  auto part_id = arg_text(args, "partId");
  if (!part_id) return std::unexpected(app_error_invalid_request("partId is required"));
  hub::SqliteHubStore& store = *state.store;
  auto draft = draft_load(store, *id);
  if (!draft) return std::unexpected(std::move(draft.error()));
  // erase_if returns how many parts it removed, so zero means the id is not in this draft, and
  // nothing is saved.
  if (std::erase_if(draft->parts, [&](const hub::DraftPart& p) { return p.part_id == *part_id; }) == 0)
    return std::unexpected(unknown_part());
  draft->updated_at_ms = now_ms();
  if (auto saved = draft_save(store, *draft); !saved) return std::unexpected(std::move(saved.error()));
  return view_answer(store, *draft, args);
}

CommandResult draft_discard_now(HubState& state, const Json& args) {
  auto id = draft_id_arg(args);
  if (!id) return std::unexpected(std::move(id.error()));
  // Deletes by id without loading first; the store's answer tells whether there was a draft, and
  // false becomes unknown_draft.
  auto deleted = hub::store_draft_delete(*state.store, *id);
  if (!deleted) return std::unexpected(store_failure(deleted.error()));
  if (!*deleted) return std::unexpected(unknown_draft());
  return Json{{"ok", true}};
}

// Anything but an object counts as no arguments, so null sent to draft_add_part ends in "text is
// required" like an empty object.
Json object_args(const Json& args) { return args.is_object() ? args : Json::object(); }

using DraftWork = CommandResult (*)(HubState&, const Json&);

// Gate, then the drafts lock, then the work on the blocking pool.
core::Task<CommandResult> run_draft_change(HubStateHandle state, Json args, DraftWork work) {
  if (auto gate = hub_store_handles(*state); !gate) co_return std::unexpected(std::move(gate.error()));
  // The guard lives in the coroutine frame until the blocking work has finished. Without it two
  // calls could load the same draft, and the later save would drop the other's change.
  auto guard = co_await hub_drafts_lock(*state).lock();
  // state is copied, not moved, because the next line still needs it to reach the runtime. The job
  // owns the arguments, so the references handed to work stay valid while it runs.
  auto job = [state, args = std::move(args), work] { return work(*state, args); };
  co_return co_await state->runtime->run_blocking(std::move(job));
}

}  // namespace

bool is_email_address(std::string_view to) {
  // The "@" count also covers empty input: it is 0 there, so front() and back() are not reached on
  // an empty view.
  if (to.size() > 254 || std::count(to.begin(), to.end(), '@') != 1 || to.front() == '@' || to.back() == '@')
    return false;
  std::string_view rest = to;
  while (!rest.empty()) {
    auto d = core::decode_utf8(rest);
    const char32_t c = d->scalar;
    if (core::is_white_space(c) || is_control(c) || c == U',' || c == U';' || c == U'<' || c == U'>') return false;
    rest.remove_prefix(d->length);
  }
  return true;
}

std::expected<std::string, core::AppError> draft_id_arg(const Json& args) {
  auto id = arg_text(args, "draftId");
  if (!id) return std::unexpected(app_error_invalid_request("draftId is required"));
  return std::move(*id);
}

// Keeps two outcomes apart: a store that failed gives the store's error, a store that answered
// without a draft gives unknown_draft.
std::expected<hub::StoredDraft, core::AppError> draft_load(hub::SqliteHubStore& store, const std::string& draft_id) {
  auto draft = hub::store_draft_get(store, draft_id);
  if (!draft) return std::unexpected(store_failure(draft.error()));
  if (!*draft) return std::unexpected(unknown_draft());
  return std::move(**draft);
}

// The lookup key is worked out again from the draft on each save, so thread_key,
// channel_account_id and to must keep their values for the draft to be found again.
std::expected<void, core::AppError> draft_save(hub::SqliteHubStore& store, const hub::StoredDraft& draft) {
  auto saved = hub::store_draft_put(store, draft, draft_lookup_key(draft));
  if (!saved) return std::unexpected(store_failure(saved.error()));
  return {};
}

// "threadKey" wins over "channelAccountId" and "to", which are then ignored. The channel must be
// known either way, but whether the thread has messages is left to the caller.
std::expected<DraftTarget, core::AppError> draft_target_resolve(HubState& state, const Json& args) {
  if (auto key = arg_text(args, "threadKey")) {
    auto split = thread_key_split(*key);
    if (!split) return std::unexpected(app_error_invalid_request("threadKey is not a thread of this hub"));
    if (!channel_known(state, split->first)) return std::unexpected(unknown_channel(split->first));
    // The address stays empty for a thread, since draft_create picks the recipient from the
    // messages.
    return DraftTarget{split->first, std::move(*key), split->second, {}};
  }
  auto account = arg_text(args, "channelAccountId");
  if (!account) return std::unexpected(app_error_invalid_request("threadKey, or channelAccountId and to, are required"));
  auto to = arg_text(args, "to");
  if (!to) return std::unexpected(app_error_invalid_request("to is required"));
  if (!is_email_address(*to)) return std::unexpected(app_error_invalid_request("to is not an e-mail address"));
  if (!channel_known(state, *account)) return std::unexpected(unknown_channel(*account));
  return DraftTarget{std::move(*account), std::nullopt, {}, std::move(*to)};
}

std::string draft_lookup_key(const DraftTarget& t) {
  if (t.thread_key) return "thread:" + *t.thread_key;
  return "to:" + t.channel_account_id + ":" + core::to_lower_full(t.to);
}

// Goes through the other overload so that saving and looking up build the same key. The thread id
// is left empty because the key does not use it.
std::string draft_lookup_key(const hub::StoredDraft& d) {
  return draft_lookup_key(DraftTarget{d.channel_account_id, d.thread_key, {}, d.to});
}

// n counts bytes, so the text has 2n digits: 8 gives 16. A request for more than the seed holds is
// cut to the seed's size, not padded.
std::string random_hex_id(std::size_t n) {
  const auto seed = channel_id_seed();
  return core::hex_lower(core::ByteView(seed.data(), std::min(n, seed.size())));
}

// The messages a reply is built on: queued and failed sends are taken out, so they supply no
// recipient, subject or threading id. A key that does not split gives an empty list, not an error.
std::expected<std::vector<hub::CanonicalMessage>, hub::HubError> draft_thread_messages(hub::SqliteHubStore& store,
                                                                                        std::string_view thread_key) {
  auto split = thread_key_split(thread_key);
  if (!split) return std::vector<hub::CanonicalMessage>{};
  // The limit applies before the filter, so fewer than 200 can be left even in a longer thread.
  auto page = hub::store_thread_messages(store, split->first, split->second, std::nullopt, 200);
  if (!page) return std::unexpected(std::move(page.error()));
  std::erase_if(*page, [&store](const hub::CanonicalMessage& m) {
    auto meta = hub::store_message_meta_get(store, m.id);
    // A message without a send state is kept, and so is one whose record cannot be read; only a
    // state known to be queued or failed removes it.
    if (!meta || !*meta || !(*meta)->send_state) return false;
    const hub::SendState s = *(*meta)->send_state;
    return s == hub::SendState::queued || s == hub::SendState::failed;
  });
  return page;
}

// Answers the first message that is not filtered out, preferring its reply_to and then also
// returning the sender for the view. The message id is kept so that recipient_note can later tell
// whether a newer one has come in.
ReplyTarget reply_target_pick(hub::SqliteHubStore& store, const std::vector<hub::CanonicalMessage>& messages) {
  if (const hub::CanonicalMessage* m = newest_incoming(store, messages)) {
    if (m->body.reply_to) return ReplyTarget{*m->body.reply_to, m->sender_handle, m->id};
    return ReplyTarget{m->sender_handle, std::nullopt, m->id};
  }
  // With every message filtered out, the reply goes to the recipient of the newest one, and no
  // source message is recorded. An empty list gives an empty address.
  return ReplyTarget{messages.empty() ? std::string() : messages.front().recipient_handle, std::nullopt, std::nullopt};
}

Json draft_view_json(hub::SqliteHubStore& store, const std::optional<hub::StoredDraft>& draft,
                     const std::optional<std::string>& line, std::optional<bool> line_enabled) {
  Json preview = nullptr;
  // Parts that are all blank leave the preview null, so a signature line alone does not show up as
  // a mail.
  if (draft && std::any_of(draft->parts.begin(), draft->parts.end(),
                           [](const hub::DraftPart& p) { return !core::is_blank(p.text); })) {
    preview = draft_compose_text(draft->parts, line);
  }
  return Json{{"ok", true},
              {"draft", draft ? draft_json(store, *draft) : Json(nullptr)},
              {"signatureLine", core::json_or_null(line)},
              {"preview", std::move(preview)},
              {"signature", signature_policy_json(line_enabled)}};
}

// Does not take the drafts lock itself, as it changes nothing. The work captures its own copies of
// the state handle and the arguments, so it does not depend on this call's parameters.
core::Task<CommandResult> draft_get(HubStateHandle state, Json args) {
  auto work = [state, args = object_args(args)] { return draft_get_now(*state, args); };
  return run_gated(state, std::move(work));
}

// Not a coroutine itself: the arguments are made an object at once and passed by value, so they
// live in run_draft_change's frame.
core::Task<CommandResult> draft_add_part(HubStateHandle state, Json args) {
  return run_draft_change(std::move(state), object_args(args), draft_add_part_now);
}

core::Task<CommandResult> draft_edit_part(HubStateHandle state, Json args) {
  return run_draft_change(std::move(state), object_args(args), draft_edit_part_now);
}

core::Task<CommandResult> draft_remove_part(HubStateHandle state, Json args) {
  return run_draft_change(std::move(state), object_args(args), draft_remove_part_now);
}

core::Task<CommandResult> draft_discard(HubStateHandle state, Json args) {
  return run_draft_change(std::move(state), object_args(args), draft_discard_now);
}

}  // namespace pellacrest::hub
