/*
 * Sends a stored draft as an e-mail in three stages. send_prepare runs the checks, builds the mail
 * and commits a queued attempt while the drafts lock is held; the mail is then dispatched without
 * that lock; finally the failure is recorded, or the draft is deleted under the lock and the
 * message view returned. The caller's dispatchLock value ties the stages together: it becomes the
 * mail's key, goes into the Message-ID and is part of each failure answer. Because the attempt is
 * stored before dispatch, a send that breaks off leaves a queued record, and repeating it needs
 * confirmation.
 */
#include "hub/drafts/draft_send.hpp"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "ai/lang/language_guess.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "hub/ai_state/ai_draft_args.hpp"
#include "hub/ai_state/ai_hub.hpp"
#include "hub/ai_state/ai_slot_keys.hpp"
#include "hub/error_codes.hpp"
#include "hub/drafts/draft_threading.hpp"
#include "hub/drafts/drafts.hpp"
#include "hub/drafts/reply_text.hpp"
#include "hub/email/delivery_trace.hpp"
#include "hub/email/email_dispatch.hpp"
#include "hub/email/message_view.hpp"
#include "hub/email/outgoing_record.hpp"
#include "hub/runtime/channel_registry.hpp"
#include "connectors/channel_connector.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "hub/orchestrator/ingest_steps.hpp"
#include "hub/store/mail_store.hpp"
#include "hub/store/message_store.hpp"
#include "hub/store/send_attempt_store.hpp"

