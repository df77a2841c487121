/*
 * Walks a batch of stored messages, decides for each incoming one whether a model has to translate
 * it, and records the outcome as a delivery trace step. The inputs are read once beforehand and
 * stay fixed for the batch. Cheap checks come first, then language detection, then one awaited
 * model call at a time. Skips gather in the Writer and are written together before each model call
 * and once at the end, while a translated or failed message has its trace and stored translation
 * written straight after its call.
 */
#include "hub/email/incoming_translation.hpp"

#include <string_view>
#include <utility>
#include <variant>

#include "ai/lang/language_guess.hpp"
#include "ai/pipeline/generate_guard.hpp"
#include "ai/settings/ai_settings_check.hpp"
#include "hub/email/delivery_trace.hpp"
#include "hub/email/message_view.hpp"
#include "core/clock.hpp"
#include "core/unicode.hpp"
#include "email-parser/stage1/stage1.hpp"
#include "hub/orchestrator/ingest_steps.hpp"

namespace pellacrest::hub {

namespace {

using hub::DeliveryTraceStep;

std::uint64_t now_ms() { return static_cast<std::uint64_t>(core::now_unix_ms()); }

// A tag that fails the validity check is left out of the trace rather than recorded as it came.
std::optional<std::string> lang_fact(const std::optional<std::string>& tag) {
  if (!tag || !ai::is_valid_language_tag(*tag)) return std::nullopt;
  return tag;
}

bool error_code_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Lets a code into the trace only when it has 1 to 64 characters of a-z, 0-9 or "_" and does not
// begin with "_". "rate_limited" passes; "HTTP 500" gives none because of its capitals and its
// blank.
std::optional<std::string> error_code_fact(std::string_view code) {
  if (code.empty() || code.size() > 64 || code.front() == '_') return std::nullopt;
  for (char c : code)
    if (!error_code_char(c)) return std::nullopt;
  return std::string(code);
}

// Needs m.triage and m.route to be set, as both are dereferenced here without a test; the phase
// checks them before it calls this.
bool needs_no_translation(const hub::CanonicalMessage& m, std::uint64_t phase_ms) {
  if (core::trim_white_space(m.original_text).empty()) return true;
  if (m.original_text == email_parser::kUnreadablePlaceholder) return true;
  if (m.thread_id.starts_with("dsn:")) return true;
  if (m.triage->verdict != ai::TriageVerdict::human) return true;
  switch (m.route->destination) {
    case ai::RouteDestination::quarantine_spam:
    case ai::RouteDestination::folder_newsletter:
    case ai::RouteDestination::folder_transactional:
      return true;
    default:
      break;
  }
  // The subtraction is unsigned, so a message stamped later than the phase start counts as age 0
  // instead of wrapping to a huge age. An age of exactly 1209600000 ms (14 days) is still
  // translated; one millisecond more is not.
  const std::uint64_t age = phase_ms > m.received_at_ms ? phase_ms - m.received_at_ms : 0;
  return age > kIncomingTranslationMaxAgeMs;
}

// Holds references to the hub state and to the batch inputs, so it must not outlive either; the
// phase keeps it in its own coroutine frame beside the inputs.
struct Writer {
  HubState& state;
  const IncomingTranslationInputs& in;

  hub::DeliveryTraceFacts facts(const std::optional<std::string>& source) const {
    hub::DeliveryTraceFacts f;
    f.targetLang = lang_fact(in.preferred_lang);
    f.sourceLang = lang_fact(source);
    f.translationProvider = in.provider_name;
    return f;
  }

  // Skips, written together by flush: one commit for a batch's worth, not one per message.
  std::vector<DeliveryTraceAppend> pending;

  hub::DeliveryTraceEntry entry(DeliveryTraceStep step, std::uint64_t at, hub::DeliveryTraceFacts f) const {
    return hub::delivery_trace_entry_with_facts(hub::delivery_trace_entry_new(step, at, in.device_id), std::move(f));
  }

  // Writes one step at once, unlike skip, because the caller needs the result to decide whether
  // the message counts as changed.
  bool append(const hub::CanonicalMessage& m, DeliveryTraceStep step, std::uint64_t at, hub::DeliveryTraceFacts f) {
    return delivery_trace_append(*state.store, m.id, m.channel_account_id, {entry(step, at, std::move(f))});
  }

  void skip(const hub::CanonicalMessage& m, std::uint64_t at, hub::DeliveryTraceFacts f) {
    pending.push_back({m.id, m.channel_account_id, {entry(DeliveryTraceStep::translation_skipped, at, std::move(f))}});
  }