namespace pellacrest::hub {

namespace {

using Json = nlohmann::ordered_json;

// Limits only the count written to the delivery trace; the mail keeps all its references.
constexpr std::uint32_t kReferencesCounted = 50;

// The mail as dispatch gets it, and the queued attempt as it was committed.
struct PreparedSend {
  connectors::OutgoingEmail mail;
  hub::CanonicalMessage record;
  hub::MessageMeta meta;
  // Kept so that the draft can be deleted once dispatch has succeeded.
  std::string draft_id;
};
using Prepared = std::expected<PreparedSend, core::AppError>;

// What the Message-ID is made of: the address and host the message builder will use.
struct SendChannel {
  // Empty when the account is registered but the registry holds no sender address for it.
  std::string sender_address;
  std::string smtp_host;
};

std::optional<std::string> registry_sender(HubState& state, std::string_view account) {
  auto registry = hub_channels_read(state);
  auto entry = registry->find(account);
  if (entry == registry->end() || !entry->is_object()) return std::nullopt;
  auto sender = entry->find("senderAddress");
  if (sender == entry->end() || !sender->is_string()) return std::nullopt;
  return sender->get<std::string>();
}

// The account's connector in the runtime table; its SMTP settings are what the builder uses.
std::expected<SendChannel, core::AppError> send_channel(HubState& state, std::string_view account) {
  {
    // Read in a block of its own, so this handle is gone before the registry is consulted below.
    // An entry with a null connector counts as missing.
    auto table = hub_account_connectors_read(state);
    auto it = table->find(account);
    if (it != table->end() && it->second) {
      const auto& smtp = it->second->config().smtp;
      return SendChannel{smtp.sender_address, smtp.host};
    }
  }
  // A registered account without a connector in the table still passes, with an empty host, so the
  // checks that follow can go on.
  if (hub_connector_registered(state, account)) return SendChannel{registry_sender(state, account).value_or(""), ""};
  return std::unexpected(channel_missing_error(state, account));
}

// True when the last attempt may have reached someone: it is still queued, or it failed with its
// lock kept. A failure that released the lock may be repeated freely, and without an earlier
// attempt there is nothing to confirm.
bool needs_confirmation(const std::optional<hub::MessageMeta>& meta) {
  if (!meta || !meta->send_state) return false;
  // A queued attempt is in flight or ended without a verdict: it may have gone out.
  return (*meta->send_state == hub::SendState::failed && meta->lock_kept) ||
         *meta->send_state == hub::SendState::queued;
}

std::optional<std::string> provider_name(HubState& state) {
  auto settings = ai_settings_current(state);
  if (!settings) return std::nullopt;
  return ai::generative_provider_name(settings->generative);
}

std::vector<hub::DeliveryTraceEntry> composing_steps(const HubState& state, std::uint64_t at,
                                                     const std::optional<DraftTranslation>& translation,
                                                     const std::optional<std::string>& source_lang,
                                                     const std::optional<std::string>& provider, bool signed_line,
                                                     const connectors::OutgoingEmail& mail) {
  // Every step gets the same time and device, so the order in the vector alone tells their
  // sequence.
  auto step = [&](hub::DeliveryTraceStep s) { return hub::delivery_trace_entry_new(s, at, state.device_id); };
  std::vector<hub::DeliveryTraceEntry> out{step(hub::DeliveryTraceStep::composed)};
  if (translation) {
    hub::DeliveryTraceFacts facts;
    facts.targetLang = translation->target_lang;
    facts.sourceLang = source_lang;
    facts.translationProvider = provider;
    out.push_back(hub::delivery_trace_entry_with_facts(step(hub::DeliveryTraceStep::translated), std::move(facts)));
  }
  if (signed_line) out.push_back(step(hub::DeliveryTraceStep::signature_added));
  hub::DeliveryTraceFacts threading;
  threading.inReplyTo = mail.in_reply_to.has_value();
  // Capped before the conversion to 32 bits: 72 references are noted as 50.
  threading.references =
      static_cast<std::uint32_t>(std::min<std::size_t>(mail.references.size(), kReferencesCounted));
  out.push_back(
      hub::delivery_trace_entry_with_facts(step(hub::DeliveryTraceStep::threading_headers_set), std::move(threading)));
  return out;
}

// Steps 4 to 20 of a send: every check, then the queued attempt in one transaction. The caller
// holds the drafts lock. Failures are whole answers.
Prepared send_prepare(HubState& state, const Json& args, const std::string& lock) {
  // Adds the lock and the facts to each failure, which is why draft_send returns these errors
  // without wrapping them again.
  auto fail = [&lock](core::AppError e, SendFailureFacts facts = {}) {
    return std::unexpected(draft_dispatch_lock_answer(std::move(e), lock, facts));
  };
  hub::SqliteHubStore& store = *state.store;

  auto draft_id = draft_id_arg(args);
  if (!draft_id) return fail(std::move(draft_id.error()));
  auto loaded = draft_load(store, *draft_id);
  if (!loaded) return fail(std::move(loaded.error()));
  hub::StoredDraft draft = std::move(*loaded);
  // A draft without any parts is refused here too, since all_of is true for an empty range.
  if (std::all_of(draft.parts.begin(), draft.parts.end(), [](const hub::DraftPart& p) { return core::is_blank(p.text); }))
    return fail(core::app_error_new("draft_empty", "the draft has no text"));

  std::optional<hub::MessageMeta> last_meta;
  if (draft.last_attempt_message_id) {
    auto meta = hub::store_message_meta_get(store, *draft.last_attempt_message_id);
    if (meta) last_meta = std::move(*meta);
  }
  const auto confirm = args.find("confirmResend");
  // Only the JSON value true confirms; the string "true" or the number 1 does not.
  const bool confirmed = confirm != args.end() && confirm->is_boolean() && confirm->get<bool>();
  if (needs_confirmation(last_meta) && !confirmed) {
    SendFailureFacts facts;
    facts.message_id = draft.last_attempt_message_id;
    facts.needs_confirmation = true;
    // last_meta holds a value here, because needs_confirmation is false without one.
    facts.last_error_code = last_meta->error_code;
    return fail(core::app_error_new("resend_needs_confirmation",
                                    "the last attempt may have reached the recipient; confirm before sending again"),
                facts);
  }

  auto channel = send_channel(state, draft.channel_account_id);
  if (!channel) return fail(std::move(channel.error()));

  const std::optional<std::string> line =
      signature_line_effective(signature_policy_load(store), arg_text(args, "signatureLine"));

  // Two layers: an error means the translation arguments were refused, while a success holding
  // nothing means that the draft goes out untranslated.
  auto translation = draft_translate_check(args);
  if (!translation) return fail(std::move(translation.error()));

  // Composed without signature or translation; it serves the language guess and is stored next to
  // the translated text.
  const std::string untranslated = draft_compose_text(draft.parts, std::nullopt);
  // A translation replaces all parts of the draft with one. The signature line is added in either
  // case, after translation, so it is not itself translated.
  const std::string text =
      *translation ? draft_compose_text({hub::DraftPart{{}, (*translation)->text, 0}}, line)
                   : draft_compose_text(draft.parts, line);

  ThreadingHeaders threading;
  if (draft.thread_key) threading = reply_threading_headers(store, *draft.thread_key);

  connectors::OutgoingEmail mail;
  mail.channel_account_id = draft.channel_account_id;
  mail.key = lock;
  mail.to = std::string(core::trim_white_space(draft.to));
  mail.text = text;
  mail.references = std::move(threading.references);
  if (draft.subject) mail.subject = subject_one_line(*draft.subject);
  mail.in_reply_to = std::move(threading.in_reply_to);
  // May replace the mail as a whole, so it comes before the address check, the record and the
  // trace, which must all see the final version.
  if (auto rooted = thread_root_reference_add(store, mail)) mail = std::move(*rooted);
  // The recipient may come from a received Reply-To: it must be one plain address.
  if (!is_email_address(mail.to)) return fail(app_error_invalid_request("to is not an e-mail address"));

  const std::string message_id = outgoing_message_id_header(channel->sender_address, channel->smtp_host, lock);
  // One clock reading for the record, the trace steps and the update time, so they agree exactly.
  const std::uint64_t now = static_cast<std::uint64_t>(core::now_unix_ms());
  auto record = outgoing_message_record(state, mail, message_id, now, hub::ChannelKind::email_imap);
  if (!record) return fail(core::app_error_new("unknown_channel", "the channel has no sender address"));

  // A lock already taken, or this lock's attempt still queued, belongs to an earlier send:
  // that attempt is left exactly as it is.
  auto lock_row = hub::store_dispatch_lock_exists(store, lock);
  if (!lock_row) return fail(store_failure(lock_row.error()));
  auto same_attempt = hub::store_message_meta_get(store, record->id);
  // The read must have succeeded, found something, and found it queued; an attempt under the same
  // id that ended in failure does not block the send here.
  const bool in_flight = same_attempt && *same_attempt && (*same_attempt)->send_state == hub::SendState::queued;
  if (*lock_row || in_flight) {
    SendFailureFacts facts;
    // The lock belongs to the earlier send, so the answer reports it as kept, and nothing has been
    // written at this point.
    facts.lock_kept = true;
    return fail(hub_error_code(hub::HubError::duplicate_dispatch(lock), "send_failed"), facts);
  }

  std::optional<std::string> source_lang;
  std::optional<std::string> provider;
  std::optional<hub::StoredTranslation> stored_translation;
  if (*translation) {
    // Guessed from the untranslated text, because the mail's own text is already in the target
    // language.
    source_lang = ai::detect_language(untranslated);
    provider = provider_name(state);
    stored_translation =
        hub::StoredTranslation{"sent", (*translation)->target_lang, source_lang, record->original_text, std::nullopt,
                               untranslated};
  }
  const auto steps = composing_steps(state, now, *translation, source_lang, provider, line.has_value(), mail);

  hub::SendAttemptWrite write;
  // Only an attempt that never went out is replaced; a sent or bounced one stays on record.
  const bool replaceable = last_meta && last_meta->send_state &&
                           (*last_meta->send_state == hub::SendState::failed ||
                            *last_meta->send_state == hub::SendState::queued);
  // If the last attempt was A, failed, and the new record is B, A is replaced. If both have the
  // same id there is nothing to replace, and the callback below updates the stored data instead.
  if (draft.last_attempt_message_id && *draft.last_attempt_message_id != record->id && replaceable)
    write.replaced_message_id = draft.last_attempt_message_id;
  write.record = *record;
  // Handed the metadata already stored for this id, if any, and continues from it, so an earlier
  // trace is extended and not lost. It captures locals by reference and must therefore not be
  // called after send_prepare returns.
  write.meta = [&](std::optional<hub::MessageMeta> stored) {
    hub::MessageMeta meta = stored.value_or(hub::MessageMeta{});
    for (const auto& entry : steps) {
      // Steps that no longer fit are dropped, while the entries already there stay.
      if (meta.delivery_trace.size() >= hub::kTraceMaxEntries) break;
      meta.delivery_trace.push_back(entry);
    }
    meta.send_state = hub::SendState::queued;
    // Results of an earlier attempt under this id are cleared; otherwise a queued message would
    // still show an old error or bounce.
    meta.error_code.reset();
    meta.bounce_reason.reset();
    meta.bounced_recipient.reset();
    meta.lock_kept = false;
    if (stored_translation) meta.translation = stored_translation;
    meta.updated_at_ms = now;
    return meta;
  };
  // Set before the draft is moved into the write, so the stored draft points at this attempt and
  // the next send can find it. The lookup key also has to be taken before the move.
  draft.last_attempt_message_id = record->id;
  write.draft_lookup = draft_lookup_key(draft);
  write.draft = std::move(draft);
  auto written = hub::store_send_attempt_write(store, write);
  if (!written) return fail(store_failure(written.error()));
  // The draft has been moved into write by now, so its id is read from there.
  return PreparedSend{std::move(mail), std::move(*record), std::move(*written), write.draft.draft_id};
}

// Anything but an object becomes an empty one, so the lookups that follow find no members and lead
// to ordinary error answers.
Json object_args(const Json& args) { return args.is_object() ? args : Json::object(); }

}  // namespace

core::AppError draft_dispatch_lock_answer(core::AppError error, std::string_view lock_id,
                                          const SendFailureFacts& facts) {
  // Starts from the details the error already carries and copies them before the error is moved
  // below. The members set here win over existing ones of the same name.
  Json extra = error.extra && error.extra->is_object() ? *error.extra : Json::object();
  extra["dispatch_lock"] = std::string(lock_id);
  extra["lockKept"] = facts.lock_kept;
  if (facts.message_id) extra["messageId"] = *facts.message_id;
  if (facts.dispatch_failed) extra["sendState"] = "failed";
  // Given only along with a request for confirmation, and only when the last attempt left a code.
  if (facts.needs_confirmation && facts.last_error_code) extra["lastErrorCode"] = *facts.last_error_code;
  return core::command_failure_with_details(std::move(error), std::move(extra));
}

core::Task<CommandResult> draft_send(HubStateHandle state, Json args) {
  args = object_args(args);
  // The lock text and args live in the coroutine's frame, so the jobs below can refer to them
  // while the coroutine is suspended.
  const std::string lock = arg_text(args, "dispatchLock").value_or("");
  auto fail = [&lock](core::AppError e, SendFailureFacts facts = {}) -> CommandResult {
    return std::unexpected(draft_dispatch_lock_answer(std::move(e), lock, facts));
  };
  if (auto gate = hub_store_handles(*state); !gate) co_return fail(std::move(gate.error()));
  if (lock.empty()) co_return fail(app_error_invalid_request("dispatchLock is required"));
  if (!dispatch_lock_valid(lock)) co_return fail(app_error_invalid_request("dispatchLock is not a valid Message-ID part"));

  std::optional<Prepared> prepared;
  try {
    // Held from loading the draft until the attempt is written, never across dispatch.
    auto guard = co_await hub_drafts_lock(*state).lock();
    // Lambdas go to run_blocking as named objects: g++ 12 destroys a temporary one in a
    // co_await expression twice.
    auto job = [state, &args, &lock] { return send_prepare(*state, args, lock); };
    prepared = co_await state->runtime->run_blocking(std::move(job));
  } catch (...) {
    co_return fail(core::app_error_new("internal_error", "the send could not be prepared"));
  }
  // Returned as it is, since send_prepare has already added the lock and its facts.
  if (!*prepared) co_return std::unexpected(std::move(prepared->error()));
  PreparedSend send = std::move(**prepared);
  // The guard was released with the try block, and the attempt is committed, so whoever gets the
  // event can already find the queued message in the store.
  send_state_event_emit(*state, send.record, send.meta);

  std::optional<DispatchOutcome> outcome;
  try {
    auto dispatch = dispatch_email(state, send.mail, core::now_unix_ms());
    outcome = co_await std::move(dispatch);
  } catch (...) {
    // Only notes that the dispatch threw. The recovery needs co_await, which is not allowed inside
    // a catch handler, so it happens after the block.
    outcome.reset();
  }

  SendFailureFacts facts;
  facts.message_id = send.record.id;
  if (!outcome || !*outcome) {
    core::AppError error = outcome ? std::move((*outcome).error().error)
                                   : core::app_error_new("internal_error", "the send ended unexpectedly");
    // Returned without recording a failure, because a change to the record could overwrite the
    // state of the send that holds the lock.
    if (outcome && std::string_view(error.code) == "duplicate_dispatch") {
      // Another send holds this lock: its attempt is not ours to mark.
      facts.lock_kept = true;
      co_return fail(std::move(error), facts);
    }
    bool kept = outcome ? (*outcome).error().lock_kept : true;
    if (!outcome) {
      // A throw may have come after the lock was taken: kept unless no lock row exists.
      auto lock_read = [state, &lock] { return hub::store_dispatch_lock_exists(*state->store, lock); };
      auto row = co_await state->runtime->run_blocking(std::move(lock_read));
      // A failed read counts as kept. Only a successful read that finds no row reports the lock as
      // free, so doubt leads to a confirmation next time and not to a second mail.
      kept = !row || *row;
    }
    // Copied because the error itself is moved into the answer at the end of this branch.
    const std::string code = error.code;
    auto record_failure = [state, &send, &code, kept] {
      return message_send_failed_record(*state, send.record, code, kept);
    };
    // Stored before the answer is returned, so that needs_confirmation sees the failed state and
    // the kept lock on the next try. The draft is not deleted here and can be sent again.
    co_await state->runtime->run_blocking(std::move(record_failure));
    facts.lock_kept = kept;
    facts.dispatch_failed = true;
    co_return fail(std::move(error), facts);
  }

  DispatchResult& done = **outcome;
  Json view;
  {
    // The drafts lock is taken a second time because it was free during dispatch, and the deletion
    // must not run alongside other work on drafts.
    auto guard = co_await hub_drafts_lock(*state).lock();
    auto finish = [state, &send, &done] {
      (void)hub::store_draft_delete(*state->store, send.draft_id);
      // Shows the message that dispatch returned, or the record as it was queued when there is
      // none.
      return message_view_json(*state->store, done.message ? *done.message : send.record);
    };
    view = co_await state->runtime->run_blocking(std::move(finish));
  }
  co_return Json{{"ok", true},
                 {"dispatch_lock", lock},
                 {"external_message_id", done.external_message_id},
                 {"sentCopy", std::string(sent_copy_answer(done.sent_copy))},
                 {"message", std::move(view)}};
}

}  // namespace pellacrest::hub