  void skipped(const hub::CanonicalMessage& m, std::string reason, const std::optional<std::string>& source) {
    auto f = facts(source);
    f.reasonCode = std::move(reason);
    skip(m, now_ms(), std::move(f));
  }

  // The list is emptied whatever the write gave, so a later flush cannot append the same steps a
  // second time.
  void flush() {
    (void)delivery_trace_append_each(*state.store, pending);
    pending.clear();
  }
};

}  // namespace

IncomingTranslationInputs incoming_translation_inputs(const HubState& state, AiHubState& ai, std::uint64_t now) {
  IncomingTranslationInputs in;
  in.phase_ms = now;
  in.engines = ai_pipeline_current(ai);
  // When the current settings cannot be had, the defaults supply the language and the provider
  // name, so a batch can still run.
  const ai::AiSettings settings = ai_settings_current(ai).value_or(ai::ai_settings_default());
  in.preferred_lang = settings.user_preferred_lang;
  in.provider_name = ai::generative_provider_name(settings.generative);
  in.device_id = state.device_id;
  return in;
}

core::Task<std::vector<hub::CanonicalMessage>> incoming_translation_phase(HubState& state,
                                                                         IncomingTranslationInputs inputs,
                                                                         std::vector<hub::CanonicalMessage> messages) {
  std::vector<hub::CanonicalMessage> changed;
  Writer out{state, inputs, {}};
  for (auto& m : messages) {
    // This test comes before the one for engines, so outgoing mail gets no trace step even when
    // there is no model.
    if (vadu_message_filtered_out(*state.store, m)) continue;
    // Without engines the skip is recorded even for a message that has no triage or route yet. It
    // carries the phase time, so every "no_model" step of a batch has the same time, and it names
    // no provider.
    if (!inputs.engines) {
      hub::DeliveryTraceFacts f;
      f.reasonCode = "no_model";
      f.targetLang = lang_fact(inputs.preferred_lang);
      out.skip(m, inputs.phase_ms, std::move(f));
      continue;
    }
    // Guards the dereferences in needs_no_translation; such a message is passed over without a
    // trace step.
    if (!m.triage || !m.route) continue;
    if (needs_no_translation(m, inputs.phase_ms)) {
      out.skipped(m, "not_needed", std::nullopt);
      continue;
    }
    const std::optional<std::string> source = ai::detect_language(m.original_text);
    if (!source) {
      out.skipped(m, "language_unknown", std::nullopt);
      continue;
    }
    if (ai::lang_codes_equal(*source, inputs.preferred_lang)) {
      out.skipped(m, "same_language", source);
      continue;
    }
    const auto& config = inputs.engines->config;
    // Engines can be present while their generative slot is disabled. The language in the engines'
    // own configuration is compared as well, since it is held apart from the preferred language
    // read from the settings.
    if (std::holds_alternative<ai::SlotDisabled>(config.generative) ||
        ai::lang_codes_equal(*source, config.user_preferred_lang)) {
      out.skipped(m, "not_needed", source);
      continue;
    }

    // Stores the skips gathered so far before the coroutine suspends, so they do not wait for the
    // model's answer.
    out.flush();
    auto call = ai::pipeline_generate_guarded(inputs.engines, m.original_text, inputs.preferred_lang, std::nullopt);
    auto result = co_await std::move(call);
    hub::DeliveryTraceFacts f = out.facts(source);
    hub::StoredTranslation stored;
    stored.lang = inputs.preferred_lang;
    stored.source_lang = source;
    DeliveryTraceStep step = DeliveryTraceStep::translated;
    if (result) {
      stored.state = "done";
      stored.text = std::move(*result);
    } else {
      const std::string code = ai::ai_error_code(result.error());
      step = DeliveryTraceStep::translation_failed;
      // The trace takes the code only if it passes the character check, while the stored
      // translation below keeps it unchanged.
      f.errorCode = error_code_fact(code);
      stored.state = "failed";
      stored.error_code = code;
    }
    // Both writes run before either result is tested, so a trace that was not written does not
    // hold back the stored translation. The message is moved into the result last, because both
    // calls still read it.
    const bool traced = out.append(m, step, now_ms(), std::move(f));
    const bool updated = hub_update_message_meta(state, m, stored);
    if (traced || updated) changed.push_back(std::move(m));
  }
  // Covers the skips that came after the last model call, or the whole batch when no call was
  // made.
  out.flush();
  co_return changed;
}

}  // namespace pellacrest::hub
